# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the script tests share: their case reports, and finding and ending
the processes a run left."""
import ctypes
import os
import signal

_LIBC = ctypes.CDLL(None, use_errno=True)


def die_with_us():
    """preexec_fn: the child is sent SIGTERM should the test end first."""
    _LIBC.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


class Checks:
    def __init__(self):
        self.failed = 0

    def case(self, name: str, faults: list):
        if faults:
            self.failed += 1
            print(f"FAIL {name}")
            for f in faults:
                print(f"     {f}")
        else:
            print(f"ok   {name}")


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
