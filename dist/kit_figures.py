#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""kit_figures: writes the build's own figures into the kit's INTEGRATION.md,
so that its sizes and volume figures cannot go stale (dist/assemble_kit.sh
runs it on the kit it has just laid out).

  kit_figures.py KIT_DIR [OVMF_CODE] [--cache DIR]

Placeholders in KIT_DIR/INTEGRATION.md:
  @SIZE:PATH@        the size in bytes of the kit's file PATH (6,144)
  @FFS:PATH@         the bytes the DXE volume gives that driver image as a
                     DRIVER file (header, PE32 and user-interface sections,
                     8-byte aligned), as fvtool and the guide's FDF rule make it
  @FV:KEY@           from the kit's fvtool.py on OVMF_CODE: outer-free,
                     dxe-free and compressed for the image as shipped (KEY
                     -shipped), written again (-again), with the driver
                     (-driver) and with the driver, Prerequisite.efi and
                     PassThruService.efi (-three); driver-cost and
                     three-cost, what those add to the compressed section
  @FV-LIST@          fvtool --list of OVMF_CODE, each volume's files past the
                     second cut, the cut marked
  @FV-SOURCE@        what the figures were measured on
Without OVMF_CODE (or when it is not there) the @FV...@ placeholders say
that nothing was measured. --cache keeps fvtool's results between runs, by
the inputs' contents. A placeholder left over is an error: status 1, one
line.
"""
import hashlib
import importlib.util
import json
import os
import re
import subprocess
import sys
import uuid

PROG = "kit_figures"
DRIVER = "NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.efi"
DRIVER_INF = "NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.inf"
# The GUIDs the guide's fvtool example gives the two stand-ins.
STANDINS = [("24D4C502-2D34-4CFE-8958-55E889CDF581", "standins/Prerequisite.efi"),
            ("F71FFDEA-3ACC-41D5-85F4-9D0849D84969", "standins/PassThruService.efi")]
KEEP_FILES = 2  # files shown of each volume in the listing


class FigureError(Exception):
    pass


def grouped(n: int) -> str:
    return f"{n:,}"


def fvtool_module(kit: str):
    spec = importlib.util.spec_from_file_location("kit_fvtool", os.path.join(kit, "tools", "fvtool.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def ffs_size(kit: str, fv, path: str) -> int:
    """The DXE volume's bytes for the image at path as a DRIVER file."""
    with open(os.path.join(kit, path), "rb") as f:
        image = f.read()
    if path == DRIVER:
        guid, name, _ = fv.driver_of(os.path.join(kit, path))  # the INF's FILE_GUID and BASE_NAME
    else:
        guid, name = uuid.uuid4(), os.path.basename(path)[:-4]
    raw = fv.driver_file(guid, name, image, True)
    return (len(raw) + 7) // 8 * 8


def run_fvtool(kit: str, code: str, adds: list, out: str) -> dict:
    args = [sys.executable, os.path.join(kit, "tools", "fvtool.py"), code, "-o", out, "--figures"]
    for a in adds:
        args += ["--add", a]
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        raise FigureError(f"fvtool: {result.stderr.strip()}")
    return {k: int(v, 16) for k, v in (w.split("=") for w in result.stdout.split())}


def listing(kit: str, code: str) -> str:
    result = subprocess.run([sys.executable, os.path.join(kit, "tools", "fvtool.py"), "--list", code],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise FigureError(f"fvtool --list: {result.stderr.strip()}")
    out, volumes = [], []  # volumes: [indent, files seen, files cut, cutting below indent]
    cutting = None

    def close(indent: int):
        while volumes and volumes[-1][0] >= indent:
            v = volumes.pop()
            if v[2]:
                out.append(" " * (v[0] + 2) + f"... {v[2]} more file{'s' if v[2] > 1 else ''}")

    for line in result.stdout.splitlines():
        indent = len(line) - len(line.lstrip())
        if cutting is not None and indent > cutting:
            continue
        cutting = None
        close(indent)
        word = line.split()[0]
        if word == "file" and volumes and indent == volumes[-1][0] + 2:
            volumes[-1][1] += 1
            if volumes[-1][1] > KEEP_FILES:
                volumes[-1][2] += 1
                cutting = indent
                continue
        if word == "volume":
            volumes.append([indent, 0, 0])
        out.append(line)
    close(0)
    return "\n".join("    " + l for l in out)


def digest(paths: list) -> str:
    h = hashlib.sha256()
    for p in paths:
        with open(p, "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


def measure(kit: str, code: str, cache: str) -> dict:
    inputs = [code, os.path.join(kit, "tools", "fvtool.py"), os.path.join(kit, DRIVER)] + \
             [os.path.join(kit, p) for _, p in STANDINS]
    key = digest(inputs)
    cached = os.path.join(cache, "fv-figures.json") if cache else None
    if cached and os.path.isfile(cached):
        with open(cached) as f:
            saved = json.load(f)
        if saved.get("key") == key:
            return saved["figures"]
    if cache:
        os.makedirs(cache, exist_ok=True)
    scratch = os.path.join(cache or kit, "fv-scratch.fd")
    runs = {"again": [], "driver": [os.path.join(kit, DRIVER)],
            "three": [os.path.join(kit, DRIVER)] + [f"{g}={os.path.join(kit, p)}" for g, p in STANDINS]}
    figures = {}
    try:
        for name, adds in runs.items():
            got = run_fvtool(kit, code, adds, scratch)
            if name == "again":
                for k in ("outer-free", "dxe-free", "compressed"):
                    figures[f"{k}-shipped"] = got[f"{k}-before"]
            for k in ("outer-free", "dxe-free", "compressed"):
                figures[f"{k}-{name}"] = got[f"{k}-after"]
    finally:
        if os.path.exists(scratch):
            os.remove(scratch)
    figures["driver-cost"] = figures["compressed-driver"] - figures["compressed-again"]
    figures["three-cost"] = figures["compressed-three"] - figures["compressed-again"]
    figures["list"] = listing(kit, code)
    if cached:
        with open(cached, "w") as f:
            json.dump({"key": key, "figures": figures}, f)
    return figures


def fill(kit: str, code: str, cache: str) -> None:
    guide = os.path.join(kit, "INTEGRATION.md")
    with open(guide, encoding="utf-8") as f:
        text = f.read()
    fv = fvtool_module(kit)

    def size(m):
        path = os.path.join(kit, m.group(1))
        if not os.path.isfile(path):
            raise FigureError(f"INTEGRATION.md: @SIZE:{m.group(1)}@ names no file of the kit")
        return grouped(os.path.getsize(path))
    text = re.sub(r"@SIZE:([A-Za-z0-9_./-]+)@", size, text)
    text = re.sub(r"@FFS:([A-Za-z0-9_./-]+)@", lambda m: grouped(ffs_size(kit, fv, m.group(1))), text)
    measured = code and os.path.isfile(code)
    figures = measure(kit, code, cache) if measured else {}
    source = os.path.basename(code) if code else "OVMF_CODE_4M.fd"

    def figure(m):
        if not measured:
            return "(not measured)"
        if m.group(1) not in figures:
            raise FigureError(f"INTEGRATION.md: no figure @FV:{m.group(1)}@")
        return grouped(figures[m.group(1)])
    text = re.sub(r"@FV:([a-z-]+)@", figure, text)
    text = text.replace("@FV-LIST@", figures["list"] if measured else
                        f"    (not measured: no {source} where this kit was assembled)")
    text = text.replace("@FV-SOURCE@", f"`{code}`" if measured else
                        f"{source} (not installed where this kit was assembled: nothing measured)")
    left = sorted(set(re.findall(r"@(?:SIZE|FFS|FV)[A-Za-z0-9_:./-]*@", text)))
    if left:
        raise FigureError(f"INTEGRATION.md: placeholders left: {', '.join(left)}")
    with open(guide, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv=None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    cache = None
    if "--cache" in argv:
        at = argv.index("--cache")
        if at + 1 >= len(argv):
            print(f"{PROG}: --cache needs a folder", file=sys.stderr)
            return 2
        cache = argv[at + 1]
        del argv[at:at + 2]
    if len(argv) not in (1, 2) or argv[0].startswith("-"):
        print(f"usage: {PROG}.py KIT_DIR [OVMF_CODE] [--cache DIR]", file=sys.stderr)
        return 2
    try:
        fill(argv[0], argv[1] if len(argv) == 2 else "", cache)
    except (FigureError, OSError, ValueError) as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
