"""Boot images of the test kernel on -M virt the way QEMU's own loader starts
them (-kernel: file at 0x40010000, r1 = 0xffffffff, r2 = the tree at
0x48000000): SVC entry on Cortex-A15 and Cortex-A7, HYP entry with
virtualization=on. The kernel destination 0x40008000 lies below the image,
so the 4 MiB kernel makes the image move itself and switches the caches on
before the move; the small one fits below the image and needs no move.
Entered in HYP, the kernel finds the HYP registers as the HYP-mode stub set
them.

QEMU does not enforce SCTLR/HSCTLR.CP15BEN, so a CP15 barrier issued with
the bit clear would pass here although it is undefined on the processors."""
import unittest

from e2e_support import (ImageLayout, boot_rig, cache_road, check_handoff,
                         check_hyp_stub_registers, kernel_file, pack_all, road_breakpoints,
                         work_dir)

LOAD = 0x40010000
RAM = 0x40000000
TREE = 0x48000000

CASES = [
    # name, machine, cpu, image, mode
    ("a15-svc-small", "virt", "cortex-a15", "small", boot_rig.MODE_SVC),
    ("a15-svc-4m", "virt", "cortex-a15", "4m", boot_rig.MODE_SVC),
    ("a7-svc-4m", "virt", "cortex-a7", "4m", boot_rig.MODE_SVC),
    ("a15-hyp-small", "virt,virtualization=on", "cortex-a15", "small", boot_rig.MODE_HYP),
    ("a15-hyp-4m", "virt,virtualization=on", "cortex-a15", "4m", boot_rig.MODE_HYP),
    ("a7-hyp-4m", "virt,virtualization=on", "cortex-a7", "4m", boot_rig.MODE_HYP),
]


class VirtBoots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = work_dir("boot_virt")
        cls.images = pack_all({"small": (kernel_file("test-kernel.bin"), "armv7-a"),
                               "4m": (kernel_file("test-kernel-4m.bin"), "armv7-a")}, work)
        cls.layouts = {name: ImageLayout(path) for name, path in cls.images.items()}
        runs = []
        for name, machine, cpu, image, mode in CASES:
            runs.append(dict(machine=machine, cpu=cpu, memory="1G", kernel=cls.images[image],
                             append="console=ttyAMA0 case=" + name,
                             breakpoints=road_breakpoints(cls.layouts[image], LOAD, RAM)))
        cls.results = dict(zip([c[0] for c in CASES], boot_rig.run_boots(runs)))

    def test_handoff(self):
        for name, machine, cpu, image, mode in CASES:
            with self.subTest(name):
                result = self.results[name]
                check_handoff(self, result, RAM, 0xFFFFFFFF, TREE, mode, tree=TREE)
                self.assertEqual(result.report.chosen().get("bootargs"),
                                 "console=ttyAMA0 case=" + name, result.describe())
                self.assertEqual(result.report.memory(), [(RAM, 0x40000000)], result.describe())

    def test_hyp_stub_registers(self):
        for name, machine, cpu, image, mode in CASES:
            if mode != boot_rig.MODE_HYP:
                continue
            with self.subTest(name):
                check_hyp_stub_registers(self, self.results[name], gic_sysregs=False)

    def test_road(self):
        """Caches on before the move test; the 4 MiB kernel moves the image to
        (destination + size + 0x900) rounded down to 256 bytes."""
        for name, machine, cpu, image, mode in CASES:
            with self.subTest(name):
                layout = self.layouts[image]
                road = cache_road(layout, self.results[name], LOAD, RAM)
                self.assertEqual(road["caches"], "entry", self.results[name].describe())
                self.assertEqual(road["fixup_at"], layout.moved_base(LOAD, RAM),
                                 self.results[name].describe())
                self.assertEqual(layout.move_destination(LOAD, RAM) is not None, image == "4m")


if __name__ == "__main__":
    unittest.main()
