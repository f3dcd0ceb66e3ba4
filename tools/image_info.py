#!/usr/bin/env python3
"""Reads a boot image's header, PE/COFF headers and extension table back from
the file, and (when IMAGE.elf lies beside it) the link-time symbols."""
import os
import struct
import subprocess
import sys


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
    out = subprocess.run(["arm-none-eabi-nm", elf], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    return symbols


def parse_image(path):
    with open(path, "rb") as f:
        data = f.read()
    header = parse_header(data)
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


def main():
    path = sys.argv[1]
    info = parse_image(path)
    h, pe = info["header"], info["pe"]
    print(f"{path}: {len(info['data'])} bytes")
    print(f"  boot header: magic {h['magic']:#010x}, entry at {h['entry_target']:#x}, "
          f"end {h['end_address']:#x}, extension table at {h['extension_offset']:#x}")
    print(f"  PE/COFF: entry point {pe['address_of_entry_point']:#x}, code {pe['size_of_code']:#x}"
          f" bytes, image size {pe['size_of_image']:#x}")
    for s in pe["sections"]:
        name = s["name"].rstrip(b"\0").decode()
        print(f"    {name:6} at {s['virtual_address']:#08x}: {s['size_of_raw_data']:#x} in the file,"
              f" {s['virtual_size']:#x} in memory")
    for code, words in info["extension"]:
        print(f"  tag {code.decode()}: " + ", ".join(f"{w:#x}" for w in words))
    symbols = info.get("symbols", {})
    if "payload_start" in symbols:
        trailer = symbols["payload_end"] - 4
        size = u32(info["data"], trailer) if trailer % 4 == 0 else struct.unpack_from(
            "<I", info["data"], trailer)[0]
        print(f"  payload: {symbols['payload_end'] - symbols['payload_start']} bytes at "
              f"{symbols['payload_start']:#x}, unpacks to {size} bytes")


if __name__ == "__main__":
    main()
