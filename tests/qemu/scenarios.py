#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmware scenario suite: one table of rows (scenarios.rows, which the
host suite host_rows_test reads too), each booted in its own OVMF under QEMU
and judged from nvmerec's stable lines. A row with arch=aarch64 boots the
AArch64 images in AAVMF on QEMU's virt machine instead, where the stable
lines come from the serial console (there is no debug console), and is
judged the same way.

Expected values come from the row (what is loaded, which namespaces and SATA
ports) and from what nvmerec itself fetched from the emulated controller
(its Identify Controller data, the active namespace list, and the namespace
IDs GetNextNamespace yields when the tool walks it) -- never from the driver.

  scenarios.py --list                      row names, one a line
  scenarios.py --efi-dir D --work W ROW    boot ROW and judge it (D holds the
                                           images of the row's arch)

Exit status: 0 pass, 1 fail, 2 bad arguments, 77 skipped (QEMU or the
firmware for the row's arch not installed).
"""
import argparse
import dataclasses
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import zlib
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot  # noqa: E402
from nvmerec_lines import parse_ids, parse_line  # noqa: E402

SUCCESS = "EFI_SUCCESS"
SKIP = 77  # ctest's SKIP_RETURN_CODE for a row whose QEMU or firmware is missing
ROWS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenarios.rows")


@dataclass
class Row:
    name: str
    namespaces: list
    prerequisite: bool
    exclusion: bool
    passthru: str      # accept | refuse | absent
    security: str      # accept | refuse | absent
    sata_ports: list
    pretag: bool       # the accepting service tags the record itself while registering it
    listener: str      # none | count | disconnect
    test: str          # publish | cycle | child | conform | exit-status | tool
    cycles: int
    child_nsid: int
    limit: float       # hard time limit of the boot, seconds
    driver: bool       # the record driver is loaded
    breach: str        # none | keep-claim | no-claim: the accepting services' claim-marker breach
    loader: str        # shell | driver-options | driver-options-reconnect | firmware | firmware-driver
    arch: str          # x64 (OVMF) | aarch64 (AAVMF)
    walk_fails_at: int  # GetNextNamespace fails where it would yield this ID (0: never)
    storm: str         # none | disconnect | connect | both: what TimerStorm.efi's ticks do (test=storm)
    storm_period: int  # 100 ns units from one tick's work to the next (0: the stand-in's default)
    unload: str        # none | passthru | security: the service image unloaded between two connects (test=unload)
    reload: bool       # the unloaded service is loaded again before the second connect


CHOICES = {"passthru": ("accept", "refuse", "absent"), "security": ("accept", "refuse", "absent"),
           "listener": ("none", "count", "disconnect"),
           "test": ("publish", "cycle", "child", "conform", "exit-status", "tool", "storm", "unload", "strand"),
           "storm": ("none", "disconnect", "connect", "both"), "unload": ("none", "passthru", "security"),
           "breach": ("none", "keep-claim", "no-claim"),
           "loader": ("shell", "driver-options", "driver-options-reconnect", "firmware", "firmware-driver"),
           "arch": boot.ARCHES}


def parse_value(key: str, text: str):
    if key in CHOICES and text not in CHOICES[key]:
        raise ValueError(f"{key}={text}: want one of {', '.join(CHOICES[key])}")
    kind = Row.__dataclass_fields__[key].type
    if kind is list:
        return [] if text == "none" else [int(v, 0) for v in text.split(",")]
    if kind is bool:
        if text not in ("yes", "no"):
            raise ValueError(f"{key}={text}: want yes or no")
        return text == "yes"
    return int(text, 0) if kind is int else kind(text)


def read_rows(path: str = ROWS_FILE) -> list:
    """The table in scenarios.rows: a defaults line, then one row a line."""
    defaults, rows = None, []
    with open(path) as f:
        for number, line in enumerate(f, start=1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            values = dict(defaults or {})
            for word in words[1:]:
                key, sep, text = word.partition("=")
                key = key.replace("-", "_")
                if not sep or key == "name" or key not in Row.__dataclass_fields__:
                    raise SystemExit(f"{path}:{number}: bad word {word!r}")
                try:
                    values[key] = parse_value(key, text)
                except ValueError as e:
                    raise SystemExit(f"{path}:{number}: {e}")
            if words[0] == "defaults":
                defaults = values
                continue
            if defaults is None:
                raise SystemExit(f"{path}:{number}: a row before the defaults line")
            if any(r.name == words[0] for r in rows):
                raise SystemExit(f"{path}:{number}: row {words[0]} twice")
            row = Row(name=words[0], **values)
            # A failed Start is judged for the pass-thru service's records,
            # connected from the shell, in the publish sequence.
            if row.walk_fails_at and (row.test != "publish" or row.listener != "none" or row.loader != "shell" or
                                      row.passthru != "accept" or row.security != "absent" or row.pretag or
                                      not row.driver):
                raise SystemExit(f"{path}:{number}: walk-fails-at needs test=publish, listener=none, loader=shell, "
                                 "passthru=accept, security=absent, pretag=no and driver=yes")
            # The listener's lines are judged in the publish sequence only; a
            # disconnect from the first tag is judged for the pass-thru
            # service's first record, tagged by the driver alone.
            if row.listener != "none" and row.test != "publish":
                raise SystemExit(f"{path}:{number}: listener={row.listener} needs test=publish")
            if row.listener == "disconnect" and (row.passthru != "accept" or row.pretag):
                raise SystemExit(f"{path}:{number}: listener=disconnect needs passthru=accept and pretag=no")
            # Only the exit-status invocations are judged without the driver,
            # and only the conformance check against a breaking service.
            if not row.driver and row.test != "exit-status":
                raise SystemExit(f"{path}:{number}: driver=no needs test=exit-status")
            if row.breach != "none" and row.test != "conform":
                raise SystemExit(f"{path}:{number}: breach={row.breach} needs test=conform")
            # From Driver#### options or the firmware's volume the publish
            # sequence is judged; the SATA and exclusion stand-ins act on the
            # controllers there are when they are loaded, and the boot manager
            # (the DXE dispatcher) starts them before any controller is connected.
            if row.loader != "shell" and (row.test != "publish" or row.listener != "none" or row.sata_ports or
                                          row.exclusion):
                raise SystemExit(f"{path}:{number}: loader={row.loader} needs test=publish, listener=none, "
                                 "sata-ports=none and exclusion=no")
            # An image the DXE dispatcher starts has no load options: the
            # services in the volume keep their defaults.
            if row.loader == "firmware" and (row.pretag or "refuse" in (row.passthru, row.security)):
                raise SystemExit(f"{path}:{number}: loader=firmware needs pretag=no and no service that refuses")
            # A storm, an unload or a stranded child is judged for records
            # the shell connected, with no listener and no failing walk.
            if row.test in ("storm", "unload", "strand") and (row.loader != "shell" or row.listener != "none" or
                                                               row.walk_fails_at or row.breach != "none"):
                raise SystemExit(f"{path}:{number}: test={row.test} needs loader=shell, listener=none, breach=none "
                                 "and walk-fails-at=0")
            if (row.test == "storm") != (row.storm != "none") or (row.test == "storm" and row.cycles < 1):
                raise SystemExit(f"{path}:{number}: test=storm needs storm= other than none and cycles=1 or more, "
                                 "and storm= needs test=storm")
            if (row.test == "unload") != (row.unload != "none") or (row.reload and row.test != "unload"):
                raise SystemExit(f"{path}:{number}: test=unload needs unload= other than none, and unload= and "
                                 "reload=yes need test=unload")
            if row.unload != "none" and getattr(row, row.unload) != "accept":
                raise SystemExit(f"{path}:{number}: unload={row.unload} needs {row.unload}=accept")
            if row.test == "strand" and row.child_nsid < 1:
                raise SystemExit(f"{path}:{number}: test=strand needs child-nsid=1 or more")
            # test=tool judges the debug console against the screen and
            # OVMF's names.
            if row.arch == "aarch64" and row.test == "tool":
                raise SystemExit(f"{path}:{number}: arch=aarch64 needs a test other than tool")
            rows.append(row)
    return rows


ROWS = read_rows()

# The release version the images are built with, and the major.minor the
# linker writes into every image's PE header.
with open(os.path.join(os.path.dirname(ROWS_FILE), "..", "..", "VERSION")) as _f:
    VERSION = _f.readline().strip()
IMAGE_VERSION = ".".join(VERSION.split(".")[:2])

# test=tool: nvmerec's own face. The version and the help as they are; then
# a quiet run (stable lines to the debug console only) whose tree names the
# drivers; then the version once more, so the quiet run's console output is
# the stretch between two loud runs.
TOOL_RUNS = ["version --version help", "-q status connect version tree disconnect", "version"]
# Then the other shell tools' help and version, and launch with no image.
TOOL_SHELL_LINES = ["launch.efi --help", "launch.efi -h", "launch.efi --version", "launch.efi",
                    "loadopt.efi --help", "loadopt.efi -h", "loadopt.efi --version"]
# OVMF's NVMe host controller driver, by the name its Component Name 2 gives.
OVMF_NVME_DRIVER = "NVM Express Driver"

# nvmerec invocations whose exit status is judged, with what the shell's
# %lasterror% shows after each (the status without its top bit), the status
# nvmerec's end line names, and the error line's what= (None: no error line).
EXIT_CASES = {
    True: [
        ("connect", "0x0", SUCCESS, None),
        ("disconnect-child 999", "0xE", "EFI_NOT_FOUND", "no-record"),
        ("disconnect", "0x0", SUCCESS, None),
        ("disconnect", "0xE", "EFI_NOT_FOUND", "was-not-bound"),
        ("cycle abc", "0x2", "EFI_INVALID_PARAMETER", "bad-argument"),
        ("cycle", "0x2", "EFI_INVALID_PARAMETER", "missing-argument"),
        ("disconnect-child", "0x2", "EFI_INVALID_PARAMETER", "missing-argument"),
        ("frobnicate", "0x2", "EFI_INVALID_PARAMETER", "unknown-verb"),
        # A bad word anywhere runs nothing: the connect before it is not made.
        ("connect frobnicate", "0x2", "EFI_INVALID_PARAMETER", "unknown-verb"),
        # -q goes before the verbs; after one it is a bad word like any other.
        ("connect -q", "0x2", "EFI_INVALID_PARAMETER", "misplaced-option"),
        ("-q frobnicate", "0x2", "EFI_INVALID_PARAMETER", "unknown-verb"),
        ("-q --version", "0x0", SUCCESS, None),
        ("listener", "0xE", "EFI_NOT_FOUND", None),
        ("help", "0x0", SUCCESS, None),
        ("-h", "0x0", SUCCESS, None),
        ("--help", "0x0", SUCCESS, None),
        ("connect list tree check conform disconnect", "0x0", SUCCESS, None),
        # Nothing to compare is no pass: the controller is bindable, and the
        # disconnect withdrew every record.
        ("connect disconnect check", "0xE", "EFI_NOT_FOUND", "no-records"),
    ],
    False: [
        ("connect", "0x13", "EFI_NOT_STARTED", "driver-not-loaded"),
        ("disconnect", "0x13", "EFI_NOT_STARTED", "driver-not-loaded"),
        ("check", "0x13", "EFI_NOT_STARTED", "driver-not-loaded"),
        ("conform", "0x13", "EFI_NOT_STARTED", "driver-not-loaded"),
        ("cycle 2", "0x13", "EFI_NOT_STARTED", "driver-not-loaded"),
        ("disconnect-child 1", "0x13", "EFI_NOT_STARTED", "driver-not-loaded"),
        ("cycle abc", "0x2", "EFI_INVALID_PARAMETER", "bad-argument"),
        ("status list tree", "0x0", SUCCESS, None),
        ("version", "0x0", SUCCESS, None),
    ],
}


# A storm that connects runs beside a shell loop that only disconnects (see
# TimerStorm.efi), waiting this long after each disconnect for a tick to
# connect the controller again.
STORM_LOOP_STALL_US = 100000
STANDIN_SERVICE_IMAGES = {"passthru": "PassThruService.efi", "security": "SecurityService.efi"}


NVMEREC_SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "efi", "nvmerec")


def nvmerec_literals() -> dict:
    """Every C++ string literal in nvmerec's sources, by file."""
    out = {}
    for name in sorted(os.listdir(NVMEREC_SOURCES)):
        if name.endswith(".cpp"):
            with open(os.path.join(NVMEREC_SOURCES, name), encoding="utf-8") as f:
                out[name] = re.findall(r'"((?:[^"\\]|\\.)*)"', f.read())
    return out


def printed_keys() -> set:
    """The keys nvmerec's sources can print: each word=, where the word
    starts a literal or follows a space in it (the help text's own too; its
    "key=value" placeholder aside)."""
    keys = set()
    for literals in nvmerec_literals().values():
        for lit in literals:
            keys.update(re.findall(r'(?:^|[\s"])([a-z][a-z0-9-]*)=', lit.replace('\\"', '"')))
    return keys - {"key"}


def printed_values() -> dict:
    """The values of why=, reason= and fault= nvmerec's sources name: the
    unbound reasons' and conform's fault kinds' tables, and each reason=."""
    literals = nvmerec_literals()
    table = r'\{&UnboundWhy::\w+, "([a-z-]+)"'
    with open(os.path.join(NVMEREC_SOURCES, "controllers.cpp"), encoding="utf-8") as f:
        why = set(re.findall(table, f.read())) | {"passthru-held", "not-connected", "start-declined"}
    with open(os.path.join(NVMEREC_SOURCES, "conform.cpp"), encoding="utf-8") as f:
        faults = set(re.findall(r'^    \{"([a-z-]+)", "', f.read(), re.M))
    reasons = {m for lit in literals["records.cpp"] for m in re.findall(r"reason=([a-z-]+)", lit)}
    return {"why": why, "fault": faults, "reason": reasons}


def nvmerec_lines(row: Row) -> list:
    """What the startup script runs after loading the images: nvmerec's
    arguments, one run a line, and the stand-ins started between runs."""
    if row.test == "storm":
        period = f" period={row.storm_period}" if row.storm_period else ""
        lines = ["status connect list", boot.ShellLine(f"launch.efi TimerStorm.efi {row.storm}{period}")]
        if row.storm == "disconnect":
            lines.append(f"cycle {row.cycles}")
        else:
            lines += [boot.ShellLine(f"for %a run (1 {row.cycles})"), boot.ShellLine("  nvmerec.efi disconnect"),
                      boot.ShellLine(f"  stall {STORM_LOOP_STALL_US}"), boot.ShellLine("endfor")]
        return lines + [boot.ShellLine("launch.efi TimerStorm.efi stop"), "status list check",
                        "connect list check disconnect"]
    if row.test == "unload":
        image = STANDIN_SERVICE_IMAGES[row.unload]
        lines = ["status connect list check", boot.ShellLine(f"launch.efi {image} unload"), "disconnect",
                 boot.ShellLine(f"launch.efi {image} unload")]
        if row.reload:
            lines.append(boot.ShellLine(f"launch.efi {image} accept"))
        return lines + ["connect list check disconnect"]
    if row.test == "strand":
        return ["status connect list", boot.ShellLine(f"RecordRemover.efi nsid={row.child_nsid}"),
                "disconnect disconnect disconnect", "status list check", "connect list check disconnect"]
    if row.test == "tool":
        return list(TOOL_RUNS) + [boot.ShellLine(line) for line in TOOL_SHELL_LINES]
    if row.test == "exit-status":
        lines = []
        for number, (args, _, _, _) in enumerate(EXIT_CASES[row.driver]):
            lines += [args, f"note case={number} lasterror=%lasterror%"]
        return lines
    if row.test == "conform":
        return ["status connect list conform disconnect"]
    if row.test == "cycle":
        return [f"status connect list cycle {row.cycles} check"]
    if row.test == "child":
        return [f"status connect list disconnect-child {row.child_nsid} list check disconnect"]
    if row.listener == "disconnect":
        # The connect is disconnected under it from the listener's first
        # notification; then every driver is disconnected and connected again.
        return ["status connect listener disconnect-all listener-reset connect-all list check listener disconnect"]
    if row.listener == "count":
        return ["status connect list tree check listener disconnect"]
    if row.loader != "shell":
        # The boot manager loaded and connected everything before the shell.
        return ["status list tree check disconnect"]
    return ["status connect list tree check disconnect"]


def setup_for(row: Row) -> boot.Setup:
    # The driver alone in the firmware: nvmerec looks before the shell loads
    # the stand-ins (dispatched, not bound: no prerequisite) and again before
    # the shell's connect -r (not connected, no records).
    staged = row.loader == "firmware-driver"
    return boot.Setup(namespaces=row.namespaces, serial=f"NVQ-{zlib.crc32(row.name.encode()):08X}",
                      prerequisite=row.prerequisite, exclusion=row.exclusion, passthru=row.passthru,
                      security=row.security, sata_ports=row.sata_ports, pretag=row.pretag,
                      listener=row.listener, breach=row.breach, driver=row.driver, nvmerec=nvmerec_lines(row),
                      loader=row.loader, walk_fault=row.walk_fails_at, early=["status list"] if staged else [],
                      unconnected=["status list"] if staged else [], arch=row.arch)


# ---- reading nvmerec's lines -------------------------------------------------

def port_range(nsid: int) -> str:
    """The HBA ports whose numbers have nsid bits, as nvmerec names them."""
    return "beyond-16-bit" if nsid > 16 else f"{1 << (nsid - 1)}-{(1 << nsid) - 1}"


TREE_RECORD = re.compile(r"^\|- record child (0x[0-9A-F]+)  namespace (\d+) \((active|inactive)\)  "
                         r"ready tag: (yes|no)  claim: (\S+)  ssc: (.*)$")
TREE_FOLD = re.compile(r"^\|- \.\.\. (\d+) more record children alike: namespaces (\d+)-(\d+) \(inactive\)  "
                       r"ready tag: (yes|no)  claim: (\S+)$")
TREE_SATA = re.compile(r"^\|- SATA child (0x[0-9A-F]+)  port (\d+) \(namespace (\d+)\)  "
                       r"Storage Security Command: (\S+)")


ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")

# A count of one with a plural noun in nvmerec's readable lines.
COUNTED_PLURAL = re.compile(r"(?<![\d.x])\b1 (?:active )?(?:controllers|namespaces|records|IDs|mismatches|faults|entries|"
                            r"children|handles)\b")


class Judge:
    def __init__(self, row: Row, lines: list, raw: list = (), console: str = ""):
        self.row = row
        self.lines = [parse_line(l) for l in lines]
        self.raw = list(raw)  # every debug-console line, for nvmerec's text tree
        self.console = console  # what the serial console showed (ConOut), terminal escapes and all
        self.faults = []
        self.nothing_to_check = False  # the driver binds, but no record is published

    def supported(self) -> bool:
        return self.row.driver and self.row.prerequisite and not self.row.exclusion

    def walk_fails(self) -> bool:
        """The fault stand-in ends the walk early: OVMF's walk yields every ID up to NN."""
        return 0 < self.row.walk_fails_at <= boot.MAX_NAMESPACE_ID

    def start_fails(self) -> bool:
        return self.supported() and self.walk_fails()

    def bound(self) -> bool:
        """The driver manages the controller after the connect."""
        return self.supported() and not self.start_fails()

    def expected_why(self) -> str:
        """Why nvmerec must say the driver is not bound, in its order."""
        row = self.row
        reasons = [name for name, present in (("driver-not-loaded", not row.driver),
                                              ("prerequisite-missing", not row.prerequisite),
                                              ("excluded", row.exclusion)) if present]
        return ",".join(reasons)

    def invocations(self) -> list:
        """nvmerec's lines, one list per run of the tool (begin to end)."""
        runs = []
        for line in self.lines:
            if line["kind"] == "begin":
                runs.append([])
            if runs:
                runs[-1].append(line)
        return runs

    def check_ends(self, want: list):
        """Each nvmerec run ended with the status (and count of failed verbs)
        it should: [(status, failed)], one per run."""
        ends = self.of_kind("end")
        self.expect(len(ends) == len(want), f"{len(ends)} nvmerec runs ended, want {len(want)}")
        for number, (end, (status, failed)) in enumerate(zip(ends, want), start=1):
            self.expect(end.get("status") == status, f"nvmerec run {number} ended {end.get('status')}, want {status}")
            self.expect(end.get("failed") == str(failed),
                        f"nvmerec run {number}: {end.get('failed')} verbs failed, want {failed}")

    def expect(self, good: bool, what: str):
        if not good:
            self.faults.append(what)

    def of_kind(self, kind: str) -> list:
        return [l for l in self.lines if l["kind"] == kind]

    def steps(self, verb: str) -> list:
        return [l for l in self.of_kind("step") if l["verb"] == verb]

    # What the row and the controller's own data say must be published.
    def expected_records(self, yielded: set) -> dict:
        row = self.row
        if not self.supported():
            return {}
        expected = {}
        for nsid in sorted(yielded):
            if row.passthru == "accept":
                expected[nsid] = {"holder": "passthru", "ready": "yes", "ssc-port": "none"}
                continue
            if row.security == "absent":
                continue
            ports = [p for p in row.sata_ports if p.bit_length() == nsid]
            if not ports:
                continue
            accepted = row.security == "accept"
            expected[nsid] = {"holder": "security" if accepted else "none", "ready": "yes" if accepted else "no",
                              "ssc-port": str(ports[0])}
        return expected

    def expected_counters(self, expected: dict, yielded: set) -> dict:
        row = self.row
        supported = self.supported()
        offered_pt = len(yielded) if supported and row.passthru != "absent" else 0
        accepted_pt = offered_pt if row.passthru == "accept" else 0
        offered_sec = 0 if row.passthru == "accept" or row.security == "absent" else len(expected)
        accepted_sec = offered_sec if row.security == "accept" else 0
        counters = {}
        if row.passthru != "absent":
            counters.update({"pt-reg": offered_pt, "pt-acc": accepted_pt, "pt-held": accepted_pt, "pt-bad": 0})
        if row.security != "absent":
            counters.update({"sec-reg": offered_sec, "sec-acc": accepted_sec, "sec-held": accepted_sec, "sec-bad": 0})
        return counters

    def controller(self) -> dict:
        controllers = self.of_kind("controller")
        self.expect(len(controllers) >= 1, "no controller line")
        c = controllers[0] if controllers else {}
        self.expect(c.get("identify") == SUCCESS, f"tool's Identify Controller: {c.get('identify')}")
        self.expect(c.get("sn") == setup_for(self.row).serial, f"serial {c.get('sn')!r} is not the row's")
        want_end = "EFI_DEVICE_ERROR" if self.walk_fails() else "EFI_NOT_FOUND"
        self.expect(c.get("yield-end") == want_end, f"GetNextNamespace walk ended {c.get('yield-end')}, want {want_end}")
        if self.walk_fails():
            want = set(range(1, self.row.walk_fails_at))
            self.expect(parse_ids(c.get("yielded", "")) == want,
                        f"the failing walk yielded {c.get('yielded')}, want the IDs below {self.row.walk_fails_at}")
        active = parse_ids(c.get("active", ""))
        self.expect(active == set(self.row.namespaces),
                    f"active namespaces {sorted(active)} are not the attached {self.row.namespaces}")
        self.expect(c.get("managed") == ("yes" if self.bound() else "no"), f"managed={c.get('managed')}")
        # A controller the driver does not manage says why, and one it does
        # gives no reason; after a failed Start nothing stands in the way of
        # a new connect.
        why = self.expected_why() or ("not-connected" if self.start_fails() else None)
        self.expect(c.get("why") == why, f"controller line why={c.get('why')}, want {why or 'none'}")
        return c

    def check_records(self, records: list, expected: dict, controller: dict, active: set):
        got = {int(r["nsid"]): r for r in records}
        self.expect(len(got) == len(records), "two records for one namespace")
        missing = sorted(set(expected) - set(got))
        extra = sorted(set(got) - set(expected))
        self.expect(not missing, f"records missing for namespaces {missing[:10]}")
        self.expect(not extra, f"unexpected records for namespaces {extra[:10]}")
        for nsid, want in expected.items():
            r = got.get(nsid)
            if r is None:
                continue
            for key, value in want.items():
                self.expect(r[key] == value, f"nsid {nsid}: {key}={r[key]}, want {value}")
            self.expect(r["active"] == ("yes" if nsid in active else "no"), f"nsid {nsid}: active={r['active']}")
            self.expect(r["model"] == controller.get("mn"), f"nsid {nsid}: model {r['model']!r}")
            self.expect(r["oacs"] == controller.get("oacs"), f"nsid {nsid}: oacs {r['oacs']}")
            self.expect(r["controller"] == controller.get("handle"), f"nsid {nsid}: controller {r['controller']}")

    def check_counters(self, line: dict, counters: dict, where: str):
        for key, value in counters.items():
            self.expect(line.get(key) == str(value), f"{where}: {key}={line.get(key)}, want {value}")

    def check_verdicts(self, count: int):
        verdicts = self.of_kind("verdict")
        self.expect(len(verdicts) == count, f"{len(verdicts)} check verdicts, want {count}")
        for v in verdicts:
            if not self.supported():
                # The driver can bind nothing: check cannot pass on nothing.
                self.expect(v["result"] == "fail" and v.get("why") == "not-bound",
                            f"check verdict {v['result']} why={v.get('why')} with no controller bound")
                continue
            if self.nothing_to_check:
                # A bound controller with no record: check cannot pass on nothing.
                self.expect(v["result"] == "fail" and v.get("why") == "no-records",
                            f"check verdict {v['result']} why={v.get('why')} with no record to check")
                continue
            self.expect(v["result"] == "pass", f"check verdict {v['result']} with {v['mismatches']} mismatches")
        for c in self.of_kind("check"):
            self.expect(c["result"] == "ok", f"check: {c}")

    def check_withdrawn(self, step: dict, before: dict, gone: int, counters: dict, where: str):
        """After a full disconnect: nothing published, nothing held, no stale
        open, and exactly one handle fewer per withdrawn record."""
        self.expect(step["status"] == SUCCESS, f"{where}: status {step['status']}")
        for key, value in (("records", "0"), ("tagged", "0"), ("stale-opens", "0"), ("managed", "no")):
            self.expect(step[key] == value, f"{where}: {key}={step[key]}")
        self.expect(int(step["handles"]) == int(before["handles"]) - gone,
                    f"{where}: handles {step['handles']}, want {int(before['handles']) - gone}")
        for prefix in ("pt", "sec"):
            if f"{prefix}-acc" in counters:
                self.expect(step[f"{prefix}-held"] == "0", f"{where}: {prefix}-held={step[f'{prefix}-held']}")
                self.expect(step[f"{prefix}-unreg"] == step[f"{prefix}-acc"],
                            f"{where}: {prefix} unregisters {step[f'{prefix}-unreg']} != accepted {step[f'{prefix}-acc']}")
                self.expect(step[f"{prefix}-bad"] == "0", f"{where}: {prefix}-bad={step[f'{prefix}-bad']}")

    def check_counted_nouns(self):
        """nvmerec's readable lines say "1 record", never "1 records"."""
        for line in self.raw:
            if line.startswith("NVMEREC "):
                continue
            for match in COUNTED_PLURAL.finditer(line):
                self.expect(False, f"nvmerec said \"{match.group(0)}\": {line.strip()}")

    def run(self):
        row = self.row
        self.expect(any(l["kind"] == "end" for l in self.lines), "nvmerec never finished")
        self.check_counted_nouns()
        if row.test == "tool":
            # No list verb: no controller line to judge.
            self.run_tool()
            return self.faults
        c = self.controller()
        yielded = parse_ids(c.get("yielded", ""))
        active = parse_ids(c.get("active", ""))
        expected = self.expected_records(yielded)
        counters = self.expected_counters(expected, yielded)
        tagged = sum(1 for e in expected.values() if e["ready"] == "yes")
        before = (self.steps("status") or [{}])[0]
        if row.test == "exit-status":
            self.run_exit_status()
            return self.faults
        if row.test in ("storm", "unload", "strand"):
            getattr(self, f"run_{row.test}")(before, expected, counters, c, active)
            return self.faults
        if row.listener == "disconnect":
            # The connect the listener disconnected under Start fails.
            self.check_ends([("EFI_UNSUPPORTED", 1)])
            self.run_listener_disconnect(before, expected, counters, c, active)
            return self.faults
        if self.start_fails():
            self.run_failed_start(before, c, active, yielded)
            return self.faults
        if row.test == "conform":
            self.check_ends([(SUCCESS if row.breach == "none" else "EFI_DEVICE_ERROR", 0 if row.breach == "none" else 1)])
        elif self.supported() and not expected:
            # Bound with nothing published (no service takes a record): check fails.
            self.nothing_to_check = True
            self.check_ends([("EFI_NOT_FOUND", 1)])
        elif self.supported():
            self.check_ends([(SUCCESS, 0)])
        else:
            # The connect leaves it unbound, check has nothing it can compare
            # and says why, and the disconnect finds it unbound.
            self.check_ends([("EFI_UNSUPPORTED", 3)])
            self.check_unbound_errors()
            checked = {e.get("verb"): e for e in self.of_kind("error")}.get("check", {})
            self.expect(checked.get("what") == "not-bound" and checked.get("why") == self.expected_why(),
                        f"check error line {checked}, want what=not-bound why={self.expected_why()}")
        connect = (self.steps("connect") or [{}])[0]
        if row.loader != "shell":
            # No connect verb: the boot manager's connect came before the
            # shell, so nvmerec's first step shows what it published.
            connect = before
        self.expect(connect.get("records") == str(len(expected)), f"after connect records={connect.get('records')}")
        self.expect(connect.get("tagged") == str(tagged), f"after connect tagged={connect.get('tagged')}")
        self.expect(connect.get("stale-opens") == "0", f"after connect stale-opens={connect.get('stale-opens')}")
        if row.loader == "shell":
            self.expect(int(connect.get("handles", 0)) == int(before.get("handles", -1)) + len(expected),
                        f"connect added {int(connect.get('handles', 0)) - int(before.get('handles', 0))} handles, "
                        f"want one per record ({len(expected)})")
        if row.breach == "none":
            self.check_counters(connect, counters, "after connect")
        getattr(self, f"run_{row.test.replace('-', '_')}")(before, connect, expected, counters, c, active)
        if row.listener == "count":
            self.check_listener_counts(expected)
        return self.faults

    # ---- the ready-tag listener ------------------------------------------------

    def check_fields(self, line: dict, want: dict, where: str):
        for key, value in want.items():
            self.expect(line.get(key) == str(value), f"{where}: {key}={line.get(key)}, want {value}")

    def listener_lines(self, count: int) -> list:
        lines = self.of_kind("listener")
        self.expect(len(lines) == count, f"{len(lines)} listener lines, want {count}")
        for line in lines:
            self.expect(line.get("present") == "yes", "the listener stand-in is not there")
        return lines + [{}] * (count - len(lines))

    def check_listener_counts(self, expected: dict):
        """Every tagged record's handle was handed to the listener once, in a
        single notification: Start holds TPL_CALLBACK, so the listener's
        notify runs once Start has returned, and by then a tag the service
        put on while registering (pretag) has been uninstalled and installed
        afresh by the driver; the firmware hands out each installed tag
        once."""
        tagged = sum(1 for e in expected.values() if e["ready"] == "yes")
        line = self.listener_lines(1)[0]
        self.check_fields(line, {"mode": "count", "notified": tagged, "handles": tagged, "disconnects": 0,
                                 "notify-calls": 1 if tagged else 0, "overflow": "no", "records": len(expected),
                                 "per-record-min": 1 if expected and tagged == len(expected) else 0,
                                 "per-record-max": 1 if tagged else 0, "foreign": 0}, "listener after connect")

    def run_listener_disconnect(self, before, expected, counters, c, active):
        """Start holds TPL_CALLBACK, so the listener's first notification
        comes once Start has published, offered and tagged every record: it
        is handed every tagged record at once and disconnects every driver
        from the controller, which withdraws them all and leaves nothing
        behind. A full disconnect and connect afterwards publishes every
        namespace the controller yields, each accepted and tagged once."""
        accepted = len(expected)  # passthru=accept: every namespace yielded
        whole = {"pt-reg": accepted, "pt-acc": accepted, "pt-unreg": accepted, "pt-held": 0, "pt-bad": 0}
        nothing = {"status": SUCCESS, "records": 0, "tagged": 0, "all-records": 0, "all-tagged": 0,
                   "stale-opens": 0, "managed": "no"}
        connect = (self.steps("connect") or [{}])[0]
        # The same ConnectController goes on to the other drivers once the
        # record driver's Start returns: the NVMe host controller driver is
        # started again, so the pass-thru protocol is back, unbound.
        self.check_fields(connect, {**nothing, **whole, "passthru": "yes", "handles": before.get("handles")},
                          "after the connect the listener disconnected")
        first, last = self.listener_lines(2)
        self.check_fields(first, {"mode": "disconnect", "notified": accepted, "handles": accepted, "notify-calls": 1,
                                  "disconnects": 1, "disconnect-status": SUCCESS,
                                  "disconnected": before.get("controller"), "passthru-after": "no", "records": 0,
                                  "foreign": accepted},
                          "listener after the connect")
        down = (self.steps("disconnect-all") or [{}])[0]
        self.check_fields(down, {**nothing, **whole, "passthru": "no"}, "after disconnect-all")
        resets = self.of_kind("listener-reset")
        self.expect(len(resets) == 1 and resets[0].get("present") == "yes", "no listener reset")
        up = (self.steps("connect-all") or [{}])[0]
        self.check_fields(up, {"status": SUCCESS, "records": accepted, "tagged": accepted, "all-records": accepted,
                               "all-tagged": accepted, "stale-opens": 0, "managed": "yes", "passthru": "yes",
                               "handles": int(before.get("handles", -1)) + accepted, "pt-reg": 2 * accepted,
                               "pt-acc": 2 * accepted, "pt-unreg": accepted, "pt-held": accepted, "pt-bad": 0},
                          "after connect-all")
        self.check_records(self.of_kind("record"), expected, c, active)
        self.check_verdicts(1)
        summary = self.of_kind("summary")
        self.expect(summary and summary[0]["stale-opens"] == "0", "stale open entries after connect-all")
        self.check_fields(last, {"notified": accepted, "handles": accepted, "notify-calls": 1, "disconnects": 1,
                                 "overflow": "no", "records": accepted, "per-record-min": 1, "per-record-max": 1,
                                 "foreign": 0}, "listener after connect-all")
        final = self.steps("disconnect")
        self.expect(len(final) == 1, "no final disconnect step")
        if final and up:
            self.check_withdrawn(final[0], up, accepted, counters, "after the final disconnect")

    # ---- peers that act at any moment: a timer storm, an unloaded service,
    # ---- a record another driver took off ------------------------------------

    def standin_lines(self, kind: str) -> list:
        """The stand-ins' own STANDIN lines of one kind, in order."""
        return [l for l in (parse_line(r) for r in self.raw if r.startswith("STANDIN ")) if l["kind"] == kind]

    def check_first_connect(self, before: dict, expected: dict, counters: dict, where: str) -> dict:
        """The first run's connect published what the row says, as in any row."""
        connect = (self.steps("connect") or [{}])[0]
        tagged = sum(1 for e in expected.values() if e["ready"] == "yes")
        self.check_fields(connect, {"status": SUCCESS, "managed": "yes", "records": len(expected), "tagged": tagged,
                                    "all-records": len(expected), "stale-opens": 0,
                                    "handles": int(before.get("handles", -1)) + len(expected)}, where)
        self.check_counters(connect, counters, where)
        return connect

    def lists(self) -> list:
        """Each list's record lines, one list per summary line that ends it."""
        out, current = [], []
        for line in self.lines:
            if line["kind"] == "record":
                current.append(line)
            elif line["kind"] == "summary":
                out.append(current)
                current = []
        return out

    def check_published_again(self, step: dict, records: list, verdict: dict, expected: dict, c: dict,
                              active: set, where: str):
        """A connect that published the records the row expects now, each once,
        and check's verdict on them (no record to check: a failure)."""
        tagged = sum(1 for e in expected.values() if e["ready"] == "yes")
        self.check_fields(step, {"managed": "yes", "records": len(expected), "tagged": tagged,
                                 "all-records": len(expected), "all-tagged": tagged, "stale-opens": 0}, where)
        self.check_records(records, expected, c, active)
        want = ("pass", None) if expected else ("fail", "no-records")
        self.expect((verdict.get("result"), verdict.get("why")) == want,
                    f"{where}: check verdict {verdict.get('result')} why={verdict.get('why')}, want {want[0]}")

    def check_nothing_left(self, step: dict, where: str):
        """The driver gave the controller up and left nothing of its own: no
        record anywhere, no ready tag, no open entry naming a dead child."""
        self.check_fields(step, {"managed": "no", "records": 0, "tagged": 0, "all-records": 0, "all-tagged": 0,
                                 "stale-opens": 0}, where)

    def run_storm(self, before, expected, counters, c, active):
        """TimerStorm.efi's ticks disconnect the driver, connect the
        controller, or both, at TPL_CALLBACK, while the shell's loop connects
        and disconnects the driver (beside a storm that connects, only
        disconnects and waits): no CPU exception, no hang. Once the storm is cancelled the driver either manages the
        controller with every record once, check passing, or has given it up
        leaving nothing; a connect then publishes every record once and a
        disconnect withdraws them all."""
        row = self.row
        self.check_first_connect(before, expected, counters, "the connect before the storm")
        started = self.standin_lines("storm")
        begun = [l for l in started if "stopped" not in l]
        stopped = [l for l in started if "stopped" in l]
        self.expect(len(begun) == 1 and begun[0].get("status") == SUCCESS and begun[0].get("mode") == row.storm,
                    f"TimerStorm.efi {row.storm} started as {begun}")
        self.expect(len(stopped) == 1 and stopped[0].get("stopped") == "yes" and stopped[0].get("status") == SUCCESS,
                    f"TimerStorm.efi stop: {stopped}")
        if stopped:
            storm = stopped[0]
            ticks = int(storm.get("ticks", 0))
            self.expect(ticks > 0 and storm.get("controllers") == str(ticks), f"the storm's ticks: {storm}")
            for key, on in (("disconnects", row.storm != "connect"), ("connects", row.storm != "disconnect")):
                made = int(storm.get(key, 0))
                self.expect((made > 0) == on, f"the storm made {made} {key} in mode {row.storm}")
        runs = self.invocations()
        loop = 1 if row.storm == "disconnect" else row.cycles
        self.expect(len(runs) == 1 + loop + 2, f"{len(runs)} nvmerec runs, want {1 + loop + 2}")
        if len(runs) != 1 + loop + 2:
            return
        lists, verdicts = self.lists(), self.of_kind("verdict")
        self.expect(len(lists) == 3 and len(verdicts) == 2, f"{len(lists)} lists and {len(verdicts)} verdicts")
        if len(lists) != 3 or len(verdicts) != 2:
            return
        after = next((l for l in runs[-2] if l["kind"] == "step" and l["verb"] == "status"), {})
        if after.get("managed") == "yes":
            self.check_published_again(after, lists[1], verdicts[0], expected, c, active, "after the storm")
        else:
            self.check_nothing_left(after, "after the storm (the driver gave the controller up)")
        up = next((l for l in runs[-1] if l["kind"] == "step" and l["verb"] == "connect"), {})
        self.check_published_again(up, lists[2], verdicts[1], expected, c, active, "the connect after the storm")
        down = next((l for l in runs[-1] if l["kind"] == "step" and l["verb"] == "disconnect"), {})
        # The storm's image stays resident: one handle more than before it.
        self.check_withdrawn(down, {"handles": int(before.get("handles", -1)) + 1}, 0, counters,
                             "the disconnect after the storm")

    def run_unload(self, before, expected, counters, c, active):
        """The service that took the records refuses to be unloaded while it
        holds them; once the disconnect gave them back, it is unloaded, and
        the next connect must not call it: the driver looks the services up
        again and publishes what the platform without it gets (the other
        service's records, or none), or, with the service loaded again,
        what a new one takes."""
        row = self.row
        connect = self.check_first_connect(before, expected, counters, "the first connect")
        runs = self.invocations()
        self.expect(len(runs) == 3, f"{len(runs)} nvmerec runs, want 3")
        lists, verdicts = self.lists(), self.of_kind("verdict")
        self.expect(len(lists) == 2 and len(verdicts) == 2, f"{len(lists)} lists and {len(verdicts)} verdicts")
        if len(runs) != 3 or len(lists) != 2 or len(verdicts) != 2:
            return
        self.check_records(lists[0], expected, c, active)
        self.expect(verdicts[0].get("result") == "pass", f"the first check: {verdicts[0]}")
        unloads = self.standin_lines(f"service={row.unload}")
        unloads = [l for l in unloads if "unload-image" in l]
        statuses = [l.get("status") for l in unloads]
        self.expect(statuses == ["EFI_ACCESS_DENIED", SUCCESS],
                    f"the {row.unload} service's unloads ended {statuses}: want EFI_ACCESS_DENIED while it held "
                    f"records, then {SUCCESS}")
        down = next((l for l in runs[1] if l["kind"] == "step"), {})
        self.check_withdrawn(down, connect, len(expected), counters, "the disconnect before the unload")
        # What a connect publishes now: the platform without the service, or
        # with a new copy of it, whose counters start at nothing.
        now = row if row.reload else dataclasses.replace(row, **{row.unload: "absent"})
        judge = Judge(now, [])
        again = judge.expected_records(parse_ids(c.get("yielded", "")))
        # One connect's worth for the platform now; a service loaded all along
        # counts the first connect's offers too.
        again_counters = judge.expected_counters(again, parse_ids(c.get("yielded", "")))
        if not row.reload:
            for key, value in counters.items():
                if not key.startswith(self.prefix(row.unload)) and key.endswith(("-reg", "-acc")):
                    again_counters[key] = again_counters.get(key, 0) + value
        up = next((l for l in runs[2] if l["kind"] == "step" and l["verb"] == "connect"), {})
        self.check_published_again(up, lists[1], verdicts[1], again, c, active, "the connect after the unload")
        self.check_counters(up, again_counters, "the connect after the unload")
        if not row.reload:
            self.check_fields(up, {self.prefix(row.unload).rstrip("-"): "absent"}, "the connect after the unload")
        final = next((l for l in runs[2] if l["kind"] == "step" and l["verb"] == "disconnect"), {})
        self.check_withdrawn(final, up, len(again), again_counters, "the last disconnect")
        # The unloaded copy's image handle and its protocol's handle are gone;
        # a copy loaded again has two of its own.
        want = int(before.get("handles", -1)) - (0 if row.reload else 2)
        self.expect(int(final.get("handles", -1)) == want, f"the last disconnect: handles {final.get('handles')}, "
                                                           f"want {want}")

    @staticmethod
    def prefix(service: str) -> str:
        return "pt-" if service == "passthru" else "sec-"

    def run_strand(self, before, expected, counters, c, active):
        """Another driver takes the record protocol off one namespace's child;
        the handle lives on with its claim marker. Three disconnects later
        the driver has given the controller up and left no record, no ready
        tag and no open entry of its own; the service keeps the record it
        never got back. A connect then publishes every namespace again."""
        row = self.row
        nsid = row.child_nsid
        self.check_first_connect(before, expected, counters, "the connect")
        self.expect(nsid in expected, f"namespace {nsid} gets no record in this row: nothing to take off")
        removed = self.standin_lines("record-remover")
        want = expected.get(nsid, {})
        self.expect(len(removed) == 1 and removed[0].get("status") == SUCCESS and removed[0].get("record") == "no" and
                    removed[0].get("claim") == want.get("holder") and removed[0].get("ready") == want.get("ready"),
                    f"RecordRemover.efi nsid={nsid}: {removed}, want the record off, claim={want.get('holder')} and "
                    f"ready={want.get('ready')} left")
        runs = self.invocations()
        self.expect(len(runs) == 4, f"{len(runs)} nvmerec runs, want 4")
        lists, verdicts = self.lists(), self.of_kind("verdict")
        self.expect(len(lists) == 3 and len(verdicts) == 2, f"{len(lists)} lists and {len(verdicts)} verdicts")
        if len(runs) != 4 or len(lists) != 3 or len(verdicts) != 2:
            return
        downs = [l for l in runs[1] if l["kind"] == "step"]
        self.expect(len(downs) == 3, f"{len(downs)} disconnect steps, want 3")
        after = next((l for l in runs[2] if l["kind"] == "step"), {})
        self.check_nothing_left(after, "after three disconnects")
        self.expect(not lists[1], f"{len(lists[1])} records listed after three disconnects")
        self.expect((verdicts[0].get("result"), verdicts[0].get("why")) == ("fail", "no-records"),
                    f"check after three disconnects: {verdicts[0]}, want no records")
        holder = want.get("holder", "none")
        kept = {f"{self.prefix(holder)}held": 1} if holder in ("passthru", "security") else {}
        self.check_fields(after, kept, "after three disconnects (the service keeps the record it never got back)")
        # The stranded handle lives on: one more than before the connect.
        self.check_fields(after, {"handles": int(before.get("handles", -1)) + 1}, "after three disconnects")
        up = next((l for l in runs[3] if l["kind"] == "step" and l["verb"] == "connect"), {})
        self.check_published_again(up, lists[2], verdicts[1], expected, c, active, "the connect after the strand")
        final = next((l for l in runs[3] if l["kind"] == "step" and l["verb"] == "disconnect"), {})
        self.check_fields(final, {"status": SUCCESS, "managed": "no", "records": 0, "all-records": 0,
                                  "all-tagged": 0, "stale-opens": 0, "handles": int(before.get("handles", -1)) + 1,
                                  **kept}, "the last disconnect")

    # ---- a failed Start ------------------------------------------------------

    def run_failed_start(self, before, c, active, yielded):
        """Start publishes and offers a record for every namespace the walk
        yields before it fails, then meets the error: it withdraws every one
        (each given back to the pass-thru service) and gives the controller
        up. Nothing is left, the connect says the driver's Start did not keep
        the controller, check has nothing to check, and the disconnect finds
        nothing to do."""
        offered = len(yielded)
        self.check_ends([("EFI_UNSUPPORTED", 3)])
        connect = (self.steps("connect") or [{}])[0]
        self.check_fields(connect, {"records": 0, "tagged": 0, "all-records": 0, "all-tagged": 0, "stale-opens": 0,
                                    "managed": "no", "passthru": "yes", "handles": before.get("handles"),
                                    "pt-reg": offered, "pt-acc": offered,
                                    "pt-unreg": offered, "pt-held": 0, "pt-bad": 0}, "after the failed Start")
        self.check_unbound_errors("start-declined")
        self.expect(not self.of_kind("record"), f"{len(self.of_kind('record'))} records listed after the failed Start")
        self.check_totals({}, active, yielded)
        self.check_tree([])
        self.nothing_to_check = True
        self.check_verdicts(1)
        summary = self.of_kind("summary")
        self.expect(summary and summary[0]["stale-opens"] == "0", "stale open entries after the failed Start")

    # ---- why the driver is not bound, why a namespace has no record -----------

    def check_unbound_errors(self, why: str = None):
        """An unbound controller: the connect says why (the row's reasons, or
        the given one), and the disconnect finds nothing to do."""
        why = why or self.expected_why()
        connect = (self.steps("connect") or [{}])[0]
        self.expect(connect.get("why") == why, f"connect step why={connect.get('why')}, want {why}")
        errors = {e.get("verb"): e for e in self.of_kind("error")}
        bound = errors.get("connect", {})
        self.expect(bound.get("what") == "not-bound" and bound.get("why") == why,
                    f"connect error line {bound}, want what=not-bound why={why}")
        self.expect(errors.get("disconnect", {}).get("what") == "was-not-bound",
                    f"disconnect error line {errors.get('disconnect')}, want what=was-not-bound")

    def check_no_record(self, expected: dict, yielded: set):
        """Every namespace the controller yields that got no record, with the
        reason the row makes true: no security service to fall back on, or
        no SATA child whose port has as many bits as the namespace ID."""
        row = self.row
        want = {}
        if self.supported() and row.passthru != "accept":
            for nsid in sorted(yielded - set(expected)):
                if row.security != "absent":
                    want[nsid] = ("no-sata-child", port_range(nsid))
                else:
                    want[nsid] = ("passthru-declined" if row.passthru != "absent" else "no-service", None)
        got = {}
        for line in self.of_kind("no-record"):
            for nsid in parse_ids(line.get("nsids", "")):
                self.expect(nsid not in got, f"namespace {nsid} has two no-record lines")
                got[nsid] = (line.get("reason"), line.get("ports"))
        wrong = [n for n in sorted(set(want) | set(got)) if want.get(n) != got.get(n)]
        self.expect(not wrong, "no-record reasons: " + "; ".join(
            f"nsid {n} says {got.get(n)}, want {want.get(n)}" for n in wrong[:5]))

    def check_totals(self, expected: dict, active: set, yielded: set):
        totals = self.of_kind("totals")
        self.expect(len(totals) == 1, f"{len(totals)} totals lines after one list")
        holders = [e["holder"] for e in expected.values()]
        tagged = sum(e["ready"] == "yes" for e in expected.values())
        self.check_fields(totals[0] if totals else {}, {
            "controllers": 1, "bound": 1 if self.bound() else 0, "active": len(active), "records": len(expected),
            "passthru": holders.count("passthru"), "security": holders.count("security"), "both": 0,
            "none": holders.count("none"), "tagged": tagged,
            "no-record": len(yielded) - len(expected) if self.bound() else 0}, "list totals")

    # ---- nvmerec tree --------------------------------------------------------

    def tree_block(self):
        begins = [i for i, l in enumerate(self.raw) if l.startswith("NVMEREC tree-begin ")]
        ends = [i for i, l in enumerate(self.raw) if l.startswith("NVMEREC tree-end ")]
        self.expect(len(begins) == 1 and len(ends) == 1, f"{len(begins)} tree-begin and {len(ends)} tree-end lines")
        if not begins or not ends or ends[0] < begins[0]:
            return {}, []
        return parse_line(self.raw[begins[0]]), self.raw[begins[0] + 1:ends[0]]

    def check_tree(self, records: list):
        """The text tree shows what the record lines show: every record child
        with its namespace, ready tag and claim marker (alike inactive ones
        folded into a counted run), the SATA children with their Storage
        Security Command protocol, and the driver's opens."""
        head, body = self.tree_block()
        by_nsid = {int(r["nsid"]): r for r in records}
        self.check_fields(head, {"records": len(records), "managed": "yes" if self.bound() else "no"},
                          "tree-begin")
        shown = set()
        for line in body:
            m = TREE_RECORD.match(line)
            if m:
                handle, nsid, active, ready, claim = m.group(1), int(m.group(2)), m.group(3), m.group(4), m.group(5)
                r = by_nsid.get(nsid, {})
                self.expect(nsid not in shown, f"tree shows namespace {nsid} twice")
                shown.add(nsid)
                self.expect((r.get("handle"), "active" if r.get("active") == "yes" else "inactive", r.get("ready"),
                             r.get("holder")) == (handle, active, ready, claim),
                            f"tree: {line!r} is not the record line {r}")
                continue
            m = TREE_FOLD.match(line)
            if m:
                count, first, last, ready, claim = int(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4), m.group(5)
                folded = [n for n in by_nsid if first <= n <= last]
                self.expect(count == len(folded), f"tree folds {count} children, {len(folded)} records in {first}-{last}")
                for n in folded:
                    r = by_nsid[n]
                    self.expect(n not in shown, f"tree shows namespace {n} twice")
                    shown.add(n)
                    self.expect((r["active"], r["ready"], r["holder"]) == ("no", ready, claim),
                                f"tree folds namespace {n} as alike, but its record line is {r}")
        self.expect(shown == set(by_nsid), f"tree misses namespaces {sorted(set(by_nsid) - shown)[:10]}")
        sata = {}
        for line in body:
            m = TREE_SATA.match(line)
            if m:
                port = int(m.group(2))
                sata[port] = m.group(4)
                self.expect(int(m.group(3)) == port.bit_length(), f"tree: {line!r}: wrong namespace for the port")
        self.expect(sorted(sata) == sorted(self.row.sata_ports),
                    f"tree shows SATA ports {sorted(sata)}, want {sorted(self.row.sata_ports)}")
        self.expect(all(v != "none" for v in sata.values()), "tree: a SATA child without its security interface")
        # Who opens the pass-thru protocol BY_DRIVER, and the children's opens of PCI I/O.
        sections, current = {}, None
        for line in body:
            if line.startswith("|- ") and not line.startswith("|- record") and not line.startswith("|- ..."):
                current = line[3:].split(" 0x")[0].split(":")[0]
                sections[current] = []
            elif line.startswith("|  ") and current:
                sections[current].append(line)
        driver_holds = any("by-driver by" in l and "(the record driver)" in l
                           for l in sections.get("NVM Express pass-thru", []))
        self.expect(driver_holds == self.bound(), f"tree: pass-thru by-driver open by the record driver: {driver_holds}")
        child_opens = 0
        for l in sections.get("PCI I/O", []):
            m = re.search(r"by-child(?: x(\d+))? by .*\(the record driver\)", l)
            if m:
                child_opens += int(m.group(1) or 1)
        self.expect(child_opens == len(records), f"tree: {child_opens} by-child opens of PCI I/O by the record "
                                                 f"driver, want one per record ({len(records)})")

    # ---- nvmerec version, help, -q and driver names -------------------------

    def raw_runs(self) -> list:
        """Every debug-console line of each nvmerec run, human lines too."""
        runs = []
        for line in self.raw:
            if line.startswith("NVMEREC begin "):
                runs.append([])
            if runs:
                runs[-1].append(line)
        return runs

    def check_version(self, run: list, count: int, where: str):
        versions = [l for l in run if l["kind"] == "version"]
        self.expect(len(versions) == count, f"{where}: {len(versions)} version lines, want {count}")
        for v in versions:
            self.check_fields(v, {"tool": VERSION, "driver": IMAGE_VERSION}, f"{where}: version line")

    def check_help(self, text: list):
        """Help names the option and lists every kind of stable line this
        row produced with each key that line carried; and its Keys part
        defines every key: of the stable lines it lists, of the lines this
        row produced, and of every line nvmerec's sources can print, with
        the values of why=, reason= and fault=."""
        help_text = "\n".join(text)
        for needed in ("-q, --quiet-stable", "version tool= driver=", "stopped verb=cycle"):
            self.expect(needed in help_text, f"help does not mention {needed!r}")
        start = next((i for i, l in enumerate(text) if l.startswith("Keys")), None)
        end = next((i for i, l in enumerate(text) if l.startswith("Exit status")), None)
        grammar = next((i for i, l in enumerate(text) if l.startswith("Stable lines")), None)
        self.expect(None not in (start, end, grammar) and grammar < start < end,
                    "help has no Stable lines, Keys and Exit status parts in that order")
        if None in (start, end, grammar):
            return
        keys_part = "\n".join(text[start:end])

        def defined(key: str) -> bool:
            prefix = key.split("-", 1)[0]
            return (re.search(rf"(?<![\w-]){re.escape(key)}=", keys_part) is not None or
                    (prefix in ("pt", "sec") and f"{prefix}-*" in keys_part))
        # "key=value" is the grammar's placeholder, not a key.
        listed = set(re.findall(r"(?<![\w-])([a-z][a-z0-9-]*)=", "\n".join(text[grammar:start]))) - {"key"}
        for key in sorted(listed):
            self.expect(defined(key), f"help lists {key}= in a stable line but does not define it")
        for line in self.lines:
            kind = line["kind"]
            self.expect(re.search(rf"(^|\s){re.escape(kind)}\s", help_text) is not None,
                        f"help lists no {kind} line")
            for key in line:
                if key != "kind":
                    self.expect(defined(key), f"help does not define {key}= (of the {kind} line)")
        for key in sorted(printed_keys()):
            self.expect(defined(key), f"nvmerec can print {key}=, which help does not define")
        for name, values in printed_values().items():
            for value in sorted(values):
                self.expect(re.search(rf"(?<![\w-]){re.escape(value)}(?![\w-])", keys_part) is not None,
                            f"help does not name {name}={value}")
        wide = [l for l in text if len(l) > 79]
        self.expect(not wide, f"help lines wider than 79 columns: {wide[:3]}")

    def quiet_console(self) -> str:
        """What the console showed between the first run's end line and the
        last run's begin line: the quiet run alone."""
        text = ANSI_ESCAPE.sub("", self.console).replace("\r", "")
        end = text.find("NVMEREC end ")
        begin = text.rfind("NVMEREC begin ")
        self.expect(end >= 0 and begin > end, "the console does not show the loud runs' end and begin lines")
        if end < 0 or begin <= end:
            return ""
        return text[text.index("\n", end) + 1:begin]

    def run_tool(self):
        """version and --version name the tool's release and the driver's
        image version; help lists every key; -q keeps every stable line of its
        run off the console (the debug console still gets them all) and
        leaves the human lines there; tree names OVMF's NVMe driver by its
        Component Name 2 name."""
        self.check_ends([(SUCCESS, 0)] * len(TOOL_RUNS))
        runs = self.invocations()
        raw = self.raw_runs()
        self.expect(len(runs) == len(TOOL_RUNS) and len(raw) == len(TOOL_RUNS),
                    f"{len(runs)} nvmerec runs, want {len(TOOL_RUNS)}")
        if len(runs) != len(TOOL_RUNS) or len(raw) != len(TOOL_RUNS):
            return
        for number, (run, args) in enumerate(zip(runs, TOOL_RUNS), start=1):
            self.expect(run[0].get("args") == args, f"run {number} ran with args {run[0].get('args')!r}, want {args!r}")
        self.check_version(runs[0], 2, "version --version")
        self.check_version(runs[1], 1, "the quiet run")
        self.check_version(runs[2], 1, "the last version")
        human = [l for l in raw[0] if not l.startswith("NVMEREC ")]
        self.expect(human.count(f"nvmerec {VERSION}") == 2, f"version --version: the human lines are {human[:4]}")
        usage = next((i for i, l in enumerate(human) if l.startswith("usage: nvmerec")), None)
        self.expect(usage is not None, "help printed no usage line")
        if usage is not None:
            self.check_help(human[usage:])

        # The quiet run: every line still on the debug console, none of its
        # stable lines on the screen, its human lines there.
        quiet = self.quiet_console()
        self.expect("NVMEREC " not in quiet,
                    "the quiet run put stable lines on the console: "
                    f"{[l for l in quiet.splitlines() if 'NVMEREC ' in l][:3]}")
        kinds = {l["kind"] for l in runs[1]}
        self.expect({"step", "version", "tree-begin", "tree-end"} <= kinds,
                    f"the quiet run's debug console lacks stable lines: it has {sorted(kinds)}")
        for shown in (f"nvmerec {VERSION}", "NVMe controller 0x", "|- PCI I/O 0x"):
            self.expect(shown in quiet, f"the quiet run's console lacks its human line {shown!r}")
        # The loud runs keep their stable lines on the console.
        for line in ('NVMEREC begin args="version --version help"', f"NVMEREC version tool={VERSION}"):
            self.expect(line in ANSI_ESCAPE.sub("", self.console), f"the console lacks {line!r} of a loud run")

        self.check_other_tools()

        # Names: OVMF's NVMe driver holds PCI I/O by driver and names itself;
        # the record driver, which has no Component Name, by its file.
        tree = raw[1]
        begin = next((i for i, l in enumerate(tree) if l.startswith("NVMEREC tree-begin ")), len(tree))
        body = tree[begin + 1:]
        pci, section = [], ""
        for line in body:
            if line.startswith("|- "):
                section = line[3:]
            elif line.startswith("|  ") and section.startswith("PCI I/O"):
                pci.append(line)
        self.expect(any(re.search(rf'by-driver by 0x[0-9A-F]+ "{OVMF_NVME_DRIVER}"$', l) for l in pci),
                    f"tree does not name {OVMF_NVME_DRIVER!r} as PCI I/O's by-driver agent: {pci[:4]}")
        self.expect(any(re.search(r"by-child x\d+ by 0x[0-9A-F]+ NvmeRecordDxe\.efi \(the record driver\)$", l)
                        for l in pci) == self.supported(),
                    f"tree does not show the record driver by its file: {pci[:6]}")

    def check_other_tools(self):
        """launch and loadopt: -h and --help print the usage (launch loads no
        image named so), --version the release, and loadopt's help says what
        any does; launch with no image says so."""
        raw = [l.rstrip() for l in self.raw]
        launched = [l for l in raw if l.split(" ")[0:2] in (["LAUNCH", f"image={w}"] for w in ("-h", "--help", "--version"))]
        self.expect(not launched, f"launch loaded images for its help or version: {launched[:3]}")
        for tool, helps in (("launch", 2), ("loadopt", 2)):
            usages = [l for l in raw if l.startswith(f"usage: {tool} ") and "--version" in l]
            self.expect(len(usages) == helps, f"{tool}: {len(usages)} help usage lines for -h and --help, want {helps}")
            self.expect(raw.count(f"{tool} {VERSION}") == 1, f"{tool} --version does not say {tool} {VERSION}")
        self.expect(any(l.startswith("  any ") and "DriverOrder" in l for l in raw),
                    "loadopt's help does not explain any")
        self.expect(raw.count("launch: no IMAGE to start (launch --help)") == 1, "launch without an image says nothing")

    # ---- nvmerec's exit statuses ---------------------------------------------

    def run_exit_status(self):
        """Each case runs nvmerec alone and then notes the shell's %lasterror%:
        a failing run is non-zero and says why on an error line, a passing
        run is zero and has none."""
        cases = EXIT_CASES[self.row.driver]
        runs = self.invocations()
        self.expect(len(runs) == 2 * len(cases), f"{len(runs)} nvmerec runs, want {2 * len(cases)}")
        for number, (args, lasterror, status, what) in enumerate(cases):
            run = runs[2 * number] if 2 * number < len(runs) else [{}]
            noted = runs[2 * number + 1] if 2 * number + 1 < len(runs) else []
            where = f"case {number} (nvmerec {args})"
            self.expect(run[0].get("args") == args, f"{where}: ran with args {run[0].get('args')!r}")
            end = [l for l in run if l["kind"] == "end"] or [{}]
            self.expect(end[0].get("status") == status, f"{where}: ended {end[0].get('status')}, want {status}")
            failed = int(end[0].get("failed", -1))
            self.expect((failed == 0) == (status == SUCCESS), f"{where}: {failed} verbs failed with status {status}")
            errors = [l.get("what") for l in run if l["kind"] == "error"]
            self.expect(errors == ([what] * len(errors) if what else []) and (bool(errors) == bool(what)),
                        f"{where}: error lines what={errors}, want {what}")
            if what in ("unknown-verb", "bad-argument", "missing-argument", "misplaced-option"):
                self.expect(not [l for l in run if l["kind"] == "step"], f"{where}: a verb ran despite the bad argument")
            notes = [l for l in noted if l["kind"] == "note"]
            self.expect(len(notes) == 1 and notes[0].get("case") == str(number),
                        f"{where}: no note of %lasterror% after it")
            if notes:
                self.expect(notes[0].get("lasterror") == lasterror,
                            f"{where}: %lasterror% is {notes[0].get('lasterror')}, want {lasterror}")

    # ---- nvmerec conform -------------------------------------------------------

    def run_conform(self, before, connect, expected, counters, c, active):
        """The conformance check passes against services that keep the
        claim-marker contract, taking or refusing records on either path; a
        service that breaks it gets one fault per record it took, named."""
        row = self.row
        accepted = {n: e for n, e in expected.items() if e["ready"] == "yes"}
        if row.breach == "none":
            self.check_records(self.of_kind("record"), expected, c, active)
        want = {"keep-claim": {"claim-left": len(accepted)}, "no-claim": {"no-claim": len(accepted)}}.get(row.breach, {})
        faults = self.of_kind("conform-fault")
        got = {}
        for f in faults:
            got[f["fault"]] = got.get(f["fault"], 0) + 1
            nsid = int(f.get("nsid", 0))
            holder = accepted.get(nsid, {}).get("holder")
            self.expect(holder is not None, f"conform fault on namespace {nsid}, which no service took: {f}")
            named = f.get("claim") if f["fault"] == "claim-left" else f.get("service")
            self.expect(named == holder, f"conform fault {f} names {named}, want the {holder} service")
        self.expect(got == want, f"conform faults {got}, want {want}")
        phases = {p.get("phase"): p for p in self.of_kind("conform-phase")}
        self.check_fields(phases.get("published", {}), {"records": len(expected), "accepted": len(accepted),
                                                        "refused": len(expected) - len(accepted)}, "conform published")
        self.check_fields(phases.get("withdrawn", {}),
                          {"children-left": len(accepted) if row.breach == "keep-claim" else 0}, "conform withdrawn")
        result = "pass" if not want else "fail"
        kinds = ",".join(f"{k}:{v}" for k, v in want.items()) or "none"
        self.check_fields((self.of_kind("conform-controller") or [{}])[0],
                          {"result": result, "records": len(expected), "faults": sum(want.values()), "kinds": kinds},
                          "conform controller")
        self.check_fields((self.of_kind("conform-verdict") or [{}])[0], {"result": result, "faults": sum(want.values())},
                          "conform verdict")
        down = (self.steps("conform-disconnect") or [{}])[0]
        self.check_fields(down, {"status": SUCCESS, "records": 0, "tagged": 0, "managed": "no", "stale-opens": 0},
                          "conform's disconnect")
        up = (self.steps("conform-reconnect") or [{}])[0]
        self.check_fields(up, {"managed": "yes", "records": len(expected), "tagged": len(accepted), "stale-opens": 0},
                          "conform's reconnect")
        final = self.steps("disconnect")
        self.expect(len(final) == 1, "no final disconnect step")
        if final and up and row.breach == "none":
            self.check_withdrawn(final[0], up, len(expected), counters, "after the final disconnect")

    def run_publish(self, before, connect, expected, counters, c, active):
        records = self.of_kind("record")
        self.check_records(records, expected, c, active)
        self.check_tree(records)
        self.check_no_record(expected, parse_ids(c.get("yielded", "")))
        self.check_totals(expected, active, parse_ids(c.get("yielded", "")))
        self.check_verdicts(1)
        summary = self.of_kind("summary")
        self.expect(summary and summary[0]["stale-opens"] == "0", "stale open entries after publishing")
        disconnect = self.steps("disconnect")
        if self.supported():
            self.expect(len(disconnect) == 1, "no disconnect step")
            if disconnect:
                self.check_withdrawn(disconnect[0], connect, len(expected), counters, "after disconnect")

    def run_child(self, before, connect, expected, counters, c, active):
        lists = [l for l in self.lines if l["kind"] in ("record", "summary")]
        split = next(i for i, l in enumerate(lists) if l["kind"] == "summary")
        self.check_records([l for l in lists[:split] if l["kind"] == "record"], expected, c, active)
        child = self.steps("disconnect-child")
        self.expect(len(child) == 1, "no disconnect-child step")
        if not child:
            return
        step = child[0]
        nsid = self.row.child_nsid
        remaining = {k: v for k, v in expected.items() if k != nsid}
        self.expect(step["status"] == SUCCESS, f"disconnect-child status {step['status']}")
        self.expect(step["managed"] == "yes", "the driver let go of the controller for one child")
        self.expect(step["records"] == str(len(remaining)), f"after disconnect-child records={step['records']}")
        self.expect(step["stale-opens"] == "0", "stale open after disconnect-child")
        self.expect(int(step["handles"]) == int(connect["handles"]) - 1, "disconnect-child did not remove one handle")
        self.expect(step["pt-unreg"] == "1", f"pt-unreg={step['pt-unreg']} after one child")
        self.check_records([l for l in lists[split + 1:] if l["kind"] == "record"], remaining, c, active)
        # The second list says the namespace's child was disconnected, not
        # that a service let it down.
        gone = [l for l in self.of_kind("no-record") if nsid in parse_ids(l.get("nsids", ""))]
        self.expect([l.get("reason") for l in gone] == ["disconnected"],
                    f"list after disconnect-child: namespace {nsid}'s no-record lines {gone}, want reason=disconnected")
        self.check_verdicts(1)
        full = self.steps("disconnect")
        self.expect(len(full) == 1, "no disconnect step")
        if full:
            self.check_withdrawn(full[0], connect, len(expected), counters, "after the whole disconnect")

    def run_cycle(self, before, connect, expected, counters, c, active):
        downs = self.steps("disconnect")
        ups = self.steps("connect")[1:]
        self.expect(len(downs) == self.row.cycles and len(ups) == self.row.cycles,
                    f"{len(downs)} disconnects and {len(ups)} connects, want {self.row.cycles} each")
        per_connect = {k: v for k, v in counters.items() if k.endswith("-reg") or k.endswith("-acc")}
        for i, (down, up) in enumerate(zip(downs, ups), start=1):
            # Counts grow by one connect's worth each cycle.
            grown = {k: v * (i + 1) for k, v in per_connect.items()}
            self.check_withdrawn(down, {"handles": before["handles"]}, 0,
                                 {k: v * i for k, v in per_connect.items()}, f"cycle {i} disconnect")
            self.expect(up["status"] == SUCCESS, f"cycle {i} connect: status {up['status']}")
            for key, value in (("records", len(expected)), ("tagged", sum(e['ready'] == 'yes' for e in expected.values())),
                               ("handles", int(connect["handles"])), ("stale-opens", 0)):
                self.expect(up[key] == str(value), f"cycle {i} connect: {key}={up[key]}, want {value}")
            self.expect(up["managed"] == "yes", f"cycle {i} connect: not managed")
            self.check_counters(up, grown, f"cycle {i} connect")
        self.check_verdicts(1)


def firmware_exception(serial_log: str) -> str:
    """The CPU exception the firmware's handler printed, with its RIP (x64)
    or the faulting address (AArch64), or ""."""
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", serial_log)
    aarch64 = re.search(r"(Synchronous Exception|IRQ Exception|FIQ Exception|SError Exception)"
                        r"(?: at (0x[0-9A-Fa-f]+))?", text)
    if aarch64:
        return f"firmware exception {aarch64.group(1)}" + (f" at {aarch64.group(2)}" if aarch64.group(2) else "")
    kind = re.search(r"X64 Exception Type - ([^\r\n!]*)", text)
    if not kind:
        return ""
    rip = re.search(r"RIP\s+-\s+([0-9A-Fa-f]+)", text[kind.end():])
    name = kind.group(1).split("  ")[0].strip()  # the CPU's APIC ID follows after two spaces
    return f"firmware exception {name}" + (f" at RIP {rip.group(1)}" if rip else "")


def load_option_faults(row: Row, debug_log: str) -> list:
    """A Driver#### row: the first start found no option and registered one
    per image, the start after the reset found them; the options name the
    row's images in its order, each stand-in with its options as optional
    data, only the driver's asking for a reconnect and only when the row
    says so; the boot manager started each stand-in once, with those
    options, and nothing was started by the shell."""
    faults = []
    setup = setup_for(row)
    lines = debug_log.splitlines()
    opts = [parse_line(l) for l in lines if l.startswith("LOADOPT ")]
    found = [l.get("found") for l in opts if l["kind"] == "any"]
    if found != ["no", "yes"]:
        faults.append(f"loadopt any found {found}, want [no, yes]: one start to register, one reset")
    wanted = boot.driver_options(setup)
    data = {name: text.decode("utf-16-le").rstrip("\0") for name, text in boot.optional_data(setup).items()}
    reconnect = row.loader == "driver-options-reconnect"
    for name, step in (("the first start's", 0), ("the start after the reset's", 1)):
        # Each start lists the options once: the first after bcfg, the second first of all.
        listed = [l for l in opts if l["kind"] == "option"][step * len(wanted):(step + 1) * len(wanted)]
        if len(listed) != len(wanted):
            faults.append(f"{name} list shows {len(listed)} options, want {len(wanted)}")
            continue
        for (number, image, file), got in zip(wanted, listed):
            want = {"name": f"Driver{number:04X}", "file": f"\\{image}", "description": image[:-4],
                    "options": data.get(file, ""), "active": "yes",
                    "attributes": "0x00000003" if reconnect and image == "NvmeRecordDxe.efi" else "0x00000001"}
            for key, value in want.items():
                if got.get(key) != value:
                    faults.append(f"{name} list: {want['name']} {key}={got.get(key)!r}, want {value!r}")
    marks = [l for l in opts if l["kind"] == "reconnect"]
    if reconnect and [m.get("status") for m in marks] != [SUCCESS]:
        faults.append(f"loadopt reconnect: {marks}, want one with {SUCCESS}")
    if not reconnect and marks:
        faults.append(f"loadopt reconnect ran in a row without it: {marks}")
    if any(l.startswith("LAUNCH ") for l in lines):
        faults.append("launch.efi started an image: the boot manager was to start them all")
    if row.arch == "aarch64":
        # The boot manager starts Driver#### images before it connects the
        # console, and AArch64 has no debug console: the stand-ins' own lines
        # are lost. The options loadopt listed (each stand-in's optional data
        # among them) and the records published before the shell are judged;
        # that each stand-in took its data, on x64 only.
        return faults
    started = [parse_line(l) for l in lines if l.startswith("STANDIN ")]
    for image, options in boot.standins(setup):
        if image == "PassThruService.efi" or image == "SecurityService.efi":
            service = "passthru" if image == "PassThruService.efi" else "security"
            seen = [l for l in started if l["kind"] == f"service={service}" and "mode" in l]
            mode = row.passthru if service == "passthru" else row.security
            want = {"mode": mode, "pretag": "yes" if row.pretag else "no"}
        else:
            seen = [l for l in started if l["kind"] == image[:-4].lower()]
            want = {}
        if len(seen) != 1:
            faults.append(f"{image} started {len(seen)} times, want once")
        for key, value in want.items():
            if seen and seen[0].get(key) != value:
                faults.append(f"{image} took {key}={seen[0].get(key)}, want {value} from its optional data")
    return faults


def firmware_faults(row: Row, debug_log: str) -> tuple:
    """A row booting a built firmware: the stand-ins the DXE volume holds
    were started once each, by the DXE dispatcher (no launch.efi, so no
    load options: the services in their default mode), the others by the
    shell; nvmerec found the driver's binding on an image started from the
    volume (the drive does not hold NvmeRecordDxe.efi). With the driver
    alone in the volume, nvmerec's first run (before the shell loaded any
    stand-in) found it dispatched and unbound for want of the prerequisite,
    its second (stand-ins loaded with -nc, before connect -r) found it not
    connected, with no records either time. Returns the faults and the
    nvmerec lines of the last run, which the Judge takes as any row's."""
    faults = []
    setup = setup_for(row)
    lines = debug_log.splitlines()
    runs = []
    for line in lines:
        if line.startswith("NVMEREC begin "):
            runs.append([])
        if runs and line.startswith("NVMEREC "):
            runs[-1].append(line)
    want_runs = len(setup.early) + len(setup.unconnected) + len(setup.nvmerec)
    if len(runs) != want_runs:
        faults.append(f"{len(runs)} nvmerec runs, want {want_runs}")
    for number, run in enumerate(runs, start=1):
        drivers = [parse_line(l) for l in run if l.startswith("NVMEREC driver ")]
        if [d.get("loaded") for d in drivers] != ["yes"]:
            faults.append(f"nvmerec run {number} did not find the driver's binding: {drivers}")
    in_volume = {image for _, image in boot.firmware_files(setup)}
    started = [parse_line(l) for l in lines if l.startswith("STANDIN ")]
    launched = [parse_line(l).get("image") for l in lines if l.startswith("LAUNCH ")]
    for image, options in boot.standins(setup):
        service = {"PassThruService.efi": "passthru", "SecurityService.efi": "security"}.get(image)
        kind = f"service={service}" if service else image[:-4].lower()
        seen = [l for l in started if l["kind"] == kind and (not service or "mode" in l)]
        # AArch64 has no debug console, and the DXE dispatcher starts the
        # stand-ins of the volume before the boot manager connects the
        # console: their own lines are lost there. That they ran shows in
        # what nvmerec finds (the prerequisite installed, the records held by
        # the pass-thru service) with none of them on the drive; a start
        # once the console is up would still show.
        unseen = row.arch == "aarch64" and image in in_volume
        if len(seen) != 1 and not (unseen and not seen):
            faults.append(f"{image} started {len(seen)} times, want once")
        if image in in_volume and image in launched:
            faults.append(f"{image} is in the firmware, and launch.efi started it")
        if image in in_volume and service and seen and (seen[0].get("mode"), seen[0].get("pretag")) != ("accept", "no"):
            faults.append(f"{image} from the firmware took mode={seen[0].get('mode')} pretag={seen[0].get('pretag')}, "
                          "want its defaults (accept, no pretag)")
    expected_early = [("status", {"managed": "no", "records": "0", "why": "prerequisite-missing"})] * len(setup.early)
    expected_early += [("status", {"managed": "no", "records": "0", "why": "not-connected"})] * len(setup.unconnected)
    for number, ((verb, want), run) in enumerate(zip(expected_early, runs), start=1):
        parsed = [parse_line(l) for l in run]
        step = next((l for l in parsed if l["kind"] == "step" and l.get("verb") == verb), {})
        for key, value in want.items():
            if step.get(key) != value:
                faults.append(f"nvmerec run {number} ({'before the stand-ins' if number <= len(setup.early) else 'before connect -r'}): "
                              f"{key}={step.get(key)}, want {value}")
        ends = [l.get("status") for l in parsed if l["kind"] == "end"]
        if ends != [SUCCESS]:
            faults.append(f"nvmerec run {number} ended {ends}, want {SUCCESS}")
    last = runs[-1] if runs else []
    return faults, last


# The shell's banner on the console: the firmware's own boot reached the shell.
SHELL_BANNER = "UEFI Interactive Shell"


def hung_before_the_shell(row: Row, result) -> bool:
    """QEMU hung before the shell started, in a row where the shell loads
    every image of ours or registers them as Driver#### options first (so
    none of them had run yet), or where the firmware itself does. Seen under
    TCG with AAVMF on a fully loaded machine, stuck in the boot manager's
    connect or before any output past the firmware's banner; the same boot
    then passes. A driver that hangs hangs twice."""
    loaded_by_the_shell = row.loader == "shell" or row.loader.startswith("driver-options")
    return (result.timed_out and (loaded_by_the_shell or row.loader in boot.FIRMWARE_LOADERS)
            and SHELL_BANNER not in result.serial_log)


def run_row(row: Row, efi_dir: str, work: str) -> int:
    result = boot.boot(work, efi_dir, setup_for(row), row.limit)
    if hung_before_the_shell(row, result):
        ours = "in the firmware's own dispatch" if row.loader in boot.FIRMWARE_LOADERS else "with no image of ours loaded yet"
        print(f"{row.name}: QEMU hung after {result.seconds:.1f} s before the UEFI shell started, {ours}: "
              "booting it again, once")
        result = boot.boot(work, efi_dir, setup_for(row), row.limit)
    faults = []
    exception = firmware_exception(result.serial_log)
    if exception:
        faults.append(exception)
    if result.timed_out:
        faults.append(f"QEMU hung; ended after {row.limit:.0f} s")
    elif result.exit_code != 0:
        faults.append(f"QEMU exit code {result.exit_code}")
    lines = result.lines()
    if row.loader in boot.FIRMWARE_LOADERS:
        more, lines = firmware_faults(row, result.debug_log)
        faults += more
    if not faults or lines:
        faults += Judge(row, lines, result.debug_log.splitlines(), result.serial_log).run()
    if row.loader.startswith("driver-options"):
        faults += load_option_faults(row, result.debug_log)
    print(f"{row.name}: {row.arch}, {result.seconds:.1f} s, {len(result.lines())} nvmerec lines")
    if faults:
        for f in faults[:40]:
            print(f"FAULT {f}")
        kept = [os.path.join(work, 'serial.log')]
        if row.arch == "x64":
            kept.insert(0, os.path.join(work, 'debugcon.log'))
        print(f"logs kept: {' '.join(kept)}")
        return 1
    # Passing rows keep only their logs.
    for name in ["fat", "vars.fd", "code.fd"] + [f"ns{n}.img" for n in row.namespaces]:
        path = os.path.join(work, name)
        if not os.path.exists(path):
            continue
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    return 0


# --stop-cycle: a cycle row asked for far more cycles than it could run in
# its time limit, and a key pressed on the serial console once this cycle
# has connected again.
STOP_CYCLES = 100000
STOP_AT_CYCLE = 3


def run_cycle_stop(row: Row, efi_dir: str, work: str) -> int:
    """nvmerec cycle stops at a key press: after the cycle under way, with
    the controller bound again, a stopped line, status EFI_ABORTED, and the
    check after it passes."""
    row = dataclasses.replace(row, cycles=STOP_CYCLES)
    setup = setup_for(row)
    proc, _ = boot.start_qemu(work, efi_dir, setup)
    trigger = f"NVMEREC step verb=connect cycle={STOP_AT_CYCLE} ".encode()

    def pump():
        seen, pressed = b"", False
        with open(os.path.join(work, "serial.log"), "wb") as log:
            while True:
                chunk = proc.stdout.read1(4096)
                if not chunk:
                    return
                log.write(chunk)
                seen = (seen + chunk)[-4096:]
                key = None
                if b"any other key" in seen:
                    key, seen = b"\r", b""  # skips the shell's countdown
                elif not pressed and trigger in seen:
                    key, pressed = b"q", True
                if key:
                    try:
                        proc.stdin.write(key)
                        proc.stdin.flush()
                    except OSError:
                        pass

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    timed_out = False
    try:
        proc.wait(timeout=row.limit)
    except subprocess.TimeoutExpired:
        timed_out = True
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        reader.join(timeout=5)
    debug_log, _ = boot.read_logs(work, setup)
    lines = [parse_line(l) for l in debug_log.splitlines() if l.startswith("NVMEREC ")]
    faults = [f"QEMU hung; ended after {row.limit:.0f} s"] if timed_out else []
    stopped = [l for l in lines if l["kind"] == "stopped"]
    connects = [l for l in lines if l["kind"] == "step" and l.get("verb") == "connect" and l.get("cycle") != "0"]
    verdicts = [l for l in lines if l["kind"] == "verdict"]
    ends = [l for l in lines if l["kind"] == "end"]
    done = int(stopped[0].get("cycles", -1)) if stopped else -1
    if len(stopped) != 1:
        faults.append(f"{len(stopped)} stopped lines, want 1")
    elif not (STOP_AT_CYCLE <= done < STOP_CYCLES and stopped[0].get("of") == str(STOP_CYCLES)
              and stopped[0].get("status") == "EFI_ABORTED"):
        faults.append(f"stopped line {stopped[0]}, want cycles from {STOP_AT_CYCLE} on, of={STOP_CYCLES}")
    if len(connects) != done or not connects or connects[-1].get("managed") != "yes":
        faults.append(f"{len(connects)} connect steps for {done} cycles, the last {connects[-1:]}: want it bound")
    if [v.get("result") for v in verdicts] != ["pass"]:
        faults.append(f"check after the stop: {verdicts}")
    if [e.get("status") for e in ends] != ["EFI_ABORTED"]:
        faults.append(f"nvmerec ended {[e.get('status') for e in ends]}, want EFI_ABORTED")
    print(f"{row.name} stopped by a key: {done} of {STOP_CYCLES} cycles")
    for f in faults:
        print(f"FAULT {f}")
    return 1 if faults else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--efi-dir")
    ap.add_argument("--work")
    ap.add_argument("--stop-cycle", action="store_true",
                    help="the row's cycles stopped by a key press on the console (a test=cycle row)")
    ap.add_argument("row", nargs="?")
    a = ap.parse_args()
    if a.list:
        print("\n".join(r.name for r in ROWS))
        return 0
    rows = {r.name: r for r in ROWS}
    if a.row not in rows or not a.efi_dir or not a.work:
        ap.error("need --efi-dir, --work and a row name")
    row = rows[a.row]
    missing = boot.missing_tools(row.arch)
    if missing and row.arch == "aarch64":
        print(f"{row.name}: skipped: {' and '.join(missing)} not installed (scripts/install-deps.sh installs them)")
        return SKIP
    if missing:
        print(f"missing {' and '.join(missing)}: run scripts/install-deps.sh")
        return 1
    if a.stop_cycle:
        if row.test != "cycle":
            ap.error("--stop-cycle needs a test=cycle row")
        os.makedirs(a.work, exist_ok=True)
        return run_cycle_stop(row, a.efi_dir, a.work)
    return run_row(row, a.efi_dir, a.work)


if __name__ == "__main__":
    sys.exit(main())
