"""The rig itself, proved on the bare test kernel: QEMU's own boot of the
raw kernel on a new and an old machine, the report parser, a kernel whose
bytes do not match its recorded checksum, the stand-in boot loader's entry
modes, and a guest that spins, which must be seen at once."""
import os
import unittest

from e2e_support import boot_rig, kernel_file, loader_file, make_kernel, work_dir

SPIN_SEEN_WITHIN = 8.0     # seconds; the boots' own timeout (30 s) is far longer


class ReportParsing(unittest.TestCase):
    def test_groups_keys_and_quoted_strings(self):
        text = ("noise\r\nZK BEGIN\nZK entry r0=00000000 r1=ffffffff mode=13\n"
                "ZK memory node=memory@0 base=00000000 size=08000000\n"
                "ZK memory node=memory@80000000 base=80000000 size=10000000\n"
                'ZK chosen name=bootargs string="a \\x22b\\x22 c"\n'
                "ZK chosen name=zarvo,uefi-mmap-size bytes=00000000000004b0\n"
                "ZK END status=0\n")
        report = boot_rig.parse_report(text)
        self.assertTrue(report.complete)
        self.assertEqual(report.num("entry", "r1"), 0xFFFFFFFF)
        self.assertEqual(report.get("entry", "mode"), "13")
        self.assertEqual(report.memory(), [(0, 0x8000000), (0x80000000, 0x10000000)])
        self.assertEqual(report.chosen(), {"bootargs": 'a "b" c',
                                           "zarvo,uefi-mmap-size": bytes.fromhex("00000000000004b0")})

    def test_report_without_end_is_incomplete(self):
        report = boot_rig.parse_report("ZK BEGIN\nZK entry r0=00000000\n")
        self.assertFalse(report.complete)
        self.assertEqual(report.num("entry", "r0"), 0)

    def test_later_begin_starts_over(self):
        report = boot_rig.parse_report("ZK BEGIN\nZK entry r0=00000001\nZK BEGIN\nZK END status=0\n")
        self.assertIsNone(report.get("entry", "r0"))


class BareKernel(unittest.TestCase):
    """QEMU loads a raw kernel at RAM base + 0x10000 and enters it itself."""

    @classmethod
    def setUpClass(cls):
        work = work_dir("rig")
        cls.kernel = kernel_file()
        cls.spin = make_kernel(os.path.join(work, "spin.bin"), spin=True)
        cls.corrupt = os.path.join(work, "corrupt.bin")
        with open(kernel_file("test-kernel-4m.bin"), "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x40                 # one bit of the padding
        with open(cls.corrupt, "wb") as f:
            f.write(data)
        loader = loader_file()
        cls.loaders = {
            mode: boot_rig.make_loader(loader, os.path.join(work, "loader-%x.bin" % mode),
                                       0x40200000, 0x1234, 0x40000000, mode, vectors="vbar")
            for mode in (boot_rig.MODE_USR, boot_rig.MODE_SVC, boot_rig.MODE_HYP)}
        virt = dict(machine="virt", cpu="cortex-a15", memory="1G")
        cases = {
            "virt": dict(virt, kernel=cls.kernel, append="console=ttyAMA0 rig",
                         expect={"entry.r0": 0, "entry.r1": 0xFFFFFFFF, "entry.mode": 0x13,
                                 "image.run": 0x40010000, "image.checksum": "ok"}),
            "versatilepb": dict(machine="versatilepb", cpu="arm926", kernel=cls.kernel),
            "corrupt": dict(virt, kernel=cls.corrupt),
            "spin-virt": dict(virt, kernel=cls.spin),
            "spin-collie": dict(machine="collie", kernel=cls.spin),
        }
        for mode, machine in ((boot_rig.MODE_USR, "virt"), (boot_rig.MODE_SVC, "virt"),
                              (boot_rig.MODE_HYP, "virt,virtualization=on")):
            cases["loader-%x" % mode] = dict(
                virt, machine=machine, start=0x40100000,
                loads=[(cls.loaders[mode], 0x40100000), (cls.kernel, 0x40200000)])
        # The loader sets SCTLR bits where a model resets otherwise than the
        # hardware (ARM11 MPCore: 0 in QEMU, bits 6:4 set on the processor).
        for name, bits in (("sctlr-kept", 0), ("sctlr-set", 0x70)):
            copy = boot_rig.make_loader(loader, os.path.join(work, name + ".bin"), 0x10000,
                                        0x183, 0, sctlr_set=bits)
            cases["loader-" + name] = dict(machine="versatilepb", cpu="arm11mpcore",
                                           start=0x7F00000,
                                           loads=[(copy, 0x7F00000), (cls.kernel, 0x10000)])
        cls.results = dict(zip(cases, boot_rig.run_boots(list(cases.values()))))

    def test_virt_report(self):
        result = self.results["virt"]
        report, info = result.report, result.describe()
        self.assertTrue(result.ok, info)
        self.assertEqual([report.num("entry", r) for r in ("r0", "r1", "r2")],
                         [0, 0xFFFFFFFF, 0x48000000], info)
        self.assertEqual(report.num("entry", "mode"), 0x13, info)
        self.assertEqual(report.num("image", "run"), 0x40010000, info)
        self.assertEqual(report.num("image", "length"), os.path.getsize(self.kernel), info)
        self.assertEqual(report.get("image", "checksum"), "ok", info)
        self.assertEqual(report.num("cpu", "midr"), 0x414FC0F0, info)
        self.assertIsNotNone(report.get("timer", "cntpct"), info)
        self.assertEqual(report.memory(), [(0x40000000, 0x40000000)], info)
        self.assertEqual(report.chosen().get("bootargs"), "console=ttyAMA0 rig", info)
        self.assertEqual((report.get("uart", "kind"), report.num("uart", "base")),
                         ("pl011", 0x09000000), info)

    def test_versatilepb_report(self):
        result = self.results["versatilepb"]
        report, info = result.report, result.describe()
        self.assertTrue(report.complete, info)
        self.assertEqual(result.exit_code, 0, info)
        self.assertEqual([report.num("entry", r) for r in ("r0", "r1", "r2")], [0, 0x183, 0x100], info)
        self.assertEqual(report.num("atags", "address"), 0x100, info)
        self.assertEqual(report.num("image", "run"), 0x10000, info)
        self.assertEqual(report.num("cpu", "midr"), 0x41069265, info)
        self.assertIsNone(report.get("timer", "cntpct"), "no generic timer on ARM926\n" + info)

    def test_checksum_mismatch_fails_the_run(self):
        result = self.results["corrupt"]
        self.assertTrue(result.report.complete, result.describe())
        self.assertEqual(result.report.get("image", "checksum"), "bad", result.describe())
        self.assertEqual(result.exit_code, 1, result.describe())

    def test_spinning_guest_is_seen_at_once(self):
        for case, machine_ram in (("spin-virt", 0x40010000), ("spin-collie", 0xC0010000)):
            with self.subTest(case):
                result = self.results[case]
                info = result.describe()
                self.assertIsNotNone(result.halt, info)
                self.assertFalse(result.timed_out, info)
                self.assertLess(result.seconds, SPIN_SEEN_WITHIN, info)
                self.assertEqual(result.halt.where, "branch-to-self", info)
                self.assertTrue(machine_ram <= result.halt.pc < machine_ram + 0x2000, info)

    def test_loader_sets_sctlr_bits(self):
        for name, sctlr in (("sctlr-kept", 0), ("sctlr-set", 0x70)):
            with self.subTest(name):
                result = self.results["loader-" + name]
                self.assertTrue(result.report.complete, result.describe())
                self.assertEqual(result.report.num("cpu", "sctlr"), sctlr, result.describe())

    def test_loader_entry_modes(self):
        cases = ((boot_rig.MODE_USR, False), (boot_rig.MODE_SVC, True), (boot_rig.MODE_HYP, True))
        for mode, exits in cases:
            with self.subTest(mode="%x" % mode):
                result = self.results["loader-%x" % mode]
                report, info = result.report, result.describe()
                self.assertTrue(report.complete, info)
                self.assertEqual(report.num("entry", "mode"), mode, info)
                self.assertEqual([report.num("entry", r) for r in ("r0", "r1", "r2")],
                                 [0, 0x1234, 0x40000000], info)
                self.assertEqual(report.num("image", "run"), 0x40200000, info)
                if mode == boot_rig.MODE_USR:
                    self.assertEqual((report.get("entry", "i"), report.get("entry", "f")),
                                     ("0", "0"), info)
                if exits:
                    self.assertEqual(result.exit_code, 0, info)
                else:
                    # No semihosting from user mode: the kernel reports, then spins.
                    self.assertIsNotNone(result.halt, info)


if __name__ == "__main__":
    unittest.main()
