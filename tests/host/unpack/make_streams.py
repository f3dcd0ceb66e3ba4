#!/usr/bin/env python3
"""Writes the unpack tests' inputs: a kernel-like file, its XZ stream at the
payload's settings, and the same data with a CRC64 check."""
import os
import random
import struct
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

# Code-like data: branch-and-link words (which the ARM filter rewrites),
# loads and stores, and runs of literal data, so the decoder has real work.
rng = random.Random(1234)
words = []
while len(words) < 96 * 1024:
    kind = rng.random()
    if kind < 0.15:
        words.append(0xEB000000 | rng.randrange(0x1000))
    elif kind < 0.6:
        words.append(0xE5900000 | rng.randrange(0x10000))
    elif kind < 0.8:
        words.append(rng.choice([0xE1A00000, 0xE12FFF1E, 0xE92D4010, 0xE8BD8010]))
    else:
        words.append(rng.getrandbits(32))
kernel = struct.pack(f"<{len(words)}I", *words) + b"tail"
with open(os.path.join(out, "kernel.bin"), "wb") as f:
    f.write(kernel)

env = {k: v for k, v in os.environ.items() if k not in ("XZ_OPT", "XZ_DEFAULTS")}
base = ["xz", "--format=xz", "--arm", "--lzma2=preset=9e,dict=32MiB", "-T1", "-c"]
for name, check in (("kernel.xz", "crc32"), ("kernel.crc64.xz", "crc64")):
    stream = subprocess.run(base[:2] + [f"--check={check}"] + base[2:], input=kernel,
                            stdout=subprocess.PIPE, env=env, check=True).stdout
    with open(os.path.join(out, name), "wb") as f:
        f.write(stream)
