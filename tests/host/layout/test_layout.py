#!/usr/bin/env python3
"""Packs kernels into images and reads every field of the layout back from the
files, checking each against the layout's rules."""
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

import image_info

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PACK = os.path.join(ROOT, "tools", "pack_image.py")
INPUTS = None

CODE_START = 0x1000
STACK_SIZE = 0x1000
HEAP_SIZE = 0x10000
KERNEL_OFFSET = 0x8000
EARLY_CACHE_HEADROOM = 0x104000

# Objects the compiled boot-wrapper code reaches by address.
GOT_OBJECTS = {"payload_end", "payload_start", "heap_next_free", "heap_live_count", "heap_start",
               "heap_end", "xz_crc32_table", "halt_with_message", "unpack_output",
               "unpack_machine_number"}
BSS_OBJECTS = {"heap_start", "heap_end", "heap_next_free", "heap_live_count", "xz_crc32_table",
               "unpack_output", "unpack_machine_number"}

# Hand-written code at the start of the code region, in layout order.
HAND_WRITTEN_ORDER = ["boot_entry", "choose_kernel_destination", "resume_after_move",
                      "move_image_upward", "fixup_and_unpack", "position_table", "caches_enable",
                      "run_processor_routine", "processor_cache_table", "caches_disable",
                      "caches_clean_range", "hyp_handoff_vectors", "branch_to_kernel",
                      "hyp_mmu_off_and_jump", "uefi_handoff_entry"]


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def kernel_bytes(size, seed):
    rng = random.Random(seed)
    return bytes(rng.choice(b"\x00\x00\x00\xe5\xeb\x10\x20") for _ in range(size))


def pack(tmp, name, kernel, extra_args=()):
    path = os.path.join(tmp, name)
    if kernel is not None:
        with open(path + ".kernel", "wb") as f:
            f.write(kernel)
    out = os.path.join(tmp, name + ".img")
    result = subprocess.run([sys.executable, PACK, "--inputs", INPUTS, "--kernel", path + ".kernel",
                             "--out", out, *extra_args],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result, out


class PackedImage(unittest.TestCase):
    kernels = {"small": kernel_bytes(1000, 1), "odd": kernel_bytes(300001, 2), "tiny": b"\x01"}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.images = {}
        for name, kernel in cls.kernels.items():
            result, out = pack(cls.tmp.name, name, kernel, ("--extra-size", "0x3a03c"))
            if result.returncode != 0:
                raise AssertionError(result.stdout)
            cls.images[name] = image_info.parse_image(out)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def each(self):
        for name, info in self.images.items():
            with self.subTest(kernel=name):
                yield name, info, info["symbols"]

    def test_boot_header(self):
        for _, info, sym in self.each():
            h, data = info["header"], info["data"]
            self.assertEqual(data[:2], b"MZ")
            self.assertEqual(h["prologue"], (0xE2255A4D, 0xE2255A4D))
            self.assertEqual(h["nop_slide"], [0xE1A00000] * 6)
            self.assertEqual(sym["boot_entry"], CODE_START)
            self.assertEqual(h["entry_target"], sym["boot_entry"])
            self.assertEqual(h["entry_branch"], 0xEA0003F6)
            self.assertEqual(h["magic"], 0x016F2818)
            self.assertEqual(h["start_address"], 0)
            self.assertEqual(h["end_address"], len(data))
            self.assertEqual(h["end_address"], sym["__data_end"])
            self.assertEqual(len(data) % 512, 0)
            self.assertEqual(data[0x30:0x34], b"\x01\x02\x03\x04")
            self.assertEqual(h["extension_magic"], 0x45454545)
            self.assertEqual(h["pe_header_offset"], 0x40)

    def test_pe_headers(self):
        for _, info, sym in self.each():
            pe, data = info["pe"], info["data"]
            data_start = sym["__data_region_start"]
            self.assertEqual(data_start % 0x1000, 0)
            self.assertEqual(pe["signature"], b"PE\0\0")
            fixed = {"machine": 0x01C2, "number_of_sections": 2, "time_date_stamp": 0,
                     "pointer_to_symbol_table": 0, "number_of_symbols": 0,
                     "size_of_optional_header": 0x90, "characteristics": 0x0306, "magic": 0x010B,
                     "linker_version": (0x02, 0x14), "size_of_uninitialized_data": 0,
                     "base_of_code": 0x1000, "image_base": 0, "section_alignment": 0x1000,
                     "file_alignment": 0x200, "os_version": (0, 0), "image_version": (1, 0),
                     "subsystem_version": (0, 0), "win32_version_value": 0,
                     "size_of_headers": 0x1000, "checksum": 0, "subsystem": 10,
                     "dll_characteristics": 0, "reserve_commit_loader_flags": [0] * 5,
                     "number_of_rva_and_sizes": 6, "data_directories": [(0, 0)] * 6,
                     "section_table_offset": 0xE8}
            for field, value in fixed.items():
                self.assertEqual(pe[field], value, field)
            # The stack follows bss at an 8-byte boundary, the heap the stack;
            # the image size covers the heap, rounded to the section alignment.
            self.assertEqual(sym["__bss_start"], sym["__data_end"])
            self.assertEqual(sym["__stack_end"], align(sym["__bss_end"], 8) + STACK_SIZE)
            self.assertEqual(sym["__heap_end"], sym["__stack_end"] + HEAP_SIZE)
            size_of_image = align(sym["__heap_end"], 0x1000)
            self.assertEqual(pe["size_of_image"], size_of_image)
            self.assertEqual(pe["size_of_code"], data_start - 0x1000)
            self.assertEqual(pe["size_of_initialized_data"], size_of_image - data_start)
            self.assertEqual(pe["address_of_entry_point"], sym["uefi_image_entry"])
            self.assertEqual(pe["base_of_data"], data_start)
            text, data_section = pe["sections"]
            self.assertEqual(text["name"], b".text\0\0\0")
            self.assertEqual((text["virtual_size"], text["size_of_raw_data"]),
                             (pe["size_of_code"], pe["size_of_code"]))
            self.assertEqual((text["virtual_address"], text["pointer_to_raw_data"]), (0x1000, 0x1000))
            self.assertEqual(text["relocations_and_line_numbers"], (0, 0, 0, 0))
            self.assertEqual(text["characteristics"], 0x60000020)
            self.assertEqual(data_section["name"], b".data\0\0\0")
            self.assertEqual(data_section["virtual_size"], size_of_image - data_start)
            self.assertEqual(data_section["virtual_address"], data_start)
            self.assertEqual(data_section["pointer_to_raw_data"], data_start)
            self.assertEqual(data_section["size_of_raw_data"], len(data) - data_start)
            self.assertEqual(data_section["relocations_and_line_numbers"], (0, 0, 0, 0))
            self.assertEqual(data_section["characteristics"], 0xC0000040)
            # Header fill up to the code.
            self.assertEqual(data[0x138:0x1000].strip(b"\0"), b"")

    def test_extension_table(self):
        for _, info, sym in self.each():
            offset = info["header"]["extension_offset"]
            self.assertEqual(offset, sym["boot_extension_table"])
            self.assertEqual(offset % 4, 0)
            self.assertEqual(info["extension"],
                             [(b"TQPV", [sym["payload_end"] - 4, 0x3A03C, KERNEL_OFFSET, HEAP_SIZE])])
            # Behind every routine of the code region, before the read-only data.
            self.assertGreater(offset, sym["uefi_image_entry"])
            self.assertLessEqual(offset + 7 * 4, sym["payload_start"])

    def test_payload_and_trailer(self):
        for name, info, sym in self.each():
            data = info["data"]
            start, end = sym["payload_start"], sym["payload_end"]
            stream = data[start:end - 4]
            self.assertEqual(stream[:8], bytes.fromhex("fd377a585a000001"), "CRC32 stream flags")
            # One block: ARM filter without properties, then LZMA2 with a 32 MiB
            # dictionary, no sizes in the header.
            self.assertEqual(stream[12:20], bytes.fromhex("0201070021011a00"))
            size = struct.unpack("<I", data[end - 4:end])[0]
            self.assertEqual(size, len(self.kernels[name]))
            unpacked = subprocess.run(["xz", "-dc", "--single-stream"], input=data[start:end],
                                      stdout=subprocess.PIPE, check=True).stdout
            self.assertEqual(unpacked, self.kernels[name])
            # Zero fill up to the data region.
            self.assertEqual(data[end:sym["__data_region_start"]].strip(b"\0"), b"")

    def test_global_offset_table(self):
        for _, info, sym in self.each():
            data = info["data"]
            self.assertEqual(sym["__got_start"], sym["__data_region_start"], "GOT opens the data region")
            words = [struct.unpack_from("<I", data, a)[0] for a in range(sym["__got_start"], sym["__got_end"], 4)]
            self.assertEqual(sorted(words), sorted(sym[name] for name in GOT_OBJECTS))

    def test_bss_holds_only_the_wrappers_variables(self):
        for _, info, sym in self.each():
            inside = {name for name, address in sym.items()
                      if sym["__bss_start"] <= address < sym["__bss_end"] and not name.startswith("__")}
            self.assertEqual(inside, BSS_OBJECTS)
            self.assertEqual(sym["__bss_end"] - sym["__bss_start"], 1048)

    def test_hand_written_code_order(self):
        for _, info, sym in self.each():
            addresses = [sym[name] for name in HAND_WRITTEN_ORDER]
            self.assertEqual(addresses, sorted(addresses))
            self.assertEqual(len(set(addresses)), len(addresses))
            for aligned in ("hyp_handoff_vectors", "hyp_vector_table"):
                self.assertEqual(sym[aligned] % 32, 0, aligned)
            # Everything that runs after a move lies behind the copy's start.
            copy_start = sym["resume_after_move"] & ~31
            for name in ("hyp_vector_table", "unpack_kernel_image", "halt_with_message", "payload_start"):
                self.assertGreaterEqual(sym[name], copy_start, name)

    def test_position_table(self):
        for _, info, sym in self.each():
            base = sym["position_table"]
            words = struct.unpack_from("<9I", info["data"], base)
            word5, word8 = base + 20, base + 32
            expected = [base, sym["__bss_start"], sym["__bss_end"], sym["__got_start"], sym["__got_end"],
                        sym["__stack_end"] - word5, sym["__data_end"] - word5,
                        sym["__bss_end"] - sym["resume_after_move"] + EARLY_CACHE_HEADROOM,
                        sym["payload_end"] - 4 - word8]
            self.assertEqual(list(words), [w & 0xFFFFFFFF for w in expected])
            stack_word = sym["uefi_handoff_entry_end"]
            self.assertEqual(struct.unpack_from("<I", info["data"], stack_word)[0],
                             (sym["__stack_end"] - stack_word) & 0xFFFFFFFF)


    def test_no_absolute_address_outside_the_headers_and_tables(self):
        # The image runs wherever it is loaded: the only link addresses stored
        # in it are the loaders' header fields, position-table words 0-4, the
        # extension table and the GOT (which the entry code fixes up).
        for name, info, sym in self.each():
            elf = os.path.join(self.tmp.name, name + ".img.elf")
            out = subprocess.run(["arm-none-eabi-readelf", "-rW", elf], stdout=subprocess.PIPE,
                                 text=True, check=True).stdout
            section, sites = None, []
            for line in out.splitlines():
                if line.startswith("Relocation section"):
                    section = line.split("'")[1]
                elif section in (".rel.text", ".rel.data") and " R_ARM_ABS32 " in line:
                    sites.append(int(line.split()[0], 16))
            table = sym["position_table"]
            allowed = set(range(0, 0x138)) | set(range(table, table + 20)) | \
                set(range(sym["boot_extension_table"], sym["boot_extension_table"] + 28))
            self.assertEqual([hex(a) for a in sites if a not in allowed], [])


class PackErrors(unittest.TestCase):
    def test_missing_or_empty_kernel_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, kernel, message in (("missing", None, "does not exist"), ("empty", b"", "is empty")):
                with self.subTest(name):
                    result, out = pack(tmp, name, kernel)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(message, result.stdout)
                    self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    INPUTS = sys.argv.pop(1)
    unittest.main()
