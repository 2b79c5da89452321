#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/test.sh, scripts/install-deps.sh and scripts/lib/ctest_summary.py
say what they do and fail well, each run on a copy of the scripts in a
private folder with stand-ins for cmake, ctest, dpkg-query, apt-get and
sudo first on PATH (nothing is built, installed or written in the tree):

  - --help prints the usage (status 0); an unknown argument gets one line
    and status 2, at once;
  - test.sh prints a line as each step starts; on failed tests it shows at
    most the last lines of the first few, writes each one's whole output to
    a log it names, and lists the failed tests before the verdict line; a
    failed build shows the start of its messages, not all of them; each
    skipped test gets a line with its reason;
  - INT to test.sh during a step: the script's message on its stderr, none
    in the step's log, the step ended;
  - install-deps.sh names what it installs and a line per package;
  - a signal to a script that runs a step (scripts/lib/steps.sh) ends the
    step, and kills one that ignores TERM 10 s later, then ends the script.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TAIL_LINES = 20  # ctest_summary.py's: the most of one failed test's output shown

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Checks, die_with_us, end_processes, processes_naming  # noqa: E402


def tool(folder: str, name: str, body: str) -> None:
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, 0o755)


class Tree:
    """A copy of scripts/ in a private root, stand-in tools on PATH."""

    def __init__(self, tmp: str, stub_install: bool = True):
        self.root = os.path.join(tmp, "root")
        shutil.copytree(os.path.join(REPO, "scripts"), os.path.join(self.root, "scripts"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        if stub_install:
            tool(os.path.join(self.root, "scripts"), "install-deps.sh", "#!/bin/sh\nexit 0\n")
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


def test_arguments(checks: Checks) -> None:
    with tempfile.TemporaryDirectory(prefix="scripts-test.") as tmp:
        tree = Tree(tmp, stub_install=False)
        # Anything past the argument check would call these: make that loud.
        for name in ("cmake", "ctest", "dpkg-query", "apt-get", "sudo"):
            tool(tree.bin, name, f"#!/bin/sh\necho '{name} was run' >&2\nexit 9\n")
        for script, args, status_want, out_start, err_want in ARGUMENT_CASES:
            started = time.monotonic()
            status, out, err = tree.run(script, args)
            faults = []
            if status != status_want:
                faults.append(f"status {status}, want {status_want}")
            if not out.startswith(out_start) or (not out_start and out):
                faults.append(f"stdout {out[:200]!r}, want it to start {out_start!r}")
            if err.splitlines() != ([err_want] if err_want else []):
                faults.append(f"stderr {err!r}, want {err_want!r}")
            if time.monotonic() - started > 2:
                faults.append("slow: it did more than check its arguments")
            if os.path.exists(os.path.join(tree.root, "build")):
                faults.append("it made build/")
            checks.case(f"arguments {script} {' '.join(args)}", faults)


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


def test_test_sh(checks: Checks) -> None:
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
        lines = (out + err).splitlines()
        faults = []
        if status != 1:
            faults.append(f"status {status}, want 1")
        steps = ["checking the Debian packages", "host: configuring", "host: building", "host: built in",
                 "asan: configuring", "asan: building", "asan: built in"]
        found = [next((n for n, l in enumerate(out.splitlines()) if l.startswith(s)), None) for s in steps]
        if None in found or found != sorted(found):
            faults.append(f"the step lines {steps} not all there in order: {found}")
        for n in range(40):
            shown = sum(1 for l in lines if f"fail{n} output line" in l)
            if shown > TAIL_LINES:
                faults.append(f"unit.fail{n}: {shown} lines of its output shown, want at most {TAIL_LINES}")
                break
        if len(lines) > 120:
            faults.append(f"{len(lines)} lines for 40 failed tests: a flood")
        logs = [l.split("(all: ", 1)[1].rstrip("):") for l in lines if l.startswith("FAILED (host) unit.fail0 ")]
        if len(logs) != 1 or not os.path.isfile(logs[0]) or \
                open(logs[0]).read().count("fail0 output line") != 500:
            faults.append(f"no log of unit.fail0's whole output named: {logs}")
        verdict = out.splitlines()[-1] if out else ""
        if verdict != "8 passed, 40 failed, 2 skipped":
            faults.append(f"verdict {verdict!r}")
        body = out.splitlines()
        listed = body.index("failed tests (40):") if "failed tests (40):" in body else None
        if listed is None:
            faults.append("no list of the failed tests")
        else:
            names = body[listed + 1:-1]
            if names[:30] != [f"  host: unit.fail{n}" for n in range(30)] or "10 more" not in names[-1]:
                faults.append(f"the list before the verdict: {names}")
        for want in ("skipped (host) host_firmware.Pool.ReadOfFreedPool: needs AddressSanitizer",
                     "skipped (host) host_rows.firmware: Disabled"):
            if want not in lines:
                faults.append(f"no line {want!r}")
        checks.case("test.sh with 40 failed and 2 skipped tests", faults)

    with tempfile.TemporaryDirectory(prefix="scripts-test.") as tmp:
        tree = Tree(tmp)
        tool(tree.bin, "cmake", FAKE_CMAKE)
        tool(tree.bin, "ctest", "#!/bin/sh\necho 'ctest was run' >&2\nexit 9\n")
        status, out, err = tree.run("test.sh", [], FAIL_BUILD="1")
        faults = []
        if status != 1:
            faults.append(f"status {status}, want 1")
        errors = [l for l in err.splitlines() if "error: broken line" in l]
        # Both presets fail so: the start of each one's messages.
        if not errors or errors[0] != "driver/entry.cpp:0:1: error: broken line 0" or len(errors) > 2 * 40:
            faults.append(f"{len(errors)} compiler lines shown, want the first few of each preset's")
        if "... (1972 more lines in build/host/test-logs/build.log)" not in err.splitlines():
            faults.append("no line saying how much more the build log holds")
        if "test.sh: host: the build failed (log: build/host/test-logs/build.log)" not in err.splitlines():
            faults.append(f"no line naming the build log in {err[-400:]!r}")
        if not out.endswith("0 passed, 0 failed; not tested: host asan (see above)\n"):
            faults.append(f"verdict {out.splitlines()[-1:]}")
        checks.case("test.sh with a build that fails with 2000 lines", faults)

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
        faults = []
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(marker) and time.monotonic() < deadline:
                time.sleep(0.05)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=30)
            log = os.path.join(tree.root, "build", "host", "test-logs", "configure.log")
            logged = open(log).read() if os.path.exists(log) else ""
            if p.returncode != 130:
                faults.append(f"status {p.returncode}, want 130")
            if "test.sh: ended by SIGINT" not in err.splitlines():
                faults.append(f"stderr {err!r}: no line 'test.sh: ended by SIGINT'")
            if "SIGINT" in logged:
                faults.append(f"the message went into the step's log: {logged!r}")
            deadline = time.monotonic() + 10
            while steps_left(marker) and time.monotonic() < deadline:
                time.sleep(0.05)
            if steps_left(marker):
                faults.append(f"the step is still running: {steps_left(marker)}")
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        checks.case("test.sh ended by INT during its configure step", faults)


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


def test_install_deps(checks: Checks) -> None:
    for failing in (False, True):
        with tempfile.TemporaryDirectory(prefix="scripts-test.") as tmp:
            tree = Tree(tmp, stub_install=False)
            # Two packages missing, the rest installed.
            tool(tree.bin, "dpkg-query", '#!/bin/sh\nfor p; do :; done\ncase $p in cmake|ovmf) exit 1 ;; esac\n'
                                         'printf "install ok installed"\n')
            tool(tree.bin, "apt-get", FAKE_APT)
            tool(tree.bin, "sudo", '#!/bin/sh\nexec "$@"\n')
            extra = {"FAIL_APT": "1"} if failing else {}
            status, out, err = tree.run("install-deps.sh", [], **extra)
            faults = []
            lines = out.splitlines()
            for want in ("install-deps.sh: installing 2 missing packages (and what they need): cmake ovmf",
                         "  fetching cmake", "  fetching ovmf", "  setting up cmake", "  setting up ovmf"):
                if want not in lines:
                    faults.append(f"no line {want!r} in {out!r}")
            if failing:
                if status != 1 or "install-deps.sh: apt-get install failed (status 100)" not in err.splitlines() \
                        or "E: Sub-process /usr/bin/dpkg returned an error code (1)" not in err:
                    faults.append(f"status {status}, stderr {err!r}: want 1, apt's error and one line")
            elif status != 0 or err or lines[-1:] != ["install-deps.sh: installed: cmake ovmf"]:
                faults.append(f"status {status}, stderr {err!r}, last line {lines[-1:]}")
            checks.case(f"install-deps.sh installing two packages{', apt failing' if failing else ''}", faults)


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


def test_steps(checks: Checks) -> None:
    for name, command, killed, within in STEP_CASES:
        with tempfile.TemporaryDirectory(prefix="steps-test.") as tmp:
            tree = Tree(tmp)
            tool(tmp, "stepper.sh", STEP_SCRIPT)
            marker = os.path.join(tmp, "step-marker")
            step = f"{command} # {marker}"  # names the folder, so the step's processes can be found
            p = subprocess.Popen([os.path.join(tmp, "stepper.sh"), tree.root, step], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True, preexec_fn=die_with_us)
            faults = []
            time.sleep(1.0)  # the step is running
            p.send_signal(signal.SIGINT)
            sent = time.monotonic()
            try:
                out, err = p.communicate(timeout=within + 10)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                faults.append(f"still running {within + 10:.0f} s after SIGINT")
            took = time.monotonic() - sent
            if took > within:
                faults.append(f"ended {took:.1f} s after SIGINT, want at most {within:.0f} s")
            if p.returncode != 130:
                faults.append(f"status {p.returncode}, want 130")
            lines = err.splitlines()
            kill_line = "stepper: the step under way did not end within 10 s of SIGTERM: killed"
            if (kill_line in lines) != killed:
                faults.append(f"stderr {err!r}: want {'the' if killed else 'no'} line {kill_line!r}")
            if lines[-1:] != ["stepper: ended by SIGINT"]:
                faults.append(f"stderr {err!r}: want the last line 'stepper: ended by SIGINT'")
            if "ended by itself" in out:
                faults.append("the script went on after the signal")
            left = steps_left(marker)
            if left:
                faults.append(f"processes of the step left: {left}")
                end_processes(left)
            checks.case(f"steps.sh: SIGINT to the script during {name}", faults)


def main():
    if len(sys.argv) != 1:
        print(__doc__.strip())
        return 0 if sys.argv[1:] in (["-h"], ["--help"]) else 2
    checks = Checks()
    test_arguments(checks)
    test_test_sh(checks)
    test_install_deps(checks)
    test_steps(checks)
    print(f"{checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
