#!/usr/bin/env python3
"""The firmware scenario suite: one table of rows (scenarios.rows, which the
host suite host_rows_test reads too), each booted in its own OVMF under QEMU
and judged from nvmerec's stable lines.

Expected values come from the row (what is loaded, which namespaces and SATA
ports) and from what nvmerec itself fetched from the emulated controller
(its Identify Controller data, the active namespace list, and the namespace
IDs GetNextNamespace yields when the tool walks it) -- never from the driver.

  scenarios.py --list                      row names, one a line
  scenarios.py --efi-dir D --work W ROW    boot ROW and judge it
"""
import argparse
import os
import re
import shlex
import shutil
import sys
import zlib
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot  # noqa: E402

SUCCESS = "EFI_SUCCESS"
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
    test: str          # publish | cycle | child
    cycles: int
    child_nsid: int
    limit: float       # hard time limit of the boot, seconds


CHOICES = {"passthru": ("accept", "refuse", "absent"), "security": ("accept", "refuse", "absent"),
           "listener": ("none", "count", "disconnect"), "test": ("publish", "cycle", "child")}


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
            # The listener's lines are judged in the publish sequence only; a
            # disconnect from the first tag is judged for the pass-thru
            # service's first record, tagged by the driver alone.
            if row.listener != "none" and row.test != "publish":
                raise SystemExit(f"{path}:{number}: listener={row.listener} needs test=publish")
            if row.listener == "disconnect" and (row.passthru != "accept" or row.pretag):
                raise SystemExit(f"{path}:{number}: listener=disconnect needs passthru=accept and pretag=no")
            rows.append(row)
    return rows


ROWS = read_rows()


def nvmerec_lines(row: Row) -> list:
    if row.test == "cycle":
        return [f"status connect list cycle {row.cycles} check"]
    if row.test == "child":
        return [f"status connect list disconnect-child {row.child_nsid} list check disconnect"]
    if row.listener == "disconnect":
        # The connect is disconnected under it from the listener's first
        # notification; then every driver is disconnected and connected again.
        return ["status connect listener disconnect-all listener-reset connect-all list check listener disconnect"]
    if row.listener == "count":
        return ["status connect list check listener disconnect"]
    return ["status connect list check disconnect"]


def setup_for(row: Row) -> boot.Setup:
    return boot.Setup(namespaces=row.namespaces, serial=f"NVQ-{zlib.crc32(row.name.encode()):08X}",
                      prerequisite=row.prerequisite, exclusion=row.exclusion, passthru=row.passthru,
                      security=row.security, sata_ports=row.sata_ports, pretag=row.pretag,
                      listener=row.listener, nvmerec=nvmerec_lines(row))


# ---- reading nvmerec's lines -------------------------------------------------

def parse_line(line: str) -> dict:
    words = shlex.split(line)
    fields = {"kind": words[1]}
    for w in words[2:]:
        key, _, value = w.partition("=")
        fields[key] = value
    return fields


def parse_ids(text: str) -> set:
    ids = set()
    if text in ("", "none"):
        return ids
    for part in text.split(","):
        first, _, last = part.partition("-")
        ids.update(range(int(first), int(last or first) + 1))
    return ids


class Judge:
    def __init__(self, row: Row, lines: list):
        self.row = row
        self.lines = [parse_line(l) for l in lines]
        self.faults = []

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
        if not row.prerequisite or row.exclusion:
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
        supported = row.prerequisite and not row.exclusion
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
        self.expect(c.get("yield-end") == "EFI_NOT_FOUND", f"GetNextNamespace walk ended {c.get('yield-end')}")
        active = parse_ids(c.get("active", ""))
        self.expect(active == set(self.row.namespaces),
                    f"active namespaces {sorted(active)} are not the attached {self.row.namespaces}")
        self.expect(c.get("managed") == ("yes" if self.expected_records(parse_ids(c.get("yielded", ""))) or
                                         (self.row.prerequisite and not self.row.exclusion) else "no"),
                    f"managed={c.get('managed')}")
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

    def run(self):
        row = self.row
        self.expect(any(l["kind"] == "end" for l in self.lines), "nvmerec never finished")
        c = self.controller()
        yielded = parse_ids(c.get("yielded", ""))
        active = parse_ids(c.get("active", ""))
        expected = self.expected_records(yielded)
        counters = self.expected_counters(expected, yielded)
        tagged = sum(1 for e in expected.values() if e["ready"] == "yes")
        before = (self.steps("status") or [{}])[0]
        if row.listener == "disconnect":
            self.run_listener_disconnect(before, expected, counters, c, active)
            return self.faults
        connect = (self.steps("connect") or [{}])[0]
        self.expect(connect.get("records") == str(len(expected)), f"after connect records={connect.get('records')}")
        self.expect(connect.get("tagged") == str(tagged), f"after connect tagged={connect.get('tagged')}")
        self.expect(connect.get("stale-opens") == "0", f"after connect stale-opens={connect.get('stale-opens')}")
        self.expect(int(connect.get("handles", 0)) == int(before.get("handles", -1)) + len(expected),
                    f"connect added {int(connect.get('handles', 0)) - int(before.get('handles', 0))} handles, "
                    f"want one per record ({len(expected)})")
        self.check_counters(connect, counters, "after connect")
        getattr(self, f"run_{row.test}")(before, connect, expected, counters, c, active)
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
        """Every tagged record's handle was handed to the listener once per
        install of its tag: the driver's, and first the service's own when
        the service tags it while registering."""
        tagged = sum(1 for e in expected.values() if e["ready"] == "yes")
        per = 2 if self.row.pretag else 1
        line = self.listener_lines(1)[0]
        self.check_fields(line, {"mode": "count", "notified": per * tagged, "handles": tagged, "disconnects": 0,
                                 "overflow": "no", "records": len(expected),
                                 "per-record-min": per if expected and tagged == len(expected) else 0,
                                 "per-record-max": per if tagged else 0, "foreign": 0}, "listener after connect")

    def run_listener_disconnect(self, before, expected, counters, c, active):
        """The first record is accepted and tagged; the listener's notification
        of that tag disconnects every driver from the controller inside the
        driver's install. Start then publishes nothing more and leaves
        nothing behind. A full disconnect and connect afterwards publishes
        every namespace the controller yields, each accepted and tagged once."""
        accepted = len(expected)  # passthru=accept: every namespace yielded
        one = {"pt-reg": 1, "pt-acc": 1, "pt-unreg": 1, "pt-held": 0, "pt-bad": 0}
        nothing = {"status": SUCCESS, "records": 0, "tagged": 0, "all-records": 0, "all-tagged": 0,
                   "stale-opens": 0, "managed": "no"}
        connect = (self.steps("connect") or [{}])[0]
        # The same ConnectController goes on to the other drivers once the
        # record driver's Start returns: the NVMe host controller driver is
        # started again, so the pass-thru protocol is back, unbound.
        self.check_fields(connect, {**nothing, **one, "passthru": "yes", "handles": before.get("handles")},
                          "after the connect the listener disconnected")
        first, last = self.listener_lines(2)
        self.check_fields(first, {"mode": "disconnect", "notified": 1, "handles": 1, "disconnects": 1,
                                  "disconnect-status": SUCCESS, "disconnected": before.get("controller"),
                                  "passthru-after": "no", "records": 0, "foreign": 1},
                          "listener after the connect")
        down = (self.steps("disconnect-all") or [{}])[0]
        self.check_fields(down, {**nothing, **one, "passthru": "no"}, "after disconnect-all")
        resets = self.of_kind("listener-reset")
        self.expect(len(resets) == 1 and resets[0].get("present") == "yes", "no listener reset")
        up = (self.steps("connect-all") or [{}])[0]
        self.check_fields(up, {"status": SUCCESS, "records": accepted, "tagged": accepted, "all-records": accepted,
                               "all-tagged": accepted, "stale-opens": 0, "managed": "yes", "passthru": "yes",
                               "handles": int(before.get("handles", -1)) + accepted, "pt-reg": 1 + accepted,
                               "pt-acc": 1 + accepted, "pt-unreg": 1, "pt-held": accepted, "pt-bad": 0},
                          "after connect-all")
        self.check_records(self.of_kind("record"), expected, c, active)
        self.check_verdicts(1)
        summary = self.of_kind("summary")
        self.expect(summary and summary[0]["stale-opens"] == "0", "stale open entries after connect-all")
        self.check_fields(last, {"notified": accepted, "handles": accepted, "disconnects": 1, "overflow": "no",
                                 "records": accepted, "per-record-min": 1, "per-record-max": 1, "foreign": 0},
                          "listener after connect-all")
        final = self.steps("disconnect")
        self.expect(len(final) == 1, "no final disconnect step")
        if final and up:
            self.check_withdrawn(final[0], up, accepted, counters, "after the final disconnect")

    def run_publish(self, before, connect, expected, counters, c, active):
        self.check_records(self.of_kind("record"), expected, c, active)
        self.check_verdicts(1)
        summary = self.of_kind("summary")
        self.expect(summary and summary[0]["stale-opens"] == "0", "stale open entries after publishing")
        disconnect = self.steps("disconnect")
        if self.row.prerequisite and not self.row.exclusion:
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
    """The CPU exception OVMF's handler printed, with its RIP, or ""."""
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", serial_log)
    kind = re.search(r"X64 Exception Type - ([^\r\n!]*)", text)
    if not kind:
        return ""
    rip = re.search(r"RIP\s+-\s+([0-9A-Fa-f]+)", text[kind.end():])
    name = kind.group(1).split("  ")[0].strip()  # the CPU's APIC ID follows after two spaces
    return f"firmware exception {name}" + (f" at RIP {rip.group(1)}" if rip else "")


def run_row(row: Row, efi_dir: str, work: str) -> int:
    result = boot.boot(work, efi_dir, setup_for(row), row.limit)
    faults = []
    exception = firmware_exception(result.serial_log)
    if exception:
        faults.append(exception)
    if result.timed_out:
        faults.append(f"QEMU hung; ended after {row.limit:.0f} s")
    elif result.exit_code != 0:
        faults.append(f"QEMU exit code {result.exit_code}")
    if not faults or result.lines():
        faults += Judge(row, result.lines()).run()
    print(f"{row.name}: {result.seconds:.1f} s, {len(result.lines())} nvmerec lines")
    if faults:
        for f in faults[:40]:
            print(f"FAULT {f}")
        print(f"logs kept: {os.path.join(work, 'debugcon.log')} {os.path.join(work, 'serial.log')}")
        return 1
    # Passing rows keep only their logs.
    for name in ["fat", "vars.fd"] + [f"ns{n}.img" for n in row.namespaces]:
        path = os.path.join(work, name)
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--efi-dir")
    ap.add_argument("--work")
    ap.add_argument("row", nargs="?")
    a = ap.parse_args()
    if a.list:
        print("\n".join(r.name for r in ROWS))
        return 0
    rows = {r.name: r for r in ROWS}
    if a.row not in rows or not a.efi_dir or not a.work:
        ap.error("need --efi-dir, --work and a row name")
    for path in ("/usr/bin/qemu-system-x86_64", boot.OVMF_CODE, boot.OVMF_VARS):
        if not os.path.exists(path):
            print(f"missing {path}: run scripts/install-deps.sh")
            return 1
    return run_row(rows[a.row], a.efi_dir, a.work)


if __name__ == "__main__":
    sys.exit(main())
