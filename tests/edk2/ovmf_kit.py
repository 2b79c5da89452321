#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The integration kit in an OVMF that EDK2 builds from source, booted in QEMU.

An EDK2 tree (the snapshot, unpacked once into WORK/edk2, or the user's own
tree named by EDK2_WORKSPACE) builds BaseTools and OvmfPkgX64 (DEBUG, GCC,
X64) with the kit added by the very DSC, FDF and rule lines INTEGRATION.md
gives (its marked blocks), the kit's reference pass-thru service (the
guide's) and security service and this folder's TestPrerequisite built as
UEFI_DRIVER modules in the same volume, and this folder's RecordList
application built in the same DSC. That firmware boots with an NVMe
controller of three namespaces and a FAT drive holding only the shell (as
\\EFI\\BOOT\\BOOTX64.EFI), nvmerec.efi, RecordList.efi and startup.nsh:
the DXE dispatcher starts the driver, the boot manager connects, the script
runs nvmerec twice (status list check; conform cycle 1 list check) and
RecordList.

Judged: the driver and both reference services were dispatched (the DEBUG
log's "Loading driver <FILE_GUID>") and the services' protocols installed;
in each nvmerec run a record for every namespace ID nvmerec sees
GetNextNamespace yield, each held by the pass-thru service, the
controller's Identify data as QEMU gives it, check passed; conform passed
(no fault, nothing left after its disconnect, every record back after its
reconnect), the cycle's disconnect left nothing and its connect gave the
same records and handle count; and RecordList read the same records
through the kit's header.

With --driver source the guide's DSC and FDF lines name the kit's source
module (NvmeRecordDxeSource/NvmeRecordDxe.inf) in the binary one's place,
EDK2 builds it with the platform's flags from a copy of the kit alone in a
new temporary folder, the files the compiler read for it must all be in
that copy, the EDK2 tree or the build's output (none in the repository),
and the same judge runs on the image the build made; --toolchain picks GCC
or CLANGDWARF. Each route and toolchain builds a platform of its own name.

  ovmf_kit.py --root PROJECT --kit KIT --work WORK [--limit SECONDS] [--jobs N]
              [--driver binary|source] [--toolchain GCC|CLANGDWARF]

Status 0 pass, 1 fail, 2 bad arguments, 77 skipped (no EDK2 tree, or the
toolchain's compilers not installed).
"""
import argparse
import ctypes
import glob
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import tempfile
import time

# The checks that the image names itself in the DEBUG log (its CodeView
# entry) and that the DXE core logs no failed ConvertPages for its preferred
# base; NVMEREC_EDK2_STRICT_LOAD=0 (or =1) overrides this constant.
STRICT_LOAD_DEFAULT = True

SKIP = 77
DRIVER_INF = "NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.inf"
# The source module, which --driver source puts in the binary one's place in
# the guide's DSC and FDF lines.
SOURCE_INF = "NvmeRecordPkg/NvmeRecordDxeSource/NvmeRecordDxe.inf"
TOOLCHAINS = ("GCC", "CLANGDWARF")
AARCH64_GCC_PREFIX = "aarch64-linux-gnu-"
SERVICE_INF = "NvmeRecordPkg/ReferenceStorageService/ReferencePassThruService.inf"
# The kit's other reference service, which the guide's blocks leave out: the
# test builds it and puts it in the same volume, so that both run as EDK2
# modules. With no SATA children it is offered no record.
SECURITY_INF = "NvmeRecordPkg/ReferenceStorageService/ReferenceSecurityService.inf"
TEST_MODULES_DSC = ["NvmeRecordTestPkg/TestPrerequisite/TestPrerequisite.inf",
                    "NvmeRecordTestPkg/RecordList/RecordList.inf", SECURITY_INF]
TEST_MODULES_FDF = ["INF  NvmeRecordTestPkg/TestPrerequisite/TestPrerequisite.inf", f"INF  {SECURITY_INF}"]
# The shell's commands after the boot manager's connect: the records, then
# nvmerec's conformance check of the services (a disconnect, nothing left, a
# reconnect) and a disconnect and connect cycle, the records again, and
# RecordList on what is left. The judge reads each nvmerec run on its own.
NVMEREC_RUNS = ("status list check", "conform cycle 1 list check")
# What QEMU's controller reports in its Identify data (the serial is the one
# the boot gives it).
SERIAL = "EDK2KIT1"
MODEL = "QEMU NVMe Ctrl"
PCI_VENDOR = "0x1B36"
NVME_FDF_LINE = "INF  MdeModulePkg/Bus/Pci/NvmExpressDxe/NvmExpressDxe.inf"
PLATFORM_DIR = "NvmeRecordOvmf"
PLATFORM_NAME = "NvmeRecordOvmfX64"
NAMESPACES = (1, 2, 3)
NAMESPACE_BYTES = 1 << 20
STAMP = ".nvmerec-unpacked"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "qemu"))
from nvmerec_lines import parse_ids, parse_line  # noqa: E402


class Fail(Exception):
    pass


def say(text: str) -> None:
    print(text, flush=True)


# ---- processes: each child in a group of its own, ended by its PID --------

_children = []


def _die_with_parent():
    # PR_SET_PDEATHSIG: the child gets SIGKILL if this process dies first.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)
    except OSError:
        pass


def start(cmd, **kw):
    proc = subprocess.Popen(cmd, start_new_session=True, preexec_fn=_die_with_parent, **kw)
    _children.append(proc)
    return proc


def end_children():
    for proc in _children:
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()


def _on_signal(signum, frame):
    end_children()
    print(f"FAIL: interrupted (signal {signum})", file=sys.stderr)
    sys.exit(128 + signum)


def run_logged(what: str, cmd, log: str, cwd=None, env=None) -> float:
    """Runs cmd with its output in log, a progress line every 15 s; returns
    the seconds it took. A non-zero status fails with the log's errors."""
    began = time.monotonic()
    say(f"{what} ...")
    with open(log, "w") as out:
        proc = start(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=cwd, env=env)
        while True:
            try:
                status = proc.wait(timeout=15)
                break
            except subprocess.TimeoutExpired:
                say(f"  ... {what}: {time.monotonic() - began:.0f} s")
    took = time.monotonic() - began
    if status != 0:
        with open(log, errors="replace") as f:
            lines = f.read().splitlines()
        errors = [l for l in lines if re.search(r"\berror\b|Error [0-9]|^make.*\*\*\*", l)][:8] or lines[-8:]
        raise Fail(f"{what} failed (status {status}; log {log}):\n  " + "\n  ".join(errors))
    say(f"{what}: {took:.1f} s")
    return took


# ---- the EDK2 tree ---------------------------------------------------------

def find_tree(root: str, work: str):
    """(edk2 folder, WORKSPACE, layout, snapshot archive or None)."""
    user = os.environ.get("EDK2_WORKSPACE")
    if user:
        user = os.path.abspath(user)
        if os.path.isfile(os.path.join(user, "edksetup.sh")):
            return user, user, "clone", None
        if os.path.isfile(os.path.join(user, "edk2", "edksetup.sh")):
            return os.path.join(user, "edk2"), user, "parent", None
        raise Fail(f"EDK2_WORKSPACE={user} holds no edksetup.sh (neither it nor its edk2/ is an EDK2 tree)")
    archives = sorted(glob.glob(os.path.join(root, "..", "shared", "edk2", "edk2-*.tar.xz")))
    tree = os.path.join(work, "edk2")
    stamp = os.path.join(tree, STAMP)
    if os.path.isfile(stamp) and (not archives or open(stamp).read().strip() == os.path.basename(archives[-1])):
        say(f"EDK2 tree: {tree} (unpacked before, reused)")
        return tree, work, "parent", None
    if not archives:
        return None
    unpack(archives[-1], tree)
    return tree, work, "parent", archives[-1]


def unpack(archive: str, tree: str) -> None:
    partial = tree + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    if os.path.exists(tree):
        say(f"EDK2 tree: {tree} is incomplete (no {STAMP}): unpacking it again")
        shutil.rmtree(tree)
    began = time.monotonic()
    say(f"unpacking {os.path.basename(archive)} into {tree} ...")
    os.makedirs(partial)
    with tarfile.open(archive) as tar:
        tar.extractall(partial, filter="tar") if hasattr(tarfile, "tar_filter") else tar.extractall(partial)
    entries = os.listdir(partial)
    top = os.path.join(partial, entries[0]) if len(entries) == 1 and os.path.isdir(os.path.join(partial, entries[0])) \
        else partial
    if not os.path.isfile(os.path.join(top, "edksetup.sh")):
        raise Fail(f"{archive} holds no edksetup.sh at its top")
    os.rename(top, tree)
    shutil.rmtree(partial, ignore_errors=True)
    with open(os.path.join(tree, STAMP), "w") as f:
        f.write(os.path.basename(archive) + "\n")
    say(f"unpacked in {time.monotonic() - began:.1f} s")


def missing_submodules(tree: str) -> list:
    """Submodule paths from .gitmodules that are absent or hold no file."""
    path = os.path.join(tree, ".gitmodules")
    if not os.path.isfile(path):
        return []
    found = re.findall(r"^\s*path\s*=\s*(\S+)", open(path).read(), re.M)
    # Empty include folders made for it (below) do not make it present.
    return [p for p in found if not any(files for _, _, files in os.walk(os.path.join(tree, p)))]


def dec_include_paths(dec: str) -> list:
    paths, on = [], False
    for raw in open(dec, errors="replace"):
        line = raw.split("#", 1)[0].strip()
        if line.startswith("["):
            on = line[1:].lower().startswith("includes")
        elif on and line:
            paths.append(line)
    return paths


def workarounds(tree: str) -> bool:
    """The changes a tree without its submodules needs, each said with its
    reason; a full clone needs none. True when OpensslLib's is missing."""
    missing = missing_submodules(tree)
    # OpenSSL's generated sources come with its submodule's tree in a clone
    # and are left out with it.
    generated = "CryptoPkg/Library/OpensslLib/OpensslGen"
    lacking = missing + ([generated] if not os.path.isdir(os.path.join(tree, generated)) else [])
    made = []
    for package in sorted(os.listdir(tree)):
        for dec in glob.glob(os.path.join(tree, package, "*.dec")):
            for inc in dec_include_paths(dec):
                full = os.path.normpath(os.path.join(os.path.dirname(dec), inc))
                rel = os.path.relpath(full, tree)
                if not os.path.isdir(full) and any(rel == m or rel.startswith(m + "/") for m in lacking):
                    os.makedirs(full)
                    made.append(rel)
    if made:
        say(f"workaround: {len(made)} empty include folders, since the DECs name include paths "
            f"inside submodules (and OpenSSL's generated sources) the tree lacks (first: {made[0]})")
    makefile = os.path.join(tree, "BaseTools", "Source", "C", "GNUmakefile")
    if "BaseTools/Source/C/BrotliCompress/brotli" in missing and os.path.isfile(makefile):
        data = open(makefile, "rb").read()
        cut = re.sub(rb"^[ \t]*BrotliCompress[ \t]*\\\r?\n", b"", data, flags=re.M)
        if cut != data:
            open(makefile, "wb").write(cut)
            say("workaround: BrotliCompress taken out of BaseTools/Source/C/GNUmakefile, "
                "since its brotli submodule is missing")
    return "CryptoPkg/Library/OpensslLib/openssl" in missing


# ---- the guide's lines -----------------------------------------------------

def guide_blocks(guide: str) -> dict:
    """The fenced block after each "<!-- edk2-test: NAME -->" marker, by name
    (a name may mark several blocks), with the list indentation removed."""
    lines = open(guide).read().splitlines()
    blocks = {}
    i = 0
    while i < len(lines):
        m = re.match(r"^\s*<!-- edk2-test: ([a-z0-9-]+) -->\s*$", lines[i])
        i += 1
        if not m:
            continue
        while i < len(lines) and not lines[i].strip():
            i += 1
        fence = re.match(r"^(\s*)```", lines[i]) if i < len(lines) else None
        if not fence:
            raise Fail(f"{guide}:{i}: the marker {m.group(1)} is not followed by a fenced block")
        indent = len(fence.group(1))
        body = []
        i += 1
        while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        i += 1
        blocks.setdefault(m.group(1), []).append(body)
    for name in ("packages-path-clone", "packages-path-parent", "dsc", "fdf", "rule"):
        if name not in blocks:
            raise Fail(f"{guide}: no block marked edk2-test: {name}")
    return blocks


def packages_path(blocks: dict, layout: str, workspace: str, kit: str) -> str:
    block = blocks[f"packages-path-{layout}"][0]
    line = next((l.strip() for l in block if l.strip().startswith("export PACKAGES_PATH=")), None)
    if line is None:
        raise Fail(f"the guide's packages-path-{layout} block has no export PACKAGES_PATH= line")
    value = line.split("=", 1)[1].replace("$WORKSPACE", workspace).replace("/path/to/kit", kit)
    for entry in value.split(":"):
        if not os.path.isdir(entry):
            raise Fail(f"the guide's line '{line}' names {entry}, which does not exist in the {layout} layout")
    return value


def section_of(lines: list, header: str):
    """(first, end) line indexes of the FDF/DSC section HEADER, or None."""
    want = header.replace(" ", "").lower()
    for i, l in enumerate(lines):
        if l.split("#", 1)[0].strip().replace(" ", "").lower() == want:
            end = next((j for j in range(i + 1, len(lines)) if lines[j].strip().startswith("[")), len(lines))
            return i, end
    return None


def kit_components(blocks: dict, block: str, arch: str, kit_comment: str) -> list:
    """DSC lines: the guide's block of that name, then the test's own modules
    as [Components.ARCH]."""
    if block not in blocks:
        raise Fail(f"the guide has no block marked edk2-test: {block}")
    lines = ["", kit_comment]
    for b in blocks[block]:
        lines += b
    return lines + ["", "# The test's own modules", f"[Components.{arch}]"] + ["  " + m for m in TEST_MODULES_DSC]


def platform_with_kit(dsc: list, fdf: list, blocks: dict, *, block: str, arch: str, kit_comment: str,
                      firmware: str, platform_dir: str, platform_name: str, null_crypto: bool, out: str) -> dict:
    """A firmware's DSC and FDF, written under out/platform_dir as
    platform_name with its own flash definition and output folder, the guide's
    lines and the test's modules added (and BaseCryptLib mapped to
    BaseCryptLibNull when null_crypto). Returns what was done to the rule, the
    FDF lines added and how many DSC lines were mapped."""
    dsc_out, nulled = [], 0
    for l in dsc:
        if re.match(r"^\s*FLASH_DEFINITION\s*=", l):
            l = f"  FLASH_DEFINITION               = {platform_dir}/{platform_name}.fdf"
        elif re.match(r"^\s*OUTPUT_DIRECTORY\s*=", l):
            # Its own output folder: a user's tree keeps the firmware's own.
            l = f"  OUTPUT_DIRECTORY               = Build/{platform_name}"
        elif null_crypto and re.match(r"^\s*BaseCryptLib\|CryptoPkg/Library/BaseCryptLib/\w+\.inf", l):
            l = re.sub(r"CryptoPkg/Library/BaseCryptLib/\w+\.inf",
                       "CryptoPkg/Library/BaseCryptLibNull/BaseCryptLibNull.inf", l)
            nulled += 1
        dsc_out.append(l)
    dsc_out += kit_components(blocks, block, arch, kit_comment)

    norm = lambda l: " ".join(l.split())  # noqa: E731
    at = next((i for i, l in enumerate(fdf) if norm(l) == norm(NVME_FDF_LINE)), None)
    if at is None:
        raise Fail(f"{firmware}'s FDF has no line '{NVME_FDF_LINE}'")
    added = [l for b in blocks["fdf"] for l in b if l.strip()] + TEST_MODULES_FDF
    fdf_out = fdf[:at + 1] + added + fdf[at + 1:]
    rule_note = add_rule(fdf_out, blocks["rule"][0], firmware)
    write_platform_files(os.path.join(out, platform_dir), platform_name, dsc_out, fdf_out)
    return {"rule": rule_note, "fdf_added": added, "nulled": nulled}


def write_platform(tree: str, out: str, blocks: dict, null_crypto: bool, name: str = PLATFORM_NAME) -> dict:
    """The OVMF DSC and FDF, copied under out/NvmeRecordOvmf as NAME with the
    guide's lines and the test's modules added; returns what was done to the
    rule."""
    dsc = open(os.path.join(tree, "OvmfPkg", "OvmfPkgX64.dsc")).read().splitlines()
    fdf = open(os.path.join(tree, "OvmfPkg", "OvmfPkgX64.fdf")).read().splitlines()
    if null_crypto:
        say("workaround: BaseCryptLib mapped to BaseCryptLibNull in the platform's DSC, "
            "since the OpenSSL submodule is missing (OVMF X64 pulls it in through its TDX libraries)")
    return platform_with_kit(dsc, fdf, blocks, block="dsc", arch="X64",
                             kit_comment="# NvmeRecordDxe's kit, as INTEGRATION.md gives it", firmware="OVMF",
                             platform_dir=PLATFORM_DIR, platform_name=name, null_crypto=null_crypto,
                             out=out)


def add_rule(fdf: list, rule: list, firmware: str) -> str:
    """The guide's rule in the FDF: appended when the FDF has no rule of
    that name; when it has one (the firmware's own rule packs the module),
    every line of the guide's rule must be in it (it may carry more, such as
    DXE_DEPEX and VERSION). Says which it was."""
    header = next(l.strip() for l in rule if l.strip())
    have = section_of(fdf, header)
    if have is None:
        fdf += [""] + rule
        return f"{header} appended from the guide"
    norm = lambda l: " ".join(l.split())  # noqa: E731
    own = {norm(l) for l in fdf[have[0]:have[1]]}
    lacking = [l.strip() for l in rule if l.strip() and norm(l) not in own]
    if lacking:
        raise Fail(f"{firmware}'s {header} lacks the guide's lines: {lacking}")
    return f"{firmware}'s own {header} (holds every line of the guide's)"


def write_platform_files(folder: str, name: str, dsc: list, fdf: list) -> None:
    """NAME.dsc and NAME.fdf in folder."""
    for file_name, lines in ((f"{name}.dsc", dsc), (f"{name}.fdf", fdf)):
        write_edk2_file(os.path.join(folder, file_name), lines)


def write_edk2_file(path: str, lines: list) -> None:
    """A platform file with EDK2's CRLF line ends, rewritten only when it
    changes (so that EDK2's build does not start over)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = "\r\n".join(lines) + "\r\n"
    if not os.path.isfile(path) or open(path, newline="").read() != text:
        with open(path, "w", newline="") as f:
            f.write(text)


# ---- what both EDK2 tests do before and around their platform's build -----

def on_signals() -> None:
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, _on_signal)


def source_route(blocks: dict) -> dict:
    """The guide's blocks with the source module's INF wherever they name the
    binary one (the DSC lines of either architecture and the FDF line)."""
    swapped, count = {}, 0
    for name, bodies in blocks.items():
        out = []
        for body in bodies:
            if name.startswith("dsc") or name == "fdf":
                count += sum(l.count(DRIVER_INF) for l in body)
                body = [l.replace(DRIVER_INF, SOURCE_INF) for l in body]
            out.append(body)
        swapped[name] = out
    if count == 0:
        raise Fail(f"the guide's DSC and FDF blocks never name {DRIVER_INF}, so the source module has no place")
    return swapped


def copy_kit_alone(kit: str) -> str:
    """A copy of the kit, alone in a new temporary folder away from the
    repository and the EDK2 workspace (a kit path that merely starts with the
    workspace's confuses BaseTools): the source rows build from it, so the
    kit must hold all it needs. A symbolic link would let it reach out, so
    the kit may have none. The caller removes the folder (remove_kit_alone)."""
    links = [os.path.join(d, n) for d, dirs, files in os.walk(kit) for n in dirs + files
             if os.path.islink(os.path.join(d, n))]
    if links:
        raise Fail(f"the kit holds symbolic links, so a copy of it is not the kit alone: {links[:3]}")
    folder = tempfile.mkdtemp(prefix="nvmerec-kit-alone-")
    copy = os.path.join(folder, "kit")
    shutil.copytree(kit, copy)
    say(f"kit: a copy alone in {copy} (from {kit})")
    return copy


def remove_kit_alone(copy) -> None:
    if copy:
        shutil.rmtree(os.path.dirname(copy), ignore_errors=True)


def reads_outside(build: str, arch: str, workspace: str, allowed: list) -> tuple:
    """(paths, those outside allowed): the source module's sources and
    include folders (its GNUmakefile's compile rules and INC list), and with
    GCC every file the compiler read (the deps.txt and per-object .deps lists
    its -MMD flags make; CLANGDWARF has none), each that lies in none of the
    allowed folders."""
    folders = glob.glob(os.path.join(build, arch, "**", "NvmeRecordDxeSource", "NvmeRecordDxe"), recursive=True)
    if len(folders) != 1:
        raise Fail(f"{len(folders)} build folders of the source module under {build}/{arch}, want 1")
    makefile = os.path.join(folders[0], "GNUmakefile")
    if not os.path.isfile(makefile):
        raise Fail(f"the source module's build left no {makefile}")
    text = open(makefile, errors="replace").read().replace("$(WORKSPACE)", workspace)
    paths = set(re.findall(r"^\$\(OUTPUT_DIR\)/\S+\.obj\s*:\s*(/\S+)", text, re.M))
    sources = len(paths)
    paths.update(re.findall(r"^\s*-I(/[^\s$]+)", text, re.M))
    if sources == 0 or len(paths) == sources:
        raise Fail(f"no compile rules or include folders of the source module found in {makefile}")
    lists = [os.path.join(folders[0], "deps.txt")] + glob.glob(os.path.join(folders[0], "OUTPUT", "**", "*.deps"),
                                                              recursive=True)
    for path in lists:
        if os.path.isfile(path):
            paths.update(w for w in open(path, errors="replace").read().split()
                         if w.startswith("/") and not w.endswith(":"))
    roots = [os.path.realpath(a) + os.sep for a in allowed]
    outside = sorted(p for p in paths if not any((os.path.realpath(p) + os.sep).startswith(r) for r in roots))
    return sorted(paths), outside


def toolchain_env(toolchain: str, arch: str = "X64", cxx: bool = False):
    """(environment additions, None) for EDK2's build with TOOLCHAIN for
    ARCH (X64 or AARCH64), or (None, why) when its tools are not installed;
    cxx: it compiles C++ too. GCC for AArch64 is the cross compiler named by
    GCC_AARCH64_PREFIX. CLANGDWARF finds clang, lld and the LLVM binary
    tools by the CLANG_BIN prefix: clang's own folder."""
    if toolchain == "GCC":
        gcc = "gcc" if arch == "X64" else AARCH64_GCC_PREFIX + "gcc"
        debian = "" if arch == "X64" else "-aarch64-linux-gnu"
        if shutil.which(gcc) is None:
            return None, f"{gcc} not found (Debian: gcc{debian})"
        # gcc compiles the C++ sources only with the C++ compiler proper.
        cc1plus = subprocess.run([gcc, "-print-prog-name=cc1plus"], capture_output=True, text=True).stdout.strip()
        if cxx and not (os.path.isabs(cc1plus) and os.path.isfile(cc1plus)):
            return None, f"{gcc} cannot compile C++: no cc1plus (Debian: g++{debian})"
        return ({} if arch == "X64" else {"GCC_AARCH64_PREFIX": AARCH64_GCC_PREFIX}), None
    clang = shutil.which("clang")
    if clang is None:
        return None, "clang not found (Debian: clang lld llvm)"
    bin_dir = os.path.dirname(os.path.realpath(clang))
    lacking = [t for t in ("lld", "llvm-ar", "llvm-objcopy") if not os.path.isfile(os.path.join(bin_dir, t))]
    if lacking:
        return None, f"{', '.join(lacking)} not beside {os.path.realpath(clang)} (Debian: lld llvm)"
    return {"CLANG_BIN": bin_dir + os.sep}, None


def strict_load(prog: str):
    """The strict load checks' setting (NVMEREC_EDK2_STRICT_LOAD=0 or 1, else
    STRICT_LOAD_DEFAULT), or None, said in one line, for any other value."""
    value = os.environ.get("NVMEREC_EDK2_STRICT_LOAD")
    if value not in (None, "", "0", "1"):
        print(f"{prog}: NVMEREC_EDK2_STRICT_LOAD={value}: want 0 or 1", file=sys.stderr)
        return None
    return STRICT_LOAD_DEFAULT if value in (None, "") else value == "1"


def no_tree_line(root: str) -> str:
    return (f"SKIP: no EDK2 tree: set EDK2_WORKSPACE, or put the snapshot edk2-*.tar.xz in "
            f"{os.path.normpath(os.path.join(root, '..', 'shared', 'edk2'))}")


def forget_moved_kit(note: str, build: str, kit: str) -> None:
    """A kit moved since the last build: EDK2's Build/ keeps the old paths
    (its makefiles and dependency lists), so it starts clean. note records
    the kit's path between runs."""
    if os.path.isfile(note) and open(note).read().strip() != kit and os.path.isdir(build):
        say(f"the kit moved since the last build: {os.path.dirname(build)} removed")
        shutil.rmtree(os.path.dirname(build))
    with open(note, "w") as f:
        f.write(kit + "\n")


def build_edk2(tree: str, workspace: str, pp: str, work: str, jobs: int, what: str, options: str, log: str,
               **env_extra) -> tuple:
    """BaseTools, then `build OPTIONS` (the platform, arch, toolchain and
    target among them) in the tree's edksetup environment; returns the
    seconds each took."""
    tools_took = run_logged("building BaseTools", ["make", "-C", os.path.join(tree, "BaseTools", "Source", "C"),
                                                   f"-j{jobs}"], os.path.join(work, "basetools.log"))
    env = dict(os.environ, WORKSPACE=workspace, PACKAGES_PATH=pp, EDK_TOOLS_PATH=os.path.join(tree, "BaseTools"),
               **env_extra)
    env.pop("CONF_PATH", None)
    shell_cmd = f"cd {shlex.quote(tree)} && . ./edksetup.sh >/dev/null && build {options} -n {jobs}"
    build_took = run_logged(f"building {what}", ["bash", "-c", shell_cmd], log, env=env)
    return tools_took, build_took


# ---- the boot --------------------------------------------------------------

def boot(work: str, code: str, vars_src: str, shell: str, nvmerec: str, recordlist: str, limit: float) -> float:
    shutil.rmtree(work, ignore_errors=True)
    fat = os.path.join(work, "fat")
    os.makedirs(os.path.join(fat, "EFI", "BOOT"))
    shutil.copy(shell, os.path.join(fat, "EFI", "BOOT", "BOOTX64.EFI"))
    shutil.copy(nvmerec, os.path.join(fat, "nvmerec.efi"))
    shutil.copy(recordlist, os.path.join(fat, "RecordList.efi"))
    # The FAT drive is usually fs0:, but mappings of the namespaces may come first.
    script = ["@echo -off"]
    for n in range(6):
        script += [f"if exist fs{n}:\\RecordList.efi then", f"  fs{n}:", "endif"]
    script += [f"nvmerec.efi {run}" for run in NVMEREC_RUNS] + ["RecordList.efi", "reset -s"]
    with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
        f.write("\r\n".join(script) + "\r\n")
    vars_copy = os.path.join(work, "vars.fd")
    shutil.copy(vars_src, vars_copy)
    cmd = ["qemu-system-x86_64", "-machine", "q35,accel=tcg", "-m", "512", "-nodefaults", "-display", "none",
           "-no-reboot", "-serial", f"file:{work}/serial.log",
           "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
           "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
           "-chardev", f"file,id=fw,path={work}/fw.log", "-device", "isa-debugcon,iobase=0x402,chardev=fw",
           "-chardev", f"file,id=dbg,path={work}/debugcon.log", "-device", "isa-debugcon,iobase=0xe9,chardev=dbg",
           "-drive", f"file=fat:rw:{fat},format=raw,if=none,id=esp", "-device", "virtio-blk-pci,drive=esp",
           "-device", f"nvme,serial={SERIAL},id=nvme0"]
    for nsid in NAMESPACES:
        img = os.path.join(work, f"ns{nsid}.img")
        with open(img, "wb") as f:
            f.truncate(NAMESPACE_BYTES)
        cmd += ["-drive", f"file={img},if=none,id=ns{nsid},format=raw",
                "-device", f"nvme-ns,drive=ns{nsid},bus=nvme0,nsid={nsid}"]
    say(f"booting the built OVMF under TCG (limit {limit:.0f} s) ...")
    began = time.monotonic()
    with open(os.path.join(work, "qemu.err"), "w") as err:
        proc = start(cmd, stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
        try:
            status = proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            end_children()
            raise Fail(f"the boot took over {limit:.0f} s (see {work}/fw.log and {work}/debugcon.log)")
    took = time.monotonic() - began
    if status != 0:
        raise Fail(f"QEMU exited with status {status}: {open(os.path.join(work, 'qemu.err')).read()[:300]}")
    say(f"booted and powered off in {took:.1f} s")
    return took


# ---- the judge -------------------------------------------------------------

def inf_value(path: str, key: str) -> str:
    m = re.search(rf"^\s*{key}\s*=\s*(\S+)", open(path).read(), re.M)
    if not m:
        raise Fail(f"{path} has no {key}")
    return m.group(1)


def pe_figures(path: str) -> tuple:
    """(ImageBase, SizeOfImage) from a PE32+ image's optional header."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", data, pe + 24)[0] != 0x20B:
        raise Fail(f"{path} is not a PE32+ image")
    return struct.unpack_from("<Q", data, pe + 24 + 24)[0], struct.unpack_from("<I", data, pe + 24 + 56)[0]


class Judge:
    def __init__(self):
        self.faults = []

    def expect(self, cond: bool, text: str):
        if not cond:
            self.faults.append(text)


def judge(work: str, kit: str, inf: str, image: str, strict: bool) -> tuple:
    """The boot's logs judged for the driver of inf (the binary or the
    source module) and the image packed of it."""
    fw = open(os.path.join(work, "fw.log"), errors="replace").read().replace("\r", "")
    con = open(os.path.join(work, "debugcon.log"), errors="replace").read().replace("\r", "").splitlines()
    return judge_logs(fw, con, inf, image, strict, reference_services(kit))


def reference_services(kit: str) -> list:
    """(name, FILE_GUID) of the kit's two reference services."""
    return [(os.path.splitext(os.path.basename(i))[0], inf_value(os.path.join(kit, i), "FILE_GUID").upper())
            for i in (SERVICE_INF, SECURITY_INF)]


def judge_logs(fw: str, con: list, inf: str, image: str, strict: bool, services: list,
               dispatch: bool = True) -> tuple:
    """The verdict on one boot: fw is the firmware's DEBUG log, con the lines
    nvmerec and RecordList wrote, image the driver image the build packed,
    services the reference services' (name, FILE_GUID); dispatch: the DXE
    dispatcher, not the shell, started the driver and the services."""
    guid = inf_value(inf, "FILE_GUID").upper()
    name = inf_value(inf, "BASE_NAME")
    base, size = pe_figures(image)
    j = Judge()
    fw_lines = fw.splitlines()

    loaded_at, failed_base = None, []
    # Without a DEBUG log (the shell loaded the driver) there is no dispatch to judge.
    if dispatch:
        # Dispatched by the DXE core, not loaded by the shell.
        dispatched = [i for i, l in enumerate(fw_lines) if l.strip().upper() == f"LOADING DRIVER {guid}"]
        j.expect(len(dispatched) == 1, f"the DEBUG log has {len(dispatched)} 'Loading driver {guid}' lines, want 1")
        if dispatched:
            # The image's load line follows the dispatcher's line.
            for l in fw_lines[dispatched[0] + 1:dispatched[0] + 40]:
                m = re.match(r"^Loading driver at 0x([0-9A-Fa-f]+) EntryPoint=0x([0-9A-Fa-f]+)\s*(\S*)", l)
                if m:
                    loaded_at = (int(m.group(1), 16), int(m.group(2), 16), m.group(3), l.strip())
                    break
            j.expect(loaded_at is not None, "no 'Loading driver at 0x...' line after the driver's dispatch")
        # The DXE core first asks for the image's pages at its preferred base;
        # "failed to find range BASE - BASE+pages-1" is that attempt refused.
        pages_end = base + ((size + 0xFFF) & ~0xFFF) - 1
        failed_base = [l for l in fw_lines
                       if re.fullmatch(rf"ConvertPages: failed to find range 0*{base:x} - 0*{pages_end:x}", l.strip(), re.I)]
        if strict:
            j.expect(loaded_at is not None and loaded_at[2] == f"{name}.efi",
                     f"the driver's load line does not name {name}.efi: {loaded_at}")
            j.expect(not failed_base, f"ConvertPages failed at the driver's preferred base 0x{base:X}: {failed_base[:2]}")

    # The pass-thru and the security reference services, built from the
    # kit's sources, were dispatched from the volume too.
    if dispatch:
        for service, service_guid in services:
            n = sum(1 for l in fw_lines if l.strip().upper() == f"LOADING DRIVER {service_guid}")
            j.expect(n == 1, f"the DEBUG log has {n} 'Loading driver {service_guid}' lines ({service}), want 1")

    # nvmerec's runs, each from its begin line to its end line.
    runs = nvmerec_runs(con)
    j.expect(len(runs) == len(NVMEREC_RUNS), f"{len(runs)} nvmerec runs, want {len(NVMEREC_RUNS)} ({NVMEREC_RUNS})")
    runs += [[]] * (len(NVMEREC_RUNS) - len(runs))
    first = judge_records(j, runs[0], "first run")
    model = first["controller"].get("mn")
    # Its first step line (status on x64, connect on AArch64): the handle
    # count with the records published, which every later connect must give.
    steps = [l for l in runs[0] if l["kind"] == "step"]
    handles = steps[0].get("handles") if steps else None
    j.expect(handles is not None, "the first nvmerec run has no step line")
    # Both reference services installed their service protocols.
    installed = (steps[0].get("pt"), steps[0].get("sec")) if steps else None
    j.expect(installed == ("installed", "installed"),
             f"the pass-thru and security service protocols: pt, sec = {installed}, want both installed")
    judge_conform_cycle(j, runs[1], len(first["records"]), handles)
    second = judge_records(j, runs[1], "after conform and the cycle")
    j.expect(sorted(second["nsids"]) == sorted(first["nsids"]),
             "after conform and the cycle the records are not those of the first run")

    # RecordList's lines, against nvmerec's last list.
    records, nsids = second["records"], second["nsids"]
    rl = [parse_line(l) for l in con if l.startswith("RECORDLIST ")]
    rl_records = [l for l in rl if l["kind"] == "record"]
    rl_end = [l for l in rl if l["kind"] == "end"]
    count_lines = [l for l in con if re.fullmatch(r"RECORDLIST count=[0-9]+", l.strip())]
    j.expect(len(count_lines) == 1, f"{len(count_lines)} 'RECORDLIST count=' lines, want 1")
    rl_count = int(count_lines[0].split("=", 1)[1]) if count_lines else -1
    j.expect(rl_count == len(records), f"RecordList counted {rl_count} records, nvmerec listed {len(records)}")
    j.expect(len(rl_records) == rl_count, f"RecordList printed {len(rl_records)} record lines for count {rl_count}")
    j.expect(sorted(int(r.get("nsid", "0")) for r in rl_records) == sorted(nsids),
             "RecordList's namespace IDs differ from nvmerec's")
    for r in rl_records:
        fields = (r.get("signature"), r.get("initialized"), r.get("child"), r.get("ready"), r.get("holder"))
        if fields != ("ok", "1", "ok", "yes", "passthru") or r.get("model") != model:
            j.expect(False, f"RecordList record nsid={r.get('nsid')}: {fields} model={r.get('model')!r} "
                            f"(want ok 1 ok yes passthru, model {model!r})")
            break
    j.expect(len(rl_end) == 1 and rl_end[0].get("result") == "pass" and rl_end[0].get("bad") == "0",
             f"RecordList end: {rl_end}")

    report = {"guid": guid, "base": base, "size": size, "loaded_at": loaded_at, "failed_base": failed_base,
              "fw_lines": [l for l in fw_lines if guid in l.upper() or name in l or "ConvertPages" in l
                           or (loaded_at and l.strip() == loaded_at[3])],
              "records": len(records), "model": model, "runs": [len(r) for r in runs],
              "conform": next((l for l in runs[1] if l["kind"] == "conform-verdict"), None)}
    return j.faults, report


def nvmerec_runs(con: list) -> list:
    """nvmerec's stable lines, parsed, one list per run of the tool (from a
    begin line)."""
    runs = []
    for l in con:
        if l.startswith("NVMEREC "):
            line = parse_line(l)
            if line["kind"] == "begin":
                runs.append([])
            if runs:
                runs[-1].append(line)
    return runs


def judge_records(j: Judge, run: list, where: str) -> dict:
    """One nvmerec run's controller, record and check lines: a record for
    every namespace ID the walk yielded, each held by the pass-thru service,
    with the controller's Identify data, and check passed."""
    ends = [l for l in run if l["kind"] == "end"]
    j.expect(len(ends) == 1 and ends[0].get("status") == "EFI_SUCCESS" and ends[0].get("failed") == "0",
             f"{where}: nvmerec did not end with EFI_SUCCESS: {ends}")
    errors = [l for l in run if l["kind"] == "error"]
    j.expect(not errors, f"{where}: nvmerec error lines: {errors[:3]}")
    controllers = [l for l in run if l["kind"] == "controller"]
    j.expect(len(controllers) == 1, f"{where}: {len(controllers)} controller lines, want 1")
    controller = controllers[-1] if controllers else {}
    # QEMU's Identify Controller data, as nvmerec read it.
    for key, want in (("identify", "EFI_SUCCESS"), ("sn", SERIAL), ("mn", MODEL), ("vid", PCI_VENDOR),
                      ("managed", "yes")):
        j.expect(controller.get(key, "").upper() == want.upper(),
                 f"{where}: the controller line's {key}={controller.get(key)!r}, want {want!r}")
    records = [l for l in run if l["kind"] == "record"]
    nsids = [int(r.get("nsid", "0")) for r in records]
    # The IDs nvmerec saw GetNextNamespace yield (OVMF: 1 to NN).
    want = parse_ids(controller.get("yielded", ""))
    j.expect(len(want) > 0, f"{where}: nvmerec saw no namespace ID yielded for the controller: {controller}")
    j.expect(controller.get("yield-end") == "EFI_NOT_FOUND",
             f"{where}: the walk ended with {controller.get('yield-end')}")
    j.expect(sorted(nsids) == sorted(want),
             f"{where}: records for {len(nsids)} namespace IDs ({len(set(nsids))} distinct), "
             f"want one for each of {len(want)}")
    j.expect(set(NAMESPACES) <= set(nsids),
             f"{where}: no record for an attached namespace: {sorted(set(NAMESPACES) - set(nsids))}")
    not_held = [r.get("nsid") for r in records if r.get("holder") != "passthru" or r.get("ready") != "yes"]
    j.expect(not not_held,
             f"{where}: records not held by the reference pass-thru service and tagged: nsid {not_held[:8]}")
    wrong_model = [r.get("nsid") for r in records if r.get("model") != controller.get("mn")]
    j.expect(not wrong_model,
             f"{where}: records whose model is not the controller's {controller.get('mn')!r}: {wrong_model[:8]}")
    verdicts = [l for l in run if l["kind"] == "verdict"]
    j.expect(len(verdicts) == 1 and verdicts[0].get("result") == "pass", f"{where}: check verdict: {verdicts}")
    checks = [l for l in run if l["kind"] == "check"]
    j.expect(len(checks) == len(records) and all(c.get("result") == "ok" for c in checks),
             f"{where}: {len(checks)} check lines for {len(records)} records, not ok: "
             f"{[c.get('nsid') for c in checks if c.get('result') != 'ok'][:8]}")
    return {"controller": controller, "records": records, "nsids": nsids}


def judge_conform_cycle(j: Judge, run: list, records: int, handles) -> None:
    """The second nvmerec run: conform finds no fault in the services (every
    record taken carries the pass-thru service's claim marker; after the
    disconnect no child, marker, tag or open entry is left; the reconnect
    publishes them all again), then one disconnect and connect cycle gives
    the same records and handle count."""
    where = "conform"
    verdicts = [l for l in run if l["kind"] == "conform-verdict"]
    j.expect([(v.get("result"), v.get("controllers"), v.get("unbound"), v.get("faults")) for v in verdicts]
             == [("pass", "1", "0", "0")], f"{where}: verdict {verdicts}, want one pass of 1 controller, no fault")
    faults = [l for l in run if l["kind"] == "conform-fault"]
    j.expect(not faults, f"{where}: faults {faults[:4]}")
    ctl = [l for l in run if l["kind"] == "conform-controller"]
    j.expect([(c.get("result"), c.get("records"), c.get("faults")) for c in ctl] == [("pass", str(records), "0")],
             f"{where}: controller lines {ctl}, want one pass with {records} records")
    phases = {l.get("phase"): l for l in run if l["kind"] == "conform-phase"}
    published, withdrawn = phases.get("published", {}), phases.get("withdrawn", {})
    j.expect((published.get("records"), published.get("accepted"), published.get("refused"))
             == (str(records), str(records), "0"),
             f"{where}: published phase {published}, want {records} records, all accepted")
    j.expect(withdrawn.get("children-left") == "0" and withdrawn.get("faults") == "0",
             f"{where}: withdrawn phase {withdrawn}, want no child left")

    def step(verb: str, cycle: str) -> dict:
        found = [l for l in run if l["kind"] == "step" and l.get("verb") == verb and l.get("cycle") == cycle]
        j.expect(len(found) == 1, f"{len(found)} step lines verb={verb} cycle={cycle}, want 1")
        return found[0] if found else {}

    down_want = {"status": "EFI_SUCCESS", "managed": "no", "records": "0", "tagged": "0", "stale-opens": "0"}
    up_want = {"status": "EFI_SUCCESS", "managed": "yes", "records": str(records), "tagged": str(records),
               "stale-opens": "0", "handles": handles}
    for verb, cycle, want in (("conform-disconnect", "0", down_want), ("conform-reconnect", "0", up_want),
                              ("disconnect", "1", down_want), ("connect", "1", up_want)):
        got = step(verb, cycle)
        wrong = {k: got.get(k) for k, v in want.items() if got.get(k) != v}
        j.expect(not wrong, f"{verb} (cycle {cycle}): {wrong}, want {({k: want[k] for k in wrong})}")


def say_load(r: dict, strict: bool, dispatched: bool) -> None:
    """judge_logs's figures on where the driver loaded and what it published;
    for a driver the DXE dispatcher started, the DEBUG log's lines on it and
    whether the strict load checks were on."""
    if r["loaded_at"]:
        say(f"figures: the driver loaded at 0x{r['loaded_at'][0]:X} (entry 0x{r['loaded_at'][1]:X}, "
            f"name '{r['loaded_at'][2]}'), SizeOfImage 0x{r['size']:X}; preferred base 0x{r['base']:X}"
            f"{', ConvertPages failed there' if r['failed_base'] else ''}")
    say(f"figures: {r['records']} records, model {r['model']!r}; nvmerec runs of {r['runs']} stable lines; "
        f"conform: {r['conform']}")
    if not dispatched:
        return
    say("DEBUG log lines on the driver:")
    for l in r["fw_lines"][:40]:
        say(f"  | {l}")
    say(f"strict load checks (name in the load line, no failed ConvertPages at the preferred base): "
        f"{'on' if strict else 'off (NVMEREC_EDK2_STRICT_LOAD=1 turns them on)'}")


def ffs_size(build: str, guid: str) -> int:
    found = glob.glob(os.path.join(build, "FV", "Ffs", f"{guid}*", "*.ffs"))
    return os.path.getsize(found[0]) if found else -1


class Arguments(argparse.ArgumentParser):
    """Both tests' arguments: --root, --kit, --work and --jobs, and a bad one
    in one line with status 2."""
    def __init__(self, **kw):
        super().__init__(**kw)
        self.add_argument("--root", required=True, help="the project's root")
        self.add_argument("--kit", required=True, help="the assembled kit folder")
        self.add_argument("--work", required=True, help="the work folder (the snapshot is unpacked into WORK/edk2)")
        self.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="EDK2 build threads")
        self.add_argument("--driver", choices=("binary", "source"), default="binary",
                          help="the kit's prebuilt module (the default) or its source module, built by EDK2")
        self.add_argument("--toolchain", choices=TOOLCHAINS, default="GCC", help="EDK2's toolchain (default GCC)")

    def error(self, message):
        print(f"{self.prog}: {message} (see --help)", file=sys.stderr)
        sys.exit(2)


def main() -> int:
    ap = Arguments(description="The kit in an EDK2-built OVMF, booted in QEMU.")
    ap.add_argument("--limit", type=float, default=150.0, help="hard time limit of the boot, seconds")
    a = ap.parse_args()
    on_signals()
    strict = strict_load(ap.prog)
    if strict is None:
        return 2
    root, kit, work = (os.path.abspath(p) for p in (a.root, a.kit, a.work))
    guide = os.path.join(root, "dist", "INTEGRATION.md")
    source = a.driver == "source"
    for path in (os.path.join(kit, SOURCE_INF if source else DRIVER_INF), os.path.join(kit, SERVICE_INF),
                 os.path.join(kit, "tools", "nvmerec.efi"), guide):
        if not os.path.isfile(path):
            print(f"ovmf_kit.py: missing {path}", file=sys.stderr)
            return 2
    for tool in ("make", "gcc", "nasm", "iasl", "qemu-system-x86_64"):
        if shutil.which(tool) is None:
            print(f"ovmf_kit.py: {tool} not found (Debian: make gcc nasm acpica-tools qemu-system-x86)",
                  file=sys.stderr)
            return 1
    tool_env, why = toolchain_env(a.toolchain, "X64", cxx=source)
    if tool_env is None:
        say(f"SKIP: the {a.toolchain} toolchain: {why}")
        return SKIP
    # Each route and toolchain builds a platform of its own name, so that
    # the rows do not rebuild each other's output.
    name = PLATFORM_NAME + ("Source" if source else "") + ("" if a.toolchain == "GCC" else a.toolchain.capitalize())
    alone = None
    try:
        os.makedirs(work, exist_ok=True)
        found = find_tree(root, work)
        if found is None:
            say(no_tree_line(root))
            return SKIP
        tree, workspace, layout, _ = found
        say(f"EDK2 tree {tree}, WORKSPACE {workspace} ({layout} layout)")
        null_crypto = workarounds(tree)
        blocks = guide_blocks(guide)
        if source:
            blocks = source_route(blocks)
            say(f"driver: the source module {SOURCE_INF}, built with {a.toolchain}, in the binary one's place")
            kit = alone = copy_kit_alone(kit)
        platform_root = os.path.join(work, "platform")
        note = write_platform(tree, platform_root, blocks, null_crypto, name)
        say(f"guide: DSC {sum(len(b) for b in blocks['dsc'])} lines, FDF {note['fdf_added']}, rule: {note['rule']}")
        pp = packages_path(blocks, layout, workspace, kit) + f":{HERE}:{platform_root}"
        say(f"PACKAGES_PATH={pp}")

        build = os.path.join(workspace, "Build", name, f"DEBUG_{a.toolchain}")
        forget_moved_kit(os.path.join(work, "kit-path" + ("" if name == PLATFORM_NAME else f"-{name}")), build, kit)
        log = os.path.join(work, "build.log" if name == PLATFORM_NAME else f"build-{name}.log")
        tools_took, build_took = build_edk2(
            tree, workspace, pp, work, max(1, a.jobs),
            f"OVMF X64 (DEBUG, {a.toolchain}) with the kit{' (source module)' if source else ''}",
            f"-p {PLATFORM_DIR}/{name}.dsc -a X64 -t {a.toolchain} -b DEBUG"
            f" -y {shlex.quote(os.path.join(work, f'build-report-{name}.txt'))} -Y FLASH -Y FIXED_ADDRESS",
            log, **tool_env)
        code = os.path.join(build, "FV", "OVMF_CODE.fd")
        vars_fd = os.path.join(build, "FV", "OVMF_VARS.fd")
        shell = os.path.join(build, "X64", "Shell.efi")
        recordlist = os.path.join(build, "X64", "RecordList.efi")
        for path in (code, vars_fd, shell, recordlist):
            if not os.path.isfile(path):
                raise Fail(f"the build made no {path}")
        boot_work = os.path.join(work, "boot" if name == PLATFORM_NAME else f"boot-{name}")
        boot_took = boot(boot_work, code, vars_fd, shell, os.path.join(kit, "tools", "nvmerec.efi"), recordlist,
                         a.limit)
        if source:
            # The judge of the binary route, on the source module's FILE_GUID
            # and the image the build made of it.
            inf = os.path.join(kit, SOURCE_INF)
            image = os.path.join(build, "X64", f"{inf_value(inf, 'BASE_NAME')}.efi")
            if not os.path.isfile(image):
                raise Fail(f"the build made no {image}")
            read, outside = reads_outside(build, "X64", workspace, [kit, tree, build])
            say(f"the source module's sources, include folders and files read: {len(read)}, {len(outside)} "
                f"outside the kit's copy, the EDK2 tree and the build's output")
        else:
            inf = os.path.join(kit, DRIVER_INF)
            image = os.path.join(os.path.dirname(inf), f"{inf_value(inf, 'BASE_NAME')}.efi")
        faults, r = judge(boot_work, kit, inf, image, strict)
        if source:
            faults += [f"the source module's build used {p}, outside the kit's copy and the EDK2 tree"
                       for p in outside[:8]]
    except Fail as e:
        end_children()
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        end_children()
        remove_kit_alone(alone)

    kit = os.path.abspath(a.kit)  # the copy alone is gone
    sizes = {n: ffs_size(build, g) for n, g in [("NvmeRecordDxe", r["guid"])] + reference_services(kit)
             + [("TestPrerequisite", "2502D7CB-B7CC-4CBB-956A-621B29EC5070")]}
    say(f"figures: BaseTools {tools_took:.1f} s, OVMF build {build_took:.1f} s, boot {boot_took:.1f} s")
    say(f"figures: the driver's image {image}: {os.path.getsize(image)} bytes, SizeOfImage 0x{r['size']:X}")
    say("figures: FFS files in DXEFV: " + ", ".join(f"{n} {s} bytes" for n, s in sizes.items()))
    say_load(r, strict, dispatched=True)
    if faults:
        for f in faults:
            print(f"FAIL: {f}", file=sys.stderr)
        print(f"logs: {boot_work}/fw.log, {boot_work}/debugcon.log", file=sys.stderr)
        return 1
    say("ok: the driver and both reference services dispatched from the EDK2-built volume, a record for every "
        "namespace ID, each held by the reference pass-thru service, check passed, conform passed, a disconnect "
        "and connect cycle gave the same records, RecordList read them all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
