"""The armv4 build of the image on older processors, started by QEMU's own
loader (-kernel: file at RAM base + 0x10000, r1 = the board's machine
number, r2 = a tag list at RAM base + 0x100, no device tree), so the RAM
base is the guess from the load address. The 4 MiB kernel makes the image
move; the small one does not. Also: the armv7-a build on the ARMv7 boards.

QEMU has no ARM7-family model; it models no caches, so these boots prove the
processor table and the cache routines run without faults on each core, not
that they keep memory coherent.

QEMU's ARM11 MPCore resets SCTLR to 0, where the hardware has bits 6:4 set
(they read as one), so the cache routines' CP15BEN set, which ends in the
ISB instruction (undefined on ARMv6), would run there and nowhere else. That
boot is started as the hardware resets: the test loader sets the bits and
enters the image as QEMU's loader would (file at RAM base + 0x10000, r1 =
the machine number, r2 = a tag list at RAM base + 0x100)."""
import os
import unittest

from e2e_support import (ImageLayout, boot_rig, cache_road, check_handoff,
                         check_hyp_stub_registers, kernel_file, loader_file, pack_all,
                         road_breakpoints, tag_list, work_dir)

VERSATILE = (0x00000000, 0x183)
VERSATILE_RAM_SIZE = 0x08000000
LOADER = 0x07F00000
# Boots started by the test loader with these SCTLR bits set, as the hardware
# resets: name -> bits.
HARDWARE_RESET_SCTLR = {"arm11mpcore": 0x70}
# name: (machine, cpu, image, (RAM base, machine number), entry mode)
CASES = {
    "arm926": ("versatilepb", "arm926", "v4-4m", VERSATILE, 0x13),
    "arm946-mpu": ("versatilepb", "arm946", "v4-4m", VERSATILE, 0x13),
    "arm1026": ("versatilepb", "arm1026", "v4-4m", VERSATILE, 0x13),
    "arm1136": ("versatilepb", "arm1136", "v4-4m", VERSATILE, 0x13),
    "arm1136-r2": ("versatilepb", "arm1136-r2", "v4-4m", VERSATILE, 0x13),
    "arm1176": ("versatilepb", "arm1176", "v4-4m", VERSATILE, 0x13),
    "arm11mpcore": ("versatilepb", "arm11mpcore", "v4-4m", VERSATILE, 0x13),
    "cortex-a8": ("versatilepb", "cortex-a8", "v4-4m", VERSATILE, 0x13),
    "cortex-a9": ("versatilepb", "cortex-a9", "v4-4m", VERSATILE, 0x13),
    "cortex-a15-hyp": ("versatilepb", "cortex-a15", "v4-4m", VERSATILE, 0x1A),
    "ti925t": ("versatilepb", "ti925t", "v4-4m", VERSATILE, 0x13),
    "sa1100": ("versatilepb", "sa1100", "v4-4m", VERSATILE, 0x13),
    "sa1110": ("versatilepb", "sa1110", "v4-4m", VERSATILE, 0x13),
    "pxa250": ("versatilepb", "pxa250", "v4-4m", VERSATILE, 0x13),
    "pxa270": ("versatilepb", "pxa270", "v4-4m", VERSATILE, 0x13),
    "arm926-small": ("versatilepb", "arm926", "v4-small", VERSATILE, 0x13),
    "collie-sa1110": ("collie", None, "v4-4m", (0xC0000000, 0x208), 0x13),
    "collie-small": ("collie", None, "v4-small", (0xC0000000, 0x208), 0x13),
    "mainstone-pxa270": ("mainstone", None, "v4-4m", (0xA0000000, 0x196), 0x13),
    "vexpress-a9": ("vexpress-a9", None, "v4-4m", (0x60000000, 0x8E0), 0x13),
    "vexpress-a9-v7": ("vexpress-a9", None, "v7-4m", (0x60000000, 0x8E0), 0x13),
    "vexpress-a15-v7": ("vexpress-a15", None, "v7-4m", (0x80000000, 0x8E0), 0x13),
    "versatile-a8-v7": ("versatilepb", "cortex-a8", "v7-4m", VERSATILE, 0x13),
}


class OlderMachines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = work_dir("boot_older")
        small, big = kernel_file("test-kernel.bin"), kernel_file("test-kernel-4m.bin")
        cls.images = pack_all({"v4-4m": (big, "armv4"), "v4-small": (small, "armv4"),
                               "v7-4m": (big, "armv7-a")}, work)
        cls.layouts = {name: ImageLayout(path) for name, path in cls.images.items()}
        tags = tag_list(os.path.join(work, "versatile.tags"), 0, VERSATILE_RAM_SIZE)
        runs = []
        for name, (machine, cpu, image, (ram, number), _) in CASES.items():
            load = ram + 0x10000
            run = dict(machine=machine, cpu=cpu, kernel=cls.images[image], timeout=20,
                       breakpoints=road_breakpoints(cls.layouts[image], load, ram))
            if name in HARDWARE_RESET_SCTLR:
                loader = boot_rig.make_loader(loader_file(), os.path.join(work, name + ".loader"),
                                              load, number, ram + 0x100,
                                              sctlr_set=HARDWARE_RESET_SCTLR[name])
                run.update(kernel=None, image_elf=cls.images[image] + ".elf", start=LOADER,
                           loads=[(loader, LOADER), (cls.images[image], load),
                                  (tags, ram + 0x100)])
            runs.append(run)
        cls.results = dict(zip(CASES, boot_rig.run_boots(runs)))

    def test_handoff(self):
        for name, (machine, cpu, image, (ram, number), mode) in CASES.items():
            with self.subTest(name):
                result = self.results[name]
                check_handoff(self, result, ram, number, ram + 0x100, mode)
                self.assertEqual(result.report.num("atags", "address"), ram + 0x100,
                                 "tag list not found at r2\n" + result.describe())
                if mode == boot_rig.MODE_HYP:
                    check_hyp_stub_registers(self, result, gic_sysregs=False)

    def test_road(self):
        for name, (machine, cpu, image, (ram, _), _) in CASES.items():
            with self.subTest(name):
                layout, load = self.layouts[image], ram + 0x10000
                road = cache_road(layout, self.results[name], load, ram)
                self.assertEqual(road, {"caches": "entry", "fixup_at": layout.moved_base(load, ram)},
                                 self.results[name].describe())
                self.assertEqual(layout.move_destination(load, ram) is not None,
                                 image.endswith("4m"))


if __name__ == "__main__":
    unittest.main()
