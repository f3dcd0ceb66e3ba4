#!/usr/bin/env python3
"""Checks the processor table of the cache code in a linked boot image.

Reads `processor_cache_table` out of the image ELF and checks each row's
MIDR value and mask, that each slot is either `mov pc, lr` or a branch to the
routine the row names, and which row a set of processor IDs selects.

Usage: test_cache_table.py (--elf IMAGE.elf | --inputs link_inputs.txt --pack pack_image.py)
With --inputs the image is linked first, around a small stand-in kernel.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import unittest

ROW_COUNT = 19
ROW_SIZE = 20
SLOT_OFFSETS = {"enable": 8, "disable": 12, "clean": 16}
MOV_PC_LR = 0xE1A0F00E

V4_ON, V4_OFF = "v4_mmu_caches_enable", "v4_mmu_caches_disable"

# Row: midr_value, midr_mask, enable, disable, clean (None: mov pc, lr).
EXPECTED_ROWS = [
    (0x41000000, 0xFF00F000, None, None, None),
    (0x41007000, 0xFFF8FE00, None, None, None),
    (0x41807200, 0xFFFFFF00, V4_ON, V4_OFF, None),
    (0x41007400, 0xFF00FF00, "mpu3_caches_enable", "mpu3_caches_disable", "mpu3_caches_clean"),
    (0x41009400, 0xFF00FF00, "mpu4_caches_enable", "mpu4_caches_disable", "mpu4_caches_clean"),
    (0x41069260, 0xFF0FFFF0, V4_ON, V4_OFF, "v5tej_caches_clean"),
    (0x00007000, 0x0000F000, None, None, None),
    (0x4401A100, 0xFFFFFFE0, V4_ON, V4_OFF, "v4_caches_clean"),
    (0x6901B110, 0xFFFFFFF0, V4_ON, V4_OFF, "v4_caches_clean"),
    (0x56056900, 0xFFFFFF00, V4_ON, V4_OFF, "v4_caches_clean"),
    (0x56158000, 0xFFFFF000, V4_ON, V4_OFF, "v5tej_caches_clean"),
    (0x56050000, 0xFF0F0000, V4_ON, V4_OFF, "v5tej_caches_clean"),
    (0x66015261, 0xFF01FFF1, "fa526_caches_enable", V4_OFF, "fa526_caches_clean"),
    (0x00020000, 0x000F0000, V4_ON, V4_OFF, "v4_caches_clean"),
    (0x00050000, 0x000F0000, V4_ON, V4_OFF, "v4_caches_clean"),
    (0x00060000, 0x000F0000, V4_ON, V4_OFF, "v5tej_caches_clean"),
    (0x0007B000, 0x000FF000, "v6_caches_enable", V4_OFF, "v6_caches_clean"),
    (0x000F0000, 0x000F0000, "v7_mmu_caches_enable", "v7_mmu_caches_disable", "v7_caches_clean"),
    (0x00000000, 0x00000000, None, None, None),
]

# Processor IDs and the row that must serve them (first match wins).
MIDR_CASES = [
    # Processors the emulator models.
    ("arm926", 0x41069265, 5),  # not the ARMv5TEJ catch-all, row 15
    ("arm946_protection_unit", 0x41059461, 4),
    ("arm1026", 0x4106A262, 15),
    ("arm1136", 0x4117B363, 16),
    ("arm1136_r2", 0x4107B362, 16),
    ("arm1176_revised_scheme", 0x410FB767, 17),
    ("arm11mpcore", 0x410FB022, 17),
    ("cortex_a7", 0x410FC075, 17),
    ("cortex_a8", 0x410FC080, 17),
    ("cortex_a9", 0x410FC090, 17),
    ("cortex_a15", 0x414FC0F0, 17),
    ("cortex_r5", 0x411FC153, 17),
    ("ti925t", 0x54029252, 13),
    ("sa1100", 0x4401A11B, 7),
    ("sa1110", 0x6901B119, 8),
    ("pxa250", 0x69052100, 14),
    ("pxa270", 0x69054117, 14),
    # Processors the emulator does not model.
    ("pre_arm7", 0x41560610, 0),
    ("early_arm7", 0x41007100, 1),
    ("arm720t", 0x41807203, 2),
    ("arm740t_protection_unit", 0x41807400, 3),
    ("early_arm7_other_maker", 0x44007000, 6),
    ("marvell_variant0_part69x", 0x56056931, 9),
    ("marvell_variant1_part8xx", 0x56158040, 10),  # before the Marvell catch-all, row 11
    ("marvell_other_armv5te", 0x56251311, 11),
    ("fa526", 0x66015261, 12),
    ("armv6_outside_b_parts", 0x4107C000, 18),
    ("unknown_armv4", 0x12011234, 18),
    ("all_zero", 0x00000000, 18),
]


class Elf:
    """Sections and symbols of a 32-bit little-endian ELF file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:6] != b"\x7fELF\x01\x01":
            raise ValueError(f"{path} is not a 32-bit little-endian ELF file")
        shoff, = struct.unpack_from("<I", self.data, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", self.data, 0x2E)
        self.sections = [struct.unpack_from("<10I", self.data, shoff + i * shentsize)
                         for i in range(shnum)]
        self.symbols = {}
        for sh in self.sections:
            if sh[1] != 2:  # SHT_SYMTAB
                continue
            strtab = self.sections[sh[6]]
            for offset in range(sh[4], sh[4] + sh[5], 16):
                name, value, _size, _info, _other, _shndx = struct.unpack_from(
                    "<IIIBBH", self.data, offset)
                text = self._string(strtab[4] + name)
                if text and not text.startswith("$"):  # skip mapping symbols
                    self.symbols.setdefault(text, value & ~1)

    def _string(self, offset):
        return self.data[offset:self.data.index(b"\0", offset)].decode()

    def read(self, address, size):
        for sh in self.sections:
            sh_type, sh_addr, sh_offset, sh_size = sh[1], sh[3], sh[4], sh[5]
            if sh_type == 1 and sh_addr <= address and address + size <= sh_addr + sh_size:
                start = sh_offset + address - sh_addr
                return self.data[start:start + size]
        raise ValueError(f"no section holds 0x{address:x}+{size}")


def link_image(inputs, pack_tool, directory):
    kernel = os.path.join(directory, "kernel.bin")
    with open(kernel, "wb") as f:
        f.write(bytes(range(256)) * 16)
    out = os.path.join(directory, "image.bin")
    subprocess.run([sys.executable, pack_tool, "--inputs", inputs, "--kernel", kernel,
                    "--out", out], check=True)
    return out + ".elf"


def branch_target(word, address):
    """Target of an unconditional A32 B at `address`, None when `word` is not one."""
    if word & 0xFF000000 != 0xEA000000:
        return None
    offset = word & 0xFFFFFF
    if offset & 0x800000:
        offset -= 0x1000000
    return (address + 8 + (offset << 2)) & 0xFFFFFFFF


def matching_row(rows, midr):
    for index, (value, mask, *_slots) in enumerate(rows):
        if (midr ^ value) & mask == 0:
            return index
    return None


ELF_PATH = None


class ProcessorCacheTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.elf = Elf(ELF_PATH)
        if "processor_cache_table" not in cls.elf.symbols:
            raise AssertionError(f"{ELF_PATH} has no symbol processor_cache_table")
        cls.table = cls.elf.symbols["processor_cache_table"]
        raw = cls.elf.read(cls.table, ROW_COUNT * ROW_SIZE)
        cls.rows = [struct.unpack_from("<5I", raw, i * ROW_SIZE) for i in range(ROW_COUNT)]

    def test_rows_select_and_dispatch_as_the_table_says(self):
        for index, (expected, row) in enumerate(zip(EXPECTED_ROWS, self.rows)):
            value, mask, *routines = expected
            with self.subTest(row=index):
                self.assertEqual((row[0], row[1]), (value, mask),
                                 f"row {index}: midr_value/midr_mask")
                for (slot, offset), routine, word in zip(SLOT_OFFSETS.items(), routines, row[2:]):
                    where = f"row {index} {slot} slot (0x{word:08x})"
                    if routine is None:
                        self.assertEqual(word, MOV_PC_LR, f"{where}: expected mov pc, lr")
                        continue
                    self.assertIn(routine, self.elf.symbols, f"{where}: no symbol {routine}")
                    target = branch_target(word, self.table + index * ROW_SIZE + offset)
                    self.assertIsNotNone(target, f"{where}: not an unconditional B")
                    self.assertEqual(target, self.elf.symbols[routine],
                                     f"{where}: branches to 0x{target:x}, not to {routine}")

    def test_midr_selects_first_matching_row(self):
        for name, midr, expected in MIDR_CASES:
            with self.subTest(processor=name, midr=f"0x{midr:08x}"):
                self.assertEqual(matching_row(self.rows, midr), expected)


def main():
    global ELF_PATH
    parser = argparse.ArgumentParser()
    parser.add_argument("--elf", help="linked image ELF")
    parser.add_argument("--inputs", help="link_inputs.txt of a target build")
    parser.add_argument("--pack", help="tools/pack_image.py")
    args, rest = parser.parse_known_args()
    with tempfile.TemporaryDirectory() as directory:
        if args.elf:
            ELF_PATH = args.elf
        elif args.inputs and args.pack:
            ELF_PATH = link_image(args.inputs, args.pack, directory)
        else:
            parser.error("give --elf, or --inputs and --pack")
        unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
