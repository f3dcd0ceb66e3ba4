"""Boots through the stand-in boot loader on -M virt, at load addresses that
take each road of the early-cache decision and of the self-move, in SVC,
user and HYP entry modes.

Roads (kernel destination r4 = RAM base + 0x8000; limit = the image's bss
end + 1 MiB + 16 KiB - 8):
  caches on at once unless the image's code lies below r4 and r4 < limit;
  no move when r4 lies above heap end + 16 KiB, or the kernel ends at or
  below fixup_and_unpack; otherwise a move to (r4 + size + 0x900) & ~0xff.
The RAM base comes from the tree: QEMU's own (one bank at 0x40000000, which
confirms a guess of the load address rounded down to 128 MiB) or a copy with
a usable-memory-range that puts the RAM base at 0x48200000; one boot has no
tree at all (r2 = 0) and relies on the guess, and one is handed that copy
with a /chosen property whose length (0xfffffff4) makes a libfdt walk stand
still: the image must not walk it, and enters the kernel at its guess.

QEMU models no caches, so the road is told by the caller of caches_enable
(the entry code before the move test, or fixup_and_unpack) and by the place
where fixup_and_unpack runs, not by the state of any cache. QEMU does not
answer the semihosting request 0x17 (enter SVC mode) that the image makes
when entered in user mode: the stand-in loader's SVC handler plays the debug
monitor there."""
import os
import struct
import subprocess
import unittest

from e2e_support import (ImageLayout, boot_rig, cache_road, check_handoff, kernel_file,
                         loader_file, pack_all, road_breakpoints, virt_tree, work_dir)

QEMU_TREE = 0x40000000          # where virt puts its tree when it loads no kernel
OUR_TREE = 0x4FC00000
LOADER = 0x4FF00000
RANGE_BASE = 0x48200000
MACHINE_NUMBER = 0x5A5A0001
USR, SVC, HYP = boot_rig.MODE_USR, boot_rig.MODE_SVC, boot_rig.MODE_HYP
TREE_ADDRESS = {"qemu": QEMU_TREE, "range": OUR_TREE, "hanging": OUR_TREE, "none": 0}
FDT_PROP = 3
STANDING_STILL = 0xFFFFFFF4     # the property's next tag would be itself


def hanging_tree(out):
    """The "range" tree with one more /chosen property, its length replaced
    by STANDING_STILL."""
    virt_tree(out, usable_range=(RANGE_BASE, 0x10000000))
    marker = 0x5A5A5A5A
    subprocess.run(["fdtput", "-t", "x", out, "/chosen", "zarvo,stand-still", "%x" % marker],
                   check=True)
    with open(out, "rb") as f:
        data = bytearray(f.read())
    off_struct, off_strings = struct.unpack_from(">II", data, 8)
    size_strings, size_struct = struct.unpack_from(">II", data, 32)
    name = data.find(b"zarvo,stand-still\0", off_strings, off_strings + size_strings)
    header = struct.pack(">IIII", FDT_PROP, 4, name - off_strings, marker)
    at = data.find(header, off_struct, off_struct + size_struct)
    assert name >= 0 and at >= 0 and (at - off_struct) % 4 == 0, "property not found in " + out
    struct.pack_into(">I", data, at + 4, STANDING_STILL)
    with open(out, "wb") as f:
        f.write(data)
    return out


def placements(layout):
    """name -> (load address, tree, RAM base, mode, cpu, expected (deferred, moves))."""
    r4_range = RANGE_BASE + 0x8000
    below_heap = (r4_range - layout.heap_end - 0x4000) & ~0xFFF
    at_limit = r4_range - (layout.bss_end + 0x104000 - 8)
    return {
        "early-nomove":       (0x40800000, "qemu", 0x40000000, SVC, "cortex-a15", (False, False)),
        "early-move":         (0x40100000, "qemu", 0x40000000, SVC, "cortex-a15", (False, True)),
        "deferred-nomove":    (below_heap, "range", RANGE_BASE, SVC, "cortex-a15", (True, False)),
        "deferred-move":      (0x48000000, "qemu", 0x48000000, SVC, "cortex-a15", (True, True)),
        "deferred-move-a7":   (0x48000000, "qemu", 0x48000000, SVC, "cortex-a7", (True, True)),
        "limit-at":           (at_limit, "range", RANGE_BASE, SVC, "cortex-a15", (False, False)),
        "limit-below":        (at_limit + 8, "range", RANGE_BASE, SVC, "cortex-a15", (True, False)),
        "no-tree-guess":      (0x4A000000, "none", 0x48000000, SVC, "cortex-a15", (False, False)),
        "hanging-tree-guess": (0x4A000000, "hanging", 0x48000000, SVC, "cortex-a15", (False, False)),
        "user-early-move":    (0x40100000, "qemu", 0x40000000, USR, "cortex-a15", (False, True)),
        "user-deferred-move": (0x48000000, "qemu", 0x48000000, USR, "cortex-a15", (True, True)),
        "hyp-deferred-move":  (0x48000000, "qemu", 0x48000000, HYP, "cortex-a15", (True, True)),
        "hyp-deferred-nomove": (below_heap, "range", RANGE_BASE, HYP, "cortex-a15", (True, False)),
        "hyp-early-move-a7":  (0x40100000, "qemu", 0x40000000, HYP, "cortex-a7", (False, True)),
    }


class LoaderRoads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = work_dir("boot_roads")
        image = pack_all({"4m": (kernel_file("test-kernel-4m.bin"), "armv7-a")}, work)["4m"]
        cls.layout = ImageLayout(image)
        cls.cases = placements(cls.layout)
        trees = {"range": virt_tree(os.path.join(work, "range.dtb"),
                                    usable_range=(RANGE_BASE, 0x10000000)),
                 "hanging": hanging_tree(os.path.join(work, "hanging.dtb"))}
        cls.runs = {}
        for name, (load, tree, ram, mode, cpu, _) in cls.cases.items():
            r2 = TREE_ADDRESS[tree]
            loader = boot_rig.make_loader(loader_file(), os.path.join(work, name + ".loader"),
                                          load, MACHINE_NUMBER, r2, mode,
                                          vectors="vbar" if mode == USR else None)
            loads = [(loader, LOADER), (image, load)]
            if tree in trees:
                loads.append((trees[tree], OUR_TREE))
            machine = "virt,virtualization=on" if mode == HYP else "virt"
            cls.runs[name] = dict(machine=machine, cpu=cpu, memory="1G", loads=loads,
                                  start=LOADER, image_elf=image + ".elf",
                                  breakpoints=road_breakpoints(cls.layout, load, ram))
        cls.results = dict(zip(cls.runs, boot_rig.run_boots(list(cls.runs.values()))))

    def test_placements_take_their_roads(self):
        """The addresses chosen here do lead where each case means to go."""
        for name, (load, _, ram, _, _, expected) in self.cases.items():
            with self.subTest(name):
                predicted = (self.layout.caches_deferred(load, ram),
                             self.layout.move_destination(load, ram) is not None)
                self.assertEqual(predicted, expected)

    def test_handoff(self):
        for name, (load, tree, ram, mode, _, _) in self.cases.items():
            with self.subTest(name):
                r2 = TREE_ADDRESS[tree]
                result = self.results[name]
                check_handoff(self, result, ram, MACHINE_NUMBER, r2,
                              HYP if mode == HYP else SVC, tree=r2 or None)
                if tree == "none":
                    self.assertIsNotNone(result.report.get("fdt", "value"), result.describe())

    def test_road(self):
        for name, (load, _, ram, _, _, (deferred, moves)) in self.cases.items():
            with self.subTest(name):
                result = self.results[name]
                road = cache_road(self.layout, result, load, ram)
                self.assertEqual(road["caches"], "fixup" if deferred else "entry", result.describe())
                self.assertEqual(road["fixup_at"], self.layout.moved_base(load, ram),
                                 "fixup_and_unpack ran at the wrong place\n" + result.describe())


if __name__ == "__main__":
    unittest.main()
