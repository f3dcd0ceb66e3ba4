#!/usr/bin/env python3
"""Make a test kernel file from the linked test kernel (objcopy -O binary).

The file is the kernel's code and data, optionally padded to a given size
with bytes that look like compiled A32 code (functions with calls to each
other, literal pools, string tables), so that the XZ encoder and its ARM
branch filter have realistic work and the boot stages move and unpack a
kernel of a realistic size; or padded with zero bytes (--zero-fill), which
pack and unpack quickly where only the size matters. The header words are
filled in and a CRC32 of everything before it is appended as the last word;
the kernel checks it.

Usage: make_kernel.py CORE OUT [--size 4m] [--zero-fill] [--spin] [--no-exit]
                      [--uart KIND@BASE]
"""
import argparse
import random
import struct
import sys
import zlib

MAGIC = b"ZTK1"
MAGIC_OFFSET = 0x04
LENGTH_OFFSET = 0x08
FLAGS_OFFSET = 0x0C
UART_OFFSET = 0x10
CORE_LENGTH_OFFSET = 0x14

FLAG_SPIN_AT_ENTRY = 0x1
FLAG_NO_EXIT = 0x2
UART_KINDS = {"pl011": 1, "sa1100": 2, "16550": 3}


def parse_size(text):
    """'4m', '64k', '0x1000' or '4096' to a byte count."""
    text = text.strip().lower()
    scale = {"k": 1 << 10, "m": 1 << 20}.get(text[-1:], 1)
    if scale != 1:
        text = text[:-1]
    return int(text, 0) * scale


def parse_uart(text):
    """'pl011@0x9000000' to the header's override word."""
    kind, _, base = text.partition("@")
    base = int(base, 0)
    if kind not in UART_KINDS or base & 0xFFF:
        raise ValueError("UART must be KIND@BASE with KIND in %s and BASE 4 KiB aligned"
                         % ", ".join(UART_KINDS))
    return base | UART_KINDS[kind]


class CodeLikeGenerator:
    """Deterministic stream of words shaped like the text of a compiled kernel."""

    WORDS = ("error", "failed", "device", "memory", "driver", "unable", "to", "allocate",
             "buffer", "invalid", "timeout", "register", "interrupt", "clock", "reset",
             "power", "%s", "%d", "0x%08x", "init", "probe", "cpu", "irq", "dma", "mapping")

    def __init__(self, seed, file_offset):
        self.rng = random.Random(seed)
        self.offset = file_offset          # file offset of the next word
        self.functions = []                # offsets of function starts, for calls
        self.hot = []                      # often-called functions
        self.data_addresses = [0xC0000000 + self.rng.randrange(0, 0x800000) * 4
                               for _ in range(512)]
        self.idioms = []                   # short sequences that recur, as in compiled code
        for _ in range(600):
            idiom = []
            for _ in range(self.rng.randrange(2, 7)):
                self._instruction(idiom, 8, 0)
            self.idioms.append([w for w in idiom if w >> 24 != 0xEB])

    def _reg(self, low_bias=True):
        r = self.rng.random()
        if low_bias and r < 0.6:
            return self.rng.randrange(0, 4)
        return self.rng.randrange(0, 12)

    def _call(self, words):
        rng = self.rng
        if self.hot and rng.random() < 0.5:
            target = rng.choice(self.hot)
        elif self.functions:
            target = self.functions[-1 - min(int(rng.expovariate(0.02)), len(self.functions) - 1)]
        else:
            target = self.offset
        here = self.offset + 4 * len(words)
        words.append(0xEB000000 | (((target - here - 8) >> 2) & 0xFFFFFF))

    def _instruction(self, words, body_length, pool_slots):
        rng = self.rng
        kind = rng.random()
        if kind < 0.22:     # data processing, register operands
            op = rng.choice((0x4, 0x4, 0x2, 0x0, 0xC, 0x1, 0xD, 0xA))
            rd, rn, rm = self._reg(), self._reg(), self._reg()
            words.append(0xE0000000 | op << 21 | (op == 0xA) << 20 | rn << 16 | rd << 12 | rm)
        elif kind < 0.40:   # data processing, immediate
            op = rng.choice((0x4, 0x2, 0xD, 0xA, 0x0, 0xC))
            imm = rng.choice((1, 1, 2, 4, 8, 0xFF, 0x10, rng.randrange(256)))
            words.append(0xE2000000 | op << 21 | (op == 0xA) << 20
                         | self._reg() << 16 | self._reg() << 12 | imm)
        elif kind < 0.62:   # load or store with an immediate offset
            load = rng.random() < 0.65
            off = rng.choice((0, 4, 8, 12, 16, 0x20, 0x24, rng.randrange(64) * 4))
            base = rng.choice((13, 13, 11, self._reg()))
            words.append((0xE5900000 if load else 0xE5800000) | base << 16 | self._reg() << 12 | off)
        elif kind < 0.70:   # load from the literal pool
            slot = rng.randrange(max(pool_slots, 1))
            distance = 4 * (body_length - len(words) + slot) + 4
            words.append(0xE59F0000 | self._reg() << 12 | max(distance - 8, 0) & 0xFFF)
        elif kind < 0.80:   # call
            self._call(words)
        elif kind < 0.88:   # conditional branch forward
            cond = rng.choice((0x0, 0x1, 0xA, 0xB, 0xC, 0xD, 0x8, 0x3))
            words.append(cond << 28 | 0x0A000000 | rng.randrange(1, 12))
        elif kind < 0.94:   # compare with a small immediate
            words.append(0xE3500000 | self._reg() << 16 | rng.choice((0, 0, 1, 2, rng.randrange(256))))
        else:               # register move
            words.append(0xE1A00000 | self._reg() << 12 | self._reg())

    def _function(self):
        rng = self.rng
        start = self.offset
        saved = rng.choice((0x0010, 0x0030, 0x0070, 0x00F0, 0x01F0, 0x03F0, 0x0FF0))
        body_length = int(rng.lognormvariate(3.0, 0.8)) + 2
        pool_slots = rng.choice((0, 0, 1, 2, 3, 4))
        words = [0xE92D4000 | saved]                 # push {saved, lr}
        if rng.random() < 0.3:
            words.append(0xE24DD000 | rng.choice((8, 16, 24, 32, 64)))  # sub sp, sp, #n
        while len(words) < body_length:
            if rng.random() < 0.25:
                words += rng.choice(self.idioms)
            else:
                self._instruction(words, body_length, pool_slots)
        words.append(0xE8BD8000 | saved)             # pop {saved, pc}
        for _ in range(pool_slots):
            words.append(rng.choice(self.data_addresses) if rng.random() < 0.7
                         else rng.randrange(1 << rng.choice((8, 16, 32))))
        self.functions.append(start)
        if rng.random() < 0.02:
            self.hot.append(start)
            if len(self.hot) > 200:
                self.hot.pop(rng.randrange(len(self.hot)))
        return words

    def _strings(self):
        rng = self.rng
        text = bytearray()
        for _ in range(rng.randrange(4, 40)):
            text += " ".join(rng.choice(self.WORDS) for _ in range(rng.randrange(2, 9))).encode()
            text += b"\n\0"
        text += b"\0" * (-len(text) % 4)
        return list(struct.unpack("<%dI" % (len(text) // 4), text))

    def words(self, count):
        out = []
        while len(out) < count:
            chunk = self._strings() if self.rng.random() < 0.04 else self._function()
            out += chunk
            self.offset += 4 * len(chunk)
        return out[:count]


def build_kernel(core, size=0, flags=0, uart=0, seed=1, zero_fill=False):
    """The test kernel file: core, padding up to size, CRC32 trailer."""
    if core[MAGIC_OFFSET:MAGIC_OFFSET + 4] != MAGIC:
        raise ValueError("not a linked test kernel (no %r at offset 4)" % MAGIC)
    image = bytearray(core)
    image += b"\0" * (-len(image) % 4)
    pad_words = max(0, (size - len(image) - 4) // 4)
    if pad_words and zero_fill:
        image += bytes(4 * pad_words)
    elif pad_words:
        generator = CodeLikeGenerator(seed, len(image))
        image += struct.pack("<%dI" % pad_words, *generator.words(pad_words))
    struct.pack_into("<III", image, LENGTH_OFFSET, len(image) + 4, flags, uart)
    image += struct.pack("<I", zlib.crc32(image))
    return bytes(image)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("core", help="linked test kernel, raw binary")
    parser.add_argument("out")
    parser.add_argument("--size", type=parse_size, default=0,
                        help="pad the file to this size (e.g. 4m); default: no padding")
    parser.add_argument("--zero-fill", action="store_true",
                        help="pad with zero bytes instead of code-like words")
    parser.add_argument("--spin", action="store_true",
                        help="branch to itself at entry (a hanging guest)")
    parser.add_argument("--no-exit", action="store_true",
                        help="spin after the report instead of ending the emulator")
    parser.add_argument("--uart", type=parse_uart, default=0,
                        help="use this UART, e.g. pl011@0x9000000 (default: by machine)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    with open(args.core, "rb") as f:
        core = f.read()
    flags = (FLAG_SPIN_AT_ENTRY if args.spin else 0) | (FLAG_NO_EXIT if args.no_exit else 0)
    image = build_kernel(core, args.size, flags, args.uart, args.seed, args.zero_fill)
    with open(args.out, "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
