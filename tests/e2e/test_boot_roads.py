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

Entered in HYP, the kernel finds the HYP registers as the HYP-mode stub's
table says, with the GICv2 and with the GICv3, whose system-register
interface the stub enables. QEMU resets those registers to that very
setting, while on the processors their reset values are UNKNOWN: the
stand-in loader leaves stray values in them first (traps, debug traps,
other identification values, the GICv3 virtual interface on).

QEMU models no caches, so the road is told by the caller of caches_enable
(the entry code before the move test, or fixup_and_unpack) and by the place
where fixup_and_unpack runs, not by the state of any cache. QEMU does not
answer the semihosting request 0x17 (enter SVC mode) that the image makes
when entered in user mode: the stand-in loader's SVC handler plays the debug
monitor there.

Three further groups: the image loaded at RAM start (versatilepb, RAM at 0),
where it runs at its link address unless it must move; an image whose size
trailer lies off a word boundary (read with four byte loads), on an ARMv5
processor, where an unaligned word load rotates instead of faulting, and on
virt; and one tree written in each version that libfdt reads, down to
version 2, whose header has no size of the strings block."""
import os
import struct
import subprocess
import unittest

from e2e_support import (ImageLayout, boot_rig, cache_road, check_handoff,
                         check_hyp_stub_registers, kernel_file, loader_file, pack_all,
                         pack_odd_trailer, road_breakpoints, tag_list, virt_tree, work_dir)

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
        "hyp-gicv3-deferred-move": (0x48000000, "qemu", 0x48000000, HYP, "cortex-a15",
                                    (True, True)),
    }


GICV3 = {"hyp-gicv3-deferred-move"}


def machine_of(name, mode):
    if mode != HYP:
        return "virt"
    return "virt,gic-version=3,virtualization=on" if name in GICV3 else "virt,virtualization=on"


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
                                          vectors="vbar" if mode == USR else None,
                                          stray_hyp=mode == HYP)
            loads = [(loader, LOADER), (image, load)]
            if tree in trees:
                loads.append((trees[tree], OUR_TREE))
            cls.runs[name] = dict(machine=machine_of(name, mode), cpu=cpu, memory="1G", loads=loads,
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
                if mode == HYP:
                    check_hyp_stub_registers(self, result, gic_sysregs=name in GICV3)

    def test_road(self):
        for name, (load, _, ram, _, _, (deferred, moves)) in self.cases.items():
            with self.subTest(name):
                result = self.results[name]
                road = cache_road(self.layout, result, load, ram)
                self.assertEqual(road["caches"], "fixup" if deferred else "entry", result.describe())
                self.assertEqual(road["fixup_at"], self.layout.moved_base(load, ram),
                                 "fixup_and_unpack ran at the wrong place\n" + result.describe())


# --------------------------------------------------------------------------
# The image at RAM start: versatilepb, RAM [0, 128 MiB), arm926, armv4 build

VERSATILE_RAM_SIZE = 0x08000000
VERSATILE_MACHINE = 0x183
VERSATILE_LOADER = 0x07F00000
VERSATILE_R2 = 0x07E00000       # the tag list or tree, out of every road's way
LINK_TREE_RAM_BASE = 0x01000000
BSS_PATTERN = 0xA5
SCTLR_A = 0x2                   # alignment fault checking


def versatile_tree(out, usable_start):
    """A tree for versatilepb's one bank, with a usable range from
    usable_start to the end of RAM."""
    source = out + ".dts"
    with open(source, "w") as f:
        f.write("/dts-v1/;\n/ {\n\t#address-cells = <1>;\n\t#size-cells = <1>;\n"
                "\tchosen { zarvo,usable-memory-range = <0x%x 0x%x>; };\n"
                "\tmemory@0 { device_type = \"memory\"; reg = <0x0 0x%x>; };\n};\n"
                % (usable_start, VERSATILE_RAM_SIZE - usable_start, VERSATILE_RAM_SIZE))
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", out, source], check=True,
                   stderr=subprocess.DEVNULL)
    return out


class RamStart(unittest.TestCase):
    """The loader places the image at 0, its link address. With the RAM base
    0 the kernel destination 0x8000 lies inside the image, which moves; with a
    tree whose usable range starts at 16 MiB it stays, and fixup_and_unpack
    runs with load offset 0: it writes no GOT word and still clears bss. At
    fixup_and_unpack's entry the test fills bss with a pattern and watches the
    GOT for writes; at unpack_kernel_image's entry it reads both."""

    # name: (r2, RAM base)
    CASES = {"moves-out-of-the-kernels-way": ("tags", 0),
             "link-address": ("tree", LINK_TREE_RAM_BASE)}

    @classmethod
    def setUpClass(cls):
        work = work_dir("boot_roads_ram_start")
        image = pack_all({"4m": (kernel_file("test-kernel-4m.bin"), "armv4")}, work)["4m"]
        cls.layout = layout = ImageLayout(image)
        sym = layout.elf.address
        got, got_end = sym("__got_start"), sym("__got_end")
        bss, bss_end = sym("__bss_start"), sym("__bss_end")
        cls.file_got = struct.unpack("<%dI" % ((got_end - got) // 4),
                                     layout.elf.read(got, got_end - got))
        r2_files = {"tags": tag_list(os.path.join(work, "ram.tags"), 0, VERSATILE_RAM_SIZE),
                    "tree": versatile_tree(os.path.join(work, "link.dtb"), LINK_TREE_RAM_BASE)}
        cls.seen, runs = {}, []
        for name, (r2, ram) in cls.CASES.items():
            loader = boot_rig.make_loader(loader_file(), os.path.join(work, name + ".loader"),
                                          0, VERSATILE_MACHINE, VERSATILE_R2)
            base = layout.moved_base(0, ram)
            seen = cls.seen[name] = {"got_writes": 0}
            points = set(road_breakpoints(layout, 0, ram)) | {base + layout.unpack_kernel_image}
            watched = (base + got, got_end - got)

            def on_break(gdb, regs, qmp, base=base, seen=seen, points=points, watched=watched):
                pc = regs["R15"]
                if pc not in points:                    # a write to the GOT
                    seen["got_writes"] += 1
                    gdb.step_past_watchpoint(*watched)
                elif pc == base + layout.fixup_and_unpack:
                    gdb.write_memory(base + bss, bytes([BSS_PATTERN]) * (bss_end - bss))
                    gdb.set_watchpoint(*watched)
                elif pc == base + layout.unpack_kernel_image:
                    seen["got"] = struct.unpack("<%dI" % len(cls.file_got),
                                                gdb.read_memory(*watched))
                    seen["bss"] = gdb.read_memory(base + bss, bss_end - bss)

            runs.append(dict(machine="versatilepb", cpu="arm926", timeout=20,
                             image_elf=image + ".elf", start=VERSATILE_LOADER,
                             loads=[(loader, VERSATILE_LOADER), (image, 0),
                                    (r2_files[r2], VERSATILE_R2)],
                             breakpoints=sorted(points), on_break=on_break))
        cls.results = dict(zip(cls.CASES, boot_rig.run_boots(runs)))

    def test_handoff_and_road(self):
        for name, (r2, ram) in self.CASES.items():
            with self.subTest(name):
                result = self.results[name]
                check_handoff(self, result, ram, VERSATILE_MACHINE, VERSATILE_R2,
                              tree=VERSATILE_R2 if r2 == "tree" else None)
                road = cache_road(self.layout, result, 0, ram)
                self.assertEqual(road["fixup_at"], self.layout.moved_base(0, ram), result.describe())
                self.assertEqual(road["fixup_at"] == 0, name == "link-address")

    def test_got_and_bss(self):
        """Every GOT word changes by the load offset, written once each, or,
        at offset 0, none is written; bss is cleared either way."""
        for name, (_, ram) in self.CASES.items():
            with self.subTest(name):
                seen, info = self.seen[name], self.results[name].describe()
                offset = self.layout.moved_base(0, ram)
                self.assertEqual(seen.get("got"),
                                 tuple((w + offset) & 0xFFFFFFFF for w in self.file_got), info)
                self.assertEqual(seen["got_writes"], len(self.file_got) if offset else 0, info)
                self.assertEqual(seen.get("bss"), bytes(len(seen.get("bss") or b"x")),
                                 "bss not cleared\n" + info)


# --------------------------------------------------------------------------
# A size trailer off a word boundary

class OddTrailer(unittest.TestCase):
    """The test link puts a small read-only object of its own before the
    payload, so that the XZ stream (a multiple of 4 bytes) and its trailer
    start one byte past a word boundary. The 4 MiB kernel makes the image
    move, so the size is read for the move destination, for the decoder's
    limit and for the clean.

    On the processors a word load from there goes wrong: ARMv5 rotates the
    word, ARMv7 with the MMU off faults. QEMU's ARMv5 loads the unaligned
    word as it stands, so the stand-in loader enters with SCTLR.A set (and
    so does it on virt, where the size is read before the caches and the
    MMU go on): an unaligned word load then faults on both models. The arm926
    boot is otherwise the one QEMU's loader makes (file at 0x10000, r1 the
    machine number, a tag list at 0x100); the virt one takes the road that
    defers the caches (image at 0x48000000)."""

    # name: (machine, cpu, arch, load, RAM base, r1, r2)
    CASES = {"arm926": ("versatilepb", "arm926", "armv4", 0x10000, 0, VERSATILE_MACHINE, 0x100),
             "virt": ("virt", "cortex-a15", "armv7-a", 0x48000000, 0x48000000, MACHINE_NUMBER,
                      QEMU_TREE)}

    @classmethod
    def setUpClass(cls):
        work = work_dir("boot_roads_odd_trailer")
        kernel = kernel_file("test-kernel-4m.bin")
        tags = tag_list(os.path.join(work, "versatile.tags"), 0, VERSATILE_RAM_SIZE)
        cls.layouts, runs = {}, []
        for name, (machine, cpu, arch, load, ram, r1, r2) in cls.CASES.items():
            image = pack_odd_trailer(kernel, os.path.join(work, name + ".img"), arch)
            layout = cls.layouts[name] = ImageLayout(image)
            at = VERSATILE_LOADER if machine == "versatilepb" else LOADER
            loader = boot_rig.make_loader(loader_file(), os.path.join(work, name + ".loader"),
                                          load, r1, r2, sctlr_set=SCTLR_A)
            loads = [(loader, at), (image, load)]
            if machine == "versatilepb":
                loads.append((tags, r2))
            runs.append(dict(machine=machine, cpu=cpu, memory="1G" if machine == "virt" else None,
                             loads=loads, start=at, image_elf=image + ".elf", timeout=20,
                             breakpoints=road_breakpoints(layout, load, ram)))
        cls.results = dict(zip(cls.CASES, boot_rig.run_boots(runs)))

    def test_trailer_lies_off_a_word_boundary(self):
        for name, layout in self.layouts.items():
            with self.subTest(name):
                self.assertNotEqual(layout.elf.address("payload_size_trailer") % 4, 0)

    def test_boots(self):
        for name, (_, _, _, load, ram, r1, r2) in self.CASES.items():
            with self.subTest(name):
                result, layout = self.results[name], self.layouts[name]
                check_handoff(self, result, ram, r1, r2)
                self.assertEqual(result.report.num("image", "length"), layout.kernel_size,
                                 result.describe())
                self.assertIsNotNone(layout.move_destination(load, ram))
                road = cache_road(layout, result, load, ram)
                self.assertEqual(road["fixup_at"], layout.moved_base(load, ram),
                                 "moved by another size\n" + result.describe())


# --------------------------------------------------------------------------
# One tree in each version

TREE_BANK = (0x41000000, 0x3F000000)    # the tree's one bank, inside virt's RAM


def tree_of_version(out, version):
    """QEMU's virt tree with its bank moved to TREE_BANK, written as a tree
    of the given version."""
    latest = virt_tree(out + ".latest")
    subprocess.run(["fdtput", "-t", "x", latest, "/memory@40000000", "reg",
                    "0", "%x" % TREE_BANK[0], "0", "%x" % TREE_BANK[1]], check=True)
    subprocess.run(["dtc", "-I", "dtb", "-O", "dtb", "-V", str(version), "-o", out, latest],
                   check=True, stderr=subprocess.DEVNULL)
    return out


class TreeVersions(unittest.TestCase):
    """The loader hands over the same tree in versions 2, 3, 16 and 17, the
    image at 0x41200000: the guess from the load address is 0x40000000, the
    bank starts at 0x41000000, and each version puts the kernel there. The
    test kernel reads version-17 trees only, so only that one is looked for
    at r2."""

    LOAD = 0x41200000
    VERSIONS = (2, 3, 16, 17)

    @classmethod
    def setUpClass(cls):
        work = work_dir("boot_roads_tree_versions")
        image = pack_all({"4m": (kernel_file("test-kernel-4m.bin"), "armv7-a")}, work)["4m"]
        runs = []
        for version in cls.VERSIONS:
            name = "v%d" % version
            tree = tree_of_version(os.path.join(work, name + ".dtb"), version)
            loader = boot_rig.make_loader(loader_file(), os.path.join(work, name + ".loader"),
                                          cls.LOAD, MACHINE_NUMBER, OUR_TREE)
            runs.append(dict(machine="virt", cpu="cortex-a15", memory="1G", start=LOADER,
                             loads=[(loader, LOADER), (image, cls.LOAD), (tree, OUR_TREE)],
                             image_elf=image + ".elf"))
        cls.results = dict(zip(cls.VERSIONS, boot_rig.run_boots(runs)))

    def test_kernel_lands_in_the_trees_bank(self):
        for version in self.VERSIONS:
            with self.subTest(version=version):
                check_handoff(self, self.results[version], TREE_BANK[0], MACHINE_NUMBER, OUR_TREE,
                              tree=OUR_TREE if version == 17 else None)


if __name__ == "__main__":
    unittest.main()
