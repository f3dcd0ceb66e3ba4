#!/usr/bin/env python3
"""Packs a kernel file into a boot image.

The kernel is compressed into one XZ stream (CRC32 check, one block, ARM
branch filter then LZMA2 with a 32 MiB dictionary), its unpacked size is
appended as a little-endian 32-bit trailer, and the result is linked into the
image behind the read-only data. Writes OUT (the raw image) and OUT.elf.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

XZ_COMMAND = ["xz", "--format=xz", "--check=crc32", "--arm",
              "--lzma2=preset=9e,dict=32MiB", "-T1", "-c"]


def fail(message):
    print(f"pack_image: {message}", file=sys.stderr)
    sys.exit(1)


def read_link_inputs(path):
    settings, objects = {}, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            if line.startswith("/"):
                objects.append(line)
            else:
                key, _, value = line.partition(" ")
                settings[key] = value
    return settings, objects


def make_payload(kernel_path, payload_path):
    with open(kernel_path, "rb") as f:
        kernel = f.read()
    if len(kernel) > 0xFFFFFFFF:
        fail(f"kernel file '{kernel_path}' is larger than 4 GiB")
    env = {k: v for k, v in os.environ.items() if k not in ("XZ_OPT", "XZ_DEFAULTS")}
    stream = subprocess.run(XZ_COMMAND, input=kernel, stdout=subprocess.PIPE, env=env,
                            check=True).stdout
    with open(payload_path, "wb") as f:
        f.write(stream)
        f.write(struct.pack("<I", len(kernel)))


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        fail(f"{' '.join(command)} failed:\n{result.stdout}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inputs", required=True, help="link_inputs.txt of a target build")
    parser.add_argument("--kernel", required=True, help="the kernel image to carry")
    parser.add_argument("--out", required=True, help="the boot image to write")
    parser.add_argument("--extra-size", type=lambda s: int(s, 0), default=0,
                        help="further size recorded for boot loaders (default 0)")
    parser.add_argument("--payload", help="use this file as payload (stream and trailer) as it is")
    args = parser.parse_args()

    if not args.payload:
        if not os.path.isfile(args.kernel):
            fail(f"kernel file '{args.kernel}' does not exist")
        if os.path.getsize(args.kernel) == 0:
            fail(f"kernel file '{args.kernel}' is empty")
    if not os.path.isfile(args.inputs):
        fail(f"{args.inputs} is missing: build the target first")

    settings, objects = read_link_inputs(args.inputs)
    out = os.path.abspath(args.out)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        payload = os.path.join(tmp, "payload.bin")
        if args.payload:
            payload = os.path.abspath(args.payload)
        else:
            make_payload(args.kernel, payload)
        source = os.path.join(tmp, "payload.S")
        with open(source, "w") as f:
            f.write('\t.section .payload, "a", %progbits\n')
            f.write(f'\t.incbin "{payload}"\n')
        payload_object = os.path.join(tmp, "payload.o")
        run([settings["assembler"], "-c", source, "-o", payload_object])
        elf = out + ".elf"
        run([settings["ld"], "-T", settings["linker_script"], "--gc-sections", "-static",
             "-nostdlib", "--no-undefined", "--no-warn-rwx-segments", "--emit-relocs",
             f"--defsym=kernel_extra_size={args.extra_size}", "-Map", out + ".map",
             "-o", elf, *objects, payload_object])
        run([settings["objcopy"], "-O", "binary", elf, out])


if __name__ == "__main__":
    main()
