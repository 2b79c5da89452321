#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The integration kit in an AArch64 firmware that EDK2 builds from source,
booted in QEMU's virt machine.

The EDK2 tree is the one ovmf_kit.py uses (the snapshot, unpacked once into
WORK/edk2, or EDK2_WORKSPACE). BaseTools and ArmVirtQemu (ArmVirtPkg's
firmware for QEMU's virt machine; AARCH64, DEBUG, GCC with
GCC_AARCH64_PREFIX=aarch64-linux-gnu-) are built with the kit added by
INTEGRATION.md's AArch64 DSC blocks and its FDF and rule blocks, the
reference pass-thru and security services and this folder's
TestPrerequisite in the same volume, and RecordList built in the same DSC.
That firmware boots with an NVMe controller of three namespaces and a FAT
drive holding the shell (as \\EFI\\BOOT\\BOOTAA64.EFI), the kit's
tools/AARCH64/nvmerec.efi, RecordList.efi and startup.nsh. The serial port
carries both the DEBUG log and the console.

ArmVirtQemu needs libfdt (MdePkg's FdtLib), a submodule the snapshot leaves
out. Its sources are taken from the tree if present, else from Debian's
linux-source-6.1 (the kernel's copy of libfdt in scripts/dtc/libfdt); the
kernel's copy lacks fdt_check.c, whose only function (fdt_check_full) no
EDK2 module calls, so an empty file stands in for it.

Judged as ovmf_kit.py judges: the driver and both reference services were
dispatched (the DEBUG log's "Loading driver <FILE_GUID>"); nvmerec's
records, Identify data and check, then its conform and a disconnect and
connect cycle; and RecordList read the same records through the kit's
header.

With --driver source the kit's source module takes the binary one's place,
built by --toolchain (GCC: GCC_AARCH64_PREFIX=aarch64-linux-gnu-, or
CLANGDWARF) from a copy of the kit alone, as ovmf_kit.py does it; the
volume's PE32 section must then be the image the build compiled.

  armvirt_kit.py --root PROJECT --kit KIT --work WORK [--limit SECONDS]
                 [--jobs N] [--driver binary|source] [--toolchain GCC|CLANGDWARF]

Status 0 pass, 1 fail, 2 bad arguments, 77 skipped (no EDK2 tree, no
compiler for the toolchain, no qemu-system-aarch64, no libfdt sources, a
kit without the AArch64 images).
"""
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ovmf_kit as common  # noqa: E402
from ovmf_kit import Fail, say  # noqa: E402

SKIP = common.SKIP
PLATFORM_DIR = "NvmeRecordArmVirt"
PLATFORM_NAME = "NvmeRecordArmVirtQemu"
ARMVIRT = "ArmVirtPkg"
GCC_PREFIX = common.AARCH64_GCC_PREFIX
QEMU = "qemu-system-aarch64"
# QEMU's virt machine maps each of its two flash devices as 64 MiB.
PFLASH_BYTES = 64 << 20
LIBFDT = "MdePkg/Library/BaseFdtLib/libfdt/libfdt"
KERNEL_SOURCES = "/usr/src/linux-source-*.tar.xz"
LIBFDT_STAMP = ".nvmerec-libfdt"
NO_LIBFDT = ("ArmVirtQemu needs libfdt (MdePkg's FdtLib), whose submodule the EDK2 tree lacks, "
             "and no " + KERNEL_SOURCES + " supplies it (Debian: linux-source-6.1)")
KIT_PLATFORM_NAME = "NvmeRecordKitAArch64"
KIT_COMMENT = "# NvmeRecordDxe's kit, as INTEGRATION.md gives it for AArch64"
TEST_PREREQUISITE_GUID = "2502D7CB-B7CC-4CBB-956A-621B29EC5070"
AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
# Terminal control sequences the shell's console driver writes around text.
ESCAPES = re.compile(r"\x1b\[[0-9;?=]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[A-Za-z=>]")


# ---- libfdt ----------------------------------------------------------------

def libfdt_sources(tree: str) -> str:
    """Where the tree's libfdt came from; None when it has none and none can
    be had. The kernel's copy is unpacked into the tree once."""
    folder = os.path.join(tree, LIBFDT)
    stamp = os.path.join(folder, LIBFDT_STAMP)
    if os.path.isfile(os.path.join(folder, "fdt.c")):
        return open(stamp).read().strip() if os.path.isfile(stamp) else "the tree's own libfdt submodule"
    archives = sorted(glob.glob(KERNEL_SOURCES))
    if not archives:
        return None
    archive = archives[-1]
    began = time.monotonic()
    say(f"unpacking libfdt from {archive} into {folder} ...")
    partial = folder + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    with tarfile.open(archive) as tar:
        for member in tar:
            parts = member.name.split("/")
            if member.isfile() and len(parts) == 5 and parts[1:4] == ["scripts", "dtc", "libfdt"]:
                with tar.extractfile(member) as src, open(os.path.join(partial, parts[-1]), "wb") as dst:
                    shutil.copyfileobj(src, dst)
    if not os.path.isfile(os.path.join(partial, "fdt.c")):
        raise Fail(f"{archive} holds no scripts/dtc/libfdt/fdt.c")
    check = os.path.join(partial, "fdt_check.c")
    if not os.path.isfile(check):
        with open(check, "w") as f:
            f.write("/* fdt_check_full() is not called by any EDK2 module: none here. */\n")
    note = f"libfdt from {os.path.basename(archive)}'s scripts/dtc/libfdt"
    with open(os.path.join(partial, LIBFDT_STAMP), "w") as f:
        f.write(note + "\n")
    shutil.rmtree(folder, ignore_errors=True)
    os.rename(partial, folder)
    say(f"workaround: {note} (the libfdt submodule is missing; fdt_check.c, unused, left empty), "
        f"{time.monotonic() - began:.1f} s")
    return note


# ---- the platform ----------------------------------------------------------

def inline(path: str, base: str, depth: int = 0) -> list:
    """path's lines with every "!include" of a file of ArmVirtPkg put in
    place (the test's copy lives elsewhere, and the crypto mapping and the
    DXE volume are in those files); other includes stay."""
    out = []
    for l in open(path, errors="replace").read().splitlines():
        m = re.match(r"^\s*!include\s+(\S+)\s*$", l)
        if m and depth < 4:
            name = m.group(1)
            for cand in (os.path.join(base, ARMVIRT, name), os.path.join(base, name)):
                if os.path.isfile(cand) and os.path.dirname(os.path.abspath(cand)) == os.path.join(base, ARMVIRT):
                    out += [f"# {l.strip()}"] + inline(cand, base, depth + 1)
                    break
            else:
                out.append(l)
            continue
        out.append(l)
    return out


def write_platform(tree: str, out: str, blocks: dict, null_crypto: bool, name: str = PLATFORM_NAME) -> dict:
    """ArmVirtQemu's DSC and FDF, copied under out/NvmeRecordArmVirt as NAME
    with the guide's lines and the test's modules added."""
    dsc = inline(os.path.join(tree, ARMVIRT, "ArmVirtQemu.dsc"), tree)
    fdf = inline(os.path.join(tree, ARMVIRT, "ArmVirtQemu.fdf"), tree)
    note = common.platform_with_kit(dsc, fdf, blocks, block="dsc-aarch64", arch="AARCH64", kit_comment=KIT_COMMENT,
                                    firmware="ArmVirtQemu", platform_dir=PLATFORM_DIR, platform_name=name,
                                    null_crypto=null_crypto, out=out)
    if note["nulled"]:
        say(f"workaround: BaseCryptLib mapped to BaseCryptLibNull in the platform's DSC ({note['nulled']} lines), "
            "since the OpenSSL submodule is missing")
    return note


# ---- the boot --------------------------------------------------------------

def padded(src: str, dst: str) -> str:
    shutil.copy(src, dst)
    if os.path.getsize(dst) > PFLASH_BYTES:
        raise Fail(f"{src} is larger than the virt machine's 64 MiB flash")
    with open(dst, "r+b") as f:
        f.truncate(PFLASH_BYTES)
    return dst


def boot(work: str, code: str, vars_src: str, files: list, commands: list, limit: float, what: str) -> float:
    """Boots the virt machine with code and a copy of vars_src as its two
    flash devices and a FAT drive holding files ((source, name) pairs) and a
    startup.nsh running commands, then "reset -s"."""
    shutil.rmtree(work, ignore_errors=True)
    fat = os.path.join(work, "fat")
    os.makedirs(os.path.join(fat, "EFI", "BOOT"))
    for src, name in files:
        shutil.copy(src, os.path.join(fat, name))
    marker = os.path.basename(files[-1][1])
    script = ["@echo -off"]
    for n in range(6):
        script += [f"if exist fs{n}:\\{marker} then", f"  fs{n}:", "endif"]
    script += commands + ["reset -s"]
    with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
        f.write("\r\n".join(script) + "\r\n")
    cmd = [QEMU, "-M", "virt", "-cpu", "cortex-a57", "-m", "512", "-accel", "tcg", "-nodefaults",
           "-display", "none", "-net", "none", "-no-reboot", "-serial", f"file:{work}/serial.log",
           "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={padded(code, os.path.join(work, 'code.fd'))}",
           "-drive", f"if=pflash,format=raw,unit=1,file={padded(vars_src, os.path.join(work, 'vars.fd'))}",
           "-drive", f"file=fat:rw:{fat},format=raw,if=none,id=esp", "-device", "virtio-blk-pci,drive=esp",
           "-device", f"nvme,serial={common.SERIAL},id=nvme0"]
    for nsid in common.NAMESPACES:
        img = os.path.join(work, f"ns{nsid}.img")
        with open(img, "wb") as f:
            f.truncate(common.NAMESPACE_BYTES)
        cmd += ["-drive", f"file={img},if=none,id=ns{nsid},format=raw",
                "-device", f"nvme-ns,drive=ns{nsid},bus=nvme0,nsid={nsid}"]
    say(f"booting {what} under TCG (limit {limit:.0f} s) ...")
    began = time.monotonic()
    with open(os.path.join(work, "qemu.err"), "w") as err:
        proc = common.start(cmd, stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
        while True:
            try:
                status = proc.wait(timeout=15)
                break
            except subprocess.TimeoutExpired:
                if time.monotonic() - began > limit:
                    common.end_children()
                    raise Fail(f"the boot took over {limit:.0f} s (see {work}/serial.log)")
                say(f"  ... booting: {time.monotonic() - began:.0f} s")
    took = time.monotonic() - began
    if status != 0:
        raise Fail(f"QEMU exited with status {status}: {open(os.path.join(work, 'qemu.err')).read()[:300]}")
    say(f"booted and powered off in {took:.1f} s")
    return took


def missing_aavmf() -> list:
    return [p for p in (AAVMF_CODE, AAVMF_VARS) if not os.path.isfile(p)]


def serial_lines(work: str) -> list:
    """The serial port's lines, terminal escapes removed: the DEBUG log and
    the console in one."""
    text = ESCAPES.sub("", open(os.path.join(work, "serial.log"), errors="replace").read())
    return [l.strip() for l in re.split(r"\r\n|\r|\n", text)]


# ---- main ------------------------------------------------------------------

def write_kit_platform(out: str, blocks: dict, name: str = KIT_PLATFORM_NAME) -> str:
    """A platform of its own that builds only the modules: the guide's
    AArch64 components (the driver's INF, binary or source, and the
    reference service) and the test's, on MdePkg's libraries alone."""
    lines = [
        "## @file", "#  SPDX-License-Identifier: BSD-2-Clause-Patent",
        "#  NvmeRecordDxe's kit and the test's modules for AArch64, on MdePkg alone.", "##",
        "[Defines]",
        f"  PLATFORM_NAME                  = {name}",
        "  PLATFORM_GUID                  = 3C1D5B0E-8A27-4F61-9E4B-7D2A6C90B513",
        "  PLATFORM_VERSION               = 0.1",
        "  DSC_SPECIFICATION              = 0x0001001C",
        f"  OUTPUT_DIRECTORY               = Build/{name}",
        "  SUPPORTED_ARCHITECTURES        = AARCH64",
        "  BUILD_TARGETS                  = DEBUG|RELEASE",
        "  SKUID_IDENTIFIER               = DEFAULT",
        "", "!include MdePkg/MdeLibs.dsc.inc", "", "[LibraryClasses]"]
    libraries = {
        "UefiDriverEntryPoint": "UefiDriverEntryPoint/UefiDriverEntryPoint.inf",
        "UefiApplicationEntryPoint": "UefiApplicationEntryPoint/UefiApplicationEntryPoint.inf",
        "UefiBootServicesTableLib": "UefiBootServicesTableLib/UefiBootServicesTableLib.inf",
        "UefiRuntimeServicesTableLib": "UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.inf",
        "UefiLib": "UefiLib/UefiLib.inf",
        "PrintLib": "BasePrintLib/BasePrintLib.inf",
        "BaseLib": "BaseLib/BaseLib.inf",
        "BaseMemoryLib": "BaseMemoryLib/BaseMemoryLib.inf",
        "MemoryAllocationLib": "UefiMemoryAllocationLib/UefiMemoryAllocationLib.inf",
        "DebugLib": "UefiDebugLibConOut/UefiDebugLibConOut.inf",
        "DebugPrintErrorLevelLib": "BaseDebugPrintErrorLevelLib/BaseDebugPrintErrorLevelLib.inf",
        "PcdLib": "BasePcdLibNull/BasePcdLibNull.inf",
        "DevicePathLib": "UefiDevicePathLib/UefiDevicePathLib.inf",
        "IoLib": "BaseIoLibIntrinsic/BaseIoLibIntrinsic.inf",
    }
    lines += [f"  {k}|MdePkg/Library/{v}" for k, v in libraries.items()]
    lines += common.kit_components(blocks, "dsc-aarch64", "AARCH64", KIT_COMMENT)
    common.write_edk2_file(os.path.join(out, PLATFORM_DIR, f"{name}.dsc"), lines)
    return f"{PLATFORM_DIR}/{name}.dsc"


def main() -> int:
    ap = common.Arguments(description="The kit in an EDK2 AArch64 build, booted in QEMU's virt machine.")
    ap.add_argument("--platform", choices=("auto", "armvirt", "modules"), default="auto",
                    help="armvirt: ArmVirtQemu with the kit in its volume; modules: the modules alone, loaded "
                         "by the shell in Debian's AAVMF; auto (the default): armvirt when libfdt can be had")
    ap.add_argument("--limit", type=float, default=120.0, help="hard time limit of the boot, seconds")
    a = ap.parse_args()
    common.on_signals()
    strict = common.strict_load(ap.prog)
    if strict is None:
        return 2
    root, kit, work = (os.path.abspath(p) for p in (a.root, a.kit, a.work))
    guide = os.path.join(root, "dist", "INTEGRATION.md")
    source = a.driver == "source"
    inf = os.path.join(kit, common.SOURCE_INF if source else common.DRIVER_INF)
    if not os.path.isfile(inf):
        print(f"armvirt_kit.py: missing {inf}", file=sys.stderr)
        return 2
    image = None
    if not source:
        binaries = re.search(r"^\[Binaries\.AARCH64\]\s*\n\s*PE32\|(\S+)\|", open(inf).read(), re.M)
        if not binaries:
            say(f"SKIP: the kit's INF has no [Binaries.AARCH64] (a kit without the AArch64 image): {inf}")
            return SKIP
        image = os.path.join(os.path.dirname(inf), binaries.group(1))
        if not os.path.isfile(image):
            print(f"armvirt_kit.py: missing {image}, which the INF's [Binaries.AARCH64] names", file=sys.stderr)
            return 2
    # The kit's own AArch64 shell tool, as an integrator would run it.
    nvmerec = os.path.join(kit, "tools", "AARCH64", "nvmerec.efi")
    for path in (os.path.join(kit, common.SERVICE_INF), os.path.join(kit, common.SECURITY_INF), guide):
        if not os.path.isfile(path):
            print(f"armvirt_kit.py: missing {path}", file=sys.stderr)
            return 2
    if not os.path.isfile(nvmerec):
        say(f"SKIP: the kit has no AArch64 tools (a kit without the AArch64 images): {nvmerec}")
        return SKIP
    for tool in ("make", "gcc", "iasl"):
        if shutil.which(tool) is None:
            print(f"armvirt_kit.py: {tool} not found (Debian: make gcc acpica-tools)", file=sys.stderr)
            return 1
    tool_env, why = common.toolchain_env(a.toolchain, "AARCH64", cxx=source)
    if tool_env is None:
        say(f"SKIP: the {a.toolchain} toolchain for AArch64: {why}")
        return SKIP
    if shutil.which(QEMU) is None:
        say(f"SKIP: {QEMU} not found (Debian: qemu-system-arm)")
        return SKIP
    alone = None
    try:
        os.makedirs(work, exist_ok=True)
        found = common.find_tree(root, work)
        if found is None:
            say(common.no_tree_line(root))
            return SKIP
        tree, workspace, layout, _ = found
        say(f"EDK2 tree {tree}, WORKSPACE {workspace} ({layout} layout)")
        null_crypto = common.workarounds(tree)
        armvirt = a.platform == "armvirt"
        if a.platform != "modules":
            fdt = libfdt_sources(tree)
            if fdt is None and armvirt:
                say(f"SKIP: {NO_LIBFDT}")
                return SKIP
            armvirt = fdt is not None
            say(f"libfdt: {fdt}" if armvirt else f"ArmVirtQemu not built: {NO_LIBFDT}")
        if not armvirt and missing_aavmf():
            say(f"SKIP: {', '.join(missing_aavmf())} not found (Debian: qemu-efi-aarch64)")
            return SKIP
        blocks = common.guide_blocks(guide)
        if source:
            blocks = common.source_route(blocks)
            say(f"driver: the source module {common.SOURCE_INF}, built with {a.toolchain}, in the binary one's place")
            kit = alone = common.copy_kit_alone(kit)
            inf = os.path.join(kit, common.SOURCE_INF)
            nvmerec = os.path.join(kit, "tools", "AARCH64", "nvmerec.efi")
        platform_root = os.path.join(work, "platform")
        # Each route and toolchain builds a platform of its own name.
        suffix = ("Source" if source else "") + ("" if a.toolchain == "GCC" else a.toolchain.capitalize())
        route = f"DEBUG, {a.toolchain}{', source module' if source else ''}"
        if armvirt:
            name = PLATFORM_NAME + suffix
            note = write_platform(tree, platform_root, blocks, null_crypto, name)
            say(f"guide: DSC {sum(len(b) for b in blocks['dsc-aarch64'])} lines, FDF {note['fdf_added']}, "
                f"rule: {note['rule']}")
            dsc = f"{PLATFORM_DIR}/{name}.dsc"
            what = f"ArmVirtQemu AARCH64 ({route}) with the kit"
        else:
            name = KIT_PLATFORM_NAME + suffix
            dsc = write_kit_platform(platform_root, blocks, name)
            say(f"guide: DSC {sum(len(b) for b in blocks['dsc-aarch64'])} lines, in a platform of the modules alone")
            what = f"the kit's and the test's AARCH64 modules ({route})"
        pp = common.packages_path(blocks, layout, workspace, kit) + f":{HERE}:{platform_root}"
        say(f"PACKAGES_PATH={pp}")

        build = os.path.join(workspace, "Build", name, f"DEBUG_{a.toolchain}")
        common.forget_moved_kit(os.path.join(work, f"kit-path-{name}"), build, kit)
        report = os.path.join(work, f"build-report-{name}.txt")
        tools_took, build_took = common.build_edk2(
            tree, workspace, pp, work, max(1, a.jobs), what,
            f"-p {dsc} -a AARCH64 -t {a.toolchain} -b DEBUG -y {shlex.quote(report)}"
            + (" -Y FLASH" if armvirt else ""),
            os.path.join(work, f"build-{name}.log"), **tool_env)
        out = os.path.join(build, "AARCH64")
        recordlist = os.path.join(out, "RecordList.efi")
        service = os.path.join(out, "ReferencePassThruService.efi")
        security = os.path.join(out, "ReferenceSecurityService.efi")
        prerequisite = os.path.join(out, "TestPrerequisite.efi")
        # The build's image of the module: the source module's compiled
        # image, or its copy of the binary module's.
        built_image = os.path.join(out, "NvmeRecordDxe.efi")
        if source:
            if not os.path.isfile(built_image):
                raise Fail(f"the build made no {built_image}")
            image = built_image
            read, outside = common.reads_outside(build, "AARCH64", workspace, [kit, tree, build])
            say(f"the source module's sources, include folders and files read: {len(read)}, {len(outside)} "
                f"outside the kit's copy, the EDK2 tree and the build's output")
        boot_work = os.path.join(work, f"boot-{name}")
        runs = [f"nvmerec.efi {r}" for r in ("connect list check",) + common.NVMEREC_RUNS[1:]] + ["RecordList.efi"]
        if armvirt:
            code, vars_fd = os.path.join(build, "FV", "QEMU_EFI.fd"), os.path.join(build, "FV", "QEMU_VARS.fd")
            shell = os.path.join(out, "Shell.efi")
            needed = (code, vars_fd, shell, recordlist)
            files = [(shell, "EFI/BOOT/BOOTAA64.EFI"), (nvmerec, "nvmerec.efi"), (recordlist, "RecordList.efi")]
            commands = runs
            firmware = "the built ArmVirtQemu"
        else:
            driver = built_image if os.path.isfile(built_image) else image
            code, vars_fd = AAVMF_CODE, AAVMF_VARS
            needed = (recordlist, service, security, prerequisite)
            files = [(prerequisite, "TestPrerequisite.efi"), (service, "ReferencePassThruService.efi"),
                     (security, "ReferenceSecurityService.efi"),
                     (driver, "NvmeRecordDxe.efi"), (nvmerec, "nvmerec.efi"), (recordlist, "RecordList.efi")]
            commands = ["load -nc TestPrerequisite.efi", "load -nc ReferencePassThruService.efi",
                        "load -nc ReferenceSecurityService.efi", "load -nc NvmeRecordDxe.efi"] + runs
            firmware = "Debian's AAVMF"
            say(f"driver image loaded by the shell: {driver}")
        for path in needed:
            if not os.path.isfile(path):
                raise Fail(f"the build made no {path}")
        boot_took = boot(boot_work, code, vars_fd, files, commands, a.limit, firmware)
        lines = serial_lines(boot_work)
        faults, r = common.judge_logs("\n".join(lines), lines, inf, image, strict, common.reference_services(kit),
                                      dispatch=armvirt)
        if source:
            faults += [f"the source module's build used {p}, outside the kit's copy and the EDK2 tree"
                       for p in outside[:8]]
        if armvirt:
            # The volume's PE32 section (4-byte header, then the image) holds
            # the driver's image byte for byte: the INF's [Binaries.AARCH64]
            # one, or the one the build compiled.
            sections = glob.glob(os.path.join(build, "FV", "Ffs", f"{r['guid']}*", "*.pe32"))
            packed = open(sections[0], "rb").read()[4:] if sections else b""
            if packed != open(image, "rb").read():
                faults.append(f"the volume's PE32 section of the driver ({sections[:1]}) is not {image}")
    except Fail as e:
        common.end_children()
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        common.end_children()
        common.remove_kit_alone(alone)

    kit = os.path.abspath(a.kit)  # the copy alone is gone
    pe = {n: os.path.getsize(p) for n, p in (("NvmeRecordDxe", image), ("ReferencePassThruService", service),
                                             ("ReferenceSecurityService", security),
                                             ("TestPrerequisite", prerequisite), ("RecordList", recordlist))
          if os.path.isfile(p)}
    say(f"figures: BaseTools {tools_took:.1f} s, build {build_took:.1f} s, boot {boot_took:.1f} s")
    say("figures: PE images: " + ", ".join(f"{n} {s} bytes" for n, s in pe.items()))
    if armvirt:
        sizes = {n: common.ffs_size(build, g) for n, g in [("NvmeRecordDxe", r["guid"])]
                 + common.reference_services(kit) + [("TestPrerequisite", TEST_PREREQUISITE_GUID)]}
        say("figures: FFS files in FvMain: " + ", ".join(f"{n} {s} bytes" for n, s in sizes.items()))
    common.say_load(r, strict, dispatched=armvirt)
    if faults:
        for f in faults:
            print(f"FAIL: {f}", file=sys.stderr)
        print(f"log: {boot_work}/serial.log", file=sys.stderr)
        return 1
    judged = ("a record for every namespace ID, each held by the reference pass-thru service, check passed, "
              "conform passed, a disconnect and connect cycle gave the same records, RecordList read them all")
    if armvirt:
        say(f"ok: the driver and both reference services dispatched from the EDK2-built AArch64 volume, {judged}")
    else:
        say(f"ok: the EDK2-built AArch64 modules, loaded by AAVMF's shell: {judged}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
