#!/usr/bin/env python3
"""Boots OVMF under QEMU with an emulated NVMe controller and a FAT drive
holding the UEFI images and a startup script, and collects what the images
wrote to QEMU's debug console. Used by scripts/demo.sh and the scenario suite.

Each boot has its own work directory (FAT folder, namespace files, private
copy of the variable store, logs), a hard time limit, and ends its QEMU by PID.
"""
import argparse
import os
import shutil
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
VOLUME_MARKER = "nvmerec.vol"
IMAGES = ["NvmeRecordDxe.efi", "Prerequisite.efi", "Exclusion.efi", "PassThruService.efi",
          "SecurityService.efi", "SataStorage.efi", "ReadyListener.efi", "launch.efi", "nvmerec.efi"]
NAMESPACE_BYTES = 1 << 20


@dataclass
class Setup:
    """What one boot puts in the machine and in the startup script."""
    namespaces: list = field(default_factory=lambda: [1, 2, 3])  # attached namespace IDs
    serial: str = "NVMEREC0001"
    prerequisite: bool = True
    exclusion: bool = False
    passthru: str = "accept"   # accept | refuse | absent
    security: str = "absent"   # accept | refuse | absent
    sata_ports: list = field(default_factory=list)
    pretag: bool = False       # the accepting service puts the ready tag on itself
    listener: str = "none"     # ready-tag listener: none | count | disconnect
    nvmerec: list = field(default_factory=lambda: ["connect list check"])  # one shell line each


def startup_script(setup: Setup) -> str:
    lines = ["@echo -off"]
    # The FAT drive is usually fs0:, but NVMe namespaces may be mapped first.
    for n in range(10):
        lines += [f"if exist fs{n}:\\{VOLUME_MARKER} then", f"  fs{n}:", "endif"]
    lines.append(f"if not exist {VOLUME_MARKER} then")
    lines += ["  echo NVMEREC-SCRIPT volume not found", "  reset -s", "endif"]
    # Stand-ins that need no options are loaded by the shell; launch.efi
    # starts the others with load options, as a Driver#### option would.
    if setup.prerequisite:
        lines.append("load Prerequisite.efi")
    if setup.exclusion:
        lines.append("load Exclusion.efi")
    pretag = " pretag" if setup.pretag else ""
    if setup.passthru != "absent":
        lines.append(f"launch.efi PassThruService.efi {setup.passthru}{pretag}")
    if setup.security != "absent":
        lines.append(f"launch.efi SecurityService.efi {setup.security}{pretag}")
    # Loaded before the driver, so that it is told of every tag the driver puts on.
    if setup.listener != "none":
        lines.append(f"launch.efi ReadyListener.efi {setup.listener}")
    if setup.sata_ports:
        lines.append("launch.efi SataStorage.efi ports=" + ",".join(str(p) for p in setup.sata_ports))
    lines.append("load -nc NvmeRecordDxe.efi")
    lines += [f"nvmerec.efi {args}" for args in setup.nvmerec]
    lines.append("reset -s")
    return "\r\n".join(lines) + "\r\n"


def prepare(work: str, efi_dir: str, setup: Setup) -> None:
    if os.path.isdir(work):
        shutil.rmtree(work)
    fat = os.path.join(work, "fat")
    os.makedirs(fat)
    for image in IMAGES:
        src = os.path.join(efi_dir, image)
        if not os.path.isfile(src):
            raise SystemExit(f"missing image {src}: build the EFI images first")
        shutil.copy(src, fat)
    with open(os.path.join(fat, VOLUME_MARKER), "w") as f:
        f.write("nvmerec test volume\n")
    with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
        f.write(startup_script(setup))
    shutil.copy(OVMF_VARS, os.path.join(work, "vars.fd"))
    for nsid in setup.namespaces:
        with open(os.path.join(work, f"ns{nsid}.img"), "wb") as f:
            f.truncate(NAMESPACE_BYTES)


def qemu_command(work: str, setup: Setup) -> list:
    cmd = [
        "qemu-system-x86_64", "-machine", "q35,accel=tcg", "-m", "256", "-nodefaults",
        "-display", "none", "-no-reboot", "-serial", "stdio",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
        "-drive", f"if=pflash,format=raw,unit=1,file={os.path.join(work, 'vars.fd')}",
        "-chardev", f"file,id=dbg,path={os.path.join(work, 'debugcon.log')}",
        "-device", "isa-debugcon,iobase=0xe9,chardev=dbg",
        "-drive", f"file=fat:rw:{os.path.join(work, 'fat')},format=raw,if=none,id=esp",
        "-device", "virtio-blk-pci,drive=esp",
        "-device", f"nvme,serial={setup.serial},id=nvme0",
    ]
    for nsid in setup.namespaces:
        cmd += ["-drive", f"file={os.path.join(work, f'ns{nsid}.img')},if=none,id=ns{nsid},format=raw",
                "-device", f"nvme-ns,drive=ns{nsid},bus=nvme0,nsid={nsid}"]
    return cmd


@dataclass
class BootResult:
    exit_code: int   # QEMU's, or None when it had to be ended
    timed_out: bool
    seconds: float
    debug_log: str
    serial_log: str

    def lines(self, prefix="NVMEREC "):
        return [l for l in self.debug_log.splitlines() if l.startswith(prefix)]


def boot(work: str, efi_dir: str, setup: Setup, limit: float = 90.0) -> BootResult:
    prepare(work, efi_dir, setup)
    serial_path = os.path.join(work, "serial.log")
    started = time.monotonic()
    proc = subprocess.Popen(qemu_command(work, setup), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)

    # The shell counts down five seconds before startup.nsh unless a key other
    # than ESC is pressed; one carriage return on the serial console skips it.
    def pump():
        seen = b""
        pressed = False
        with open(serial_path, "wb") as log:
            while True:
                chunk = proc.stdout.read1(4096)
                if not chunk:
                    return
                log.write(chunk)
                log.flush()
                if not pressed:
                    seen = (seen + chunk)[-256:]
                    if b"any other key" in seen:
                        try:
                            proc.stdin.write(b"\r")
                            proc.stdin.flush()
                        except OSError:
                            pass
                        pressed = True

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    timed_out = False
    try:
        exit_code = proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        timed_out = True
        proc.kill()  # this QEMU, by its PID
        proc.wait()
        exit_code = None
    reader.join(timeout=5)
    seconds = time.monotonic() - started
    debug_path = os.path.join(work, "debugcon.log")
    debug_log = open(debug_path, encoding="ascii", errors="replace").read() if os.path.exists(debug_path) else ""
    serial_log = open(serial_path, encoding="utf-8", errors="replace").read() if os.path.exists(serial_path) else ""
    return BootResult(exit_code, timed_out, seconds, debug_log, serial_log)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--efi-dir", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--namespaces", default="1,2,3", help="attached namespace IDs, e.g. 1,7,200")
    ap.add_argument("--services", default="passthru", choices=["passthru", "security", "both", "none"])
    ap.add_argument("--sata-ports", default="", help="HBA ports of the SATA stand-in's children")
    ap.add_argument("--listener", default="none", choices=["none", "count", "disconnect"],
                    help="load the ready-tag listener stand-in in this mode")
    ap.add_argument("--nvmerec", default="connect list check", help="nvmerec's verbs")
    ap.add_argument("--limit", type=float, default=60.0)
    a = ap.parse_args()

    def numbers(option, text):
        try:
            return [int(x, 0) for x in text.split(",") if x]
        except ValueError:
            ap.error(f"{option} {text}: want comma-separated numbers")

    ports = numbers("--sata-ports", a.sata_ports)
    namespaces = numbers("--namespaces", a.namespaces)
    if a.services in ("security", "both") and not ports:
        ports = [1 << (n - 1) for n in namespaces if 1 <= n <= 16]
    setup = Setup(namespaces=namespaces,
                  passthru="accept" if a.services in ("passthru", "both") else "absent",
                  security="accept" if a.services in ("security", "both") else "absent",
                  sata_ports=ports, listener=a.listener, nvmerec=[a.nvmerec])
    result = boot(a.work, a.efi_dir, setup, a.limit)
    for line in result.debug_log.splitlines():
        if not line.startswith(("NVMEREC ", "STANDIN ", "LAUNCH ")):
            print(line)
    print(f"(QEMU {'hung and was ended' if result.timed_out else 'powered off'} after {result.seconds:.1f} s)")
    return 0 if not result.timed_out and result.exit_code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
