# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the script tests share: running one group of cases from the command
line, and finding and ending the processes a run left."""
import ctypes
import os
import signal
import sys
import unittest

_LIBC = ctypes.CDLL(None, use_errno=True)


def die_with_us():
    """preexec_fn: the child is sent SIGTERM should the test end first."""
    _LIBC.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


def run_cases(*cases) -> int:
    """Runs the given unittest.TestCase classes, one line a test and each
    subTest's failure named; the status 0 only when every case passed."""
    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in cases)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


def processes_naming(text: str) -> dict:
    """Every process but this one whose command line holds text in one of
    its words: {PID: the command line}."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if any(text in w for w in words):
            found[int(pid)] = " ".join(words).strip()
    return found


def end_processes(pids) -> None:
    """So that a failing case leaves nothing running: each process, by PID."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
