#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/demo.sh and tests/qemu/boot.py fail well.

  demo_test.py options           bad options (one table, run against both
                                 tools): a one-line error naming the tool,
                                 status 2, at once, nothing made; good
                                 options at their limits reach the build
  demo_test.py tools EFI_DIR     QEMU missing from PATH (its package
                                 installed or not), QEMU refusing to start,
                                 a failing build step: their own messages
                                 shown, status 1, no traceback, no folder
                                 left but logs it points at
  demo_test.py fakeboot          boots of a stand-in QEMU: the note on
                                 records of namespaces not attached only
                                 where it applies, a failed check said as
                                 such (status 3, the fields that differed),
                                 the AArch64 table indented as x64's, an
                                 --efi-dir checked before booting, relative
                                 paths from the caller's folder, a build
                                 folder that cannot be written, only the
                                 demo's packages installed, a reader that
                                 leaves early (| head), --keep's
                                 boot-again.sh, --shell's hand-over, INT
                                 mid-build
  demo_test.py shell EFI_DIR     --shell on a real boot: nvmerec conform
                                 typed at the prompt, against a good and
                                 a bad service mode
  demo_test.py signals EFI_DIR   a signal to each process of a boot
                                 mid-boot: the status it ends with, and no
                                 process of that run left (found by the
                                 run's own work path, never by name)

Each group is a unittest case, each row of its tables a subTest. Every run
has a private TMPDIR, so a run's processes and folders are the ones whose
paths lie under it.
"""
import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(REPO, "scripts", "demo.sh")
BOOT = os.path.join(REPO, "tests", "qemu", "boot.py")
QEMU = "qemu-system-x86_64"
QEMU_AARCH64 = "qemu-system-aarch64"
PROMPT_SECONDS = 1.0  # a bad option is refused before anything is started
EFI_DIR = None        # the built images, for the groups that boot them (main sets it)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(BOOT))
from harness import die_with_us, end_processes, processes_naming, run_cases  # noqa: E402
import boot  # noqa: E402


def run(args: list, tmp: str, path: str = None, timeout: float = 120, cwd: str = REPO, **extra) -> tuple:
    """Runs a tool to its end; (status, stdout, stderr, seconds)."""
    env = dict(os.environ, TMPDIR=tmp, **extra)
    if path is not None:
        env["PATH"] = path
    started = time.monotonic()
    p = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=timeout, preexec_fn=die_with_us)
    return p.returncode, p.stdout, p.stderr, time.monotonic() - started


def tool_command(tool: str, efi_dir: str, work: str) -> list:
    if tool == "demo.sh":
        return [DEMO]
    return [sys.executable, BOOT, "--efi-dir", efi_dir, "--work", work]


def processes_under(path: str) -> dict:
    """Every process whose command line names something under path."""
    return processes_naming(path + os.sep)


def end_leftovers(path: str) -> None:
    """So that a failing case leaves nothing running: each left process, by PID."""
    end_processes(processes_under(path))


def leftovers(tmp: str) -> list:
    return sorted(os.path.relpath(os.path.join(d, f), tmp) for d, _, files in os.walk(tmp) for f in files) + \
        sorted(os.path.relpath(d, tmp) for d, dirs, files in os.walk(tmp) if d != tmp and not dirs and not files)


def wait_for(predicate, seconds: float):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return None


# ---- bad options ---------------------------------------------------------------


BOTH = ("demo.sh", "boot.py")
# Arguments, the error line after "TOOL: " and before " (see --help)", and
# the tools that take those options.
BAD_OPTIONS = [
    (["--namespaces", "abc"], "--namespaces abc: abc is not a number", BOTH),
    (["--namespaces", "1,x"], "--namespaces 1,x: x is not a number", BOTH),
    (["--namespaces", "-1"], "--namespaces -1: -1 is not a number", BOTH),
    (["--namespaces", "0x10"], "--namespaces 0x10: 0x10 is not a number", BOTH),
    (["--namespaces", "0"], "--namespaces 0: 0 is not a namespace ID from 1 to 256", BOTH),
    (["--namespaces", "257"], "--namespaces 257: 257 is not a namespace ID from 1 to 256", BOTH),
    (["--namespaces", "1,300"], "--namespaces 1,300: 300 is not a namespace ID from 1 to 256", BOTH),
    (["--namespaces", "99999999999999999999"],
     "--namespaces 99999999999999999999: 99999999999999999999 is not a namespace ID from 1 to 256", BOTH),
    (["--namespaces", "1,1"], "--namespaces 1,1: namespace ID 1 twice", BOTH),
    (["--namespaces", "7,2,07"], "--namespaces 7,2,07: namespace ID 07 twice", BOTH),
    (["--namespaces", "1,,2"], "--namespaces 1,,2: an empty item", BOTH),
    (["--namespaces", ",1"], "--namespaces ,1: an empty item", BOTH),
    (["--namespaces", "1,2,"], "--namespaces 1,2,: an empty item", BOTH),
    (["--namespaces", ""], "--namespaces needs a value", BOTH),
    (["--namespaces"], "--namespaces needs a value", BOTH),
    (["--namespaces", "--services", "both"], "--namespaces needs a value", BOTH),
    (["--sata-ports", "x"], "--sata-ports x: x is not a number", BOTH),
    (["--sata-ports", "70000"], "--sata-ports 70000: 70000 is not a port from 0 to 65535", BOTH),
    (["--sata-ports", "65536"], "--sata-ports 65536: 65536 is not a port from 0 to 65535", BOTH),
    (["--sata-ports", "1,,4"], "--sata-ports 1,,4: an empty item", BOTH),
    (["--sata-ports"], "--sata-ports needs a value", BOTH),
    (["--services", "foo"], "--services foo: want passthru, security, both or none", BOTH),
    (["--services", "Both"], "--services Both: want passthru, security, both or none", BOTH),
    (["--services"], "--services needs a value", BOTH),
    (["--efi-dir"], "--efi-dir needs a value", BOTH),
    (["--bogus"], "unknown option --bogus", BOTH),
    (["--build-dir"], "--build-dir needs a value", ("demo.sh",)),
    (["--build-dir", "a", "--efi-dir", "b"], "--build-dir and --efi-dir together: give one", ("demo.sh",)),
    (["--keep", "extra"], "unknown option extra", ("demo.sh",)),
    (["--limit", "0"], "--limit 0: want a positive number of seconds", ("boot.py",)),
    (["--limit", "soon"], "--limit soon: not a number", ("boot.py",)),
    # An image in the firmware gets no load options.
    (["--in-firmware", "--sata-ports", "1"],
     "--sata-ports and --in-firmware together: an image in the firmware gets no load options", BOTH),
    (["--sata-ports", "0", "--in-firmware"],
     "--sata-ports and --in-firmware together: an image in the firmware gets no load options", BOTH),
    (["--in-firmware", "--services", "security"], "--services security and --in-firmware together: the security "
     "service needs SATA children, which the SATA stand-in makes only from load options", BOTH),
    (["--services", "both", "--in-firmware"], "--services both and --in-firmware together: the security "
     "service needs SATA children, which the SATA stand-in makes only from load options", BOTH),
    (["--in-firmware", "--listener", "count"],
     "--listener and --in-firmware together: an image in the firmware gets no load options", ("boot.py",)),
    (["--in-firmware", "--namespaces", "0"], "--namespaces 0: 0 is not a namespace ID from 1 to 256", BOTH),
    (["--in-firmware", "yes"], "unknown option yes", BOTH),
    (["--service-mode", "bogus"], "--service-mode bogus: want accept, refuse, pretag, keep-claim or no-claim", BOTH),
    (["--service-mode"], "--service-mode needs a value", BOTH),
    (["--service-mode", "--shell"], "--service-mode needs a value", BOTH),
    (["--in-firmware", "--service-mode", "keep-claim"],
     "--service-mode keep-claim and --in-firmware together: an image in the firmware gets no load options", BOTH),
    (["--service-mode", "refuse", "--in-firmware", "--shell"],
     "--service-mode refuse and --in-firmware together: an image in the firmware gets no load options", BOTH),
    (["--services", "none", "--service-mode", "no-claim"],
     "--service-mode no-claim and --services none together: no service is loaded", BOTH),
    # Only the security service uses the SATA stand-in's children.
    (["--sata-ports", "1,4"],
     "--sata-ports and --services passthru together: only the security service uses SATA children", BOTH),
    (["--services", "none", "--sata-ports", "2"],
     "--sata-ports and --services none together: only the security service uses SATA children", BOTH),
    (["--shell", "now"], "unknown option now", BOTH),
    (["--arch", "arm64"], "--arch arm64: want x64 or aarch64", BOTH),
    (["--arch", "X64"], "--arch X64: want x64 or aarch64", BOTH),
    (["--arch"], "--arch needs a value", BOTH),
    (["--arch", "--shell"], "--arch needs a value", BOTH),
]

# Options at their limits: accepted, so demo.sh goes on to the build, where a
# stand-in cmake stops it.
GOOD_OPTIONS = [
    ["--in-firmware", "--arch", "aarch64"],
    ["--arch", "aarch64", "--shell", "--in-firmware"],
    ["--namespaces", "1,256"],
    ["--namespaces", "200,7,1", "--services", "both", "--sata-ports", "0,65535"],
    ["--services", "none", "--keep"],
    ["--services", "security", "--sata-ports", "8"],
    ["--in-firmware"],
    ["--in-firmware", "--namespaces", "1,256", "--services", "none", "--keep"],
    ["--service-mode", "keep-claim", "--shell"],
    ["--services", "security", "--service-mode", "refuse", "--sata-ports", "1"],
    ["--services", "both", "--service-mode", "pretag", "--keep"],
    ["--in-firmware", "--service-mode", "accept", "--shell"],
    ["--arch", "aarch64", "--services", "both", "--sata-ports", "1,4"],
    ["--arch", "x64", "--in-firmware"],
]


def fake_tool(folder: str, name: str, text: str, status: int) -> None:
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n")
        f.write(f"cat <<'EOF'{' >&2' if name == QEMU else ''}\n{text}\nEOF\n")
        f.write(f"exit {status}\n")
    os.chmod(path, 0o755)


class Options(unittest.TestCase):
    def test_bad_options(self):
        for args, message, tools in BAD_OPTIONS:
            for tool in tools:
                with self.subTest(tool=tool, args=" ".join(args) or "(none)"), \
                        tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                    work = os.path.join(tmp, "work")
                    status, out, err, seconds = run(tool_command(tool, "/nonexistent-efi", work) + args, tmp)
                    want = f"{tool}: {message} (see --help)"
                    self.assertEqual(status, 2)
                    self.assertEqual(err.splitlines(), [want])
                    self.assertEqual(out, "")
                    self.assertLess(seconds, PROMPT_SECONDS)
                    self.assertEqual(leftovers(tmp), [])
                    self.assertFalse(os.path.exists(work), "the work folder was made")

    def test_help(self):
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            status, out, err, _ = run([DEMO, "--help"], tmp)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("Usage: scripts/demo.sh "), out)
        for word in ("set -e", "cd \"", "$("):
            self.assertNotIn(word, out, "not the usage alone")
        for option in ("--namespaces", "--services", "--service-mode", "--sata-ports", "--build-dir", "--efi-dir",
                       "--keep", "--in-firmware", "--shell", "--version"):
            self.assertIn(option, out, f"usage does not name {option}")
        # The statuses a caller can act on, the failed check's among them.
        self.assertIn("3 the boot finished and the check failed", " ".join(out.split()))

    def test_version(self):
        with open(os.path.join(REPO, "VERSION")) as f:
            version = f.read().strip()
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            status, out, err, _ = run([DEMO, "--version"], tmp)
        self.assertEqual((status, out, err), (0, f"demo.sh {version}\n", ""))

    def test_good_options_reach_the_build(self):
        for args in GOOD_OPTIONS:
            with self.subTest(args=" ".join(args)), tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                fakes = os.path.join(tmp, "fakes")
                fake_tool(fakes, "cmake", "the build was reached", 3)
                runs = os.path.join(tmp, "runs")
                os.makedirs(runs)
                status, out, err, _ = run([DEMO] + args, runs, path=fakes + os.pathsep + os.environ["PATH"])
                self.assertEqual(status, 1, err)
                self.assertIn("the build was reached", err, "the options did not reach the build")


# ---- tools missing or failing ----------------------------------------------------

def path_without(name: str, shadow: str) -> str:
    """A PATH of one folder holding a link to every command on PATH but name."""
    os.makedirs(shadow)
    for folder in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(folder):
            continue
        for entry in os.listdir(folder):
            link = os.path.join(shadow, entry)
            if entry != name and not os.path.lexists(link):
                os.symlink(os.path.join(folder, entry), link)
    return shadow


def kept_logs(err: str) -> list:
    return [p for line in err.splitlines() if line.startswith("demo.sh: logs kept: ")
            for p in line.split(": ", 2)[2].split()]


def package_installed(package: str) -> bool:
    p = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return p.returncode == 0 and "install ok installed" in p.stdout


class Tools(unittest.TestCase):
    def test_qemu_not_on_path(self):
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            path = path_without(QEMU, os.path.join(tmp, "path"))
            for tool, want in (("demo.sh", f"demo.sh: {QEMU}: not found on PATH"),
                               ("boot.py", f"boot.py: cannot start {QEMU}: No such file or directory")):
                with self.subTest(tool=tool):
                    runs = os.path.join(tmp, "runs")
                    os.makedirs(runs)
                    work = os.path.join(runs, "work")
                    status, out, err, _ = run(tool_command(tool, EFI_DIR, work) + ["--efi-dir", EFI_DIR], runs,
                                              path=path)
                    lines = err.splitlines()
                    self.assertEqual(status, 1)
                    self.assertEqual(len(lines), 1, err)
                    self.assertTrue(lines[0].startswith(want), err)
                    self.assertNotIn("Traceback", err)
                    if tool == "demo.sh":
                        self.assertEqual(leftovers(runs), [])
                        # Its package is installed (the QEMU is only off PATH):
                        # the hint says where it is, not to run install-deps.sh.
                        if package_installed("qemu-system-x86"):
                            self.assertIn("though qemu-system-x86 is installed", lines[0])
                            self.assertTrue(lines[0].endswith(f"it is /usr/bin/{QEMU}, so add /usr/bin to PATH"),
                                            lines[0])
                            self.assertNotIn("install-deps.sh", lines[0])
                    shutil.rmtree(runs)

    def test_failing_steps(self):
        refusal = f"{QEMU}: -device nvme-ns,drive=ns1,bus=nvme0,nsid=1: stand-in refusal"
        compiler = ("[1/9] Building CXX object driver/CMakeFiles/entry.cpp.obj\n"
                    "driver/entry.cpp:12:3: error: use of undeclared identifier 'Foo'\nninja: build stopped")
        cases = [
            # name, stand-in command, its text, demo.sh's arguments, lines the output must hold
            (f"{QEMU} refusing to start", QEMU, refusal, ["--efi-dir", EFI_DIR],
             [refusal, "(QEMU exited with status 1 after", "demo.sh: the boot did not finish cleanly"]),
            ("a failing build step", "cmake", compiler, [],
             compiler.splitlines() + ["demo.sh: this step failed: cmake --preset efi"]),
            ("a failing build step in --build-dir", "cmake", compiler, ["--build-dir", "BUILD"],
             compiler.splitlines() + ["demo.sh: this step failed: cmake -S . -B "]),
        ]
        for name, command, text, args, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                fakes = os.path.join(tmp, "fakes")
                fake_tool(fakes, command, text, 1)
                runs = os.path.join(tmp, "runs")
                os.makedirs(runs)
                args = [a.replace("BUILD", os.path.join(runs, "build")) for a in args]
                status, out, err, _ = run([DEMO] + args, runs, path=fakes + os.pathsep + os.environ["PATH"])
                self.assertEqual(status, 1)
                lines = err.splitlines()
                for w in want:
                    self.assertTrue(any(line.startswith(w) for line in lines), f"no line {w!r} in stderr {err!r}")
                self.assertNotIn("Traceback", out + err)
                logs = kept_logs(err)
                for log in logs:
                    self.assertTrue(os.path.isfile(log) and os.path.getsize(log) > 0,
                                    f"points at {log}, which is missing or empty")
                extra = [f for f in leftovers(runs) if os.path.join(runs, f) not in logs and not f.startswith("build")]
                self.assertEqual(extra, [], "left beside the logs it points at")

    def test_in_firmware_with_a_driver_that_is_not_pe(self):
        # A driver image the firmware cannot take: demo.sh's one line, at
        # once, before anything is built or booted, and nothing left.
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            bad = os.path.join(tmp, "efi")
            shutil.copytree(EFI_DIR, bad)
            with open(os.path.join(bad, "NvmeRecordDxe.efi"), "wb") as f:
                f.write(b"not an image\n")
            runs = os.path.join(tmp, "runs")
            os.makedirs(runs)
            status, out, err, seconds = run([DEMO, "--efi-dir", bad, "--in-firmware"], runs)
        self.assertEqual(status, 1)
        self.assertEqual(err.splitlines(), [f"demo.sh: --efi-dir {bad}: NvmeRecordDxe.efi is not a PE image"])
        self.assertNotIn("Traceback", out + err)
        self.assertNotIn("Booting", out)
        self.assertLess(seconds, 5)
        self.assertEqual(leftovers(runs), [])


# ---- signals mid-boot ------------------------------------------------------------------

# The process signalled, the signal, demo.sh's status (negative: ended by
# that signal itself) and a line its output must hold.
SIGNALS = [
    ("demo.sh", signal.SIGTERM, 143, "demo.sh: ended by SIGTERM"),
    ("demo.sh", signal.SIGINT, 130, "demo.sh: ended by SIGINT"),
    ("demo.sh", signal.SIGHUP, 129, "demo.sh: ended by SIGHUP"),
    ("demo.sh", signal.SIGKILL, -9, None),
    ("boot.py", signal.SIGINT, 130, "boot.py: ended by SIGINT; its QEMU was ended too"),
    ("boot.py", signal.SIGTERM, 143, "boot.py: ended by SIGTERM; its QEMU was ended too"),
    ("boot.py", signal.SIGKILL, 137, "demo.sh: the boot was ended by signal 9"),
    (QEMU, signal.SIGKILL, 1, "(QEMU was ended by SIGKILL after"),
]


class Signals(unittest.TestCase):
    def test_signal_mid_boot(self):
        for target, signum, status_want, line_want in SIGNALS:
            with self.subTest(f"{signal.Signals(signum).name} to {target} mid-boot"), \
                    tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                self.signal_mid_boot(tmp, target, signum, status_want, line_want)

    def signal_mid_boot(self, tmp, target, signum, status_want, line_want):
        demo = subprocess.Popen([DEMO, "--efi-dir", EFI_DIR], cwd=REPO, env=dict(os.environ, TMPDIR=tmp),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True, preexec_fn=die_with_us)
        try:
            def qemu_started():
                return [p for p, cmd in processes_under(tmp).items() if os.path.basename(cmd.split()[0]) == QEMU]
            self.assertTrue(wait_for(qemu_started, 60), "QEMU never started")
            time.sleep(1.0)  # the firmware is booting
            if target == "demo.sh":
                pid = demo.pid
            else:
                pid = next((p for p, cmd in processes_under(tmp).items()
                            if any(os.path.basename(w) == target for w in cmd.split()[:2])), None)
            self.assertIsNotNone(pid, f"no {target} process of this run")
            os.kill(pid, signum)
            try:
                out, _ = demo.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                # What was still running says where it stuck.
                self.fail(f"demo.sh still running 30 s after the signal, with {processes_under(tmp)}")
            self.assertEqual(demo.returncode, status_want)
            if line_want:
                self.assertTrue(any(l.startswith(line_want) for l in out.splitlines()),
                                f"no line {line_want!r} in {out!r}")
            self.assertNotIn("Traceback", out)
            self.assertNotIn("did not end within 10 s of SIGTERM", out, "the step had to be killed")
            self.assertTrue(wait_for(lambda: not processes_under(tmp), 10),
                            f"processes of the run left: {processes_under(tmp)}")
            # Only a KILL to demo.sh itself leaves its work folder: nothing
            # of it is left to take the folder away.
            if signum != signal.SIGKILL or target != "demo.sh":
                self.assertEqual(leftovers(tmp), [])
        finally:
            end_leftovers(tmp)
            if demo.poll() is None:
                demo.kill()
            try:
                demo.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                pass  # its output pipe stayed open: the case has failed already


# ---- boots of a stand-in QEMU ----------------------------------------------------

# A stand-in for QEMU: it records its command line (one line of
# NUL-separated words a start, in FAKE_ARGV), writes the log the test gave it
# (FAKE_DEBUGCON) to the debug console file the command line names, or on
# AArch64 (no debug console) to the serial console with CR LF line ends and
# the terminal escapes a console writes, and powers off; a --shell boot's
# script (it ends in an echo) makes it print the script's last line, then
# echo each line typed until "reset -s".
FAKE_QEMU = r'''#!/usr/bin/env python3
import os, sys
args = sys.argv[1:]
with open(os.environ["FAKE_ARGV"], "a") as f:
    f.write("\0".join(args) + "\n")
debug = next((a.split("path=", 1)[1] for a in args if a.startswith("file,id=dbg,path=")), None)
fat = next(a[len("file=fat:rw:"):].split(",")[0] for a in args if a.startswith("file=fat:rw:"))
out = sys.stdout.buffer
with open(os.environ["FAKE_DEBUGCON"]) as src:
    log = src.read()
if debug:
    with open(debug, "w") as dst:
        dst.write(log)
else:
    out.write(b"\x1b[2J\x1b[01;01H")
    for line in log.splitlines():
        out.write(b"\x1b[0m\x1b[37m\x1b[40m" + line.encode() + b"  \r\n")
    out.flush()
with open(os.path.join(fat, "startup.nsh"), newline="") as f:
    script = f.read()
if "echo NVMEREC-SCRIPT done" not in script:
    sys.exit(0)
out.write(b"NVMEREC-SCRIPT done\r\nFS0:\\> ")
out.flush()
line = b""
while True:
    byte = sys.stdin.buffer.read(1)
    if not byte:
        sys.exit(3)
    if byte != b"\r":
        line += byte
        continue
    out.write(b"typed: " + line + b"\r\nFS0:\\> ")
    out.flush()
    if line == b"reset -s":
        sys.exit(0)
    line = b""
'''


def debugcon(attached: list, records: list, table_lines: int = 0, mismatches: dict = None,
             no_record: str = None, end: str = None) -> str:
    """A debug console log as nvmerec writes it after "connect list check":
    records is the NSIDs that got a record; table_lines pads the human table.
    mismatches (NSID -> the fields that differed) makes the check fail;
    no_record (a reason) gives the namespaces without a record and fails the
    check for want of records; end sets nvmerec's end status."""
    mismatches = mismatches or {}
    lines = ["NVMEREC begin args=\"connect list check\"",
             "NVMe controller 0xE6A7798  model \"QEMU NVMe Ctrl\"  serial \"NVMEREC0001\"  NN 256",
             "NVMEREC controller handle=0xE6A7798 managed=yes nn=256 yielded=1-256 active=" +
             ",".join(str(n) for n in attached),
             "  Handle        NSID   Active Model"]
    for nsid in records:
        active = "yes" if nsid in attached else "no"
        lines.append(f"NVMEREC record handle=0x{0xDE00000 + nsid:X} nsid={nsid} active={active} holder=passthru")
        lines.append(f"  0x{0xDE00000 + nsid:X}     {nsid:<6} {active:<6} QEMU NVMe Ctrl")
    if no_record:
        lines.append(f"NVMEREC no-record controller=0xE6A7798 nsids=1-256 reason={no_record}")
        lines.append("  namespaces 1-256: no record")
    lines += [f"  padding line {n:05} " + "." * 60 for n in range(table_lines)]
    lines += [f"NVMEREC totals controllers=1 bound=1 active={len(attached)} records={len(records)}",
              f"Summary: 1 controller (1 bound), {len(attached)} active namespaces, {len(records)} records"]
    for nsid in records:
        result = f"mismatch fields={mismatches[nsid]}" if nsid in mismatches else "ok"
        lines.append(f"NVMEREC check record=0x{0xDE00000 + nsid:X} nsid={nsid} result={result}")
    failed = sum(len(fields.split(",")) for fields in mismatches.values())
    if no_record and not records:
        lines += ["NVMEREC verdict result=fail records=0 mismatches=0 why=no-records",
                  "Check FAILED: no record to compare on 1 controller"]
    elif failed:
        lines += [f"NVMEREC verdict result=fail records={len(records)} mismatches={failed} why=mismatches",
                  f"Check FAILED: {len(records)} records compared, {failed} mismatches"]
    else:
        lines += [f"NVMEREC verdict result=pass records={len(records)} mismatches=0",
                  f"Check passed: {len(records)} records compared"]
    if end is None:
        end = "EFI_DEVICE_ERROR" if failed else "EFI_NOT_FOUND" if no_record and not records else "EFI_SUCCESS"
    lines.append(f"NVMEREC end status={end} failed={0 if end == 'EFI_SUCCESS' else 1}")
    return "\n".join(lines) + "\n"


MACHINES = {"x64": 0x8664, "aarch64": 0xAA64}


def pe_header(machine: int) -> bytes:
    """The start of a PE32+ image: the MZ header pointing at the PE
    signature, the COFF header's machine, the optional header's magic."""
    image = bytearray(0x80)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x40)
    image[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<H", image, 0x44, machine)
    struct.pack_into("<H", image, 0x58, 0x20B)
    return bytes(image)


class FakeBoot:
    """A private TMPDIR, a folder of images (their PE headers, for arch's
    machine), the stand-in QEMU first on PATH for both architectures and the
    debug console log it writes."""

    def __init__(self, tmp: str, log: str, arch: str = "x64"):
        self.tmp = tmp
        self.efi = os.path.join(tmp, "efi")
        os.makedirs(self.efi)
        for image in boot.IMAGES:
            with open(os.path.join(self.efi, image), "wb") as f:
                f.write(pe_header(MACHINES[arch]))
        self.bin = os.path.join(tmp, "bin")
        os.makedirs(self.bin)
        for name in (QEMU, QEMU_AARCH64):
            with open(os.path.join(self.bin, name), "w") as f:
                f.write(FAKE_QEMU)
            os.chmod(os.path.join(self.bin, name), 0o755)
        self.runs = os.path.join(tmp, "runs")
        os.makedirs(self.runs)
        self.argv = os.path.join(tmp, "argv")
        self.log = os.path.join(tmp, "debugcon")
        with open(self.log, "w") as f:
            f.write(log)

    def env(self, **extra) -> dict:
        return dict(os.environ, TMPDIR=self.runs, PATH=self.bin + os.pathsep + os.environ["PATH"],
                    FAKE_ARGV=self.argv, FAKE_DEBUGCON=self.log, **extra)

    def demo(self, args: list, stdin=subprocess.DEVNULL, shell_line: str = None, efi: str = None,
             cwd: str = REPO) -> tuple:
        """demo.sh --efi-dir EFI ARGS (or a shell line using $DEMO and $EFI);
        (status, stdout, stderr)."""
        command = [DEMO, "--efi-dir", efi or self.efi] + args
        if shell_line is not None:
            command = ["bash", "-c", shell_line]
        env = dict(self.env(), DEMO=DEMO, EFI=self.efi)
        p = subprocess.run(command, cwd=cwd, env=env, input=stdin if isinstance(stdin, bytes) else None,
                           stdin=None if isinstance(stdin, bytes) else stdin, capture_output=True, timeout=60,
                           preexec_fn=die_with_us)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def starts(self) -> list:
        if not os.path.exists(self.argv):
            return []
        with open(self.argv) as f:
            return [line.rstrip("\n").split("\0") for line in f]


NOTE = "Why 256 records for 3 attached namespaces"
# The note on records of namespaces that are not attached: only when some
# record's namespace is not attached.
NOTE_CASES = [
    # name, attached, NSIDs with a record, the note wanted
    ("passthru: a record for every ID 1 to 256", [1, 2, 3], list(range(1, 257)), True),
    ("no records", [1, 2, 3], [], False),
    ("security: 3 records, all attached", [1, 2, 3], [1, 2, 3], False),
    ("security on ports 1 and 4: 2 records", [1, 2, 3], [1, 3], False),
    ("passthru, every ID 1 to 256 attached", list(range(1, 257)), list(range(1, 257)), False),
]

FINISHED = "demo.sh: the boot finished; nvmerec check failed with services: "
# A boot that finishes with a failed check: status 3, and the last line of
# stderr says so with what differed, never "did not finish", and no logs
# kept. One that ends
# with nvmerec failing otherwise did not finish as it should: status 1.
CHECK_CASES = [
    # name, demo.sh's arguments, the log, status, the last line of stderr
    ("no-claim: the fields every record differs in", ["--service-mode", "no-claim"],
     debugcon([1, 2, 3], [1, 2, 3, 4], mismatches={n: "ready-tag,ssc" for n in (1, 2, 3, 4)}), 3,
     FINISHED + "passthru (no-claim): 4 records compared, 8 mismatches, in the fields ready-tag,ssc"),
    ("fields of different records, each named once", ["--services", "both", "--service-mode", "pretag"],
     debugcon([1, 2, 3], [1, 2, 3], mismatches={1: "ready-tag", 2: "model,ready-tag", 3: "ssc"}), 3,
     FINISHED + "both (pretag): 3 records compared, 4 mismatches, in the fields ready-tag,model,ssc"),
    ("refuse: no record to compare, and why", ["--service-mode", "refuse"],
     debugcon([1, 2, 3], [], no_record="passthru-declined"), 3,
     FINISHED + "passthru (refuse): no record to compare (namespaces 1-256: passthru-declined)"),
    ("services none: no record to compare, and why", ["--services", "none"],
     debugcon([1, 2, 3], [], no_record="no-service"), 3,
     FINISHED + "none: no record to compare (namespaces 1-256: no-service)"),
    ("the check passed, nvmerec failed otherwise", [],
     debugcon([1, 2, 3], [1, 2, 3], end="EFI_INVALID_PARAMETER"), 1, "demo.sh: the boot did not finish cleanly"),
    ("nvmerec never checked", [], "NVMEREC begin args=\"connect list check\"\n", 1,
     "demo.sh: the boot did not finish cleanly"),
]


def image_folder(tmp: str, arch: str, leave_out=(), not_pe=()) -> str:
    """A folder of images for arch's machine, but leave_out, and not_pe
    holding text."""
    folder = os.path.join(tmp, f"efi-{arch}")
    os.makedirs(folder)
    for image in boot.IMAGES:
        if image in leave_out:
            continue
        with open(os.path.join(folder, image), "wb") as f:
            f.write(b"text, not an image\n" if image in not_pe else pe_header(MACHINES[arch]))
    return folder


# --efi-dir checked before any boot: the folder, every image a boot loads,
# each for --arch's machine.
EFI_DIR_CASES = [
    # name, the folder (made by image_folder: arch, leave_out, not_pe, or
    # None: no folder), demo.sh's arguments, the line after "--efi-dir DIR: "
    ("AArch64 images with --arch x64", ("aarch64", (), ()), [],
     "NvmeRecordDxe.efi is an image for AArch64 (machine 0xAA64), and --arch x64 boots X64 (machine 0x8664) "
     "images: give --arch aarch64, or the x64 images' folder"),
    ("x64 images with --arch aarch64", ("x64", (), ()), ["--arch", "aarch64"],
     "NvmeRecordDxe.efi is an image for X64 (machine 0x8664), and --arch aarch64 boots AArch64 (machine 0xAA64) "
     "images: give --arch x64, or the aarch64 images' folder"),
    ("the stand-ins missing", ("x64", ("Prerequisite.efi", "PassThruService.efi"), ()), ["--in-firmware"],
     f"2 of the {len(boot.IMAGES)} images a boot loads (the driver, the stand-ins, the tools) missing: "
     "Prerequisite.efi, PassThruService.efi (cmake --build --preset efi builds them all)"),
    ("a stand-in that is not a PE image", ("aarch64", (), ("SataStorage.efi",)), ["--arch", "aarch64"],
     "SataStorage.efi is not a PE image"),
    ("no such folder", None, [], "no such folder"),
]


class FakeBoots(unittest.TestCase):
    def test_records_note(self):
        for name, attached, records, want in NOTE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                fake = FakeBoot(tmp, debugcon(attached, records))
                status, out, err = fake.demo(["--namespaces", ",".join(str(n) for n in attached)])
                self.assertEqual(status, 0, err)
                notes = [line for line in out.splitlines() if line.startswith("Why ")]
                if want:
                    self.assertTrue(any(line.startswith(NOTE) for line in notes), f"no note {NOTE!r} in {out[-600:]!r}")
                else:
                    self.assertEqual(notes, [], "a note that does not apply")

    def test_failed_check(self):
        for arch in ("x64", "aarch64"):
            for name, args, log, status_want, last in CHECK_CASES:
                with self.subTest(name, arch=arch), tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                    fake = FakeBoot(tmp, log, arch)
                    status, out, err = fake.demo(args + ["--arch", arch])
                    self.assertEqual(status, status_want, err)
                    # A boot that did not finish names the logs it kept last.
                    lines = [l for l in err.splitlines() if not l.startswith("demo.sh: logs kept: ")]
                    self.assertEqual(lines[-1:], [last])
                    if status_want == 3:
                        self.assertNotIn("did not finish", err)
                        self.assertNotIn("logs kept", err)
                        self.assertEqual(leftovers(fake.runs), [])
                    self.assertNotIn("Traceback", err)

    def test_aarch64_table_as_x64(self):
        # The same lines from AAVMF's serial console (escapes, CR LF) as from
        # OVMF's debug console: the same table, its indent kept.
        log = debugcon([1, 2, 3], list(range(1, 257)))
        shown = {}
        for arch in ("x64", "aarch64"):
            with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                status, out, err = FakeBoot(tmp, log, arch).demo(["--arch", arch])
            self.assertEqual(status, 0, err)
            lines = [l.replace("AAVMF", "OVMF") for l in out.splitlines()]
            shown[arch] = lines[:next(n for n, l in enumerate(lines) if l.startswith("Why "))]
        self.assertIn("  0xDE00001     1      yes    QEMU NVMe Ctrl", shown["aarch64"])
        self.assertEqual(shown["aarch64"], shown["x64"])

    def test_efi_dir_checked_before_booting(self):
        for name, folder, args, message in EFI_DIR_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                fake = FakeBoot(tmp, debugcon([1, 2, 3], [1, 2, 3]))
                efi = image_folder(tmp, *folder) if folder else os.path.join(tmp, "nowhere")
                started = time.monotonic()
                status, out, err = fake.demo(args, efi=efi)
                self.assertEqual(status, 1)
                self.assertEqual(err.splitlines(), [f"demo.sh: --efi-dir {efi}: {message}"])
                self.assertEqual(out, "", "it went on to the boot")
                self.assertLess(time.monotonic() - started, 5)
                self.assertEqual(fake.starts(), [], "QEMU was started")
                self.assertEqual(leftovers(fake.runs), [])

    def test_relative_paths_from_the_callers_folder(self):
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            fake = FakeBoot(tmp, debugcon([1, 2, 3], [1, 2, 3]))
            # --efi-dir: the caller's efi/, booted.
            status, out, err = fake.demo([], efi="efi", cwd=tmp)
            self.assertEqual(status, 0, err)
            self.assertEqual(len(fake.starts()), 1)
            # --build-dir: the caller's build/ given to cmake, made there.
            fakes = os.path.join(tmp, "fakes")
            os.makedirs(fakes)
            argv = os.path.join(tmp, "cmake-argv")
            with open(os.path.join(fakes, "cmake"), "w") as f:
                f.write(f"#!/bin/sh\necho \"$@\" >> {argv}\nexit 5\n")
            os.chmod(os.path.join(fakes, "cmake"), 0o755)
            status, out, err, _ = run([DEMO, "--build-dir", "mybuild"], fake.runs, cwd=tmp,
                                      path=fakes + os.pathsep + os.environ["PATH"])
            self.assertEqual(status, 1, err)
            with open(argv) as f:
                words = f.read().split()
            self.assertEqual(words[words.index("-B") + 1], os.path.join(tmp, "mybuild"))
            self.assertTrue(os.path.isdir(os.path.join(tmp, "mybuild")))
            self.assertFalse(os.path.exists(os.path.join(REPO, "mybuild")))

    def test_build_folder_not_writable(self):
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            blocker = os.path.join(tmp, "a-file")
            open(blocker, "w").close()
            locked = os.path.join(tmp, "locked")
            os.makedirs(locked)
            os.chmod(locked, 0o555)  # empty, so the folder's removal needs no write to it
            cases = [
                # name, --build-dir, the reason the line gives
                ("sysfs, read-only to everyone", "/sys/nvmerec-demo-test", "Operation not permitted"),
                ("under a file", os.path.join(blocker, "build"), "Not a directory"),
                ("a folder without write permission", os.path.join(locked, "build"), "Permission denied"),
            ]
            fakes = os.path.join(tmp, "fakes")
            fake_tool(fakes, "cmake", "the build was reached", 3)
            for name, folder, why in cases:
                with self.subTest(name):
                    if folder.startswith(locked) and os.geteuid() == 0:
                        self.skipTest("root writes a folder whatever its permissions")
                    status, out, err, seconds = run([DEMO, "--build-dir", folder], tmp,
                                                    path=fakes + os.pathsep + os.environ["PATH"])
                    self.assertEqual(status, 1)
                    self.assertEqual(err.splitlines(), [
                        f"demo.sh: cannot write the build folder {folder} ({why}): give --build-dir a folder you "
                        "can write, or --efi-dir images built before"])
                    self.assertEqual(out, "")
                    self.assertLess(seconds, 5)

    def test_installs_only_the_demos_packages(self):
        # Stand-ins for dpkg-query (nothing installed), apt-get (fails at
        # the install, so that the demo stops there) and sudo: the packages
        # the demo asks for are its own set for its --arch.
        for arch, want in (("x64", "cmake ninja-build clang-14 lld-14 llvm-14 python3 qemu-system-x86 ovmf"),
                           ("aarch64", "cmake ninja-build clang-14 lld-14 llvm-14 python3 qemu-system-arm "
                                       "qemu-efi-aarch64")):
            with self.subTest(arch=arch), tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                fake = FakeBoot(tmp, debugcon([1, 2, 3], [1, 2, 3]), arch)
                for name, body in (("dpkg-query", "#!/bin/sh\nexit 1\n"),
                                   ("apt-get", "#!/bin/sh\n[ \"$1\" = update ] && exit 0\necho E: no >&2\nexit 100\n"),
                                   ("sudo", '#!/bin/sh\nexec "$@"\n')):
                    with open(os.path.join(fake.bin, name), "w") as f:
                        f.write(body)
                    os.chmod(os.path.join(fake.bin, name), 0o755)
                status, out, err = fake.demo(["--arch", arch])
                self.assertEqual(status, 1, err)
                count = len(want.split())
                self.assertIn(f"install-deps.sh: installing {count} missing packages (and what they need): {want}",
                              out.splitlines())
                self.assertEqual(fake.starts(), [])

    def test_reader_that_leaves_early(self):
        # A reader that leaves early: no traceback, nothing left behind.
        for args in ([], ["--shell"]):
            with self.subTest(args=" ".join(args + ["|", "head", "-3"])), \
                    tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                fake = FakeBoot(tmp, debugcon([1, 2, 3], list(range(1, 257)), table_lines=4000))
                line = '"$DEMO" --efi-dir "$EFI" ' + " ".join(args) + \
                    ' | head -3; echo "demo.sh status ${PIPESTATUS[0]}" >&2'
                status, out, err = fake.demo([], stdin=b"reset -s\r", shell_line=line)
                self.assertEqual(len(out.splitlines()), 3, out)
                for word in ("Traceback", "BrokenPipe", "Exception ignored", "write error"):
                    self.assertNotIn(word, err)
                self.assertIn("demo.sh status 0", err, "demo.sh did not end with status 0")
                self.assertEqual(leftovers(fake.runs), [])

    def test_keep_writes_boot_again(self):
        # --keep: boot-again.sh boots the same machine with a fresh variable store.
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            fake = FakeBoot(tmp, debugcon([1, 2, 3], [1, 2, 3]))
            status, out, err = fake.demo(["--keep", "--services", "security", "--namespaces", "1,2,3"])
            again = [line.split(": ", 1)[1] for line in out.splitlines() if line.startswith("boot it again: ")]
            self.assertEqual(status, 0, err)
            self.assertEqual(len(again), 1, f"want one line 'boot it again: PATH' in {out!r}")
            self.assertTrue(os.access(again[0], os.X_OK) and again[0].startswith(fake.runs + os.sep),
                            f"{again[0]} is not an executable file in the kept folder")
            vars_fd = os.path.join(os.path.dirname(again[0]), "vars.fd")
            with open(vars_fd, "r+b") as f:
                f.write(b"variables the first boot wrote")
            p = subprocess.run([again[0]], env=fake.env(), stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30, preexec_fn=die_with_us)
            starts = fake.starts()
            with open(vars_fd, "rb") as f, open(boot.OVMF_VARS, "rb") as g:
                fresh = f.read() == g.read()
            first = [w if w != "stdio" else "mon:stdio" for w in starts[0]]
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(len(starts), 2, "QEMU starts")
            self.assertEqual(starts[1], first, "another QEMU command")
            self.assertTrue(fresh, "the variable store is not a fresh copy")

    def test_shell_hands_the_console_over(self):
        # --shell: the table, the line that hands the terminal over, then
        # what is typed reaches the console and the console's lines the
        # terminal.
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            fake = FakeBoot(tmp, debugcon([1, 2, 3], list(range(1, 257))))
            status, out, err = fake.demo(["--shell", "--service-mode", "no-claim"],
                                         stdin=b"nvmerec conform\rreset -s\r")
            lines = out.splitlines()

            def at(prefix):
                return next((n for n, line in enumerate(lines) if prefix in line), None)
            order = [at(p) for p in ("Booting OVMF", "Summary: ", NOTE, "The UEFI shell is yours: ",
                                     "typed: nvmerec conform", "typed: reset -s", "(QEMU ended after")]
            self.assertEqual((status, err), (0, ""))
            self.assertNotIn(None, order, f"lines missing: {out[-800:]!r}")
            self.assertEqual(order, sorted(order), f"lines out of order: {out[-800:]!r}")
            handover = lines[order[3]]
            self.assertIn("reset -s", handover, "the hand-over line names not both ways out")
            self.assertIn("Ctrl-A X", handover, "the hand-over line names not both ways out")
            self.assertNotIn("NVMEREC-SCRIPT done", out, "the console's output before the prompt was shown")
            self.assertTrue([w for w in fake.starts()[0] if w.startswith("file=fat:rw:")],
                            "no FAT drive on QEMU's command line")
            self.assertEqual(leftovers(fake.runs), [])

    def test_ctrl_c_during_the_build(self):
        # Ctrl-C (INT to the script) during a build step: the script's
        # message on its own stderr, the step ended, nothing left.
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            fakes = os.path.join(tmp, "fakes")
            os.makedirs(fakes)
            marker = os.path.join(tmp, "building")
            with open(os.path.join(fakes, "cmake"), "w") as f:
                f.write(f"#!/bin/sh\necho configuring\ntouch {marker}\nexec sleep 60\n")
            os.chmod(os.path.join(fakes, "cmake"), 0o755)
            runs = os.path.join(tmp, "runs")
            os.makedirs(runs)
            demo = subprocess.Popen([DEMO], cwd=REPO, env=dict(os.environ, TMPDIR=runs,
                                    PATH=fakes + os.pathsep + os.environ["PATH"]), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    preexec_fn=die_with_us)
            try:
                self.assertTrue(wait_for(lambda: os.path.exists(marker), 30), "the build step never started")
                demo.send_signal(signal.SIGINT)
                out, err = demo.communicate(timeout=30)
                self.assertEqual(demo.returncode, 130)
                self.assertIn("demo.sh: ended by SIGINT", err.splitlines())
                self.assertTrue(wait_for(lambda: not processes_under(runs) and not leftovers(runs), 10),
                                f"left {leftovers(runs)} {processes_under(runs)}")
            finally:
                if demo.poll() is None:
                    demo.kill()
                    demo.communicate()


# ---- a shell session on a real boot ------------------------------------------------

# --shell with each service mode, driven through a pipe as a person would
# type: nvmerec conform at the prompt once the shell is handed over, then
# reset -s once conform has said its verdict.
SHELL_CASES = [
    # service mode, a line conform must print, a line it must not
    ("accept", "NVMEREC conform-verdict result=pass", "FAULT "),
    ("keep-claim", "  FAULT claim-left", "NVMEREC conform-verdict result=pass"),
]


class Shell(unittest.TestCase):
    def test_conform_at_the_prompt(self):
        for mode, want, unwanted in SHELL_CASES:
            with self.subTest(f"demo.sh --shell --service-mode {mode}, nvmerec conform at the prompt"), \
                    tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                self.session(tmp, mode, want, unwanted)

    def session(self, tmp, mode, want, unwanted):
        demo = subprocess.Popen([DEMO, "--efi-dir", EFI_DIR, "--shell", "--service-mode", mode], cwd=REPO,
                                env=dict(os.environ, TMPDIR=tmp), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, preexec_fn=die_with_us)
        out = bytearray()
        typed = []

        def reader():
            while True:
                chunk = demo.stdout.read1(4096)
                if not chunk:
                    return
                out.extend(chunk)
                for trigger, line in ((b"The UEFI shell is yours", b"nvmerec.efi conform\r"),
                                      (b"conform-verdict", b"reset -s\r")):
                    if trigger in out and line not in typed:
                        typed.append(line)
                        demo.stdin.write(line)
                        demo.stdin.flush()
        thread = threading.Thread(target=reader, daemon=True)
        thread.start()
        try:
            demo.wait(timeout=120)
        except subprocess.TimeoutExpired:
            demo.kill()
            demo.wait()
            self.fail(f"still running after 120 s; typed {typed}")
        finally:
            thread.join(timeout=5)
        text = out.decode(errors="replace")
        lines = [l.rstrip("\r") for l in text.splitlines()]
        end = f"the end of the output: {text[-600:]!r}"
        self.assertEqual(demo.returncode, 0, end)
        self.assertTrue(any(l.startswith("Summary: 1 controller (1 bound), 3 active namespaces") for l in lines),
                        "no table before the prompt; " + end)
        self.assertTrue(any(want in l for l in lines), f"no line {want!r} from conform; " + end)
        self.assertFalse(any(unwanted in l for l in lines), f"a line {unwanted!r} from conform; " + end)
        self.assertNotIn("Traceback", text)
        self.assertTrue(wait_for(lambda: not processes_under(tmp) and not leftovers(tmp), 10),
                        f"left {leftovers(tmp)} {processes_under(tmp)}")


GROUPS = {"options": Options, "fakeboot": FakeBoots, "tools": Tools, "signals": Signals, "shell": Shell}


def main():
    global EFI_DIR
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("group", choices=list(GROUPS))
    ap.add_argument("efi_dir", nargs="?", help="folder holding the built images (tools, signals, shell)")
    a = ap.parse_args()
    if a.group not in ("options", "fakeboot") and not (a.efi_dir and os.path.isfile(os.path.join(a.efi_dir, "NvmeRecordDxe.efi"))):
        ap.error(f"{a.group} needs the folder of the built images")
    EFI_DIR = os.path.abspath(a.efi_dir) if a.efi_dir else None
    return run_cases(GROUPS[a.group])


if __name__ == "__main__":
    sys.exit(main())
