#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/demo.sh and tests/qemu/boot.py fail well.

  demo_test.py options           bad options (one table, run against both
                                 tools): a one-line error naming the tool,
                                 status 2, at once, nothing made; good
                                 options at their limits reach the build
  demo_test.py tools EFI_DIR     QEMU missing from PATH, QEMU refusing to
                                 start, a failing build step: their own
                                 messages shown, status 1, no traceback, no
                                 folder left but logs it points at
  demo_test.py fakeboot          boots of a stand-in QEMU: the note on
                                 records of namespaces not attached only
                                 where it applies, a reader that leaves
                                 early (| head), --keep's boot-again.sh,
                                 --shell's hand-over, INT mid-build
  demo_test.py shell EFI_DIR     --shell on a real boot: nvmerec conform
                                 typed at the prompt, against a good and
                                 a bad service mode
  demo_test.py signals EFI_DIR   a signal to each process of a boot
                                 mid-boot: the status it ends with, and no
                                 process of that run left (found by the
                                 run's own work path, never by name)

Every run has a private TMPDIR, so a run's processes and folders are the
ones whose paths lie under it.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(REPO, "scripts", "demo.sh")
BOOT = os.path.join(REPO, "tests", "qemu", "boot.py")
QEMU = "qemu-system-x86_64"
PROMPT_SECONDS = 1.0  # a bad option is refused before anything is started

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Checks, die_with_us, end_processes, processes_naming  # noqa: E402


def run(args: list, tmp: str, path: str = None, timeout: float = 120) -> tuple:
    """Runs a tool to its end; (status, stdout, stderr, seconds)."""
    env = dict(os.environ, TMPDIR=tmp)
    if path is not None:
        env["PATH"] = path
    started = time.monotonic()
    p = subprocess.run(args, cwd=REPO, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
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


def test_options(checks: Checks) -> None:
    for args, message, tools in BAD_OPTIONS:
        for tool in tools:
            with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
                work = os.path.join(tmp, "work")
                status, out, err, seconds = run(tool_command(tool, "/nonexistent-efi", work) + args, tmp)
                faults = []
                want = f"{tool}: {message} (see --help)"
                if status != 2:
                    faults.append(f"status {status}, want 2")
                if err.splitlines() != [want]:
                    faults.append(f"stderr {err!r}, want the one line {want!r}")
                if out:
                    faults.append(f"stdout {out!r}, want nothing")
                if seconds > PROMPT_SECONDS:
                    faults.append(f"took {seconds:.2f} s, want under {PROMPT_SECONDS} s")
                if leftovers(tmp) or os.path.exists(work):
                    faults.append(f"left {leftovers(tmp)}")
                checks.case(f"options {tool} {' '.join(args) or '(none)'}", faults)

    with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
        status, out, err, _ = run([DEMO, "--help"], tmp)
        faults = []
        if status != 0 or err:
            faults.append(f"status {status}, stderr {err!r}")
        if not out.startswith("Usage: scripts/demo.sh ") or any(w in out for w in ("set -e", "cd \"", "$(")):
            faults.append(f"not the usage alone: {out!r}")
        for option in ("--namespaces", "--services", "--service-mode", "--sata-ports", "--build-dir", "--efi-dir",
                       "--keep", "--in-firmware", "--shell", "--version"):
            if option not in out:
                faults.append(f"usage does not name {option}")
        checks.case("options demo.sh --help", faults)

    with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
        with open(os.path.join(REPO, "VERSION")) as f:
            version = f.read().strip()
        status, out, err, _ = run([DEMO, "--version"], tmp)
        faults = []
        if (status, out, err) != (0, f"demo.sh {version}\n", ""):
            faults.append(f"status {status}, stdout {out!r}, stderr {err!r}; want 0 and 'demo.sh {version}'")
        checks.case("options demo.sh --version", faults)

    for args in GOOD_OPTIONS:
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            fakes = os.path.join(tmp, "fakes")
            fake_tool(fakes, "cmake", "the build was reached", 3)
            runs = os.path.join(tmp, "runs")
            os.makedirs(runs)
            status, out, err, _ = run([DEMO] + args, runs, path=fakes + os.pathsep + os.environ["PATH"])
            faults = []
            if status != 1 or "the build was reached" not in err:
                faults.append(f"status {status}, stderr {err!r}: the options did not reach the build")
            checks.case(f"options demo.sh {' '.join(args)} accepted", faults)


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


def test_tools(checks: Checks, efi_dir: str) -> None:
    with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
        path = path_without(QEMU, os.path.join(tmp, "path"))
        for tool, want, status_want in (
                ("demo.sh", f"demo.sh: {QEMU}: not found on PATH", 1),
                ("boot.py", f"boot.py: cannot start {QEMU}: No such file or directory", 1)):
            runs = os.path.join(tmp, "runs")
            os.makedirs(runs)
            work = os.path.join(runs, "work")
            status, out, err, _ = run(tool_command(tool, efi_dir, work) + ["--efi-dir", efi_dir], runs, path=path)
            faults = []
            if status != status_want:
                faults.append(f"status {status}, want {status_want}")
            lines = err.splitlines()
            if len(lines) != 1 or not lines[0].startswith(want) or "Traceback" in err:
                faults.append(f"stderr {err!r}, want one line starting {want!r}")
            if tool == "demo.sh" and leftovers(runs):
                faults.append(f"left {leftovers(runs)}")
            checks.case(f"tools {tool} with no {QEMU} on PATH", faults)
            shutil.rmtree(runs)

    refusal = f"{QEMU}: -device nvme-ns,drive=ns1,bus=nvme0,nsid=1: stand-in refusal"
    compiler = ("[1/9] Building CXX object driver/CMakeFiles/entry.cpp.obj\n"
                "driver/entry.cpp:12:3: error: use of undeclared identifier 'Foo'\nninja: build stopped")
    cases = [
        # name, stand-in command, its text, demo.sh's arguments, lines the output must hold
        (f"{QEMU} refusing to start", QEMU, refusal, ["--efi-dir", efi_dir],
         [refusal, "(QEMU exited with status 1 after", "demo.sh: the boot did not finish cleanly"]),
        ("a failing build step", "cmake", compiler, [],
         compiler.splitlines() + ["demo.sh: this step failed: cmake --preset efi"]),
        ("a failing build step in --build-dir", "cmake", compiler, ["--build-dir", "BUILD"],
         compiler.splitlines() + ["demo.sh: this step failed: cmake -S . -B "]),
    ]
    for name, command, text, args, want in cases:
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            fakes = os.path.join(tmp, "fakes")
            fake_tool(fakes, command, text, 1)
            runs = os.path.join(tmp, "runs")
            os.makedirs(runs)
            args = [a.replace("BUILD", os.path.join(runs, "build")) for a in args]
            status, out, err, _ = run([DEMO] + args, runs, path=fakes + os.pathsep + os.environ["PATH"])
            faults = []
            if status != 1:
                faults.append(f"status {status}, want 1")
            lines = err.splitlines()
            for w in want:
                if not any(line.startswith(w) for line in lines):
                    faults.append(f"no line {w!r} in stderr {err!r}")
            if "Traceback" in out + err:
                faults.append("a traceback")
            logs = kept_logs(err)
            for log in logs:
                if not os.path.isfile(log) or os.path.getsize(log) == 0:
                    faults.append(f"points at {log}, which is missing or empty")
            extra = [f for f in leftovers(runs) if os.path.join(runs, f) not in logs and not f.startswith("build")]
            if extra:
                faults.append(f"left {extra} beside the logs it points at")
            checks.case(f"tools demo.sh with {name}", faults)

    # --in-firmware with a driver image the firmware cannot take: the tool's
    # one line through boot.py, before QEMU starts, and nothing left.
    with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
        bad = os.path.join(tmp, "efi")
        shutil.copytree(efi_dir, bad)
        with open(os.path.join(bad, "NvmeRecordDxe.efi"), "wb") as f:
            f.write(b"not an image\n")
        runs = os.path.join(tmp, "runs")
        os.makedirs(runs)
        status, out, err, _ = run([DEMO, "--efi-dir", bad, "--in-firmware"], runs)
        faults = []
        want = ["boot.py: cannot build the firmware: " + os.path.join(bad, "NvmeRecordDxe.efi") +
                ": not a PE32+ image (no MZ header)", "demo.sh: the boot did not finish cleanly"]
        if status != 1:
            faults.append(f"status {status}, want 1")
        if err.splitlines() != want:
            faults.append(f"stderr {err!r}, want the lines {want}")
        if "Traceback" in out + err or "QEMU" in out:
            faults.append(f"a traceback or a boot: {out + err!r}")
        if leftovers(runs):
            faults.append(f"left {leftovers(runs)}")
        checks.case("tools demo.sh --in-firmware with a driver image that is not PE32+", faults)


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


def wait_for(predicate, seconds: float):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return None


def test_signals(checks: Checks, efi_dir: str) -> None:
    for target, signum, status_want, line_want in SIGNALS:
        name = f"signals {signal.Signals(signum).name} to {target} mid-boot"
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            faults = []
            demo = subprocess.Popen([DEMO, "--efi-dir", efi_dir], cwd=REPO, env=dict(os.environ, TMPDIR=tmp),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True, start_new_session=True, preexec_fn=die_with_us)
            try:
                def qemu_started():
                    return [p for p, cmd in processes_under(tmp).items() if os.path.basename(cmd.split()[0]) == QEMU]
                if not wait_for(qemu_started, 60):
                    faults.append("QEMU never started")
                else:
                    time.sleep(1.0)  # the firmware is booting
                    if target == "demo.sh":
                        pid = demo.pid
                    else:
                        pid = next((p for p, cmd in processes_under(tmp).items()
                                    if any(os.path.basename(w) == target for w in cmd.split()[:2])), None)
                    if pid is None:
                        faults.append(f"no {target} process of this run")
                    else:
                        os.kill(pid, signum)
                try:
                    out, _ = demo.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    # What was still running says where it stuck; ending it
                    # all lets the pipe close, so the test goes on.
                    faults.append(f"demo.sh still running 30 s after the signal, with {processes_under(tmp)}")
                    demo.kill()
                    end_leftovers(tmp)
                    try:
                        out, _ = demo.communicate(timeout=10)
                    except subprocess.TimeoutExpired:
                        out = "(its output pipe stayed open)"
                if demo.returncode != status_want:
                    faults.append(f"demo.sh status {demo.returncode}, want {status_want}")
                if line_want and not any(l.startswith(line_want) for l in out.splitlines()):
                    faults.append(f"no line {line_want!r} in {out!r}")
                if "Traceback" in out:
                    faults.append(f"a traceback: {out!r}")
                if "did not end within 10 s of SIGTERM" in out:
                    faults.append(f"the step had to be killed: {out!r}")
                left = wait_for(lambda: not processes_under(tmp), 10)
                if not left:
                    faults.append(f"processes of the run left: {processes_under(tmp)}")
                # Only a KILL to demo.sh itself leaves its work folder: nothing
                # of it is left to take the folder away.
                if signum != signal.SIGKILL or target != "demo.sh":
                    if leftovers(tmp):
                        faults.append(f"left {leftovers(tmp)}")
            finally:
                end_leftovers(tmp)
                if demo.poll() is None:
                    demo.kill()
                    demo.wait()
            checks.case(name, faults)


# ---- boots of a stand-in QEMU ----------------------------------------------------

# A stand-in for QEMU: it writes the debug console log the test gave it
# (FAKE_DEBUGCON) where the command line says, records its command line
# (one line of NUL-separated words a start, in FAKE_ARGV) and powers off; a
# --shell boot's script (it ends in an echo) makes it print the script's
# last line, then echo each line typed until "reset -s".
FAKE_QEMU = r'''#!/usr/bin/env python3
import os, sys
args = sys.argv[1:]
with open(os.environ["FAKE_ARGV"], "a") as f:
    f.write("\0".join(args) + "\n")
debug = next(a.split("path=", 1)[1] for a in args if a.startswith("file,id=dbg,path="))
fat = next(a[len("file=fat:rw:"):].split(",")[0] for a in args if a.startswith("file=fat:rw:"))
with open(os.environ["FAKE_DEBUGCON"]) as src, open(debug, "w") as dst:
    dst.write(src.read())
with open(os.path.join(fat, "startup.nsh"), newline="") as f:
    script = f.read()
if "echo NVMEREC-SCRIPT done" not in script:
    sys.exit(0)
out = sys.stdout.buffer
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


def debugcon(attached: list, records: list, table_lines: int = 0) -> str:
    """A debug console log as nvmerec writes it after "connect list check":
    records is the NSIDs that got a record; table_lines pads the human table."""
    lines = ["NVMEREC begin args=\"connect list check\"",
             "NVMe controller 0xE6A7798  model \"QEMU NVMe Ctrl\"  serial \"NVMEREC0001\"  NN 256",
             "NVMEREC controller handle=0xE6A7798 managed=yes nn=256 yielded=1-256 active=" +
             ",".join(str(n) for n in attached)]
    for nsid in records:
        active = "yes" if nsid in attached else "no"
        lines.append(f"NVMEREC record handle=0x{0xDE00000 + nsid:X} nsid={nsid} active={active} holder=passthru")
        lines.append(f"  0x{0xDE00000 + nsid:X}     {nsid:<6} {active:<6} QEMU NVMe Ctrl")
    lines += [f"  padding line {n:05} " + "." * 60 for n in range(table_lines)]
    lines += [f"NVMEREC totals controllers=1 bound=1 active={len(attached)} records={len(records)}",
              f"Summary: 1 controller (1 bound), {len(attached)} active namespaces, {len(records)} records",
              "NVMEREC end status=EFI_SUCCESS failed=0"]
    return "\n".join(lines) + "\n"


class FakeBoot:
    """A private TMPDIR, a folder of empty images, the stand-in QEMU first
    on PATH and the debug console log it writes."""

    def __init__(self, tmp: str, log: str):
        self.tmp = tmp
        self.efi = os.path.join(tmp, "efi")
        os.makedirs(self.efi)
        sys.path.insert(0, os.path.dirname(BOOT))
        import boot
        for image in boot.IMAGES:
            open(os.path.join(self.efi, image), "wb").close()
        self.bin = os.path.join(tmp, "bin")
        os.makedirs(self.bin)
        with open(os.path.join(self.bin, QEMU), "w") as f:
            f.write(FAKE_QEMU)
        os.chmod(os.path.join(self.bin, QEMU), 0o755)
        self.runs = os.path.join(tmp, "runs")
        os.makedirs(self.runs)
        self.argv = os.path.join(tmp, "argv")
        self.log = os.path.join(tmp, "debugcon")
        with open(self.log, "w") as f:
            f.write(log)

    def env(self) -> dict:
        return dict(os.environ, TMPDIR=self.runs, PATH=self.bin + os.pathsep + os.environ["PATH"],
                    FAKE_ARGV=self.argv, FAKE_DEBUGCON=self.log)

    def demo(self, args: list, stdin=subprocess.DEVNULL, shell_line: str = None) -> tuple:
        """demo.sh --efi-dir EFI ARGS (or a shell line using $DEMO and $EFI);
        (status, stdout, stderr)."""
        command = [DEMO, "--efi-dir", self.efi] + args
        if shell_line is not None:
            command = ["bash", "-c", shell_line]
        env = dict(self.env(), DEMO=DEMO, EFI=self.efi)
        p = subprocess.run(command, cwd=REPO, env=env, input=stdin if isinstance(stdin, bytes) else None,
                           stdin=None if isinstance(stdin, bytes) else stdin, capture_output=True, timeout=60,
                           preexec_fn=die_with_us)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def starts(self) -> list:
        with open(self.argv) as f:
            return [line.rstrip("\n").split("\0") for line in f]


NOTE = "Why 256 records for 3 attached namespaces"
# The note on records of namespaces that are not attached: only when some
# record's namespace is not attached.
NOTE_CASES = [
    # name, attached, NSIDs with a record, the note wanted
    ("passthru: a record for every ID 1 to 256", [1, 2, 3], list(range(1, 257)), True),
    ("services none: no records", [1, 2, 3], [], False),
    ("security: 3 records, all attached", [1, 2, 3], [1, 2, 3], False),
    ("security on ports 1 and 4: 2 records", [1, 2, 3], [1, 3], False),
    ("passthru, every ID 1 to 256 attached", list(range(1, 257)), list(range(1, 257)), False),
]


def test_fakeboot(checks: Checks) -> None:
    for name, attached, records, want in NOTE_CASES:
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            fake = FakeBoot(tmp, debugcon(attached, records))
            status, out, err = fake.demo(["--namespaces", ",".join(str(n) for n in attached)])
            faults = []
            if status != 0:
                faults.append(f"status {status}, stderr {err!r}")
            notes = [line for line in out.splitlines() if line.startswith("Why ")]
            if want and not any(line.startswith(NOTE) for line in notes):
                faults.append(f"no note {NOTE!r} in {out[-600:]!r}")
            if not want and notes:
                faults.append(f"a note that does not apply: {notes}")
            checks.case(f"fakeboot note, {name}", faults)

    # A reader that leaves early: no traceback, nothing left behind.
    for args in ([], ["--shell"]):
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            fake = FakeBoot(tmp, debugcon([1, 2, 3], list(range(1, 257)), table_lines=4000))
            line = '"$DEMO" --efi-dir "$EFI" ' + " ".join(args) + ' | head -3; echo "demo.sh status ${PIPESTATUS[0]}" >&2'
            status, out, err = fake.demo([], stdin=b"reset -s\r", shell_line=line)
            faults = []
            if len(out.splitlines()) != 3:
                faults.append(f"stdout {out!r}, want 3 lines")
            if any(w in err for w in ("Traceback", "BrokenPipe", "Exception ignored", "write error")):
                faults.append(f"stderr {err!r}")
            if "demo.sh status 0" not in err:
                faults.append(f"demo.sh did not end with status 0: {err!r}")
            if leftovers(fake.runs):
                faults.append(f"left {leftovers(fake.runs)}")
            checks.case(f"fakeboot demo.sh {' '.join(args + ['|', 'head', '-3'])}", faults)

    # --keep: boot-again.sh boots the same machine with a fresh variable store.
    with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
        fake = FakeBoot(tmp, debugcon([1, 2, 3], [1, 2, 3]))
        status, out, err = fake.demo(["--keep", "--services", "security", "--namespaces", "1,2,3"])
        faults = []
        again = [line.split(": ", 1)[1] for line in out.splitlines() if line.startswith("boot it again: ")]
        if status != 0 or len(again) != 1:
            faults.append(f"status {status}, stdout {out!r}: want 0 and one line 'boot it again: PATH'")
        elif not os.access(again[0], os.X_OK) or not again[0].startswith(fake.runs + os.sep):
            faults.append(f"{again[0]} is not an executable file in the kept folder")
        else:
            vars_fd = os.path.join(os.path.dirname(again[0]), "vars.fd")
            with open(vars_fd, "r+b") as f:
                f.write(b"variables the first boot wrote")
            p = subprocess.run([again[0]], env=fake.env(), stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30, preexec_fn=die_with_us)
            starts = fake.starts()
            sys.path.insert(0, os.path.dirname(BOOT))
            import boot
            with open(vars_fd, "rb") as f, open(boot.OVMF_VARS, "rb") as g:
                fresh = f.read() == g.read()
            first = [w if w != "stdio" else "mon:stdio" for w in starts[0]]
            if p.returncode != 0 or len(starts) != 2:
                faults.append(f"boot-again.sh: status {p.returncode}, {len(starts)} QEMU starts, {p.stderr!r}")
            elif starts[1] != first:
                faults.append(f"another QEMU command: {starts[1]} after {starts[0]}")
            if not fresh:
                faults.append("the variable store is not a fresh copy")
        checks.case("fakeboot demo.sh --keep writes boot-again.sh", faults)

    # --shell: the table, the line that hands the terminal over, then what
    # is typed reaches the console and the console's lines the terminal.
    with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
        fake = FakeBoot(tmp, debugcon([1, 2, 3], list(range(1, 257))))
        status, out, err = fake.demo(["--shell", "--service-mode", "no-claim"], stdin=b"nvmerec conform\rreset -s\r")
        faults = []
        lines = out.splitlines()

        def at(prefix):
            return next((n for n, line in enumerate(lines) if prefix in line), None)
        order = [at(p) for p in ("Booting OVMF", "Summary: ", NOTE, "The UEFI shell is yours: ", "typed: nvmerec conform",
                                 "typed: reset -s", "(QEMU ended after")]
        if status != 0 or err:
            faults.append(f"status {status}, stderr {err!r}")
        if None in order or order != sorted(order):
            faults.append(f"lines missing or out of order ({order}): {out[-800:]!r}")
        handover = lines[order[3]] if order[3] is not None else ""
        if "reset -s" not in handover or "Ctrl-A X" not in handover:
            faults.append(f"the hand-over line names not both ways out: {handover!r}")
        if "NVMEREC-SCRIPT done" in out:
            faults.append("the console's output before the prompt was shown")
        options = [w for w in fake.starts()[0] if w.startswith("file=fat:rw:")]
        if not options:
            faults.append("no FAT drive on QEMU's command line")
        if leftovers(fake.runs):
            faults.append(f"left {leftovers(fake.runs)}")
        checks.case("fakeboot demo.sh --shell hands the console over", faults)

    # Ctrl-C (INT to the script) during a build step: the script's message
    # on its own stderr, the step ended, nothing left.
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
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=die_with_us)
        faults = []
        try:
            if not wait_for(lambda: os.path.exists(marker), 30):
                faults.append("the build step never started")
            demo.send_signal(signal.SIGINT)
            out, err = demo.communicate(timeout=30)
            if demo.returncode != 130:
                faults.append(f"status {demo.returncode}, want 130")
            if "demo.sh: ended by SIGINT" not in err.splitlines():
                faults.append(f"stderr {err!r}: no line 'demo.sh: ended by SIGINT'")
            if not wait_for(lambda: not processes_under(runs) and not leftovers(runs), 10):
                faults.append(f"left {leftovers(runs)} {processes_under(runs)}")
        finally:
            if demo.poll() is None:
                demo.kill()
                demo.communicate()
        checks.case("fakeboot Ctrl-C during demo.sh's build step", faults)


# ---- a shell session on a real boot ------------------------------------------------

# --shell with each service mode, driven through a pipe as a person would
# type: nvmerec conform at the prompt once the shell is handed over, then
# reset -s once conform has said its verdict.
SHELL_CASES = [
    # service mode, a line conform must print, a line it must not
    ("accept", "NVMEREC conform-verdict result=pass", "FAULT "),
    ("keep-claim", "  FAULT claim-left", "NVMEREC conform-verdict result=pass"),
]


def test_shell(checks: Checks, efi_dir: str) -> None:
    for mode, want, unwanted in SHELL_CASES:
        with tempfile.TemporaryDirectory(prefix="demo-test.") as tmp:
            demo = subprocess.Popen([DEMO, "--efi-dir", efi_dir, "--shell", "--service-mode", mode], cwd=REPO,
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
            faults = []
            try:
                demo.wait(timeout=120)
            except subprocess.TimeoutExpired:
                faults.append(f"still running after 120 s; typed {typed}")
                demo.kill()
                demo.wait()
            thread.join(timeout=5)
            text = out.decode(errors="replace")
            lines = [l.rstrip("\r") for l in text.splitlines()]
            if demo.returncode != 0:
                faults.append(f"status {demo.returncode}, want 0")
            if not any(l.startswith("Summary: 1 controller (1 bound), 3 active namespaces") for l in lines):
                faults.append("no table before the prompt")
            if not any(want in l for l in lines):
                faults.append(f"no line {want!r} from conform")
            if any(unwanted in l for l in lines):
                faults.append(f"a line {unwanted!r} from conform")
            if "Traceback" in text:
                faults.append("a traceback")
            if not wait_for(lambda: not processes_under(tmp) and not leftovers(tmp), 10):
                faults.append(f"left {leftovers(tmp)} {processes_under(tmp)}")
            if faults:
                faults.append(f"the end of the output: {text[-600:]!r}")
            checks.case(f"shell demo.sh --shell --service-mode {mode}, nvmerec conform at the prompt", faults)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("group", choices=["options", "fakeboot", "tools", "signals", "shell"])
    ap.add_argument("efi_dir", nargs="?", help="folder holding the built images (tools, signals)")
    a = ap.parse_args()
    if a.group not in ("options", "fakeboot") and not (a.efi_dir and os.path.isfile(os.path.join(a.efi_dir, "NvmeRecordDxe.efi"))):
        ap.error(f"{a.group} needs the folder of the built images")
    checks = Checks()
    if a.group == "options":
        test_options(checks)
    elif a.group == "fakeboot":
        test_fakeboot(checks)
    elif a.group == "tools":
        test_tools(checks, os.path.abspath(a.efi_dir))
    elif a.group == "shell":
        test_shell(checks, os.path.abspath(a.efi_dir))
    else:
        test_signals(checks, os.path.abspath(a.efi_dir))
    print(f"{checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
