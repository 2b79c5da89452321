#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""fvtool: lists the firmware volumes of a UEFI code image and adds driver
images to its compressed DXE volume, for booting a driver as the DXE core
dispatches it rather than from a disk.

  fvtool.py --list IMAGE
      every volume (nested ones included), its files (GUID, type, name from
      the file's user-interface section, size) and the free space left
  fvtool.py IMAGE -o OUT [--add [GUID=]DRIVER.efi ...]
      OUT is IMAGE with one DRIVER file per --add in the DXE volume (the
      volume that holds the DXE core, inside the LZMA-compressed section of
      the outer volume), recompressed, every length and checksum fixed, of
      the same size as IMAGE. When the DXE volume's free space is too small
      for the new files it grows by whole blocks (its length, block map and
      header checksum, and the lengths of the sections and the file around
      it): only the outer volume's free space has to take the recompressed
      result. Without --add, OUT holds the same files with the same contents
      (only the compressed bytes may differ). A driver's
      file GUID is GUID, or the FILE_GUID of the INF beside the image
      (DRIVER.inf) or, for an image in a folder of its own (the kit's
      AARCH64/NvmeRecordDxe.efi), of an INF one folder up whose [Binaries]
      section names it; its user-interface name is the INF's BASE_NAME or
      the image's file name without .efi.
  fvtool.py --version
      the tool's version

Each file is a DRIVER file with a PE32 section and a user-interface section
and no dependency section, as a platform build makes of a UEFI_DRIVER module:
the DXE dispatcher starts such a file once every architectural protocol is
installed. A driver must be for the DXE core's machine type (an x64 image in
AAVMF, say, is refused): the DXE core starts no other.

Errors are one line on stderr with status 1 (status 2 for bad options).
"""
import argparse
import lzma
import os
import re
import struct
import sys
import uuid

PROG = "fvtool"
# The release: the kit's copy carries it (dist/assemble_kit.sh writes it over
# the placeholder); run from the repository, the tool reads VERSION there.
VERSION = "@VERSION@"

FV_SIGNATURE = b"_FVH"
FFS2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3_GUID = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
LZMA_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
FVB2_ERASE_POLARITY = 0x00000800

# FFS file types, attributes and state bits.
FILE_TYPES = {0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE", 0x05: "DXE_CORE",
              0x06: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER", 0x09: "APPLICATION", 0x0A: "MM",
              0x0B: "FIRMWARE_VOLUME_IMAGE", 0x0C: "COMBINED_MM_DXE", 0x0D: "MM_CORE", 0x0E: "MM_STANDALONE",
              0x0F: "MM_CORE_STANDALONE", 0xF0: "FFS_PAD"}
FILE_DRIVER = 0x07
FILE_DXE_CORE = 0x05
FILE_PAD = 0xF0
ATTRIB_LARGE_FILE = 0x01
ATTRIB_CHECKSUM = 0x40
FIXED_CHECKSUM = 0xAA
STATE_HEADER_CONSTRUCTION = 0x01
STATE_HEADER_VALID = 0x02
STATE_DATA_VALID = 0x04
STATE_DELETED = 0x10
FILE_HEADER = 24
FILE_HEADER2 = 32
ATTRIB_DATA_ALIGNMENT = 0x38    # bits 3-5: the file data's alignment in the volume
ATTRIB_DATA_ALIGNMENT_2 = 0x02  # with it, the larger alignments of FFS3 volumes
FVB2_ALIGNMENT = 0x001F0000     # log2 of the volume's own alignment
BLOCK_MAP = 0x38                # the block map's first entry in the volume header

# Section types.
SECTION_TYPES = {0x01: "COMPRESSION", 0x02: "GUID_DEFINED", 0x03: "DISPOSABLE", 0x10: "PE32", 0x11: "PIC",
                 0x12: "TE", 0x13: "DXE_DEPEX", 0x14: "VERSION", 0x15: "USER_INTERFACE", 0x16: "COMPATIBILITY16",
                 0x17: "FIRMWARE_VOLUME_IMAGE", 0x18: "FREEFORM_SUBTYPE_GUID", 0x19: "RAW", 0x1B: "PEI_DEPEX",
                 0x1C: "MM_DEPEX"}
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_USER_INTERFACE = 0x15
SECTION_FV_IMAGE = 0x17

LZMA_HEADER = 13  # properties byte, dictionary size (4 bytes), uncompressed size (8 bytes)
MAX_PLAIN = 1 << 30  # no decompressed volume of a code image comes near this


class FvError(Exception):
    """An input the tool cannot use; the message is the error line."""


def align(value: int, to: int) -> int:
    return (value + to - 1) // to * to


def guid_text(raw: bytes) -> str:
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


def sum8(data: bytes) -> int:
    return sum(data) & 0xFF


def sum16(data: bytes) -> int:
    return sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF


# ---- sections ------------------------------------------------------------------

class Section:
    """One section: its type, its header length (4, or 8 with the extended
    size) and its whole bytes (header included)."""

    def __init__(self, raw: bytes, header: int):
        self.raw = raw
        self.header = header
        self.type = raw[3]
        self.children = []   # sections inside a GUID-defined section
        self.volume = None   # the volume of a firmware-volume-image section
        self.note = ""

    @property
    def body(self) -> bytes:
        return self.raw[self.header:]


def section_bytes(kind: int, body: bytes) -> bytes:
    size = 4 + len(body)
    if size < 0xFFFFFF:
        return struct.pack("<I", size | kind << 24) + body
    return struct.pack("<II", 0xFFFFFF | kind << 24, size + 4) + body


def parse_sections(data: bytes, where: str) -> list:
    sections = []
    offset = 0
    while offset + 4 <= len(data):
        size = int.from_bytes(data[offset:offset + 3], "little")
        header = 4
        if size == 0xFFFFFF:
            if offset + 8 > len(data):
                raise FvError(f"{where}: section at 0x{offset:X} cut short")
            size = struct.unpack_from("<I", data, offset + 4)[0]
            header = 8
        if size < header or offset + size > len(data):
            raise FvError(f"{where}: section at 0x{offset:X} has a bad size 0x{size:X}")
        sections.append(Section(data[offset:offset + size], header))
        offset = align(offset + size, 4)
    return sections


def lzma_decompress(body: bytes, where: str) -> bytes:
    """The LZMA custom-decompress section's data: the 13-byte header, then
    the raw LZMA stream."""
    if len(body) < LZMA_HEADER:
        raise FvError(f"{where}: LZMA data shorter than its header")
    props, dict_size, size = struct.unpack_from("<BIQ", body)
    if props >= 9 * 5 * 5:
        raise FvError(f"{where}: bad LZMA properties byte 0x{props:02X}")
    lc, lp, pb = props % 9, props // 9 % 5, props // 45
    if size > MAX_PLAIN:
        raise FvError(f"{where}: LZMA header says 0x{size:X} bytes decompressed, more than a code image holds")
    try:
        decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[
            {"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": min(max(dict_size, 4096), 1 << 30)}])
        out = decoder.decompress(body[LZMA_HEADER:], max_length=size)
    except lzma.LZMAError as e:
        raise FvError(f"{where}: LZMA data does not decode ({e})")
    if len(out) != size:
        raise FvError(f"{where}: LZMA data decodes to {len(out)} bytes, its header says {size}")
    return out


def lzma_compress(data: bytes) -> bytes:
    """The 13-byte header with the real uncompressed size, then a raw LZMA
    stream (lc=3, lp=0, pb=2) as the classic LZMA decoder takes it; the
    dictionary as large as the data, up to 16 MiB (OVMF's own)."""
    dict_size = 4096
    while dict_size < min(len(data), 1 << 24):
        dict_size *= 2
    filters = [{"id": lzma.FILTER_LZMA1, "preset": 9, "lc": 3, "lp": 0, "pb": 2, "dict_size": dict_size}]
    stream = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    return struct.pack("<BIQ", (2 * 5 + 0) * 9 + 3, dict_size, len(data)) + stream


def expand(section: Section, where: str, depth: int) -> None:
    """Opens the sections that hold others: an LZMA GUID-defined section and
    a firmware-volume-image section."""
    if section.type == SECTION_GUID_DEFINED:
        body = section.body
        if len(body) < 20:
            raise FvError(f"{where}: GUID-defined section too short")
        guid = uuid.UUID(bytes_le=body[:16])
        data_offset, attributes = struct.unpack_from("<HH", body, 16)
        if data_offset < section.header + 20 or data_offset > len(section.raw):
            raise FvError(f"{where}: GUID-defined section has a bad data offset 0x{data_offset:X}")
        section.guid = guid
        section.data_offset = data_offset
        if guid == LZMA_GUID:
            section.note = "LZMA"
            plain = lzma_decompress(section.raw[data_offset:], where)
            section.plain = plain
            section.children = parse_sections(plain, f"{where} (LZMA data)")
            for child in section.children:
                expand(child, where, depth)
        else:
            section.note = str(guid).upper()
    elif section.type == SECTION_FV_IMAGE:
        section.volume = Volume(section.body, where, depth + 1)


# ---- files and volumes ---------------------------------------------------------

class FfsFile:
    def __init__(self, volume, offset: int):
        data = volume.data
        self.offset = offset
        header = data[offset:offset + FILE_HEADER]
        self.guid = guid_text(header[:16])
        self.type = header[18]
        self.attributes = header[19]
        size = int.from_bytes(header[20:23], "little")
        self.header = FILE_HEADER
        if self.attributes & ATTRIB_LARGE_FILE:
            size = struct.unpack_from("<Q", data, offset + FILE_HEADER)[0]
            self.header = FILE_HEADER2
        self.size = size
        self.state = header[23] ^ (0xFF if volume.erase_polarity else 0)
        self.raw = data[offset:offset + size]
        self.sections = []

    @property
    def body(self) -> bytes:
        return self.raw[self.header:]

    def name(self) -> str:
        for s in self.sections:
            if s.type == SECTION_USER_INTERFACE:
                return s.body.decode("utf-16-le", errors="replace").split("\0")[0]
        return ""


class Volume:
    """A firmware volume in FFS format: its header and its files."""

    def __init__(self, data: bytes, where: str, depth: int = 0):
        self.data = data
        self.where = where
        self.depth = depth
        if len(data) < 0x48 or data[40:44] != FV_SIGNATURE:
            raise FvError(f"{where}: no firmware volume header")
        self.length, = struct.unpack_from("<Q", data, 32)
        self.attributes, self.header_length, _, self.ext_offset = struct.unpack_from("<IHHH", data, 44)
        self.fs_guid = uuid.UUID(bytes_le=data[16:32])
        if self.length > len(data) or self.header_length > self.length or self.header_length < 0x48 or \
                self.header_length % 2:
            raise FvError(f"{where}: volume lengths do not fit (0x{self.length:X} in 0x{len(data):X} bytes)")
        if sum16(data[:self.header_length]) != 0:
            raise FvError(f"{where}: volume header checksum does not add up")
        self.erase_polarity = bool(self.attributes & FVB2_ERASE_POLARITY)
        self.erased = 0xFF if self.erase_polarity else 0x00
        self.files = []
        self.end = self.header_length  # where the free space starts
        if self.fs_guid not in (FFS2_GUID, FFS3_GUID):
            return
        offset = self.header_length
        if self.ext_offset:
            if self.ext_offset + 20 > self.length:
                raise FvError(f"{where}: extended header at 0x{self.ext_offset:X} lies past the volume's end")
            ext_size, = struct.unpack_from("<I", data, self.ext_offset + 16)
            offset = self.ext_offset + ext_size
        offset = align(offset, 8)
        while offset + FILE_HEADER <= self.length:
            if data[offset:offset + FILE_HEADER] == bytes([self.erased]) * FILE_HEADER:
                break
            f = FfsFile(self, offset)
            if offset + f.header > self.length or f.size < f.header or offset + f.size > self.length:
                raise FvError(f"{where}: file {f.guid} at 0x{offset:X} has a bad size 0x{f.size:X}")
            self.files.append(f)
            offset = align(offset + f.size, 8)
            self.end = offset
        self.end = min(self.end, self.length)
        for f in self.files:
            if f.type != FILE_PAD and f.state & STATE_DATA_VALID and not f.state & STATE_DELETED:
                f.sections = parse_sections(f.body, f"{where}: file {f.guid}")
                for s in f.sections:
                    expand(s, f"{where}: file {f.guid}", depth)

    def free(self) -> int:
        return self.length - self.end

    def alignment(self) -> int:
        """The alignment the volume itself needs, in bytes."""
        return 1 << ((self.attributes & FVB2_ALIGNMENT) >> 16)

    def block_map(self) -> list:
        """[(number of blocks, block length)] up to the terminating zero entry."""
        blocks = []
        for offset in range(BLOCK_MAP, self.header_length - 7, 8):
            number, length = struct.unpack_from("<II", self.data, offset)
            if number == 0 and length == 0:
                return blocks
            blocks.append((number, length))
        raise FvError(f"{self.where}: block map has no terminating entry")

    def live_files(self) -> list:
        return [f for f in self.files if f.state & STATE_DATA_VALID and not f.state & STATE_DELETED]


def find_volumes(image: bytes, where: str) -> list:
    """The outer volumes of a code image: (offset, Volume), each starting
    where the one before ends, or at a later 4 KiB boundary."""
    volumes = []
    offset = 0
    while offset + 0x48 <= len(image):
        if image[offset + 40:offset + 44] == FV_SIGNATURE:
            length, = struct.unpack_from("<Q", image, offset + 32)
            if 0x48 <= length <= len(image) - offset:
                volumes.append((offset, Volume(image[offset:offset + length], f"{where} at 0x{offset:X}")))
                offset += length
                continue
        offset += 0x1000
    return volumes


# ---- listing -------------------------------------------------------------------

def list_volume(volume: Volume, indent: str, out: list) -> None:
    out.append(f"{indent}volume {str(volume.fs_guid).upper()} length 0x{volume.length:X} files {len(volume.live_files())} free 0x{volume.free():X}"
               f" erase-polarity {int(volume.erase_polarity)}")
    for f in volume.files:
        kind = FILE_TYPES.get(f.type, f"0x{f.type:02X}")
        state = "" if f in volume.live_files() else " (deleted)"
        name = f.name()
        out.append(f"{indent}  file {f.guid} {kind:<21} size 0x{f.size:06X}" + (f" {name}" if name else "") + state)
        list_sections(f.sections, indent + "    ", out)


def list_sections(sections: list, indent: str, out: list) -> None:
    for s in sections:
        if s.type == SECTION_GUID_DEFINED:
            note = s.note + (f" to 0x{len(s.plain):X} bytes" if s.note == "LZMA" else "")
            out.append(f"{indent}section GUID_DEFINED {note} size 0x{len(s.raw):X}")
            list_sections(s.children, indent + "  ", out)
        elif s.type == SECTION_FV_IMAGE:
            out.append(f"{indent}section FIRMWARE_VOLUME_IMAGE size 0x{len(s.raw):X}")
            list_volume(s.volume, indent + "  ", out)


# ---- building ------------------------------------------------------------------

def file_bytes(guid: uuid.UUID, kind: int, attributes: int, body: bytes, erase_polarity: bool) -> bytes:
    """An FFS file with valid header and data checksums and the state of a
    file whose header and data are valid."""
    size = FILE_HEADER + len(body)
    large = size > 0xFFFFFF
    if large:
        size += FILE_HEADER2 - FILE_HEADER
        attributes |= ATTRIB_LARGE_FILE
    else:
        attributes &= ~ATTRIB_LARGE_FILE
    header = bytearray(guid.bytes_le + bytes([0, 0, kind, attributes]) +
                       (b"\0\0\0" if large else size.to_bytes(3, "little")) + b"\0")
    if large:
        header += struct.pack("<Q", size)
    # The header checksum is over the header with the data checksum and the
    # state taken as zero; the data checksum over the data, or a fixed value.
    header[16] = -sum8(header) & 0xFF
    header[17] = -sum8(body) & 0xFF if attributes & ATTRIB_CHECKSUM else FIXED_CHECKSUM
    state = STATE_HEADER_CONSTRUCTION | STATE_HEADER_VALID | STATE_DATA_VALID
    header[23] = state ^ 0xFF if erase_polarity else state
    return bytes(header) + body


def rebuilt_file(f: FfsFile, body: bytes, erase_polarity: bool) -> bytes:
    """The file f with a new body: its name, type, attributes and state kept."""
    guid = uuid.UUID(f.guid)
    out = bytearray(file_bytes(guid, f.type, f.attributes, body, erase_polarity))
    out[23] = f.raw[23]
    return bytes(out)


def pe32_check(image: bytes, name: str) -> None:
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise FvError(f"{name}: not a PE32+ image (no MZ header)")
    pe, = struct.unpack_from("<I", image, 0x3C)
    if pe + 24 + 2 > len(image) or image[pe:pe + 4] != b"PE\0\0":
        raise FvError(f"{name}: not a PE32+ image (no PE signature)")
    magic, = struct.unpack_from("<H", image, pe + 24)
    if magic != 0x20B:
        raise FvError(f"{name}: not a PE32+ image (optional header magic 0x{magic:X})")


MACHINES = {0x014C: "IA32", 0x8664: "X64", 0xAA64: "AArch64", 0x01C2: "ARM", 0x5064: "RISC-V 64"}


def pe32_machine(image: bytes):
    """The COFF header's machine type of a PE image, or None."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        return None
    pe, = struct.unpack_from("<I", image, 0x3C)
    if pe + 6 > len(image) or image[pe:pe + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", image, pe + 4)[0]


def machine_name(machine: int) -> str:
    return f"{MACHINES.get(machine, 'unknown')} (machine 0x{machine:04X})"


def check_machine(dxe: Volume, drivers: list) -> None:
    """The DXE core starts only images of its own machine type: a driver
    for another would sit in the volume unstarted."""
    core = next((f for f in dxe.live_files() if f.type == FILE_DXE_CORE), None)
    pe = next((s for s in core.sections if s.type == SECTION_PE32), None) if core else None
    want = pe32_machine(pe.body) if pe else None
    if want is None:
        return
    for _, name, image in drivers:
        got = pe32_machine(image)
        if got != want:
            raise FvError(f"{name}: an image for {machine_name(got)}, and the firmware's DXE core is for "
                          f"{machine_name(want)}")


def driver_file(guid: uuid.UUID, name: str, image: bytes, erase_polarity: bool) -> bytes:
    pe32 = section_bytes(SECTION_PE32, image)
    ui = section_bytes(SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))
    body = pe32 + b"\0" * (align(len(pe32), 4) - len(pe32)) + ui
    return file_bytes(guid, FILE_DRIVER, 0, body, erase_polarity)


def volume_with(volume: Volume, replace: dict, append: list) -> bytes:
    """The volume's bytes with some files' bytes replaced in place (by file
    offset: new bytes, which may be longer or shorter when no file follows)
    and new files appended to its free space; free space erased."""
    out = bytearray(volume.data[:volume.length])
    end = volume.end
    for offset, raw in replace.items():
        f = next(x for x in volume.files if x.offset == offset)
        later = [x for x in volume.files if x.offset > offset and x.type != FILE_PAD]
        if len(raw) != f.size and later:
            raise FvError(f"{volume.where}: file {f.guid} cannot change size: other files follow it")
        if len(raw) != f.size:
            end = align(offset + len(raw), 8)
            if end > volume.length:
                raise FvError(f"{volume.where}: no room left (file {f.guid} grows past the volume's end by "
                              f"0x{end - volume.length:X} bytes)")
            out[offset:] = bytes([volume.erased]) * (volume.length - offset)
        out[offset:offset + len(raw)] = raw
    for raw in append:
        if end + len(raw) > volume.length:
            raise FvError(f"{volume.where}: no room left (0x{len(raw):X} bytes wanted, "
                          f"0x{volume.length - end:X} free)")
        out[end:end + len(raw)] = raw
        end = align(end + len(raw), 8)
    return bytes(out)


def data_alignment(f: FfsFile) -> int:
    """The alignment in bytes the file's data (after its header) needs,
    relative to the volume's start."""
    index = (f.attributes & ATTRIB_DATA_ALIGNMENT) >> 3
    if f.attributes & ATTRIB_DATA_ALIGNMENT_2:
        return 1 << (17 + index)  # 128 KiB up to 16 MiB
    return (1, 16, 128, 512, 1024, 4096, 32768, 65536)[index]


def misaligned(volume: Volume) -> list:
    """The files whose data does not start at the alignment their attributes ask for."""
    return [f for f in volume.live_files() if (f.offset + f.header) % data_alignment(f)]


def grown(volume: Volume, wanted: int) -> Volume:
    """The volume with room for wanted bytes of files past its end: its last
    block-map entry has as many more blocks as that takes, FvLength and the
    header checksum follow, and the new space is erased. The files stay where
    they are, so every alignment they had holds."""
    blocks = volume.block_map()
    if not blocks or sum(n * size for n, size in blocks) != volume.length:
        raise FvError(f"{volume.where}: no room left, and its block map does not add up to its length "
                      f"0x{volume.length:X}, so it cannot grow")
    number, size = blocks[-1]
    extra = align(wanted, size)
    if number + extra // size > 0xFFFFFFFF:
        raise FvError(f"{volume.where}: no room left, and 0x{extra:X} bytes more do not fit its block map")
    header = bytearray(volume.data[:volume.header_length])
    struct.pack_into("<Q", header, 32, volume.length + extra)
    struct.pack_into("<I", header, BLOCK_MAP + 8 * (len(blocks) - 1), number + extra // size)
    struct.pack_into("<H", header, 50, 0)
    struct.pack_into("<H", header, 50, -sum16(bytes(header)) & 0xFFFF)
    data = bytes(header) + volume.data[volume.header_length:volume.length] + bytes([volume.erased]) * extra
    return Volume(data, volume.where, volume.depth)


def appended_size(volume: Volume, files: list) -> int:
    """How far past the volume's end the files reach when appended, 8-byte aligned each."""
    end = volume.end
    for raw in files:
        end = align(end, 8) + len(raw)
    return max(0, end - volume.length)


def dxe_path(volumes: list, where: str):
    """(outer offset, outer volume, file, LZMA section, FV-image section) of
    the volume that holds the DXE core."""
    for offset, outer in volumes:
        for f in outer.live_files():
            for s in f.sections:
                if s.type != SECTION_GUID_DEFINED or s.note != "LZMA":
                    continue
                for child in s.children:
                    if child.type == SECTION_FV_IMAGE and any(x.type == FILE_DXE_CORE
                                                              for x in child.volume.live_files()):
                        return offset, outer, f, s, child
    raise FvError(f"{where}: no LZMA-compressed firmware volume found")


def build(image: bytes, where: str, drivers: list) -> tuple:
    """The new image and figures: drivers is [(guid, name, pe32 bytes)]."""
    volumes = find_volumes(image, where)
    if not volumes:
        raise FvError(f"{where}: no firmware volume found")
    offset, outer, f, lz, fv_section = dxe_path(volumes, where)
    dxe = fv_section.volume
    check_machine(dxe, drivers)
    present = {x.guid for v in [o for _, o in volumes] + [dxe] for x in v.files}
    new_files = []
    for guid, name, pe in drivers:
        if str(guid).upper() in present:
            raise FvError(f"{name}: file GUID {str(guid).upper()} is already in the firmware")
        present.add(str(guid).upper())
        new_files.append(driver_file(guid, name, pe, dxe.erase_polarity))
    # The DXE volume is compressed: when its free space is too small it
    # grows, and only the outer volume's free space limits the result.
    room = dxe
    if appended_size(dxe, new_files):
        room = grown(dxe, appended_size(dxe, new_files))
    new_dxe = volume_with(room, {}, new_files)
    was_off = {f.guid for f in misaligned(dxe)}
    bad = [f for f in misaligned(Volume(new_dxe, dxe.where, dxe.depth)) if f.guid not in was_off]
    if bad:
        raise FvError(f"{dxe.where}: file {bad[0].guid} would lose its data alignment")
    # The LZMA section's plain data: the same sections, the DXE volume's
    # section around the new volume bytes. A volume there that starts at the
    # alignment it needs (a pad section before it sees to that) still does:
    # the section's header grows by 4 bytes only past 16 MiB, and then the
    # volumes after it would move.
    plain, before = bytearray(), 0
    for child in lz.children:
        raw = child.raw
        if child is fv_section:
            raw = section_bytes(SECTION_FV_IMAGE, new_dxe + child.body[dxe.length:])
        plain += b"\0" * (align(len(plain), 4) - len(plain))
        before = align(before, 4)
        if child.type == SECTION_FV_IMAGE:
            head = 8 if raw[:3] == b"\xff\xff\xff" else 4
            start, was = len(plain) + head, before + child.header
            need = child.volume.alignment()
            if start % need and not was % need:
                raise FvError(f"{dxe.where}: a volume in the compressed data would move to 0x{start:X}, "
                              f"off its 0x{need:X}-byte alignment")
        plain += raw
        before += len(child.raw)
    compressed = lzma_compress(bytes(plain))
    guid_header = lz.raw[lz.header:lz.data_offset]  # GUID, data offset, attributes
    extra = len(guid_header)
    body = guid_header + compressed
    new_lz = section_bytes(SECTION_GUID_DEFINED, body)
    if len(new_lz) - len(body) != lz.header:
        # The header grew or shrank by the extended size: move the data offset.
        data_offset = len(new_lz) - len(compressed)
        guid_header = guid_header[:16] + struct.pack("<H", data_offset) + guid_header[18:]
        new_lz = section_bytes(SECTION_GUID_DEFINED, guid_header + compressed)
    assert extra == len(guid_header)
    file_body = bytearray()
    for s in f.sections:
        raw = new_lz if s is lz else s.raw
        file_body += b"\0" * (align(len(file_body), 4) - len(file_body)) + raw
    new_outer = volume_with(outer, {f.offset: rebuilt_file(f, bytes(file_body), outer.erase_polarity)}, [])
    out = image[:offset] + new_outer + image[offset + outer.length:]
    assert len(out) == len(image)
    after = Volume(new_outer, where)
    figures = {"outer-free-before": outer.free(), "outer-free-after": after.free(),
               "dxe-length-before": dxe.length, "dxe-length-after": len(new_dxe),
               "dxe-free-before": dxe.free(), "dxe-free-after": Volume(new_dxe, where).free(),
               "compressed-before": len(lz.raw), "compressed-after": len(new_lz)}
    return out, figures


# ---- the command line ----------------------------------------------------------

GUID_RE = re.compile(r"^([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})=(.+)$")


def inf_defines(path: str) -> dict:
    defines = {}
    with open(path, encoding="utf-8", errors="replace") as inf:
        for line in inf:
            key, sep, value = line.split("#", 1)[0].partition("=")
            if sep:
                defines[key.strip()] = value.strip()
    return defines


def inf_binaries(path: str) -> set:
    """The files an INF's [Binaries] sections name, as written there
    (KIND|FILE|..., FILE relative to the INF)."""
    files, inside = set(), False
    with open(path, encoding="utf-8", errors="replace") as inf:
        for line in inf:
            line = line.split("#", 1)[0].strip()
            if line.startswith("["):
                inside = line[1:].lower().startswith("binaries")
            elif inside and "|" in line:
                files.add(line.split("|")[1].strip().replace("\\", "/"))
    return files


def inf_of(path: str):
    """The INF that describes the image at path, or None: DRIVER.inf beside
    it, else an INF one folder up that names it by FOLDER/DRIVER.efi in a
    [Binaries] section, as a binary module's INF names an image it keeps in
    a folder for its architecture."""
    beside = os.path.splitext(path)[0] + ".inf"
    if os.path.isfile(beside):
        return beside
    folder = os.path.dirname(os.path.abspath(path))
    up = os.path.dirname(folder)
    wanted = os.path.basename(folder) + "/" + os.path.basename(path)
    try:
        names = sorted(n for n in os.listdir(up) if n.lower().endswith(".inf"))
    except OSError:
        return None
    for n in names:
        if wanted in inf_binaries(os.path.join(up, n)):
            return os.path.join(up, n)
    return None


def driver_of(arg: str) -> tuple:
    """(GUID, name, image bytes) of one --add."""
    match = GUID_RE.match(arg)
    path = match.group(2) if match else arg
    stem = os.path.basename(path)[:-4] if path.lower().endswith(".efi") else os.path.basename(path)
    name = stem
    guid = uuid.UUID(match.group(1)) if match else None
    image = read_image(path)  # a file that is not there is named as such first
    if guid is None:
        inf = inf_of(path)
        if inf is None:
            raise FvError(f"{path}: no file GUID (give GUID={path}, or put {stem}.inf beside it, "
                          "or one folder up naming it in [Binaries])")
        defines = inf_defines(inf)
        try:
            guid = uuid.UUID(defines.get("FILE_GUID", ""))
        except ValueError:
            raise FvError(f"{inf}: no FILE_GUID")
        name = defines.get("BASE_NAME", stem)
    pe32_check(image, path)
    return guid, name, image


def read_image(path: str) -> bytes:
    """The whole file at path; an FvError naming it when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise FvError(f"{path}: {e.strerror}")


def one_line_errors(prog: str, image: str, body) -> int:
    """Runs body and returns its status; every failure is one line on stderr
    and status 1 (130 when interrupted), never a traceback."""
    try:
        return body()
    except FvError as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 1
    except (struct.error, IndexError, ValueError, OverflowError, MemoryError) as e:
        # A length or offset that the checks let through: still one line.
        print(f"{prog}: {os.path.basename(image)}: damaged firmware volume data ({e})", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return 1


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{PROG}: {message} (see --help)\n")


def tool_version() -> str:
    if not VERSION.startswith("@"):
        return VERSION
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "VERSION")) as f:
            return f.readline().strip() or "unknown"
    except OSError:
        return "unknown"


def main(argv=None) -> int:
    ap = Parser(prog=PROG, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--version", action="version", version=f"{PROG} {tool_version()}")
    ap.add_argument("image", help="the firmware code image (e.g. OVMF_CODE_4M.fd)")
    ap.add_argument("--list", action="store_true", help="list its volumes and files")
    ap.add_argument("-o", "--output", help="the new code image")
    ap.add_argument("--add", action="append", default=[], metavar="[GUID=]DRIVER.efi",
                    help="a driver image to add as a DRIVER file")
    ap.add_argument("--figures", action="store_true", help="print the free space before and after")
    a = ap.parse_args(argv)
    if a.list == bool(a.output):
        ap.error("give --list or -o OUT")
    if a.list and a.add:
        ap.error("--add needs -o OUT, not --list")
    def run() -> int:
        image = read_image(a.image)
        where = os.path.basename(a.image)
        if a.list:
            volumes = find_volumes(image, where)
            if not volumes:
                raise FvError(f"{where}: no firmware volume found")
            out = []
            for offset, volume in volumes:
                out.append(f"at 0x{offset:X}:")
                list_volume(volume, "  ", out)
            print("\n".join(out))
            return 0
        drivers = [driver_of(arg) for arg in a.add]
        result, figures = build(image, where, drivers)
        try:
            with open(a.output, "wb") as f:
                f.write(result)
        except OSError as e:
            raise FvError(f"{a.output}: {e.strerror}")
        if a.figures:
            print(" ".join(f"{k}=0x{v:X}" for k, v in figures.items()))
        return 0

    return one_line_errors(PROG, a.image, run)

if __name__ == "__main__":
    sys.exit(main())
