#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/test.sh, scripts/install-deps.sh and scripts/lib/ctest_summary.py
say what they do and fail well, each run on a copy of the scripts in a
private folder with stand-ins for cmake, ctest, dpkg-query, apt-get and
sudo first on PATH (nothing is built, installed or written in the tree):

  - --help prints the usage (status 0); an unknown argument gets one line
    and status 2, at once;
  - test.sh prints a line as each step starts and asks install-deps.sh for
    the tests' packages; on failed tests it shows at most the last lines of
    the first few, writes each one's whole output to a log it names, and
    lists the failed tests before the verdict line; a failed build shows the
    start of its messages, not all of them; each skipped test gets a line
    with its reason;
  - INT to test.sh during a step: the script's message on its stderr, none
    in the step's log, the step ended;
  - install-deps.sh names what it installs and a line per package; its demo
    set is the images' build and one architecture's QEMU and firmware, its
    test set all of that for both and the test tools (shellcheck among them);
  - a signal to a script that runs a step (scripts/lib/steps.sh) ends the
    step, and kills one that ignores TERM 10 s later, then ends the script.

Each group is a unittest case, each row of its tables a subTest.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TAIL_LINES = 20  # ctest_summary.py's: the most of one failed test's output shown

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import die_with_us, end_processes, processes_naming, run_cases  # noqa: E402


def tool(folder: str, name: str, body: str) -> None:
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, 0o755)


class Tree:
    """A copy of scripts/ in a private root, stand-in tools on PATH; the
    stand-in install-deps.sh records its arguments in install-args."""

    def __init__(self, tmp: str, stub_install: bool = True):
        self.root = os.path.join(tmp, "root")
        shutil.copytree(os.path.join(REPO, "scripts"), os.path.join(self.root, "scripts"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        self.install_args = os.path.join(tmp, "install-args")
        if stub_install:
            tool(os.path.join(self.root, "scripts"), "install-deps.sh",
                 f"#!/bin/sh\necho \"$*\" >> {self.install_args}\nexit 0\n")
        self.bin = os.path.join(tmp, "bin")
        os.makedirs(self.bin)
        self.tmp = tmp

    def env(self, **extra) -> dict:
        return dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], TMPDIR=self.tmp, **extra)

    def run(self, script: str, args: list, timeout: float = 60, **extra) -> tuple:
        p = subprocess.run([os.path.join(self.root, "scripts", script)] + args, env=self.env(**extra),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                           preexec_fn=die_with_us)
        return p.returncode, p.stdout, p.stderr


# ---- --help and unknown arguments -------------------------------------------------

ARGUMENT_CASES = [
    # script, arguments, status, stdout starts, the one stderr line
    ("test.sh", ["--help"], 0, "Usage: scripts/test.sh", None),
    ("test.sh", ["-h"], 0, "Usage: scripts/test.sh", None),
    ("test.sh", ["--bogus"], 2, "", "test.sh: unknown option --bogus (see --help)"),
    ("test.sh", ["host"], 2, "", "test.sh: unknown option host (see --help)"),
    ("install-deps.sh", ["--help"], 0, "Usage: scripts/install-deps.sh", None),
    ("install-deps.sh", ["--yes"], 2, "", "install-deps.sh: unknown option --yes (see --help)"),
    ("lib/ctest_summary.py", ["--help"], 0, "ctest_summary.py PRESET JUNIT_XML", None),
    ("lib/ctest_summary.py", ["host"], 2, "",
     "ctest_summary.py: want PRESET and JUNIT_XML (usage: ctest_summary.py PRESET JUNIT_XML)"),
    ("lib/ctest_summary.py", ["--bogus", "x.xml"], 2, "",
     "ctest_summary.py: want PRESET and JUNIT_XML (usage: ctest_summary.py PRESET JUNIT_XML)"),
]


class Arguments(unittest.TestCase):
    def test_help_and_unknown_arguments(self):
        with tempfile.TemporaryDirectory(prefix="scripts-test.") as tmp:
            tree = Tree(tmp, stub_install=False)
            # Anything past the argument check would call these: make that loud.
            for name in ("cmake", "ctest", "dpkg-query", "apt-get", "sudo"):
                tool(tree.bin, name, f"#!/bin/sh\necho '{name} was run' >&2\nexit 9\n")
            for script, args, status_want, out_start, err_want in ARGUMENT_CASES:
                with self.subTest(script=script, args=" ".join(args)):
                    started = time.monotonic()
                    status, out, err = tree.run(script, args)
                    self.assertEqual(status, status_want)
                    self.assertTrue(out.startswith(out_start), f"stdout {out[:200]!r}, want it to start {out_start!r}")
                    if not out_start:
                        self.assertEqual(out, "")
                    self.assertEqual(err.splitlines(), [err_want] if err_want else [])
                    self.assertLess(time.monotonic() - started, 2, "slow: it did more than check its arguments")
                    self.assertFalse(os.path.exists(os.path.join(tree.root, "build")), "it made build/")


# ---- test.sh's output ------------------------------------------------------------------

FAKE_CMAKE = """#!/bin/sh
# configure: cmake --preset P; build: cmake --build --preset P
if [ "$1" = --build ]; then
  if [ -n "$FAIL_BUILD" ]; then
    echo "[1/2] Building CXX object driver/entry.cpp.obj"
    echo "FAILED: driver/entry.cpp.obj"
    i=0; while [ $i -lt 2000 ]; do echo "driver/entry.cpp:$i:1: error: broken line $i"; i=$((i+1)); done
    echo "ninja: build stopped: subcommand failed."
    exit 1
  fi
  echo "[2/2] Linking"
fi
exit 0
"""

# ctest --preset P -j N --output-junit XML: the junit XML of FAKE_JUNIT_<P>.
FAKE_CTEST = """#!/usr/bin/env python3
import os, shutil, sys
args = sys.argv[1:]
preset = args[args.index("--preset") + 1]
shutil.copy(os.environ["FAKE_JUNIT_" + preset], args[args.index("--output-junit") + 1])
print("ctest ran")
sys.exit(8 if "failure" in open(os.environ["FAKE_JUNIT_" + preset]).read() else 0)
"""


def junit(passed: int, failed: int, output_lines: int, skipped: list) -> str:
    """skipped: (name, its output, ctest's message)."""
    from xml.sax.saxutils import escape, quoteattr
    cases = [f'<testcase name="unit.pass{n}" status="run" time="0.1"><system-out>ok</system-out></testcase>'
             for n in range(passed)]
    for n in range(failed):
        out = "\n".join(f"fail{n} output line {k}" for k in range(output_lines))
        cases.append(f'<testcase name="unit.fail{n}" status="fail" time="1.5"><failure message="Failed"/>'
                     f'<system-out>{escape(out)}</system-out></testcase>')
    for name, out, message in skipped:
        cases.append(f'<testcase name={quoteattr(name)} status="notrun" time="0"><skipped message={quoteattr(message)}/>'
                     f'<system-out>{escape(out)}</system-out></testcase>')
    return f'<?xml version="1.0"?>\n<testsuite name="t" tests="{len(cases)}">\n' + "\n".join(cases) + "\n</testsuite>\n"


GTEST_SKIP_OUTPUT = """[ RUN      ] Pool.ReadOfFreedPool
/src/tests/pool_test.cpp:213: Skipped
needs AddressSanitizer
[  SKIPPED ] Pool.ReadOfFreedPool (0 ms)
[  SKIPPED ] 1 test, listed below:
"""


def steps_left(marker: str) -> list:
    """The processes whose command line names marker."""
    return list(processes_naming(marker))


class TestSh(unittest.TestCase):
    def test_failed_and_skipped_tests(self):
        with tempfile.TemporaryDirectory(prefix="scripts-test.") as tmp:
            tree = Tree(tmp)
            tool(tree.bin, "cmake", FAKE_CMAKE)
            tool(tree.bin, "ctest", FAKE_CTEST)
            host, asan = os.path.join(tmp, "host.xml"), os.path.join(tmp, "asan.xml")
            with open(host, "w") as f:
                f.write(junit(3, 40, 500, [("host_firmware.Pool.ReadOfFreedPool", GTEST_SKIP_OUTPUT,
                                            "SKIP_REGULAR_EXPRESSION_MATCHED"),
                                           ("host_rows.firmware", "", "Disabled")]))
            with open(asan, "w") as f:
                f.write(junit(5, 0, 0, []))
            status, out, err = tree.run("test.sh", [], FAKE_JUNIT_host=host, FAKE_JUNIT_asan=asan)
            with open(tree.install_args) as f:
                install_args = f.read().splitlines()
            lines = (out + err).splitlines()
            self.assertEqual(status, 1)
            # The tests' packages, not the demo's alone.
            self.assertEqual(install_args, ["--test"])
            steps = ["checking the Debian packages", "host: configuring", "host: building", "host: built in",
                     "asan: configuring", "asan: building", "asan: built in"]
            found = [next((n for n, l in enumerate(out.splitlines()) if l.startswith(s)), None) for s in steps]
            self.assertNotIn(None, found, f"the step lines {steps} not all there")
            self.assertEqual(found, sorted(found), f"the step lines {steps} not in order")
            for n in range(40):
                shown = sum(1 for l in lines if f"fail{n} output line" in l)
                self.assertLessEqual(shown, TAIL_LINES, f"unit.fail{n}: lines of its output shown")
            self.assertLessEqual(len(lines), 120, "a flood of lines for 40 failed tests")
            logs = [l.split("(all: ", 1)[1].rstrip("):") for l in lines if l.startswith("FAILED (host) unit.fail0 ")]
            self.assertEqual(len(logs), 1, "no log of unit.fail0's whole output named")
            self.assertTrue(os.path.isfile(logs[0]), logs[0])
            with open(logs[0]) as f:
                self.assertEqual(f.read().count("fail0 output line"), 500)
            self.assertEqual(out.splitlines()[-1:], ["8 passed, 40 failed, 2 skipped"])
            body = out.splitlines()
            self.assertIn("failed tests (40):", body, "no list of the failed tests")
            names = body[body.index("failed tests (40):") + 1:-1]
            self.assertEqual(names[:30], [f"  host: unit.fail{n}" for n in range(30)])
            self.assertIn("10 more", names[-1])
            for want in ("skipped (host) host_firmware.Pool.ReadOfFreedPool: needs AddressSanitizer",
                         "skipped (host) host_rows.firmware: Disabled"):
                self.assertIn(want, lines)

    def test_build_that_fails_with_2000_lines(self):
        with tempfile.TemporaryDirectory(prefix="scripts-test.") as tmp:
            tree = Tree(tmp)
            tool(tree.bin, "cmake", FAKE_CMAKE)
            tool(tree.bin, "ctest", "#!/bin/sh\necho 'ctest was run' >&2\nexit 9\n")
            status, out, err = tree.run("test.sh", [], FAIL_BUILD="1")
        self.assertEqual(status, 1)
        errors = [l for l in err.splitlines() if "error: broken line" in l]
        # Both presets fail so: the start of each one's messages.
        self.assertTrue(errors, "no compiler lines shown")
        self.assertEqual(errors[0], "driver/entry.cpp:0:1: error: broken line 0")
        self.assertLessEqual(len(errors), 2 * 40, "want the first few of each preset's compiler lines")
        self.assertIn("... (1972 more lines in build/host/test-logs/build.log)", err.splitlines(),
                      "no line saying how much more the build log holds")
        self.assertIn("test.sh: host: the build failed (log: build/host/test-logs/build.log)", err.splitlines())
        self.assertTrue(out.endswith("0 passed, 0 failed; not tested: host asan (see above)\n"), out[-200:])

    def test_int_during_the_configure_step(self):
        # INT during a step (a terminal's Ctrl-C reaches the script, not the step).
        with tempfile.TemporaryDirectory(prefix="scripts-test.") as tmp:
            tree = Tree(tmp)
            marker = os.path.join(tmp, "configuring")
            # The step's process names the marker, so that it can be found.
            tool(tree.bin, "cmake", f"#!/bin/sh\necho configuring\ntouch {marker}\n"
                                    f"exec python3 -c 'import time; time.sleep(60)' {marker}\n")
            p = subprocess.Popen([os.path.join(tree.root, "scripts", "test.sh")], env=tree.env(),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 preexec_fn=die_with_us)
            try:
                deadline = time.monotonic() + 30
                while not os.path.exists(marker) and time.monotonic() < deadline:
                    time.sleep(0.05)
                p.send_signal(signal.SIGINT)
                out, err = p.communicate(timeout=30)
                log = os.path.join(tree.root, "build", "host", "test-logs", "configure.log")
                logged = open(log).read() if os.path.exists(log) else ""
                self.assertEqual(p.returncode, 130)
                self.assertIn("test.sh: ended by SIGINT", err.splitlines())
                self.assertNotIn("SIGINT", logged, "the message went into the step's log")
                deadline = time.monotonic() + 10
                while steps_left(marker) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(steps_left(marker), [], "the step is still running")
            finally:
                if p.poll() is None:
                    p.kill()
                    p.communicate()
                end_processes(steps_left(marker))


# ---- install-deps.sh ---------------------------------------------------------------------

FAKE_APT = """#!/bin/sh
[ "$1" = update ] && { echo "Reading package lists..."; exit 0; }
shift  # install
while [ "${1#-}" != "$1" ]; do shift; done
echo "Reading package lists..."
echo "The following NEW packages will be installed:"
echo "  $*"
n=1
for p in "$@"; do echo "Get:$n http://mirror.example/debian bookworm/main amd64 $p amd64 1.0-1 [100 kB]"; n=$((n+1)); done
for p in "$@"; do echo "Unpacking $p (1.0-1) ..."; done
for p in "$@"; do echo "Setting up $p (1.0-1) ..."; done
[ -n "$FAIL_APT" ] && { echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2; exit 100; }
exit 0
"""


# The images' build and one architecture's QEMU and firmware: what demo.sh
# asks for, and nothing of the tests'.
DEMO_BUILD = ["cmake", "ninja-build", "clang-14", "lld-14", "llvm-14", "python3"]
DEMO_X64 = ["qemu-system-x86", "ovmf"]
DEMO_AARCH64 = ["qemu-system-arm", "qemu-efi-aarch64"]
# Some of what only the tests need.
TEST_ONLY = ["shellcheck", "valgrind", "linux-source-6.1", "efitools", "libgtest-dev", "clang-format"]

SET_CASES = [
    # arguments, packages that must be asked for, packages that must not
    (["--demo"], DEMO_BUILD + DEMO_X64, DEMO_AARCH64 + TEST_ONLY),
    (["--demo", "--arch", "x64"], DEMO_BUILD + DEMO_X64, DEMO_AARCH64 + TEST_ONLY),
    (["--demo", "--arch", "aarch64"], DEMO_BUILD + DEMO_AARCH64, DEMO_X64 + TEST_ONLY),
    (["--test"], DEMO_BUILD + DEMO_X64 + DEMO_AARCH64 + TEST_ONLY, []),
    ([], DEMO_BUILD + DEMO_X64 + DEMO_AARCH64 + TEST_ONLY, []),
]

BAD_SET_ARGUMENTS = [
    (["--arch", "x64"], "--arch without --demo: the tests' set holds both architectures"),
    (["--demo", "--arch"], "--arch needs a value"),
    (["--demo", "--arch", "arm64"], "--arch arm64: want x64 or aarch64"),
    (["--demo", "extra"], "unknown option extra"),
]


class InstallDeps(unittest.TestCase):
    def tree(self, tmp: str, missing: str) -> Tree:
        """dpkg-query saying the packages the case pattern missing names
        are not installed and every other is; apt-get and sudo stand-ins."""
        tree = Tree(tmp, stub_install=False)
        tool(tree.bin, "dpkg-query", f'#!/bin/sh\nfor p; do :; done\ncase $p in {missing}) exit 1 ;; esac\n'
                                     'printf "install ok installed"\n')
        tool(tree.bin, "apt-get", FAKE_APT)
        tool(tree.bin, "sudo", '#!/bin/sh\nexec "$@"\n')
        return tree

    def test_installing_two_packages(self):
        for failing in (False, True):
            with self.subTest("apt failing" if failing else "apt working"), \
                    tempfile.TemporaryDirectory(prefix="scripts-test.") as tmp:
                # Two packages missing, the rest installed.
                tree = self.tree(tmp, "cmake|ovmf")
                extra = {"FAIL_APT": "1"} if failing else {}
                status, out, err = tree.run("install-deps.sh", [], **extra)
                lines = out.splitlines()
                for want in ("install-deps.sh: installing 2 missing packages (and what they need): cmake ovmf",
                             "  fetching cmake", "  fetching ovmf", "  setting up cmake", "  setting up ovmf"):
                    self.assertIn(want, lines)
                if failing:
                    self.assertEqual(status, 1)
                    self.assertIn("install-deps.sh: apt-get install failed (status 100)", err.splitlines())
                    self.assertIn("E: Sub-process /usr/bin/dpkg returned an error code (1)", err)
                else:
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(lines[-1:], ["install-deps.sh: installed: cmake ovmf"])

    def test_sets(self):
        for args, wanted, unwanted in SET_CASES:
            with self.subTest(args=" ".join(args) or "(none)"), tempfile.TemporaryDirectory(prefix="scripts-test.") as tmp:
                tree = self.tree(tmp, "*")
                status, out, err = tree.run("install-deps.sh", args)
                self.assertEqual((status, err), (0, ""))
                asked = next(l for l in out.splitlines() if l.startswith("install-deps.sh: installing ")).split(": ")[2]
                asked = asked.split()
                for package in wanted:
                    self.assertIn(package, asked)
                for package in unwanted:
                    self.assertNotIn(package, asked)
                self.assertEqual(len(asked), len(set(asked)), "a package asked for twice")

    def test_bad_arguments(self):
        for args, message in BAD_SET_ARGUMENTS:
            with self.subTest(args=" ".join(args)), tempfile.TemporaryDirectory(prefix="scripts-test.") as tmp:
                tree = self.tree(tmp, "*")
                status, out, err = tree.run("install-deps.sh", args)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err.splitlines(), [f"install-deps.sh: {message} (see --help)"])


# ---- the steps' signal handling (scripts/lib/steps.sh) ------------------------------

# A script as test.sh and demo.sh are: steps.sh sourced, one step run.
STEP_SCRIPT = """#!/usr/bin/env bash
set -euo pipefail
me=stepper
. "$1/scripts/lib/steps.sh"
run bash -c "$2"
echo "stepper: the step ended by itself"
"""

# The step's command, whether the script must kill it, and at most how long
# the script may take to end after its SIGINT.
STEP_CASES = [
    ("a step that ends on TERM", "sleep 60", False, 5.0),
    ("a step that ignores TERM", "trap '' TERM; sleep 60 & wait", True, 14.0),
]


class Steps(unittest.TestCase):
    def test_sigint_during_a_step(self):
        for name, command, killed, within in STEP_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="steps-test.") as tmp:
                tree = Tree(tmp)
                tool(tmp, "stepper.sh", STEP_SCRIPT)
                marker = os.path.join(tmp, "step-marker")
                step = f"{command} # {marker}"  # names the folder, so the step's processes can be found
                p = subprocess.Popen([os.path.join(tmp, "stepper.sh"), tree.root, step], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True, preexec_fn=die_with_us)
                try:
                    time.sleep(1.0)  # the step is running
                    p.send_signal(signal.SIGINT)
                    sent = time.monotonic()
                    try:
                        out, err = p.communicate(timeout=within + 10)
                    except subprocess.TimeoutExpired:
                        self.fail(f"still running {within + 10:.0f} s after SIGINT")
                    took = time.monotonic() - sent
                    self.assertLessEqual(took, within, "seconds from SIGINT to the script's end")
                    self.assertEqual(p.returncode, 130)
                    lines = err.splitlines()
                    kill_line = "stepper: the step under way did not end within 10 s of SIGTERM: killed"
                    self.assertEqual(kill_line in lines, killed, f"stderr {err!r}: the line {kill_line!r}")
                    self.assertEqual(lines[-1:], ["stepper: ended by SIGINT"])
                    self.assertNotIn("ended by itself", out, "the script went on after the signal")
                    self.assertEqual(steps_left(marker), [], "processes of the step left")
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.communicate()
                    end_processes(steps_left(marker))


def main():
    if len(sys.argv) != 1:
        print(__doc__.strip())
        return 0 if sys.argv[1:] in (["-h"], ["--help"]) else 2
    return run_cases(Arguments, TestSh, InstallDeps, Steps)


if __name__ == "__main__":
    sys.exit(main())
