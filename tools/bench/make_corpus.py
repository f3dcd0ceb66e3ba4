#!/usr/bin/env python3
"""Builds a benchmark kernel of real A32 code from Debian's armel libraries.

Downloads the armel cross-library packages below (apt-get download; armel
code is A32, where Debian's armhf libraries are Thumb-2), turns each shared
library into its raw load image (objcopy -O binary) and lays the images end
to end behind the linked test-kernel core, up to the size asked for. The
result is a test kernel as tests/kernel/make_kernel.py makes one (header
words filled in, CRC32 of everything before it as the last word), whose
padding is real code instead of generated words.

Usage: tools/bench/make_corpus.py CORE OUT --size 20m [--work DIR]
"""
import argparse
import glob
import os
import struct
import subprocess
import sys
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "kernel"))
import make_kernel  # noqa: E402

# Packages, and the libraries taken from them in this order (the first few
# MiB are C and C++ run time, then the other languages' run times).
PACKAGES = ["libc6-armel-cross", "libstdc++6-armel-cross", "libgfortran5-armel-cross",
            "libasan8-armel-cross", "libubsan1-armel-cross", "libgnat-12-armel-cross",
            "libgphobos3-armel-cross", "libgo21-armel-cross"]
LIBRARY_DIR = "usr/arm-linux-gnueabi/lib"
LIBRARIES = ["libc.so.6", "libm.so.6", "libstdc++.so.6.0.30", "libgfortran.so.5.0.0",
             "libasan.so.8.0.0", "libubsan.so.1.0.0", "libgnat-12.so", "libgdruntime.so.3.0.0",
             "libgphobos.so.3.0.0", "libgo.so.21.0.0"]
OBJCOPY = "arm-none-eabi-objcopy"


def fail(message):
    print(f"make_corpus: {message}", file=sys.stderr)
    sys.exit(1)


def fetch_packages(work):
    """Downloads the packages not yet in work/debs; returns the .deb paths."""
    debs = os.path.join(work, "debs")
    os.makedirs(debs, exist_ok=True)
    paths = []
    for package in PACKAGES:
        found = glob.glob(os.path.join(debs, package + "_*.deb"))
        if not found:
            result = subprocess.run(["apt-get", "download", "-q", package], cwd=debs,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            found = glob.glob(os.path.join(debs, package + "_*.deb"))
            if result.returncode != 0 or not found:
                fail(f"cannot download {package} (run apt-get update first?):\n{result.stderr}")
        paths.append(sorted(found)[-1])
    return paths


def library_images(work):
    """The libraries' raw load images, end to end, in the order above."""
    tree = os.path.join(work, "root")
    for deb in fetch_packages(work):
        subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
    code = bytearray()
    for name in LIBRARIES:
        library = os.path.join(tree, LIBRARY_DIR, name)
        if not os.path.isfile(library):
            fail(f"{name} is not in the packages any more: update the list in {__file__}")
        raw = os.path.join(work, name + ".bin")
        subprocess.run([OBJCOPY, "-O", "binary", library, raw], check=True)
        with open(raw, "rb") as f:
            code += f.read()
    return bytes(code)


def build_corpus_kernel(core, size, work):
    """The test kernel core, real code up to size, the CRC32 trailer."""
    if core[make_kernel.MAGIC_OFFSET:make_kernel.MAGIC_OFFSET + 4] != make_kernel.MAGIC:
        fail("not a linked test kernel core")
    image = bytearray(core)
    image += b"\0" * (-len(image) % 4)
    padding = size - len(image) - 4
    code = library_images(work)
    if padding > len(code):
        fail(f"the libraries hold {len(code)} bytes, fewer than the {padding} asked for")
    if padding > 0:
        image += code[:padding - padding % 4]
    struct.pack_into("<III", image, make_kernel.LENGTH_OFFSET, len(image) + 4, 0, 0)
    image += struct.pack("<I", zlib.crc32(image))
    return bytes(image)


def make_corpus_kernel(core_path, out, size, work):
    with open(core_path, "rb") as f:
        core = f.read()
    kernel = build_corpus_kernel(core, size, work)
    with open(out, "wb") as f:
        f.write(kernel)
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("core", help="linked test-kernel core, raw binary (test-kernel-core.bin)")
    parser.add_argument("out")
    parser.add_argument("--size", type=make_kernel.parse_size, required=True,
                        help="size of the kernel file, e.g. 3m or 20m")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench", "corpus"),
                        help="where the packages are downloaded and unpacked")
    args = parser.parse_args(argv)
    make_corpus_kernel(args.core, args.out, args.size, args.work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
