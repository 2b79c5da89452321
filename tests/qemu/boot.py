#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots OVMF under QEMU with an emulated NVMe controller and a FAT drive
holding the UEFI images and a startup script, and collects what the images
wrote to QEMU's debug console. Used by scripts/demo.sh and the scenario suite.

With --shell the boot stops at the UEFI shell prompt once the startup script
has run, and the terminal is handed to QEMU's serial console (a multiplexer:
Ctrl-A X ends QEMU) until the shell's "reset -s" or Ctrl-A X.

Each boot has its own work directory (FAT folder, namespace files, private
copy of the variable store, logs; for a boot of a built firmware, its code
image), a hard time limit, and ends its QEMU by PID.
QEMU runs in a process group of its own and dies with this process: a signal
that ends this process (INT, TERM, HUP; KILL through the parent-death signal)
ends QEMU too, and this process waits for it.
"""
import argparse
import ctypes
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import termios
import textwrap
import threading
import time
import tty
from dataclasses import dataclass, field

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
# AArch64: QEMU's virt machine and AAVMF, its UEFI. It has no I/O port for a
# debug console, so the images' stable lines are read from the serial log.
AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
QEMU_AARCH64 = "qemu-system-aarch64"
ARCHES = ("x64", "aarch64")
# Terminal control sequences the console's terminal driver writes around the
# text: CSI sequences (cursor, colour, mode) and two-byte escapes.
ESCAPES = re.compile(r"\x1b\[[0-9;?=]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[A-Za-z=>]")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER_INF = os.path.join(ROOT, "dist", "NvmeRecordPkg", "NvmeRecordDxe", "NvmeRecordDxe.inf")
sys.path.insert(0, os.path.join(ROOT, "scripts", "fv"))
import fvtool  # noqa: E402

# File GUIDs of the stand-ins when they are DRIVER files of the DXE volume
# (test images only; the record driver's is the INF's FILE_GUID).
STANDIN_FILE_GUIDS = {
    "Prerequisite.efi": "24D4C502-2D34-4CFE-8958-55E889CDF581",
    "Exclusion.efi": "864A06B4-F628-4D98-B4CF-57707E2C2A3D",
    "PassThruService.efi": "F71FFDEA-3ACC-41D5-85F4-9D0849D84969",
    "SecurityService.efi": "B4BC4007-A2D5-4BE6-BD00-A3E1CECCA9C6",
    "ReadyListener.efi": "31EA54CA-3DFB-406D-BF72-4F2A7FE1FA30",
    "SataStorage.efi": "131248B3-8E07-490A-A947-0EC108FE3342",
}
# Loaders that boot a built firmware: its DXE volume holds the images.
FIRMWARE_LOADERS = ("firmware", "firmware-driver")
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
VOLUME_MARKER = "nvmerec.vol"
SCRIPT_DONE = "NVMEREC-SCRIPT done"  # the startup script's last line in a --shell boot
IMAGES = ["NvmeRecordDxe.efi", "Prerequisite.efi", "Exclusion.efi", "PassThruService.efi",
          "SecurityService.efi", "SataStorage.efi", "ReadyListener.efi", "WalkFault.efi", "TimerStorm.efi",
          "RecordRemover.efi", "launch.efi", "loadopt.efi", "nvmerec.efi"]
NAMESPACE_BYTES = 1 << 20
QEMU = "qemu-system-x86_64"
MAX_NAMESPACE_ID = 256  # QEMU's controller reports NN 256
MAX_PORT = 0xFFFF       # an HBA port number is 16 bits

_LIBC = ctypes.CDLL(None, use_errno=True)  # loaded before any fork
_PR_SET_PDEATHSIG = 1


class BootError(SystemExit):
    """A boot that could not be made (an image missing, QEMU not startable);
    uncaught, it ends the program with its message and status 1."""


def die_with_parent(signum: int) -> None:
    """Has the kernel send signum to this process when its parent ends."""
    _LIBC.prctl(_PR_SET_PDEATHSIG, signum, 0, 0, 0)


def _qemu_child_setup(parent: int):
    def setup():
        os.setpgid(0, 0)  # a terminal's Ctrl-C reaches the parent, which ends QEMU
        die_with_parent(signal.SIGKILL)
        if os.getppid() != parent:  # the parent ended before the line above
            os._exit(1)
    return setup


@dataclass(frozen=True)
class ShellLine:
    """A line of the startup script that is not an nvmerec run, among
    Setup.nvmerec's: a stand-in started or stopped between two runs."""
    line: str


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
    breach: str = "none"       # the services' claim-marker breach: none | keep-claim | no-claim
    driver: bool = True        # load the record driver (load -nc) before nvmerec runs
    # GetNextNamespace fails with EFI_DEVICE_ERROR where it would yield this
    # namespace ID (WalkFault.efi, loaded before the driver); 0: no fault.
    walk_fault: int = 0
    # Who loads the stand-ins and the driver: the shell (load, launch.efi), or
    # the boot manager from Driver#### options that bcfg registers (each
    # stand-in's options in its option's optional data) before a reset with
    # the same variable store; -reconnect sets LOAD_OPTION_FORCE_RECONNECT on
    # the driver's option.
    # Or the DXE dispatcher starts them from the firmware's DXE volume, which
    # the boot's code image is built with (fvtool): firmware puts the
    # stand-ins and the driver there, and the boot manager's connect comes
    # before the shell; firmware-driver only the driver, the shell loads the
    # stand-ins and reconnects every controller (connect -r).
    loader: str = "shell"      # shell | driver-options | driver-options-reconnect | firmware | firmware-driver
    # One shell line each: nvmerec's arguments, or a ShellLine run as it is.
    nvmerec: list = field(default_factory=lambda: ["connect list check"])
    early: list = field(default_factory=list)  # nvmerec lines before the shell loads anything
    unconnected: list = field(default_factory=list)  # firmware-driver: nvmerec lines before connect -r
    shell: bool = False        # stay at the shell prompt after the script (console on a mux)
    arch: str = "x64"          # x64 (q35 and OVMF) | aarch64 (virt and AAVMF, no debug console)


def startup_script(setup: Setup) -> str:
    lines = ["@echo -off"]
    # The FAT drive is usually fs0:, but NVMe namespaces may be mapped first.
    for n in range(10):
        lines += [f"if exist fs{n}:\\{VOLUME_MARKER} then", f"  fs{n}:", "endif"]
    lines.append(f"if not exist {VOLUME_MARKER} then")
    lines += ["  echo NVMEREC-SCRIPT volume not found", "  reset -s", "endif"]
    if setup.loader.startswith("driver-options"):
        lines += driver_option_lines(setup)
        return "\r\n".join(lines) + "\r\n"
    lines += [f"nvmerec.efi {args}" for args in setup.early]
    if setup.loader != "firmware":
        # Stand-ins that need no options are loaded by the shell; launch.efi
        # starts the others with load options, as a Driver#### option would.
        # With the driver in the firmware already, the shell's load would
        # connect it (load connects every controller), so -nc.
        nc = " -nc" if setup.loader == "firmware-driver" else ""
        for image, options in standins(setup):
            lines.append(f"launch.efi {image} {options}" if options else f"load{nc} {image}")
    if setup.loader == "shell" and setup.driver:
        lines.append("load -nc NvmeRecordDxe.efi")
    if setup.loader == "firmware-driver":
        lines += [f"nvmerec.efi {args}" for args in setup.unconnected]
        lines.append("connect -r")
    lines += [args.line if isinstance(args, ShellLine) else f"nvmerec.efi {args}" for args in setup.nvmerec]
    lines.append(f"echo {SCRIPT_DONE}" if setup.shell else "reset -s")
    return "\r\n".join(lines) + "\r\n"


def standins(setup: Setup) -> list:
    """The stand-ins a boot loads, in order, each with its options ("" for none)."""
    loaded = []
    if setup.prerequisite:
        loaded.append(("Prerequisite.efi", ""))
    if setup.exclusion:
        loaded.append(("Exclusion.efi", ""))
    pretag = " pretag" if setup.pretag else ""
    pretag += "" if setup.breach == "none" else f" {setup.breach}"
    if setup.passthru != "absent":
        loaded.append(("PassThruService.efi", f"{setup.passthru}{pretag}"))
    if setup.security != "absent":
        loaded.append(("SecurityService.efi", f"{setup.security}{pretag}"))
    # Loaded before the driver, so that it is told of every tag the driver puts on.
    if setup.listener != "none":
        loaded.append(("ReadyListener.efi", setup.listener))
    if setup.sata_ports:
        loaded.append(("SataStorage.efi", "ports=" + ",".join(str(p) for p in setup.sata_ports)))
    if setup.walk_fault:
        loaded.append(("WalkFault.efi", f"at={setup.walk_fault}"))
    return loaded


def driver_options(setup: Setup) -> list:
    """The Driver#### options bcfg registers, in order: (number, image, the
    file on the FAT drive holding its optional data or "")."""
    loaded = standins(setup) + ([("NvmeRecordDxe.efi", "")] if setup.driver else [])
    return [(n, image, f"{image[:-4]}.opt" if options else "") for n, (image, options) in enumerate(loaded)]


def optional_data(setup: Setup) -> dict:
    """The optional data files of the Driver#### options: file name -> bytes.
    The boot manager hands an option's optional data to the image as its load
    options; the stand-ins read them as the shell's, command name first."""
    return {f"{image[:-4]}.opt": f"{image} {options}\0".encode("utf-16-le")
            for image, options in standins(setup) if options}


def driver_option_lines(setup: Setup) -> list:
    """First start: bcfg registers every image as a Driver#### option and the
    machine resets. The start after it (loadopt finds options) runs nvmerec
    on what the boot manager loaded, with no load and no connect."""
    lines = ["loadopt.efi any", "if %lasterror% == 0 then", "  loadopt.efi list"]
    lines += [f"  nvmerec.efi {args}" for args in setup.nvmerec]
    lines += ["  reset -s", "endif"]
    for number, image, data in driver_options(setup):
        lines.append(f'bcfg driver add {number:X} {image} "{image[:-4]}"')
        if data:
            lines.append(f"bcfg driver -opt {number:X} {data}")
    if setup.loader == "driver-options-reconnect" and setup.driver:
        lines.append(f"loadopt.efi reconnect {driver_options(setup)[-1][0]:X}")
    lines += ["loadopt.efi list", "reset"]
    return lines


def firmware_files(setup: Setup) -> list:
    """The DRIVER files a built firmware's DXE volume gets, in order: (file
    GUID or None for the INF's, image). The driver comes first, so the DXE
    dispatcher starts it before the prerequisite is installed. A stand-in
    started from the volume has no load options: only those that need none
    (the pass-thru or security service's default is accept) can be there."""
    if setup.loader not in FIRMWARE_LOADERS:
        return []
    files = [(None, "NvmeRecordDxe.efi")] if setup.driver else []
    if setup.loader == "firmware":
        for image, options in standins(setup):
            if options not in ("", "accept"):
                raise BootError(f"{image} would need the load options \"{options}\", and an image the DXE "
                                "dispatcher starts has none")
            files.append((STANDIN_FILE_GUIDS[image], image))
    return files


def firmware_code(setup: Setup) -> str:
    """The firmware's own code image for the boot's arch."""
    return AAVMF_CODE if setup.arch == "aarch64" else OVMF_CODE


def build_firmware(work: str, efi_dir: str, setup: Setup) -> str:
    """Writes the boot's code image (OVMF's, or AAVMF's on AArch64, with
    firmware_files(setup) in its DXE volume) into work and returns its path.
    AAVMF's DXE volume has no free space: fvtool grows it."""
    try:
        drivers = []
        for guid, image in firmware_files(setup):
            if guid is None:
                guid = fvtool.inf_defines(DRIVER_INF).get("FILE_GUID", "")
            drivers.append(fvtool.driver_of(f"{guid}={os.path.join(efi_dir, image)}"))
        with open(firmware_code(setup), "rb") as f:
            code, _ = fvtool.build(f.read(), os.path.basename(firmware_code(setup)), drivers)
    except (fvtool.FvError, OSError) as e:
        raise BootError(f"cannot build the firmware: {e}")
    path = os.path.join(work, "code.fd")
    with open(path, "wb") as f:
        f.write(code)
    return path


def code_image(work: str, setup: Setup) -> str:
    return os.path.join(work, "code.fd") if setup.loader in FIRMWARE_LOADERS else firmware_code(setup)


def prepare(work: str, efi_dir: str, setup: Setup) -> None:
    for image in IMAGES:
        src = os.path.join(efi_dir, image)
        if not os.path.isfile(src):
            raise BootError(f"missing image {src}: build the EFI images first")
    if os.path.isdir(work):
        shutil.rmtree(work)
    fat = os.path.join(work, "fat")
    os.makedirs(fat)
    # An image in the firmware is not on the drive: nothing loads it from there.
    in_firmware = {image for _, image in firmware_files(setup)}
    for image in IMAGES:
        if image not in in_firmware:
            shutil.copy(os.path.join(efi_dir, image), fat)
    with open(os.path.join(fat, VOLUME_MARKER), "w") as f:
        f.write("nvmerec test volume\n")
    with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
        f.write(startup_script(setup))
    if setup.loader in FIRMWARE_LOADERS:
        build_firmware(work, efi_dir, setup)
    if setup.loader.startswith("driver-options"):
        for name, data in optional_data(setup).items():
            with open(os.path.join(fat, name), "wb") as f:
                f.write(data)
    shutil.copy(vars_template(setup), os.path.join(work, "vars.fd"))
    for nsid in setup.namespaces:
        with open(os.path.join(work, f"ns{nsid}.img"), "wb") as f:
            f.truncate(NAMESPACE_BYTES)


def qemu_program(setup: Setup) -> str:
    return QEMU_AARCH64 if setup.arch == "aarch64" else QEMU


def vars_template(setup: Setup) -> str:
    return AAVMF_VARS if setup.arch == "aarch64" else OVMF_VARS


def missing_tools(arch: str) -> list:
    """What a boot of arch needs and is not installed (empty: nothing)."""
    if arch == "aarch64":
        needed = [(QEMU_AARCH64, shutil.which(QEMU_AARCH64)), (AAVMF_CODE, os.path.isfile(AAVMF_CODE)),
                  (AAVMF_VARS, os.path.isfile(AAVMF_VARS))]
    else:
        needed = [(QEMU, shutil.which(QEMU)), (OVMF_CODE, os.path.isfile(OVMF_CODE)),
                  (OVMF_VARS, os.path.isfile(OVMF_VARS))]
    return [what for what, ok in needed if not ok]


def console_log(serial_log: str, indent: bool = False) -> str:
    """The serial console's text with the terminal escapes removed, one line
    a line: on AArch64 the images' stable lines are there and nowhere else.
    Each line stripped of its spaces, or with indent only of its trailing
    ones (a table's two-space indent kept)."""
    text = ESCAPES.sub("", serial_log)
    return "\n".join(l.rstrip() if indent else l.strip() for l in re.split(r"\r\n|\r|\n", text)) + "\n"


def qemu_command(work: str, setup: Setup) -> list:
    if setup.arch == "aarch64":
        return aarch64_command(work, setup)
    cmd = [
        QEMU, "-machine", "q35,accel=tcg", "-m", "256", "-nodefaults",
        "-display", "none", "-serial", "mon:stdio" if setup.shell else "stdio",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code_image(work, setup)}",
        "-drive", f"if=pflash,format=raw,unit=1,file={os.path.join(work, 'vars.fd')}",
        "-chardev", f"file,id=dbg,path={os.path.join(work, 'debugcon.log')}",
        "-device", "isa-debugcon,iobase=0xe9,chardev=dbg",
        "-drive", f"file=fat:rw:{os.path.join(work, 'fat')},format=raw,if=none,id=esp",
        "-device", "virtio-blk-pci,drive=esp",
        "-device", f"nvme,serial={setup.serial},id=nvme0",
    ]
    if not setup.loader.startswith("driver-options"):
        cmd.append("-no-reboot")  # a reset is a fault there; the Driver#### boots reset once
    for nsid in setup.namespaces:
        cmd += ["-drive", f"file={os.path.join(work, f'ns{nsid}.img')},if=none,id=ns{nsid},format=raw",
                "-device", f"nvme-ns,drive=ns{nsid},bus=nvme0,nsid={nsid}"]
    return cmd


def aarch64_command(work: str, setup: Setup) -> list:
    """QEMU's virt machine (Cortex-A57, TCG) with AAVMF, the same FAT drive
    and NVMe controller; the serial port is the console and the only output."""
    cmd = [QEMU_AARCH64, "-M", "virt", "-cpu", "cortex-a57", "-m", "512", "-nodefaults", "-display", "none",
           "-net", "none", "-serial", "mon:stdio" if setup.shell else "stdio",
           "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code_image(work, setup)}",
           "-drive", f"if=pflash,format=raw,unit=1,file={os.path.join(work, 'vars.fd')}",
           "-drive", f"file=fat:rw:{os.path.join(work, 'fat')},format=raw,if=none,id=esp",
           "-device", "virtio-blk-pci,drive=esp",
           "-device", f"nvme,serial={setup.serial},id=nvme0"]
    if not setup.loader.startswith("driver-options"):
        cmd.append("-no-reboot")
    for nsid in setup.namespaces:
        cmd += ["-drive", f"file={os.path.join(work, f'ns{nsid}.img')},if=none,id=ns{nsid},format=raw",
                "-device", f"nvme-ns,drive=ns{nsid},bus=nvme0,nsid={nsid}"]
    return cmd


def read_logs(work: str, setup: Setup) -> tuple:
    """(debug log, serial log): what the images wrote to QEMU's debug
    console, or on AArch64 the serial console's lines, escapes removed."""
    def read(path, encoding):
        return open(path, encoding=encoding, errors="replace").read() if os.path.exists(path) else ""
    serial = read(os.path.join(work, "serial.log"), "utf-8")
    if setup.arch == "aarch64":
        return console_log(serial), serial
    return read(os.path.join(work, "debugcon.log"), "ascii"), serial


@dataclass
class BootResult:
    exit_code: int   # QEMU's, or None when it had to be ended
    timed_out: bool
    seconds: float
    debug_log: str
    serial_log: str
    qemu_messages: str = ""  # what QEMU itself wrote to its stderr
    input_ended: bool = False  # a --shell boot's stdin ended before QEMU did

    def lines(self, prefix="NVMEREC "):
        return [l for l in self.debug_log.splitlines() if l.startswith(prefix)]


def start_qemu(work: str, efi_dir: str, setup: Setup) -> tuple:
    """Fills work for the boot and starts QEMU there, its serial console on
    pipes and its own messages in work/qemu.log; (the process, when it
    started)."""
    prepare(work, efi_dir, setup)
    started = time.monotonic()
    with open(os.path.join(work, "qemu.log"), "wb") as messages:
        try:
            proc = subprocess.Popen(qemu_command(work, setup), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=messages, preexec_fn=_qemu_child_setup(os.getpid()))
        except OSError as e:
            hint = " (not on PATH; scripts/install-deps.sh installs it)" if isinstance(e, FileNotFoundError) else ""
            raise BootError(f"cannot start {qemu_program(setup)}: {e.strerror}{hint}")
    return proc, started


def boot(work: str, efi_dir: str, setup: Setup, limit: float = 90.0) -> BootResult:
    proc, started = start_qemu(work, efi_dir, setup)
    serial_path = os.path.join(work, "serial.log")
    messages_path = os.path.join(work, "qemu.log")

    # The shell counts down five seconds before startup.nsh unless a key other
    # than ESC is pressed; one carriage return on the serial console skips it,
    # each time the machine starts again.
    def pump():
        seen = b""
        with open(serial_path, "wb") as log:
            while True:
                chunk = proc.stdout.read1(4096)
                if not chunk:
                    return
                log.write(chunk)
                log.flush()
                seen = (seen + chunk)[-256:]
                if b"any other key" in seen:
                    try:
                        proc.stdin.write(b"\r")
                        proc.stdin.flush()
                    except OSError:
                        pass
                    seen = b""

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    timed_out = False
    exit_code = None
    try:
        exit_code = proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        timed_out = True
    finally:
        # Hung, or this process is being ended by a signal: end QEMU (its
        # process group is its PID) and wait for it, whatever happens next.
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        reader.join(timeout=5)
    seconds = time.monotonic() - started
    debug_log, serial_log = read_logs(work, setup)
    with open(messages_path, encoding="utf-8", errors="replace") as f:
        messages = f.read()
    return BootResult(exit_code, timed_out, seconds, debug_log, serial_log, messages)


def boot_shell(work: str, efi_dir: str, setup: Setup, limit: float, at_prompt) -> BootResult:
    """A --shell boot: as boot() until the startup script has run (its
    console output goes to serial.log only, and the limit applies), then
    at_prompt(debug_log) is called and the terminal becomes the serial
    console, raw, until QEMU ends (the shell's reset -s, or Ctrl-A X on the
    console's multiplexer). No limit applies then, unless stdin ends: QEMU
    has limit seconds more to act on what was typed."""
    proc, started = start_qemu(work, efi_dir, setup)
    serial_path = os.path.join(work, "serial.log")
    messages_path = os.path.join(work, "qemu.log")
    ready = threading.Event()   # the startup script has run
    handed = threading.Event()  # the console is the terminal's
    shown = [True]              # stdout still takes what the console writes

    def to_qemu(data: bytes) -> None:
        try:
            proc.stdin.write(data)
            proc.stdin.flush()
        except OSError:
            pass

    def pump():
        seen = b""
        with open(serial_path, "wb") as log:
            while True:
                chunk = proc.stdout.read1(4096)
                if not chunk:
                    return
                log.write(chunk)
                log.flush()
                if handed.is_set():
                    if shown[0]:
                        try:
                            os.write(sys.stdout.fileno(), chunk)
                        except OSError:
                            shown[0] = False  # a closed pipe: the boot goes on unseen
                    continue
                seen = (seen + chunk)[-256:]
                if b"any other key" in seen:
                    to_qemu(b"\r")
                    seen = b""
                if SCRIPT_DONE.encode() in seen:
                    ready.set()

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    timed_out = False
    stdin = sys.stdin.fileno()
    saved = None
    open_input = True
    try:
        deadline = started + limit
        while not ready.wait(0.1) and proc.poll() is None:
            if time.monotonic() > deadline:
                timed_out = True
                break
        if ready.is_set() and proc.poll() is None:
            at_prompt(read_logs(work, setup)[0])
            sys.stdout.flush()
            handed.set()
            to_qemu(b"\r")  # the shell prints its prompt again, now on the terminal
            if os.isatty(stdin):
                saved = termios.tcgetattr(stdin)
                tty.setraw(stdin)
            while proc.poll() is None:
                if not open_input:
                    try:
                        proc.wait(timeout=limit)
                    except subprocess.TimeoutExpired:
                        timed_out = True
                    break
                readable, _, _ = select.select([stdin], [], [], 0.2)
                if readable:
                    data = os.read(stdin, 1024)
                    if data:
                        to_qemu(data)
                    else:
                        open_input = False
    finally:
        if saved is not None:
            termios.tcsetattr(stdin, termios.TCSADRAIN, saved)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        reader.join(timeout=5)
    seconds = time.monotonic() - started
    if shown[0] and handed.is_set():
        try:
            os.write(sys.stdout.fileno(), b"\r\n")  # the console's last line may lack its end
        except OSError:
            pass

    debug_log, serial_log = read_logs(work, setup)
    with open(messages_path, encoding="utf-8", errors="replace") as f:
        messages = f.read()
    return BootResult(proc.returncode if not timed_out else None, timed_out, seconds, debug_log, serial_log,
                      messages, handed.is_set() and not open_input)


def write_boot_again(work: str, setup: Setup) -> str:
    """Writes work/boot-again.sh: the same machine booted again (the same
    QEMU command, FAT drive and namespace files, a fresh copy of the
    variable store), its serial console on the terminal through QEMU's
    multiplexer so that Ctrl-A X ends it. Returns its path."""
    work = os.path.abspath(work)
    console = Setup(**{**setup.__dict__, "shell": True})
    words, lines = qemu_command(work, console), []
    for word in words:  # an option and its value on one line
        if lines and lines[-1][-1].startswith("-") and not word.startswith("-") and len(lines[-1]) == 1:
            lines[-1].append(word)
        else:
            lines.append([word])
    command = " \\\n    ".join(" ".join(shlex.quote(w) for w in line) for line in lines)
    path = os.path.join(work, "boot-again.sh")
    if setup.arch == "aarch64":
        also = "AArch64 has no debug console: nvmerec's lines are on this console only."
    else:
        also = f"Firmware messages and nvmerec's lines go to {shlex.quote(os.path.join(work, 'debugcon.log'))} too."
    with open(path, "w") as f:
        f.write(textwrap.dedent(f"""\
            #!/bin/sh
            # SPDX-License-Identifier: BSD-2-Clause-Patent
            # Boots the demo's machine again: the same QEMU command, FAT drive and
            # namespaces, a fresh copy of the variable store. The serial console is
            # this terminal; Ctrl-A X ends QEMU, and so does the shell's reset -s.
            # The startup script runs again after the shell's 5-second count
            # (any key but ESC skips it; ESC skips the script).
            # {also}
            set -e
            cp {shlex.quote(vars_template(setup))} {shlex.quote(os.path.join(work, "vars.fd"))}
            """))
        f.write(f"exec {command}\n")
    os.chmod(path, 0o755)
    return path


class OneLineParser(argparse.ArgumentParser):
    """Errors in one line, named by the program, with status 2."""

    def error(self, message):
        missing = re.fullmatch(r"argument (\S+?)(?:/\S+)?: expected one argument", message)
        choice = re.fullmatch(r"argument (\S+): invalid choice: '(.*)' \(choose from (.*)\)", message)
        kind = re.fullmatch(r"argument (\S+): invalid \w+ value: '(.*)'", message)
        if missing:
            message = f"{missing.group(1)} needs a value"
        elif choice:
            allowed = [c.strip("'") for c in choice.group(3).split(", ")]
            message = f"{choice.group(1)} {choice.group(2)}: want {', '.join(allowed[:-1])} or {allowed[-1]}"
        elif kind:
            message = f"{kind.group(1)} {kind.group(2)}: not a number"
        elif message.startswith("unrecognized arguments: "):
            message = "unknown option " + message.split(": ", 1)[1]
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


def number_list(option: str, text: str, low: int, high: int, what: str, unique: bool) -> list:
    """Comma-separated decimal numbers from low to high; ValueError naming the
    first bad item. demo.sh checks its options by the same rules."""
    if text == "":
        return []
    values = []
    for item in text.split(","):
        if item == "":
            raise ValueError(f"{option} {text}: an empty item")
        if not item.isascii() or not item.isdigit():
            raise ValueError(f"{option} {text}: {item} is not a number")
        value = int(item)
        if not low <= value <= high:
            raise ValueError(f"{option} {text}: {item} is not a {what} from {low} to {high}")
        if unique and value in values:
            raise ValueError(f"{option} {text}: {what} {item} twice")
        values.append(value)
    return values


def explain_records(debug_log: str, firmware: str = "OVMF") -> str:
    """Why there are records for namespaces that are not attached, from the
    lines of nvmerec's last list; "" when no record is for a namespace that
    is not attached (no records at all, or only the security service's)."""
    found = re.search(r"^NVMEREC controller .*?\bnn=(\d+)\b", debug_log, re.M)
    totals = re.findall(r"^NVMEREC totals .*?\bactive=(\d+)\b.*?\brecords=(\d+)\b", debug_log, re.M)
    if not found or not totals:
        return ""
    listed = debug_log[[m.start() for m in re.finditer(r"^NVMEREC controller ", debug_log, re.M)][-1]:]
    if not re.search(r"^NVMEREC record .*\bactive=no\b", listed, re.M):
        return ""
    active, records = totals[-1]
    return (f"Why {records} records for {active} attached namespaces: {firmware}'s GetNextNamespace yields "
            f"every ID from 1 to the controller's NN ({found.group(1)} on QEMU), attached or not, and the driver "
            f"publishes one record for each ID it is given; the Active column marks the attached ones.")


class Interrupted(Exception):
    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def _on_signal(signum, frame):
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)  # QEMU is being ended already
    raise Interrupted(signum)


# The stand-in services' behaviour for --service-mode: (their answer,
# pretag, claim-marker breach), given to them as load options.
SERVICE_MODES = {
    "accept": ("accept", False, "none"),
    "refuse": ("refuse", False, "none"),
    "pretag": ("accept", True, "none"),
    "keep-claim": ("accept", False, "keep-claim"),
    "no-claim": ("accept", False, "no-claim"),
}


def quiet_stdout() -> None:
    """stdout's reader has gone (a pipe to head, say): what is left to print
    goes nowhere, and the interpreter's last flush finds nothing to fail on."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def print_table(debug_log: str, arch: str = "x64") -> None:
    """nvmerec's table from the debug console, less its stable key=value lines
    and the stand-ins', and the note on records of namespaces not attached.
    On AArch64 the log is the whole serial console: only what nvmerec's runs
    printed, from the first begin line to the last end line."""
    lines = debug_log.splitlines()
    if arch == "aarch64":
        begins = [i for i, l in enumerate(lines) if l.startswith("NVMEREC begin ")]
        ends = [i for i, l in enumerate(lines) if l.startswith("NVMEREC end ")]
        lines = lines[begins[0]:ends[-1] + 1] if begins and ends and ends[-1] > begins[0] else []
    for line in lines:
        if not line.startswith(("NVMEREC ", "STANDIN ", "LAUNCH ")):
            print(line)
    note = explain_records(debug_log, "AAVMF" if arch == "aarch64" else "OVMF")
    if note:
        print(textwrap.fill(note, width=100))


def table_log(debug_log: str, serial_log: str, arch: str) -> str:
    """The log print_table shows: on AArch64 the serial console's lines with
    their indent, so that the table reads as on x64."""
    return console_log(serial_log, indent=True) if arch == "aarch64" else debug_log


HANDOVER = "The UEFI shell is yours: end it with the shell's reset -s, or Ctrl-A X (QEMU's console)."


def main():
    ap = OneLineParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--efi-dir", required=True, help="folder holding the built images")
    ap.add_argument("--work", required=True, help="work folder of this boot (made afresh)")
    ap.add_argument("--namespaces", default="1,2,3",
                    help=f"attached namespace IDs, 1 to {MAX_NAMESPACE_ID}, e.g. 1,7,200")
    ap.add_argument("--services", default="passthru", choices=["passthru", "security", "both", "none"])
    ap.add_argument("--service-mode", default="accept", choices=list(SERVICE_MODES),
                    help="how the loaded storage services behave (their load options)")
    ap.add_argument("--sata-ports", default="",
                    help=f"HBA ports (0 to {MAX_PORT}) of the SATA stand-in's children; with security and "
                         "none given, one per namespace")
    ap.add_argument("--listener", default="none", choices=["none", "count", "disconnect"],
                    help="load the ready-tag listener stand-in in this mode")
    ap.add_argument("--nvmerec", default="connect list check", help="nvmerec's verbs")
    ap.add_argument("--limit", type=float, default=60.0,
                    help="hard time limit of the boot, seconds (with --shell: of the boot up to the prompt)")
    ap.add_argument("--in-firmware", action="store_true",
                    help="the driver and the stand-ins in the DXE volume of a code image built for the boot")
    ap.add_argument("--shell", action="store_true",
                    help="stay at the UEFI shell prompt after the script, the terminal as its console")
    ap.add_argument("--arch", default="x64", choices=list(ARCHES),
                    help="x64: OVMF on q35; aarch64: AAVMF on virt, the AArch64 images in --efi-dir")
    a = ap.parse_args()
    try:
        namespaces = number_list("--namespaces", a.namespaces, 1, MAX_NAMESPACE_ID, "namespace ID", True)
        if not namespaces:
            raise ValueError("--namespaces needs a value")
        ports = number_list("--sata-ports", a.sata_ports, 0, MAX_PORT, "port", False)
    except ValueError as e:
        ap.error(str(e))
    if not a.limit > 0:
        ap.error(f"--limit {a.limit:g}: want a positive number of seconds")
    # An image the DXE dispatcher starts gets no load options: demo.sh
    # refuses these with the same words.
    if a.in_firmware and ports:
        ap.error("--sata-ports and --in-firmware together: an image in the firmware gets no load options")
    if a.in_firmware and a.listener != "none":
        ap.error("--listener and --in-firmware together: an image in the firmware gets no load options")
    if a.in_firmware and a.service_mode != "accept":
        ap.error(f"--service-mode {a.service_mode} and --in-firmware together: an image in the firmware gets "
                 "no load options")
    if a.in_firmware and a.services in ("security", "both"):
        ap.error(f"--services {a.services} and --in-firmware together: the security service needs SATA children, "
                 "which the SATA stand-in makes only from load options")
    if ports and a.services in ("passthru", "none"):
        ap.error(f"--sata-ports and --services {a.services} together: only the security service uses SATA children")
    if a.service_mode != "accept" and a.services == "none":
        ap.error(f"--service-mode {a.service_mode} and --services none together: no service is loaded")
    if a.services in ("security", "both") and not ports:
        ports = [1 << (n - 1) for n in namespaces if 1 <= n <= 16]
    answer, pretag, breach = SERVICE_MODES[a.service_mode]
    setup = Setup(namespaces=namespaces,
                  passthru=answer if a.services in ("passthru", "both") else "absent",
                  security=answer if a.services in ("security", "both") else "absent",
                  pretag=pretag, breach=breach,
                  sata_ports=ports, listener=a.listener, nvmerec=[a.nvmerec],
                  loader="firmware" if a.in_firmware else "shell", shell=a.shell, arch=a.arch)
    missing = missing_tools(a.arch) if a.arch == "aarch64" else []
    if missing:
        print(f"{ap.prog}: {' and '.join(missing)}: not installed (scripts/install-deps.sh installs them)",
              file=sys.stderr)
        return 1

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _on_signal)
    try:
        die_with_parent(signal.SIGTERM)
        if os.getppid() == 1:  # the parent is gone already
            return 128 + signal.SIGTERM
        if a.shell:
            def at_prompt(debug_log):
                try:
                    print_table(table_log(debug_log, read_logs(a.work, setup)[1], a.arch), a.arch)
                    print(HANDOVER, flush=True)
                except BrokenPipeError:
                    quiet_stdout()
            result = boot_shell(a.work, a.efi_dir, setup, a.limit, at_prompt)
        else:
            result = boot(a.work, a.efi_dir, setup, a.limit)
        write_boot_again(a.work, setup)
        try:
            if not a.shell:
                print_table(table_log(result.debug_log, result.serial_log, a.arch), a.arch)
            sys.stdout.flush()
        except BrokenPipeError:
            quiet_stdout()
        return verdict(result, a.shell)
    except BootError as e:
        print(f"{ap.prog}: {e}", file=sys.stderr)
        return 1
    except Interrupted as e:
        print(f"{ap.prog}: ended by {signal.Signals(e.signum).name}; its QEMU was ended too", file=sys.stderr)
        return 128 + e.signum


def verdict(result: BootResult, shell: bool) -> int:
    """The boot's last line (stderr when it failed) and the status."""
    def say(text, stream):
        try:
            print(text, file=stream, flush=True)
        except BrokenPipeError:
            quiet_stdout()
    sys.stderr.write(result.qemu_messages)  # QEMU's own words, when it has any
    ended = re.findall(r"^NVMEREC end status=(\S+)", result.debug_log, re.M)
    if result.timed_out and result.input_ended:
        say(f"(the input ended with QEMU still running; it was ended after {result.seconds:.1f} s)", sys.stderr)
    elif result.timed_out:
        say(f"(QEMU hung and was ended after {result.seconds:.1f} s)", sys.stderr)
    elif result.exit_code is not None and result.exit_code < 0:
        say(f"(QEMU was ended by {signal.Signals(-result.exit_code).name} after {result.seconds:.1f} s)",
            sys.stderr)
    elif result.exit_code != 0:
        say(f"(QEMU exited with status {result.exit_code} after {result.seconds:.1f} s)", sys.stderr)
    elif shell and SCRIPT_DONE not in result.serial_log:
        say(f"(QEMU stopped after {result.seconds:.1f} s, before the shell prompt)", sys.stderr)
    elif shell:
        say(f"(QEMU ended after {result.seconds:.1f} s)", sys.stdout)
        return 0
    elif not ended:
        say(f"(QEMU stopped after {result.seconds:.1f} s, before nvmerec finished)", sys.stderr)
    elif ended[-1] != "EFI_SUCCESS":
        say(f"(nvmerec ended with {ended[-1]}; QEMU powered off after {result.seconds:.1f} s)", sys.stderr)
    else:
        say(f"(QEMU powered off after {result.seconds:.1f} s)", sys.stdout)
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
