#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Tests of scripts/fv/fvtool.py, run as a program (as a user runs it).

Every image the tool writes is read back here by a reader of this file's own
(volume walk, FFS headers, sections, LZMA data through liblzma's .lzma
decoder) which checks the volume header checksum, each file's header and
data checksums, its state bits under the volume's erase polarity, 8-byte
file alignment and erased free space; it never calls the tool's code.

Three fixtures: Debian's OVMF code image (the volumes the tool is for),
Debian's AAVMF code image (a DXE volume with no free space, which the tool
has to grow), and a small code image built here with either erase polarity,
whose volumes are just big enough for the case at hand.
"""
import lzma
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "scripts", "fv", "fvtool.py")
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
# The AArch64 images of the build (tests/fv/CMakeLists.txt names the folder).
EFI_AARCH64_DIR = os.environ.get("NVMEREC_EFI_AARCH64_DIR", "")
DRIVER_INF = os.path.join(HERE, "..", "..", "dist", "NvmeRecordPkg", "NvmeRecordDxe", "NvmeRecordDxe.inf")

FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
LZMA_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
DXE_CORE_GUID = uuid.UUID("D6A2CB7F-6A18-4E2F-B43B-9920A733700A")  # OVMF's DxeCore file
DRIVER_GUID = uuid.UUID("D92A296A-EBEC-48C8-80DA-E0F9AF9EAF71")    # NvmeRecordDxe.inf's FILE_GUID
GUID_A = uuid.UUID("0F8C5E2B-8E1D-4C6A-9B0E-3D7A1F2C4B01")
GUID_B = uuid.UUID("0F8C5E2B-8E1D-4C6A-9B0E-3D7A1F2C4B02")


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=240)


def pe32plus(size: int, seed: int = 1, magic: int = 0x20B, machine: int = 0x8664) -> bytes:
    """A PE32+ image as far as its headers go: MZ, the PE signature at
    e_lfanew, a COFF header and the optional header's magic; the rest
    random bytes (they do not compress)."""
    head = bytearray(0x40)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x40)
    head += b"PE\0\0" + struct.pack("<HHIIIHH", machine, 0, 0, 0, 0, 0xF0, 0x22) + struct.pack("<H", magic)
    rest = random.Random(seed).randbytes(max(0, size - len(head)))
    return bytes(head) + rest


def align8(n: int) -> int:
    return (n + 7) & ~7


def data_alignment(attributes: int) -> int:
    """The alignment an FFS file's attributes ask of its data (bits 3-5;
    with bit 1, the large alignments of FFS3)."""
    index = (attributes >> 3) & 7
    if attributes & 0x02:
        return 1 << (17 + index)
    return [1, 16, 128, 512, 1024, 4096, 32768, 65536][index]


# ---- an independent reader ---------------------------------------------------

class Reader:
    """Walks a code image's volumes and checks each as it goes; faults is
    the list of what did not hold."""

    def __init__(self, image: bytes):
        self.faults = []
        self.outer = []  # (offset, bytes) of each outer volume
        offset = 0
        while offset + 0x48 <= len(image):
            if image[offset + 40:offset + 44] == b"_FVH":
                length = struct.unpack_from("<Q", image, offset + 32)[0]
                self.outer.append((offset, image[offset:offset + length]))
                offset += length
            else:
                offset += 0x1000

    def fault(self, what):
        self.faults.append(what)

    def files(self, vol: bytes, where: str) -> list:
        """[(offset, file bytes, header length)], with the checks."""
        length = struct.unpack_from("<Q", vol, 32)[0]
        attributes, header_length, _, ext = struct.unpack_from("<IHHH", vol, 44)
        if len(vol) != length:
            self.fault(f"{where}: {len(vol)} bytes, header says {length}")
        words = struct.unpack_from(f"<{header_length // 2}H", vol)
        if sum(words) & 0xFFFF:
            self.fault(f"{where}: volume header checksum")
        blocks, at = 0, 0x38
        while at + 8 <= header_length and vol[at:at + 8] != bytes(8):
            number, size = struct.unpack_from("<II", vol, at)
            blocks, at = blocks + number * size, at + 8
        if blocks != length:
            self.fault(f"{where}: block map adds up to 0x{blocks:X}, FvLength is 0x{length:X}")
        erased = 0xFF if attributes & 0x800 else 0x00
        offset = ext + struct.unpack_from("<I", vol, ext + 16)[0] if ext else header_length
        offset = align8(offset)
        out = []
        while offset + 24 <= length and vol[offset:offset + 24] != bytes([erased]) * 24:
            size = int.from_bytes(vol[offset + 20:offset + 23], "little")
            header = 24
            if vol[offset + 19] & 0x01:
                size, header = struct.unpack_from("<Q", vol, offset + 24)[0], 32
            raw = vol[offset:offset + size]
            h = bytearray(raw[:header])
            data_sum, state = h[17], h[23]
            h[17] = h[23] = 0
            if sum(h) & 0xFF:
                self.fault(f"{where}: file at 0x{offset:X}: header checksum")
            if raw[19] & 0x40:
                if (sum(raw[header:]) + data_sum) & 0xFF:
                    self.fault(f"{where}: file at 0x{offset:X}: data checksum")
            elif data_sum != 0xAA:
                self.fault(f"{where}: file at 0x{offset:X}: data checksum 0x{data_sum:02X}, want 0xAA")
            valid = state ^ erased  # the state bits read as set
            if valid & 0x07 != 0x07 or valid & 0x38:
                self.fault(f"{where}: file at 0x{offset:X}: state 0x{state:02X}")
            if (offset + header) % data_alignment(raw[19]):
                self.fault(f"{where}: file at 0x{offset:X}: data off its 0x{data_alignment(raw[19]):X}-byte alignment")
            out.append((offset, raw, header))
            offset = align8(offset + size)
        if any(b != erased for b in vol[offset:]):
            self.fault(f"{where}: free space from 0x{offset:X} is not erased")
        return out

    @staticmethod
    def sections(data: bytes) -> list:
        """[(type, whole section bytes, header length)]"""
        out, offset = [], 0
        while offset + 4 <= len(data):
            size, header = int.from_bytes(data[offset:offset + 3], "little"), 4
            if size == 0xFFFFFF:
                size, header = struct.unpack_from("<I", data, offset + 4)[0], 8
            out.append((data[offset + 3], data[offset:offset + size], header))
            offset = (offset + size + 3) & ~3
        return out

    def compressed(self):
        """(outer volume index, file offset, its LZMA section, the plain
        data) of the first LZMA GUID-defined section of an FV-image file."""
        for index, (_, vol) in enumerate(self.outer):
            for offset, raw, header in self.files(vol, f"outer volume {index}"):
                if raw[18] != 0x0B:
                    continue
                for kind, section, sh in self.sections(raw[header:]):
                    if kind == 0x02 and uuid.UUID(bytes_le=section[sh:sh + 16]) == LZMA_GUID:
                        data_offset = struct.unpack_from("<H", section, sh + 16)[0]
                        plain = lzma.LZMADecompressor(lzma.FORMAT_ALONE).decompress(section[data_offset:])
                        size = struct.unpack_from("<Q", section, data_offset + 5)[0]
                        if size != len(plain):
                            self.fault(f"LZMA header says 0x{size:X} bytes, the data is 0x{len(plain):X}")
                        return index, offset, section, plain
        return None

    def inner(self, plain: bytes) -> list:
        """The volumes of the FV-image sections in the plain data, each as
        {file GUID: (type, file bytes, header length)} in volume order."""
        volumes = []
        for kind, section, header in self.sections(plain):
            if kind == 0x17:
                vol = section[header:]
                files = {}
                for offset, raw, fh in self.files(vol, f"inner volume {len(volumes)}"):
                    files.setdefault(uuid.UUID(bytes_le=raw[:16]), []).append((raw[18], raw, fh))
                volumes.append((vol, files))
        return volumes


def free_space(reader: Reader, image_volume: bytes) -> int:
    files = reader.files(image_volume, "volume")
    last_offset, last, _ = files[-1]
    return len(image_volume) - align8(last_offset + len(last))


def volumes_of(reader: Reader) -> tuple:
    """(the outer volume with the compressed section, the DXE volume)"""
    index, _, _, plain = reader.compressed()
    dxe = next(vol for vol, files in reader.inner(plain)
               if any(t == 0x05 for entries in files.values() for t, _, _ in entries))
    return reader.outer[index][1], dxe


def dxe_files(reader: Reader) -> list:
    """[(guid, type, file bytes, header length)] of the volume with the DXE core."""
    found = reader.compressed()
    assert found, "no compressed volume"
    for vol, files in reader.inner(found[3]):
        if any(t == 0x05 for entries in files.values() for t, _, _ in entries):
            return [(g, t, raw, h) for g, entries in files.items() for t, raw, h in entries]
    raise AssertionError("no volume with a DXE core")


# ---- a small code image, built here ------------------------------------------

def ffs_file(guid: uuid.UUID, kind: int, body: bytes, erased: int, attributes: int = 0) -> bytes:
    size = 24 + len(body)
    h = bytearray(guid.bytes_le + bytes([0, 0, kind, attributes]) + size.to_bytes(3, "little") + b"\0")
    h[16] = -sum(h) & 0xFF
    h[17] = -sum(body) & 0xFF if attributes & 0x40 else 0xAA
    h[23] = 0x07 ^ erased
    return bytes(h) + body


def section(kind: int, body: bytes) -> bytes:
    return (4 + len(body)).to_bytes(3, "little") + bytes([kind]) + body


def volume(files: list, length: int, erased: int, block: int = 0x1000, blocks: int = None) -> bytes:
    """A volume of one block-map entry (blocks of block bytes, as many as
    length takes unless blocks says otherwise). A file whose attributes ask
    for a data alignment gets a pad file before it."""
    header = bytearray(16) + FFS2.bytes_le + struct.pack("<Q", length) + b"_FVH"
    header += struct.pack("<IHHHBB", 0x4FEFF if erased else 0x4F6FF, 0x48, 0, 0, 0, 2)
    header += struct.pack("<IIII", length // block if blocks is None else blocks, block, 0, 0)
    struct.pack_into("<H", header, 50, -sum(struct.unpack("<36H", header)) & 0xFFFF)
    out = bytearray(header)
    for f in files:
        out += bytes([erased]) * (align8(len(out)) - len(out))
        need = data_alignment(f[19])
        if (len(out) + 24) % need:
            gap = (-(len(out) + 24 + 24)) % need + 24  # a pad file, then the file's header
            out += ffs_file(uuid.UUID(int=(1 << 128) - 1), 0xF0, bytes([erased]) * (gap - 24), erased)
        out += f
    return bytes(out) + bytes([erased]) * (length - len(out))


def small_image(erased: int, dxe_length: int = 0x4000, outer_length: int = 0x3000, damage=None,
                dxe_block: int = 0x1000, dxe_blocks: int = None) -> bytes:
    """An outer volume holding one FV-image file whose LZMA section holds a
    PEI-like volume and a DXE volume (a DXE core, one driver whose file
    has a data checksum and one whose data is 128-byte aligned), then a
    second plain volume. damage(data) may change the LZMA section's data
    (header and stream) first."""
    core = ffs_file(DXE_CORE_GUID, 0x05, section(0x10, pe32plus(0x300, 7)), erased)
    other = ffs_file(uuid.UUID(int=0x1234), 0x07,
                     section(0x10, pe32plus(0x200, 8)) + section(0x15, "Other\0".encode("utf-16-le")), erased, 0x40)
    aligned = ffs_file(uuid.UUID(int=0x1280), 0x07, section(0x10, pe32plus(0x100, 10)), erased, 0x10)
    pei = volume([ffs_file(uuid.UUID(int=0x99), 0x06, section(0x19, b"pei"), erased)], 0x1000, erased)
    dxe = volume([core, other, aligned], dxe_length, erased, dxe_block, dxe_blocks)
    plain = section(0x17, pei) + section(0x17, dxe)
    packed = bytearray(lzma.compress(plain, format=lzma.FORMAT_ALONE))
    struct.pack_into("<Q", packed, 5, len(plain))
    if damage:
        packed = damage(packed)
    guided = section(0x02, LZMA_GUID.bytes_le + struct.pack("<HH", 24, 1) + bytes(packed))
    # The FV-image file carries a data checksum, which the tool has to make afresh.
    outer = volume([ffs_file(uuid.UUID(int=0x0B0B), 0x0B, guided, erased, 0x40)], outer_length, erased)
    tail = volume([ffs_file(uuid.UUID(int=0x03), 0x03, section(0x10, pe32plus(0x100, 9)), erased)], 0x1000, erased)
    return outer + tail


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name: str, data: bytes = None) -> str:
        p = os.path.join(self.dir.name, name)
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    def read(self, path: str) -> bytes:
        with open(path, "rb") as f:
            return f.read()

    def check_image(self, image: bytes) -> Reader:
        reader = Reader(image)
        dxe_files(reader)
        for index, (_, vol) in enumerate(reader.outer):
            reader.files(vol, f"outer volume {index}")
        self.assertEqual(reader.faults, [])
        return reader

    def assert_failure(self, result, words: str):
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("fvtool: "), lines[0])
        self.assertIn(words, lines[0])

    def assert_added(self, before: bytes, after: bytes, added: list):
        """after is before with the added drivers ([(guid, name, image)])
        appended to the DXE volume: every other file unchanged and in its
        place, each new one a DRIVER file of a PE32 and a UI section."""
        self.assertEqual(len(after), len(before))
        old, new = dxe_files(self.check_image(before)), dxe_files(self.check_image(after))
        self.assertEqual(new[:len(old)], old)
        self.assertEqual(len(new), len(old) + len(added))
        for (guid, kind, raw, header), (want_guid, name, image) in zip(new[len(old):], added):
            self.assertEqual((guid, kind), (want_guid, 0x07))
            sections = Reader.sections(raw[header:])
            self.assertEqual([s[0] for s in sections], [0x10, 0x15], "PE32 and UI only, no dependency section")
            self.assertEqual(sections[0][1][sections[0][2]:], image)
            self.assertEqual(sections[1][1][sections[1][2]:], (name + "\0").encode("utf-16-le"))
            # The image inside the PE32 section starts 4-byte aligned (the
            # file itself is 8-byte aligned in the volume).
            self.assertEqual(raw.find(image) % 4, 0)


class SmallImage(ToolCase):
    def test_adds_drivers_under_either_erase_polarity(self):
        for erased in (0xFF, 0x00):
            with self.subTest(erased=erased):
                before = small_image(erased)
                self.check_image(before)  # the fixture itself passes the reader
                a, b = pe32plus(0x500, 2), pe32plus(0x21, 3)
                out = self.path(f"out{erased}.fd")
                result = run(self.path(f"in{erased}.fd", before), "-o", out,
                             "--add", f"{GUID_A}={self.path('A.efi', a)}", "--add", f"{GUID_B}={self.path('Bee.efi', b)}")
                self.assertEqual(result.returncode, 0, result.stderr)
                after = self.read(out)
                self.assert_added(before, after, [(GUID_A, "A", a), (GUID_B, "Bee", b)])
                # The second outer volume is untouched, the first keeps its header.
                self.assertEqual(after[0x3000:], before[0x3000:])
                self.assertEqual(after[:0x48], before[:0x48])

    def test_full_dxe_volume_grows(self):
        """A DXE volume with too little free space grows by whole blocks of
        its block map, just enough for the new files; every file before
        them stays as it was (the 128-byte aligned one too), the outer
        volumes keep their size, and the listing shows the grown volume
        with every original file's line and the new ones."""
        cases = [("4 KiB blocks, erased 0xFF", 0xFF, 0x1000, [0x1800]),
                 ("64-byte blocks, erased 0x00", 0x00, 0x40, [0x900, 0x901]),
                 ("64-byte blocks, erased 0xFF", 0xFF, 0x40, [0xF00])]
        for what, erased, block, sizes in cases:
            with self.subTest(what):
                before = small_image(erased, dxe_length=0x1000, dxe_block=block)
                drivers = [(uuid.UUID(int=0xD000 + n), f"Grow{n}", pe32plus(size, 20 + n)) for n, size in enumerate(sizes)]
                args = [self.path("in.fd", before), "-o", self.path("out.fd"), "--figures"]
                for guid, name, image in drivers:
                    args += ["--add", f"{guid}={self.path(name + '.efi', image)}"]
                result = run(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                after = self.read(self.path("out.fd"))
                self.assert_added(before, after, drivers)
                old_reader, new_reader = Reader(before), Reader(after)
                self.assertEqual([len(v) for _, v in new_reader.outer], [len(v) for _, v in old_reader.outer])
                self.assertEqual(after[0x3000:], before[0x3000:])
                _, old_dxe = volumes_of(old_reader)
                _, new_dxe = volumes_of(new_reader)
                files = new_reader.files(new_dxe, "grown volume")
                last_end = files[-1][0] + len(files[-1][1])
                self.assertGreater(len(new_dxe), len(old_dxe))
                self.assertEqual(len(new_dxe) % block, 0)
                self.assertTrue(len(new_dxe) - block < last_end <= len(new_dxe),
                                f"0x{len(new_dxe):X} bytes for files up to 0x{last_end:X}: not the fewest blocks")
                figures = {k: int(v, 16) for k, v in (w.split("=") for w in result.stdout.split())}
                self.assertEqual((figures["dxe-length-before"], figures["dxe-length-after"]), (len(old_dxe), len(new_dxe)))
                self.assertEqual(new_reader.faults, [])
                # The listing: the DXE volume's line with its new length, then
                # every original file line as it was, then the new ones.
                old_lines, new_lines = self.dxe_listing(self.path("in.fd")), self.dxe_listing(self.path("out.fd"))
                self.assertIn(f"length 0x{len(new_dxe):X} files {len(old_lines) - 1 + len(drivers)} ", new_lines[0])
                self.assertEqual(new_lines[1:len(old_lines)], old_lines[1:])
                added = [l.split() for l in new_lines[len(old_lines):] if l.lstrip().startswith("file ")]
                self.assertEqual([(w[1], w[2], w[-1]) for w in added],
                                 [(str(g).upper(), "DRIVER", name) for g, name, _ in drivers])

    def dxe_listing(self, image: str) -> list:
        """The listing's lines of the volume with the DXE core: its volume line and what it holds."""
        result = run("--list", image)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        core = next(i for i, l in enumerate(lines) if " DXE_CORE " in l)
        start = max(i for i in range(core) if lines[i].lstrip().startswith("volume "))
        depth = len(lines[start]) - len(lines[start].lstrip())
        end = next((i for i in range(start + 1, len(lines))
                    if len(lines[i]) - len(lines[i].lstrip()) <= depth), len(lines))
        return lines[start:end]

    def test_no_room_left(self):
        # The outer volume is 0x3000 bytes: random bytes do not compress, so
        # 0x3000 of them fit a DXE volume of 0x8000 bytes but not the outer
        # one once compressed; 0x4000 of them make the DXE volume of 0x4000
        # bytes grow, and then do not fit the outer one either. A DXE volume
        # whose block map does not add up to its length cannot grow.
        cases = [("outer volume, DXE volume with room", small_image(0xFF, 0x8000), 0x3000,
                  "grows past the volume's end"),
                 ("outer volume, DXE volume grown", small_image(0xFF), 0x4000, "grows past the volume's end"),
                 ("block map short of FvLength", small_image(0xFF, dxe_blocks=3), 0x4000,
                  "block map does not add up to its length 0x4000")]
        for where, image, size, words in cases:
            with self.subTest(where=where):
                out = self.path("out.fd")
                result = run(self.path("in.fd", image), "-o", out, "--add", f"{GUID_A}={self.path('big.efi', pe32plus(size))}")
                self.assert_failure(result, "no room left")
                self.assert_failure(result, words)
                self.assertFalse(os.path.exists(out))

    def test_file_guid_taken(self):
        image = self.path("in.fd", small_image(0xFF))
        driver = self.path("d.efi", pe32plus(0x100))
        cases = [("in the DXE volume", [f"{DXE_CORE_GUID}={driver}"]),
                 ("in another volume", [f"{uuid.UUID(int=0x03)}={driver}"]),
                 ("given twice", [f"{GUID_A}={driver}", f"{str(GUID_A).lower()}={driver}"])]
        for what, adds in cases:
            with self.subTest(what=what):
                args = [image, "-o", self.path("out.fd")]
                for add in adds:
                    args += ["--add", add]
                self.assert_failure(run(*args), "is already in the firmware")

    def test_not_pe32plus(self):
        image = self.path("in.fd", small_image(0xFF))
        no_pe = bytearray(pe32plus(0x100))
        no_pe[0x40:0x44] = b"NE\0\0"
        cases = [("text", b"not an image at all\n" * 8, "no MZ header"),
                 ("no PE signature", bytes(no_pe), "no PE signature"),
                 ("PE32, not PE32+", pe32plus(0x100, magic=0x10B), "optional header magic 0x10B"),
                 ("cut short", pe32plus(0x100)[:0x30], "no MZ header"),
                 ("for another machine than the DXE core", pe32plus(0x100, machine=0xAA64),
                  "an image for AArch64 (machine 0xAA64), and the firmware's DXE core is for X64 (machine 0x8664)")]
        for what, data, words in cases:
            with self.subTest(what=what):
                result = run(image, "-o", self.path("out.fd"), "--add", f"{GUID_A}={self.path('x.efi', data)}")
                self.assert_failure(result, words)

    def test_guid_and_name_from_the_inf_beside_the_image(self):
        image = self.path("in.fd", small_image(0xFF))
        driver = pe32plus(0x80)
        self.path("MyDriver.efi", driver)
        with open(self.path("MyDriver.inf"), "w") as f:
            f.write("[Defines]\n  INF_VERSION = 0x00010017\n  BASE_NAME = NvmeThing  # a comment\n"
                    f"  FILE_GUID = {GUID_B}\n  MODULE_TYPE = UEFI_DRIVER\n")
        out = self.path("out.fd")
        result = run(image, "-o", out, "--add", self.path("MyDriver.efi"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_added(self.read(image), self.read(out), [(GUID_B, "NvmeThing", driver)])
        # Without an INF and without a GUID there is no file name.
        os.remove(self.path("MyDriver.inf"))
        self.assert_failure(run(image, "-o", out, "--add", self.path("MyDriver.efi")), "no file GUID")

    def test_guid_from_the_inf_one_folder_up(self):
        """A binary module keeps an architecture's image in a folder of its
        own (the kit's AARCH64/NvmeRecordDxe.efi): the INF one folder up is
        taken when a [Binaries] section names the image by that path, and
        only then."""
        image = self.path("in.fd", small_image(0xFF))
        driver = pe32plus(0x80, 3)
        os.makedirs(self.path(os.path.join("Module", "X64")))
        self.path(os.path.join("Module", "X64", "MyDriver.efi"), driver)
        inf = self.path(os.path.join("Module", "MyDriver.inf"))
        out = self.path("out.fd")
        head = f"[Defines]\n  BASE_NAME = NvmeThing\n  FILE_GUID = {GUID_B}\n"
        cases = [("names it", "[Binaries.X64]\n  PE32|X64/MyDriver.efi|*\n", True),
                 ("names it with a backslash, among others",
                  "[Binaries.AARCH64]\n  PE32|AARCH64/MyDriver.efi|*\n[Binaries.X64]\n  PE32|X64\\MyDriver.efi|*\n", True),
                 ("names another image", "[Binaries.X64]\n  PE32|MyDriver.efi|*\n", False),
                 ("names it outside [Binaries]", "[Sources]\n  X64/MyDriver.efi|*\n", False)]
        for what, body, taken in cases:
            with self.subTest(what=what):
                with open(inf, "w") as f:
                    f.write(head + body)
                result = run(image, "-o", out, "--add", self.path(os.path.join("Module", "X64", "MyDriver.efi")))
                if taken:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assert_added(self.read(image), self.read(out), [(GUID_B, "NvmeThing", driver)])
                else:
                    self.assert_failure(result, "no file GUID")

    def test_version_is_the_release(self):
        with open(os.path.join(HERE, "..", "..", "VERSION")) as f:
            version = f.readline().strip()
        result = run("--version")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, f"fvtool {version}\n", ""))

    def test_bad_inputs_and_options(self):
        image = self.path("in.fd", small_image(0xFF))
        plain = self.path("plain.fd", small_image(0xFF)[0x3000:])  # the second volume alone: nothing compressed
        cases = [
            ([plain, "-o", self.path("o.fd")], 1, "no LZMA-compressed firmware volume found"),
            ([self.path("zeros.fd", bytes(0x10000)), "--list"], 1, "no firmware volume found"),
            ([self.path("missing.fd"), "--list"], 1, "No such file"),
            ([image, "-o", self.path("o.fd"), "--add", f"{GUID_A}={self.path('nothere.efi')}"], 1, "No such file"),
            # Without a GUID too: the file is missing, whatever its GUID would be.
            ([image, "-o", self.path("o.fd"), "--add", self.path("nothere.efi")], 1, "nothere.efi: No such file"),
            ([image, "-o", os.path.join(self.dir.name, "no", "dir", "o.fd")], 1, "No such file"),
            ([image], 2, "give --list or -o OUT"),
            ([image, "--list", "-o", self.path("o.fd")], 2, "give --list or -o OUT"),
            ([image, "--list", "--add", "x.efi"], 2, "--add needs -o OUT"),
            ([image, "--frobnicate"], 2, "unrecognized arguments"),
        ]
        for args, status, words in cases:
            with self.subTest(args=args[1:]):
                result = run(*args)
                self.assert_failure(result, words)
                self.assertEqual(result.returncode, status)

    def test_damaged_lzma_data_is_named(self):
        def props(value):
            return lambda d: bytes([value]) + d[1:]

        def size(value):
            return lambda d: d[:5] + struct.pack("<Q", value) + d[13:]
        plain = len(Reader(small_image(0xFF)).compressed()[3])
        cases = [("properties byte past pb=4", props(225), "bad LZMA properties byte 0xE1"),
                 ("lc=4 lp=4", props((2 * 5 + 4) * 9 + 4), "LZMA data does not decode"),
                 ("size one more", size(plain + 1), f"decodes to {plain} bytes, its header says {plain + 1}"),
                 ("size far too large", size(1 << 40), "more than a code image holds"),
                 ("stream cut to half", lambda d: d[:len(d) // 2], "LZMA data")]
        for what, damage, words in cases:
            for args in (["--list"], ["-o", self.path("out.fd")]):
                with self.subTest(what=what, args=args):
                    result = run(self.path("in.fd", small_image(0xFF, damage=damage)), *args)
                    self.assert_failure(result, words)
                    self.assertEqual(result.returncode, 1)

    def test_broken_volume_header_is_named(self):
        image = bytearray(small_image(0xFF))
        image[0x20] ^= 0x01  # FvLength changes: the header checksum no longer adds up
        result = run(self.path("in.fd", bytes(image)), "--list")
        self.assert_failure(result, "volume header checksum")


@unittest.skipUnless(os.path.isfile(OVMF_CODE), f"{OVMF_CODE} is not installed (scripts/install-deps.sh)")
class OvmfImage(ToolCase):
    @classmethod
    def setUpClass(cls):
        with open(OVMF_CODE, "rb") as f:
            cls.ovmf = f.read()

    def test_round_trip_keeps_every_file(self):
        out = self.path("out.fd")
        result = run(OVMF_CODE, "-o", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        after = self.read(out)
        self.assertEqual(len(after), len(self.ovmf))
        before_reader, after_reader = self.check_image(self.ovmf), self.check_image(after)
        # The plain data of the compressed section is the same bytes: every
        # file of the PEI and DXE volumes, their headers and free space.
        self.assertEqual(after_reader.compressed()[3], before_reader.compressed()[3])
        self.assertGreater(len(dxe_files(after_reader)), 100)
        # Outside the compressed file: the outer volumes' headers and the
        # volume after it unchanged.
        (_, first), (second_offset, second) = before_reader.outer
        self.assertEqual(after[second_offset:], self.ovmf[second_offset:])
        self.assertEqual(after[:0x78], self.ovmf[:0x78])

    def test_adds_the_driver(self):
        driver = pe32plus(0x1200, 5)
        out = self.path("out.fd")
        result = run(OVMF_CODE, "-o", out, "--add", f"{DRIVER_GUID}={self.path('NvmeRecordDxe.efi', driver)}",
                     "--add", f"{GUID_A}={self.path('Prerequisite.efi', pe32plus(0x900, 6))}", "--figures")
        self.assertEqual(result.returncode, 0, result.stderr)
        after = self.read(out)
        # The free space it reports is the free space there is.
        figures = {k: int(v, 16) for k, v in (w.split("=") for w in result.stdout.split())}
        for when, image in (("before", self.ovmf), ("after", after)):
            reader = Reader(image)
            outer, dxe = volumes_of(reader)
            self.assertEqual((figures[f"outer-free-{when}"], figures[f"dxe-free-{when}"]),
                             (free_space(reader, outer), free_space(reader, dxe)), when)
        self.assert_added(self.ovmf, after, [(DRIVER_GUID, "NvmeRecordDxe", driver),
                                             (GUID_A, "Prerequisite", pe32plus(0x900, 6))])
        # The listing shows the new files in the DXE volume with their names.
        listing = run("--list", out)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        lines = listing.stdout.splitlines()
        dxe_core = next(i for i, l in enumerate(lines) if " DXE_CORE " in l)
        mine = [l.split() for l in lines[dxe_core:] if str(DRIVER_GUID).upper() in l or str(GUID_A).upper() in l]
        self.assertEqual([(w[1], w[2], w[-1]) for w in mine],
                         [(str(DRIVER_GUID).upper(), "DRIVER", "NvmeRecordDxe"),
                          (str(GUID_A).upper(), "DRIVER", "Prerequisite")])
        # Adding a file again is refused.
        again = run(out, "-o", self.path("again.fd"), "--add", f"{DRIVER_GUID}={self.path('NvmeRecordDxe.efi')}")
        self.assert_failure(again, "is already in the firmware")

    def test_list_names_the_nesting(self):
        result = run("--list", OVMF_CODE)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        kinds = [l.split()[0] + " " + l.split()[1] for l in lines if l.split()[0] in ("volume", "section")]
        # The outer volume, its FV-image file's LZMA section, two volumes in
        # it (PEI and DXE), then the second outer volume.
        self.assertEqual([k for k in kinds if k.startswith("volume")], ["volume " + str(FFS2).upper()] * 4)
        self.assertEqual([k for k in kinds if k.startswith("section")],
                         ["section GUID_DEFINED", "section FIRMWARE_VOLUME_IMAGE", "section FIRMWARE_VOLUME_IMAGE"])
        self.assertTrue(any(" DXE_CORE " in l and l.endswith("DxeCore") for l in lines))
        self.assertTrue(any(" PEI_CORE " in l and l.endswith("PeiCore") for l in lines))

    def test_the_kit_inf_names_the_driver(self):
        """The INF the kit ships gives the driver's file GUID and name."""
        kit = os.path.join(self.dir.name, "NvmeRecordDxe.inf")
        with open(DRIVER_INF) as src, open(kit, "w") as dst:
            dst.write(src.read())
        driver = pe32plus(0x400, 4)
        self.path("NvmeRecordDxe.efi", driver)
        out = self.path("out.fd")
        result = run(OVMF_CODE, "-o", out, "--add", self.path("NvmeRecordDxe.efi"))
        self.assertEqual(result.returncode, 0, result.stderr)
        new = dxe_files(self.check_image(self.read(out)))[-1]
        self.assertEqual(new[0], DRIVER_GUID)


def aarch64_driver() -> tuple:
    """(where it came from, image): the build's AArch64 driver image, or
    one made here with the AArch64 machine type when there is none."""
    built = os.path.join(EFI_AARCH64_DIR, "NvmeRecordDxe.efi") if EFI_AARCH64_DIR else ""
    if built and os.path.isfile(built):
        with open(built, "rb") as f:
            return built, f.read()
    return "made here", pe32plus(0x1600, 12, machine=0xAA64)


@unittest.skipUnless(os.path.isfile(AAVMF_CODE), f"{AAVMF_CODE} is not installed (scripts/install-deps.sh)")
class AavmfImage(ToolCase):
    def test_adds_an_aarch64_driver_to_the_full_dxe_volume(self):
        """AAVMF's DXE volume has 16 bytes free: it grows for the driver,
        the outer volume's free space takes the recompressed file (which
        may come out smaller than the original: this LZMA packs tighter),
        and the listing shows the driver in the grown volume. The image is
        laid out as the kit ships it, in AARCH64/ below the INF, which gives
        its file GUID and name."""
        source, driver = aarch64_driver()
        pe = struct.unpack_from("<I", driver, 0x3C)[0]
        self.assertEqual(struct.unpack_from("<H", driver, pe + 4)[0], 0xAA64, f"{source} is not an AArch64 image")
        with open(AAVMF_CODE, "rb") as f:
            before = f.read()
        os.makedirs(self.path(os.path.join("NvmeRecordDxe", "AARCH64")))
        with open(DRIVER_INF) as src, open(self.path(os.path.join("NvmeRecordDxe", "NvmeRecordDxe.inf")), "w") as dst:
            dst.write(src.read())
        shipped = self.path(os.path.join("NvmeRecordDxe", "AARCH64", "NvmeRecordDxe.efi"), driver)
        out = self.path("out.fd")
        result = run(AAVMF_CODE, "-o", out, "--add", shipped, "--figures")
        self.assertEqual(result.returncode, 0, result.stderr)
        after = self.read(out)
        figures = {k: int(v, 16) for k, v in (w.split("=") for w in result.stdout.split())}
        old_reader, new_reader = Reader(before), Reader(after)
        (old_outer, old_dxe), (new_outer, new_dxe) = volumes_of(old_reader), volumes_of(new_reader)
        self.assertLess(free_space(old_reader, old_dxe), len(driver), "the DXE volume had room: nothing to grow")
        self.assertEqual((figures["dxe-length-before"], figures["dxe-length-after"]), (len(old_dxe), len(new_dxe)))
        self.assertGreater(len(new_dxe), len(old_dxe))
        self.assertEqual(len(new_outer), len(old_outer))
        self.assertEqual(figures["outer-free-after"], free_space(new_reader, new_outer))
        self.assert_added(before, after, [(DRIVER_GUID, "NvmeRecordDxe", driver)])
        listing = run("--list", out)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        lines = listing.stdout.splitlines()
        core = next(i for i, l in enumerate(lines) if " DXE_CORE " in l)
        self.assertIn(f"length 0x{len(new_dxe):X} ", lines[core - 1])
        mine = [l.split() for l in lines[core:] if str(DRIVER_GUID).upper() in l]
        self.assertEqual([(w[2], w[-1]) for w in mine], [("DRIVER", "NvmeRecordDxe")])


if __name__ == "__main__":
    unittest.main()
