#!/usr/bin/env python3
"""Packs a kernel file into a boot image.

The kernel is compressed into one XZ stream (CRC32 check, one block, ARM
branch filter then LZMA2 with a 32 MiB dictionary), its unpacked size is
appended as a little-endian 32-bit trailer, and the result is linked into the
image behind the read-only data. Writes OUT (the raw image), OUT.elf and
OUT.map; each is written under a temporary name beside it and renamed once
complete, so a failed run leaves none of them half-written. Ends with one
summary line: kernel size, payload size, image size and architecture.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

XZ_COMMAND = ["xz", "--format=xz", "--check=crc32", "--arm",
              "--lzma2=preset=9e,dict=32MiB", "-T1", "-c"]
# Kernels from this size on take long enough to compress that xz shows its
# progress (when it writes to a terminal).
PROGRESS_FROM = 4 << 20


class PackError(Exception):
    pass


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


def check_kernel(path):
    """The kernel size, or PackError saying why the file cannot be packed."""
    if not os.path.exists(path):
        raise PackError(f"kernel file '{path}' does not exist")
    if os.path.isdir(path):
        raise PackError(f"kernel file '{path}' is a directory")
    if not os.path.isfile(path):
        raise PackError(f"kernel file '{path}' is not a regular file")
    if not os.access(path, os.R_OK):
        raise PackError(f"kernel file '{path}' is not readable")
    size = os.path.getsize(path)
    if size == 0:
        raise PackError(f"kernel file '{path}' is empty")
    if size > 0xFFFFFFFF:
        raise PackError(f"kernel file '{path}' is larger than 4 GiB")
    return size


def make_payload(kernel_path, kernel_size, payload_path):
    env = {k: v for k, v in os.environ.items() if k not in ("XZ_OPT", "XZ_DEFAULTS")}
    command = list(XZ_COMMAND)
    if kernel_size >= PROGRESS_FROM and sys.stderr.isatty():
        command.append("-v")
    with open(payload_path, "wb") as f:
        # xz reads the file itself, so that its progress knows the total.
        result = subprocess.run([*command, "--", kernel_path], stdout=f, env=env)
        if result.returncode != 0:
            raise PackError(f"xz failed to compress '{kernel_path}'")
        f.write(struct.pack("<I", kernel_size))


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise PackError(f"{os.path.basename(command[0])} failed:\n{result.stdout}")


class Outputs:
    """The files a run writes, each first under a temporary name in the
    directory of its final one."""

    def __init__(self, out, suffixes):
        self.final = {suffix: out + suffix for suffix in suffixes}
        self.temporary = {}
        directory = os.path.dirname(os.path.abspath(out))
        for path in self.final.values():
            if os.path.isdir(path):
                raise PackError(f"cannot write {path}: Is a directory")
        for suffix, path in self.final.items():
            try:
                os.makedirs(directory, exist_ok=True)
                handle, temporary = tempfile.mkstemp(
                    dir=directory, prefix="." + os.path.basename(path) + ".")
            except OSError as error:
                self.discard()
                raise PackError(f"cannot write {path}: {error.strerror}") from None
            os.close(handle)
            self.temporary[suffix] = temporary

    def __getitem__(self, suffix):
        return self.temporary[suffix]

    def commit(self):
        # The image last: it is the file a caller looks for.
        for suffix in sorted(self.temporary, key=lambda s: s == ""):
            try:
                os.chmod(self.temporary[suffix], 0o666 & ~current_umask())
                os.replace(self.temporary[suffix], self.final[suffix])
            except OSError as error:
                raise PackError(f"cannot write {self.final[suffix]}: {error.strerror}") from None
            del self.temporary[suffix]

    def discard(self):
        for temporary in self.temporary.values():
            try:
                os.remove(temporary)
            except OSError:
                pass
        self.temporary = {}


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def pack(args):
    kernel_size = None
    if not args.payload:
        kernel_size = check_kernel(args.kernel)
    outputs = Outputs(args.out, ("", ".elf", ".map"))
    try:
        if not os.path.isfile(args.inputs):
            raise PackError(f"{args.inputs} is missing: build the target first")
        settings, objects = read_link_inputs(args.inputs)
        with tempfile.TemporaryDirectory() as tmp:
            payload = os.path.join(tmp, "payload.bin")
            if args.payload:
                payload = os.path.abspath(args.payload)
            else:
                make_payload(args.kernel, kernel_size, payload)
            payload_size = os.path.getsize(payload)
            source = os.path.join(tmp, "payload.S")
            with open(source, "w") as f:
                f.write('\t.section .payload, "a", %progbits\n')
                f.write(f'\t.incbin "{payload}"\n')
            payload_object = os.path.join(tmp, "payload.o")
            run([settings["assembler"], "-c", source, "-o", payload_object])
            run([settings["ld"], "-T", settings["linker_script"], "--gc-sections", "-static",
                 "-nostdlib", "--no-undefined", "--no-warn-rwx-segments", "--emit-relocs",
                 f"--defsym=kernel_extra_size={args.extra_size}", "-Map", outputs[".map"],
                 "-o", outputs[".elf"], *objects, payload_object])
            run([settings["objcopy"], "-O", "binary", outputs[".elf"], outputs[""]])
            image_size = os.path.getsize(outputs[""])
            if kernel_size is None:
                with open(payload, "rb") as f:
                    f.seek(-4, os.SEEK_END)
                    kernel_size, = struct.unpack("<I", f.read(4))
        outputs.commit()
    finally:
        outputs.discard()
    arch = settings.get("arch", "unknown architecture")
    print(f"{args.out}: kernel {kernel_size} bytes, payload {payload_size} bytes, "
          f"image {image_size} bytes, {arch}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inputs", required=True, help="link_inputs.txt of a target build")
    parser.add_argument("--kernel", required=True, help="the kernel image to carry")
    parser.add_argument("--out", required=True, help="the boot image to write")
    parser.add_argument("--extra-size", type=lambda s: int(s, 0), default=0,
                        help="further size recorded for boot loaders (default 0)")
    parser.add_argument("--payload", help="use this file as payload (stream and trailer) as it is")
    args = parser.parse_args()
    try:
        pack(args)
    except PackError as error:
        print(f"pack_image: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
