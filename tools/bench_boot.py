#!/usr/bin/env python3
"""Counts the guest instructions of one boot-loader road boot.

Boots an image that carries the test kernel (by default the 20 MiB one) under
QEMU with -icount shift=4,align=off,sleep=off, where the generic timer
advances once per guest instruction: the test kernel's CNTPCT at entry is the
instruction count of the whole boot. Breakpoints (gdbstub) at the entry and
return of unpack_kernel_image and of the decoder's xz_dec_run split that
total into the decoder and the rest of the road: at each stop the guest is
made to read CNTPCT itself (one MRRC placed in spare RAM and run with the
registers saved and restored), which adds one instruction per stop to the
kernel's count; the figures below take those back out.

In the same run the same payload is decoded by the standalone decoder (the
same decoder sources built at -O2 as a user-mode program, counted under qemu-arm
by a TCG plugin, tools/bench/standalone.py), and the ratio of the two
decodes is printed.

The kernel is the 20 MiB test kernel (generated code-like words), another
file, or with --corpus SIZE a test kernel whose padding is real A32 code
from Debian's armel libraries (tools/bench/make_corpus.py).

Usage: tools/bench_boot.py [--kernel FILE | --image FILE | --corpus 20m]
                           [--arch armv7-a] [--machine virt] [--cpu cortex-a15]
"""
import argparse
import os
import shutil
import struct
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools", "bench"))
import boot_rig  # noqa: E402
import e2e_support  # noqa: E402
import make_corpus  # noqa: E402
import standalone  # noqa: E402

RAM_BASES = {"virt": 0x40000000, "vexpress-a15": 0x80000000}
COUNTER_PROBE = 0x1000          # spare RAM (below the page directory) for the probe, from RAM base
MRRC_CNTPCT_R0_R1 = 0xEC510F0E  # mrrc p15, 0, r0, r1, c14
BRANCH_TO_SELF = 0xEAFFFFFE


def read_guest_counter(gdb, probe):
    """CNTPCT as the guest reads it at this stop (the MRRC that reads it counted
    in); the guest's registers and the probe's memory are as before afterwards,
    and it has run that one instruction more."""
    saved_registers = gdb.read_raw_registers()
    saved_memory = gdb.read_memory(probe, 8)
    gdb.write_memory(probe, struct.pack("<II", MRRC_CNTPCT_R0_R1, BRANCH_TO_SELF))
    gdb.write_register(15, probe)
    gdb.set_breakpoint(probe + 4)
    gdb.cont()
    gdb.wait_stop()
    gdb.remove_breakpoint(probe + 4)
    regs = gdb.registers()
    gdb.write_memory(probe, saved_memory)
    gdb.write_raw_registers(saved_registers)
    return regs["R01"] << 32 | regs["R00"]


def main():
    work = tempfile.mkdtemp(prefix="zarvo-bench-")
    try:
        return bench(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def bench(work):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernel", help="kernel to pack (default: the 20 MiB test kernel)")
    parser.add_argument("--image", help="an image already packed (its .elf beside it)")
    parser.add_argument("--corpus", type=make_corpus.make_kernel.parse_size, metavar="SIZE",
                        help="pack a test kernel of this size (e.g. 3m, 20m) padded with real "
                             "A32 code from Debian's armel libraries")
    parser.add_argument("--arch", default="armv7-a", choices=sorted(e2e_support.TARGET_DIRS),
                        help="the build to pack with (with --image: the build it was packed "
                             "with), also the standalone decoder's baseline")
    parser.add_argument("--machine", default="virt", choices=sorted(RAM_BASES))
    parser.add_argument("--cpu", default="cortex-a15")
    parser.add_argument("--memory", default="1G")
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()

    if sum(1 for given in (args.kernel, args.image, args.corpus) if given) > 1:
        parser.error("give at most one of --kernel, --image and --corpus")
    image = args.image
    if not image:
        kernel = args.kernel or e2e_support.kernel_file("test-kernel-20m.bin")
        if args.corpus:
            kernel = os.path.join(work, "corpus-kernel.bin")
            print("building a %d-byte kernel of real A32 code ..." % args.corpus, flush=True)
            make_corpus.make_corpus_kernel(e2e_support.kernel_file("test-kernel-core.bin"),
                                           kernel, args.corpus,
                                           os.path.join(standalone.WORK, "corpus"))
        image = os.path.join(work, "bench.img")
        print("packing %s (%s build) ..." % (kernel, args.arch), flush=True)
        e2e_support.pack(kernel, image, args.arch)
    layout = e2e_support.ImageLayout(image)
    ram = RAM_BASES[args.machine]
    load = ram + 0x10000                   # where QEMU's -kernel puts the file
    base = layout.moved_base(load, ram)    # where the compiled code runs
    destination = ram + e2e_support.KERNEL_PLACEMENT_OFFSET

    watched = {"unpack_kernel_image": base + layout.unpack_kernel_image,
               "xz_dec_run": base + layout.elf.address("xz_dec_run"),
               "kernel entry": destination}
    names = {address: name for name, address in watched.items()}
    counts = {}

    def on_break(gdb, regs, qmp):
        pc = regs["R15"]
        name = names.pop(pc, None)
        if name is None:
            return
        # the count read includes the probe's own MRRC and one for each earlier probe
        counts[name] = read_guest_counter(gdb, ram + COUNTER_PROBE) - 1 - len(counts)
        if name != "kernel entry":                 # stop again on the way out
            names[regs["R14"]] = name + " return"
            gdb.set_breakpoint(regs["R14"])

    print("booting on %s / %s ..." % (args.machine, args.cpu), flush=True)
    result = boot_rig.run_boot(
        machine=args.machine, cpu=args.cpu, memory=args.memory, kernel=image,
        timeout=args.timeout, breakpoints=sorted(watched.values()), on_break=on_break,
        icount=True)
    report = result.report
    if not report.complete or report.get("timer", "cntpct") is None:
        print("the kernel gave no count:\n" + result.describe(), file=sys.stderr)
        return 1
    missing = [n for n in ("unpack_kernel_image", "unpack_kernel_image return", "xz_dec_run",
                           "xz_dec_run return", "kernel entry") if n not in counts]
    if missing:
        print("breakpoints not reached: %s\n%s" % (", ".join(missing), result.describe()),
              file=sys.stderr)
        return 1

    total = report.num("timer", "cntpct") - len(counts)
    size = layout.kernel_size
    unpack = counts["unpack_kernel_image return"] - counts["unpack_kernel_image"]
    decode = counts["xz_dec_run return"] - counts["xz_dec_run"]
    before = counts["unpack_kernel_image"]
    after = counts["kernel entry"] - counts["unpack_kernel_image return"]

    def line(label, value):
        print("  %-44s %14d  %6.2f%%" % (label, value, 100.0 * value / total))

    print()
    print("machine %s, cpu %s, %s build" % (args.machine, args.cpu, args.arch))
    print("kernel: %d bytes unpacked from a %d-byte payload; image loaded at 0x%08x, %s"
          % (size, layout.payload_end - layout.payload_start, load,
             "moved to 0x%08x" % base if base != load else "not moved"))
    print("guest instructions to the kernel's CNTPCT read at its entry: %d" % total)
    print("  = %.2f instructions per unpacked byte" % (total / size))
    line("entry, RAM base, self-move, GOT, bss, caches", before)
    line("unpack_kernel_image", unpack)
    line("  of which xz_dec_run (the decoder)", decode)
    line("clean, caches off, hand-off", after)
    line("kernel entry code up to its CNTPCT read", total - counts["kernel entry"])
    print("decoder: %.2f instructions per unpacked byte; outside the decoder: %d "
          "instructions, %.2f%% of the boot" % (decode / size, total - decode,
                                                100.0 * (total - decode) / total))

    print()
    print("standalone decoder on the same payload (-O2, %s, qemu-arm) ..." % args.arch, flush=True)
    payload = os.path.join(work, "payload.bin")
    with open(image, "rb") as f:
        f.seek(layout.payload_start)
        data = f.read(layout.payload_end - layout.payload_start)
    with open(payload, "wb") as f:
        f.write(data)
    try:
        reference = standalone.count_decoder(payload, args.arch)
    except standalone.BenchError as error:
        print("the standalone decoder gave no count: %s" % error, file=sys.stderr)
        return 1
    print("  %-44s %14d  %6.2f per unpacked byte" % ("xz_dec_run", reference["run"],
                                                      reference["run"] / size))
    print("  %-44s %14d" % ("CRC table, init, run, end", reference["unpack"]))
    print("image / standalone: decoder %.4f, whole unpack %.4f"
          % (decode / reference["run"], unpack / reference["unpack"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
