"""Payloads that cannot be unpacked end in the fatal halt: the guest spins in
halt_with_message's loop (seen by the rig at once, at the place where the
image runs after its move), with the decoder's message, and the kernel is
never entered.

A size trailer whose sum with the kernel destination reaches or passes
4 GiB (a damaged top byte, say) ends in the same loop before anything is
moved, fixed up or unpacked: the image's bytes in guest memory are still
those of the file."""
import os
import shutil
import struct
import unittest

from e2e_support import (KERNEL_PLACEMENT_OFFSET, SELF_MOVE_GAP, ImageLayout, boot_rig,
                         kernel_file, loader_file, pack_all, virt_tree, work_dir)

CORRUPT = "XZ-compressed data is corrupt"
BAD_MAGIC = "Input is not in the XZ format (wrong magic bytes)"


def damaged_copy(image, out, how):
    """A copy of image (and its ELF) with its payload damaged."""
    layout = ImageLayout(image)
    with open(image, "rb") as f:
        data = bytearray(f.read())
    if how == "flipped-byte":          # one byte in the middle of the compressed data
        data[(layout.payload_start + layout.payload_end) // 2] ^= 0x01
    elif how == "bad-magic":
        data[layout.payload_start] ^= 0x01
    elif how == "short-trailer":       # the stream unpacks to one byte more than allowed
        struct.pack_into("<I", data, layout.payload_end - 4, layout.kernel_size - 1)
    with open(out, "wb") as f:
        f.write(data)
    shutil.copyfile(image + ".elf", out + ".elf")
    return out


# name: (machine, cpu, image, damage, message, RAM base)
CASES = {
    "virt-flipped-byte": ("virt", "cortex-a15", "v7", "flipped-byte", CORRUPT, 0x40000000),
    "virt-bad-magic": ("virt", "cortex-a15", "v7", "bad-magic", BAD_MAGIC, 0x40000000),
    "virt-short-trailer": ("virt", "cortex-a15", "v7", "short-trailer", CORRUPT, 0x40000000),
    "virt-hyp-flipped-byte": ("virt,virtualization=on", "cortex-a15", "v7", "flipped-byte",
                              CORRUPT, 0x40000000),
    "arm926-flipped-byte": ("versatilepb", "arm926", "v4", "flipped-byte", CORRUPT, 0),
    "arm926-short-trailer": ("versatilepb", "arm926", "v4", "short-trailer", CORRUPT, 0),
}


def check_halted(test, result, image_base):
    """The guest spins in the image's halt loop, the image running at
    image_base, and the kernel was never entered."""
    info = result.describe()
    test.assertNotIn("ZK", result.serial, "the kernel was entered\n" + info)
    test.assertFalse(result.timed_out, info)
    test.assertIsNotNone(result.halt, info)
    test.assertEqual(result.halt.where, "halt_with_message", info)
    test.assertEqual(result.halt.image_base, image_base, "the image ran elsewhere\n" + info)


class UnpackFailures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = work_dir("boot_failures")
        big = kernel_file("test-kernel-4m.bin")
        sound = pack_all({"v7": (big, "armv7-a"), "v4": (big, "armv4")}, work)
        cls.layouts, cls.messages, runs = {}, {}, []
        for name, (machine, cpu, image, damage, _, ram) in CASES.items():
            path = damaged_copy(sound[image], os.path.join(work, name + ".img"), damage)
            layout = cls.layouts[name] = ImageLayout(path)
            load = ram + 0x10000
            halts = {base + layout.halt_with_message
                     for base in (load, layout.moved_base(load, ram))}

            def on_break(gdb, regs, qmp, name=name, halts=halts):
                if regs["R15"] in halts:
                    cls.messages[name] = gdb.read_string(regs["R00"])

            runs.append(dict(machine=machine, cpu=cpu, memory="1G" if machine != "versatilepb"
                             else None, kernel=path, timeout=20, breakpoints=sorted(halts),
                             on_break=on_break))
        cls.results = dict(zip(CASES, boot_rig.run_boots(runs)))

    def test_halts_with_the_decoders_message(self):
        for name, (_, _, _, _, message, ram) in CASES.items():
            with self.subTest(name):
                result, layout = self.results[name], self.layouts[name]
                check_halted(self, result, layout.moved_base(ram + 0x10000, ram))
                self.assertEqual(self.messages.get(name), message, result.describe())


def with_trailer(image, out, size):
    """A copy of image (and its ELF) whose size trailer says size."""
    layout = ImageLayout(image)
    with open(image, "rb") as f:
        data = bytearray(f.read())
    struct.pack_into("<I", data, layout.payload_end - 4, size)
    with open(out, "wb") as f:
        f.write(data)
    shutil.copyfile(image + ".elf", out + ".elf")
    return out


VIRT_LOAD = 0x40010000              # QEMU's -kernel: destination 0x40008000, below the image
VIRT_DESTINATION = 0x40008000
LOADER = 0x4FF00000
RANGE_TREE = 0x4FC00000
RANGE_BASE = 0x48200000             # the tree's usable range: destination 0x48208000
ABOVE_LOAD = 0x40100000
FOUR_GIB = 1 << 32

# road: (load address, RAM base). "kernel" is QEMU's -kernel: the destination
# lies below the image. The others are started by the test loader with the
# usable-range tree: "above" puts the destination above the image's heap,
# "inside" inside the image, above fixup_and_unpack.
ROADS = {
    "kernel": (VIRT_LOAD, VIRT_DESTINATION - KERNEL_PLACEMENT_OFFSET),
    "above": (ABOVE_LOAD, RANGE_BASE),
    "inside": (RANGE_BASE, RANGE_BASE),
}


def move_test_r4(layout, road):
    """r4 at the move test: the destination, with bit 0 set while the caches
    are deferred."""
    load, ram_base = ROADS[road]
    return (ram_base + KERNEL_PLACEMENT_OFFSET) | int(layout.caches_deferred(load, ram_base))


def sizes(layout):
    """name: (trailer value, road, the sum that reaches 4 GiB first). A sum of
    exactly 4 GiB wraps to 0 with the carry set; the rows "-at-4g" tell a test
    of the carry from one of a result above 4 GiB. (The copy's sum cannot be
    exactly 4 GiB: its destination is 256-byte aligned, its length is not.)"""
    low = layout.kernel_size & 0xFFFFFF
    r4 = {road: move_test_r4(layout, road) for road in ROADS}
    return {
        # destination below the image: the checks of the move test
        "top-byte-c0": (0xC0000000 | low, "kernel", "end"),
        "top-byte-ff": (0xFF000000 | low, "kernel", "end"),
        "end-below-the-gap": (FOUR_GIB - VIRT_DESTINATION - 0x100, "kernel", "move"),
        "move-at-4g": (FOUR_GIB - r4["kernel"] - SELF_MOVE_GAP, "kernel", "move"),
        "copy-past-4g": (FOUR_GIB - VIRT_DESTINATION - 0x900 - 0x1000, "kernel", "copy"),
        # destination above the image: no move test, the check before the fix-up
        "top-byte-c0-kernel-above": (0xC0000000 | low, "above", "end"),
        "end-at-4g-kernel-above": (FOUR_GIB - r4["above"], "above", "end"),
        # destination inside the image, caches deferred (bit 0 of r4 takes
        # part): the end wraps to an address above fixup_and_unpack
        # (unchecked, the image would move itself over memory) or to 0 (it
        # would unpack the kernel over itself)
        "wraps-inside-the-image": (0xFFFFFF00, "inside", "end"),
        "end-at-4g-inside-the-image": (FOUR_GIB - r4["inside"], "inside", "end"),
    }


class SizePastFourGiB(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = work_dir("boot_failures_size")
        sound = pack_all({"4m": (kernel_file("test-kernel-4m.bin"), "armv7-a")}, work)["4m"]
        cls.layout = ImageLayout(sound)
        cls.cases = sizes(cls.layout)
        range_tree = virt_tree(os.path.join(work, "range.dtb"),
                               usable_range=(RANGE_BASE, 0x10000000))
        cls.memory, cls.files, cls.loads, runs = {}, {}, {}, []
        for name, (size, road, _) in cls.cases.items():
            path = with_trailer(sound, os.path.join(work, name + ".img"), size)
            with open(path, "rb") as f:
                cls.files[name] = f.read()
            load = cls.loads[name] = ROADS[road][0]

            def on_break(gdb, regs, qmp, name=name, load=load):
                cls.memory[name] = gdb.read_memory(load, len(cls.files[name]))

            run = dict(machine="virt", cpu="cortex-a15", memory="1G", timeout=20,
                       image_elf=path + ".elf", on_break=on_break,
                       breakpoints=[load + cls.layout.elf.address("halt_spin")])
            if road == "kernel":
                run["kernel"] = path
            else:
                loader = boot_rig.make_loader(loader_file(), os.path.join(work, name + ".loader"),
                                              load, 0, RANGE_TREE)
                run.update(loads=[(loader, LOADER), (path, load), (range_tree, RANGE_TREE)],
                           start=LOADER)
            runs.append(run)
        cls.results = dict(zip(cls.cases, boot_rig.run_boots(runs)))

    def test_sizes_pass_4_gib_where_meant(self):
        """Which sum reaches 4 GiB first: the kernel's end, the move
        destination behind it (end + 0x900) or the moved copy up to its heap
        end."""
        copy_length = self.layout.stack_end + 0x10000 - (self.layout.resume_after_move & ~31)
        for name, (size, road, first) in self.cases.items():
            with self.subTest(name):
                end = move_test_r4(self.layout, road) + size
                move = end + 0x900
                sums = {"end": end, "move": move, "copy": (move & ~0xFF) + copy_length}
                self.assertEqual(next(n for n in ("end", "move", "copy") if sums[n] >= FOUR_GIB),
                                 first)
        load, destination = ROADS["inside"][0], move_test_r4(self.layout, "inside")
        self.assertTrue(load + self.layout.fixup_and_unpack < destination
                        < load + self.layout.file_size, "the destination is not inside the image")

    def test_spins_in_the_halt_loop_with_the_image_intact(self):
        for name in self.cases:
            with self.subTest(name):
                result, load = self.results[name], self.loads[name]
                check_halted(self, result, load)
                info = result.describe()
                self.assertIn(name, self.memory, "halt loop not reached\n" + info)
                self.assertTrue(self.memory[name] == self.files[name],
                                "the image in memory differs from the file\n" + info)


if __name__ == "__main__":
    unittest.main()
