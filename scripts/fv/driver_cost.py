#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""driver_cost: what one driver image adds to a UEFI code image's compressed
DXE volume, for scripts/bench.sh.

  driver_cost.py FIRMWARE [GUID=]DRIVER.efi

Writes the code image's DXE volume again twice with fvtool (into memory
only): once with no file added and once with DRIVER added as a DRIVER file.
Both are compressed with the same LZMA settings, so their difference is the
driver's alone; the firmware as shipped was compressed by another encoder and
is no fair baseline. Prints one line of decimal byte counts:

  ffs-file         the DRIVER file in the decompressed DXE volume (headers,
                   PE32 and user-interface sections, before the volume's
                   8-byte alignment)
  compressed-none  the LZMA-compressed section, written again with no file added
  compressed-with  the same, with DRIVER added
  compressed-added compressed-with minus compressed-none
  alone            the DRIVER file compressed on its own with the same settings

GUID and the file's name are as for fvtool's --add (GUID=, or the INF beside
the image). Errors are one line on stderr with status 1 (status 2 for bad
arguments).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fvtool  # noqa: E402

PROG = "driver_cost"


def cost(firmware: bytes, where: str, driver: tuple) -> dict:
    guid, name, pe = driver
    _, none = fvtool.build(firmware, where, [])
    _, added = fvtool.build(firmware, where, [driver])
    _, _, _, _, dxe_section = fvtool.dxe_path(fvtool.find_volumes(firmware, where), where)
    ffs = fvtool.driver_file(guid, name, pe, dxe_section.volume.erase_polarity)
    return {"ffs-file": len(ffs),
            "compressed-none": none["compressed-after"],
            "compressed-with": added["compressed-after"],
            "compressed-added": added["compressed-after"] - none["compressed-after"],
            "alone": len(fvtool.lzma_compress(ffs))}


def main(argv=None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args and args[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(args) != 2 or any(a.startswith("-") for a in args):
        print(f"{PROG}: usage: driver_cost.py FIRMWARE [GUID=]DRIVER.efi (see --help)", file=sys.stderr)
        return 2
    path, add = args

    def run() -> int:
        figures = cost(fvtool.read_image(path), os.path.basename(path), fvtool.driver_of(add))
        print(" ".join(f"{k}={v}" for k, v in figures.items()))
        return 0

    return fvtool.one_line_errors(PROG, path, run)

if __name__ == "__main__":
    sys.exit(main())
