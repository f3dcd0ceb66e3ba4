#!/usr/bin/env python3
"""Shows the boot header, PE/COFF headers and extension table of a boot image.

Reads them back from the file, and (when IMAGE.elf lies beside it) the
link-time symbols, which locate the payload. Files that are not boot images
of this kind (other kernels among them, even when they carry the same magic
word) are refused, and so are images that end before the end their header
gives.
"""
import argparse
import os
import struct
import subprocess
import sys

BOOT_HEADER_SIZE = 0x40
PROLOGUE = (0xE2255A4D, 0xE2255A4D)
BOOT_IMAGE_MAGIC = 0x016F2818
ENDIAN_MARKER = 0x04030201
EXTENSION_TABLE_MAGIC = 0x45454545
PE_SIGNATURE = b"PE\0\0"
COFF_HEADER_SIZE = 20
OPTIONAL_HEADER_SIZE = 0x90       # PE32 with six data directories
SECTION_HEADER_SIZE = 40
TQPV_FIELDS = ("size trailer at", "kernel extra size", "kernel offset", "heap size")


class NotABootImage(Exception):
    """The file is not a boot image of this kind; the text says what is missing."""


class TruncatedImage(Exception):
    """A boot image shorter than the end its own header gives."""

    def __init__(self, size, end):
        super().__init__(f"truncated: {size} of the {end} bytes its header gives "
                         f"({end - size} missing)")


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def parse_header(data):
    h = {
        "prologue": (u32(data, 0), u32(data, 4)),
        "nop_slide": [u32(data, 8 + 4 * i) for i in range(6)],
        "entry_branch": u32(data, 0x20),
        "magic": u32(data, 0x24),
        "start_address": u32(data, 0x28),
        "end_address": u32(data, 0x2C),
        "endian_marker": u32(data, 0x30),
        "extension_magic": u32(data, 0x34),
        "extension_offset": u32(data, 0x38),
        "pe_header_offset": u32(data, 0x3C),
    }
    branch = h["entry_branch"]
    offset = (branch & 0xFFFFFF) << 2
    if offset & 0x2000000:
        offset -= 0x4000000
    h["entry_target"] = 0x20 + 8 + offset
    return h


def parse_pe(data, pe):
    coff = pe + 4
    opt = coff + 20
    p = {
        "signature": data[pe:pe + 4],
        "machine": u16(data, coff),
        "number_of_sections": u16(data, coff + 2),
        "time_date_stamp": u32(data, coff + 4),
        "pointer_to_symbol_table": u32(data, coff + 8),
        "number_of_symbols": u32(data, coff + 12),
        "size_of_optional_header": u16(data, coff + 16),
        "characteristics": u16(data, coff + 18),
        "magic": u16(data, opt),
        "linker_version": (data[opt + 2], data[opt + 3]),
        "size_of_code": u32(data, opt + 4),
        "size_of_initialized_data": u32(data, opt + 8),
        "size_of_uninitialized_data": u32(data, opt + 12),
        "address_of_entry_point": u32(data, opt + 16),
        "base_of_code": u32(data, opt + 20),
        "base_of_data": u32(data, opt + 24),
        "image_base": u32(data, opt + 28),
        "section_alignment": u32(data, opt + 32),
        "file_alignment": u32(data, opt + 36),
        "os_version": (u16(data, opt + 40), u16(data, opt + 42)),
        "image_version": (u16(data, opt + 44), u16(data, opt + 46)),
        "subsystem_version": (u16(data, opt + 48), u16(data, opt + 50)),
        "win32_version_value": u32(data, opt + 52),
        "size_of_image": u32(data, opt + 56),
        "size_of_headers": u32(data, opt + 60),
        "checksum": u32(data, opt + 64),
        "subsystem": u16(data, opt + 68),
        "dll_characteristics": u16(data, opt + 70),
        "reserve_commit_loader_flags": [u32(data, opt + 72 + 4 * i) for i in range(5)],
        "number_of_rva_and_sizes": u32(data, opt + 92),
        "data_directories": [(u32(data, opt + 96 + 8 * i), u32(data, opt + 100 + 8 * i))
                             for i in range(6)],
    }
    sections = []
    table = opt + p["size_of_optional_header"]
    for i in range(p["number_of_sections"]):
        s = table + 40 * i
        sections.append({
            "offset": s,
            "name": data[s:s + 8],
            "virtual_size": u32(data, s + 8),
            "virtual_address": u32(data, s + 12),
            "size_of_raw_data": u32(data, s + 16),
            "pointer_to_raw_data": u32(data, s + 20),
            "relocations_and_line_numbers": (u32(data, s + 24), u32(data, s + 28),
                                             u16(data, s + 32), u16(data, s + 34)),
            "characteristics": u32(data, s + 36),
        })
    p["sections"] = sections
    p["section_table_offset"] = table
    return p


def parse_extension_table(data, offset):
    tags = []
    while True:
        length = u32(data, offset)
        if length == 0:
            break
        code = data[offset + 4:offset + 8]
        words = [u32(data, offset + 8 + 4 * i) for i in range(length - 2)]
        tags.append((code, words))
        offset += 4 * length
    return tags


def read_symbols(elf):
    """Link-time symbols of the image ELF: name -> address."""
    result = subprocess.run(["arm-none-eabi-nm", elf], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    symbols = {}
    if result.returncode != 0:
        return symbols
    for line in result.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    return symbols


def check_image(data):
    """NotABootImage unless data holds the boot header, the PE/COFF headers
    and a terminated extension table of a boot image, all inside the file."""
    if len(data) < BOOT_HEADER_SIZE:
        raise NotABootImage("shorter than the %d-byte boot header" % BOOT_HEADER_SIZE)
    if (u32(data, 0), u32(data, 4)) != PROLOGUE:
        raise NotABootImage("no MZ prologue at offset 0")
    if u32(data, 0x24) != BOOT_IMAGE_MAGIC:
        raise NotABootImage("no boot magic at 0x24")
    if u32(data, 0x30) != ENDIAN_MARKER:
        raise NotABootImage("no little-endian marker at 0x30")
    if u32(data, 0x34) != EXTENSION_TABLE_MAGIC:
        raise NotABootImage("no extension table")
    pe = u32(data, 0x3C)
    optional = pe + 4 + COFF_HEADER_SIZE
    if optional > len(data) or data[pe:pe + 4] != PE_SIGNATURE:
        raise NotABootImage("no PE/COFF header")
    sections_end = optional + u16(data, pe + 20) + SECTION_HEADER_SIZE * u16(data, pe + 6)
    if u16(data, pe + 20) < OPTIONAL_HEADER_SIZE or sections_end > len(data):
        raise NotABootImage("PE/COFF headers cut off")
    offset = u32(data, 0x38)
    if offset % 4:
        raise NotABootImage("extension table not word-aligned")
    while True:
        if offset + 4 > len(data):
            raise NotABootImage("extension table runs past the end of the file")
        length = u32(data, offset)
        if length == 0:
            break
        if length < 2:
            raise NotABootImage("extension tag of %d words" % length)
        offset += 4 * length


def parse_image(path):
    """The image's fields; OSError when the file cannot be read,
    NotABootImage when it is not an image of this kind, TruncatedImage when
    it ends before its header says."""
    with open(path, "rb") as f:
        data = f.read()
    check_image(data)
    header = parse_header(data)
    if len(data) < header["end_address"]:
        raise TruncatedImage(len(data), header["end_address"])
    info = {
        "data": data,
        "header": header,
        "pe": parse_pe(data, header["pe_header_offset"]),
        "extension": parse_extension_table(data, header["extension_offset"]),
    }
    elf = path + ".elf"
    if os.path.exists(elf):
        info["symbols"] = read_symbols(elf)
    return info


def describe_tag(code, words):
    if code == b"TQPV" and len(words) == len(TQPV_FIELDS):
        return ", ".join(f"{label} {w:#x}" for label, w in zip(TQPV_FIELDS, words))
    return "words " + ", ".join(f"{w:#x}" for w in words)


def show(path, info):
    h, pe, data = info["header"], info["pe"], info["data"]
    print(f"{path}: {len(data)} bytes")
    print(f"  boot header: magic {h['magic']:#010x}, entry at {h['entry_target']:#x}, "
          f"end {h['end_address']:#x}, extension table at {h['extension_offset']:#x}")
    print(f"  PE/COFF: entry point {pe['address_of_entry_point']:#x}, code {pe['size_of_code']:#x}"
          f" bytes, image size {pe['size_of_image']:#x}")
    for s in pe["sections"]:
        name = s["name"].rstrip(b"\0").decode(errors="replace")
        print(f"    {name:6} at {s['virtual_address']:#08x}: {s['size_of_raw_data']:#x} in the file,"
              f" {s['virtual_size']:#x} in memory")
    for code, words in info["extension"]:
        print(f"  tag {code.decode(errors='replace')}: {describe_tag(code, words)}")
    symbols = info.get("symbols", {})
    start, end = symbols.get("payload_start"), symbols.get("payload_end")
    if start is not None and end is not None and start + 4 <= end <= len(data):
        size = struct.unpack_from("<I", data, end - 4)[0]
        print(f"  payload: {end - start} bytes at {start:#x}, unpacks to {size} bytes")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", help="the boot image (IMAGE.elf beside it adds the payload)")
    args = parser.parse_args(argv)
    try:
        info = parse_image(args.image)
    except OSError as error:
        print(f"image_info: cannot read {args.image}: {error.strerror}", file=sys.stderr)
        return 1
    except NotABootImage as error:
        print(f"image_info: {args.image}: not a boot image of this kind ({error})", file=sys.stderr)
        return 1
    except TruncatedImage as error:
        print(f"image_info: {args.image}: {error}", file=sys.stderr)
        return 1
    show(args.image, info)
    return 0


if __name__ == "__main__":
    sys.exit(main())
