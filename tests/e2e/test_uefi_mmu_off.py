"""Boot images on the UEFI road entered with the MMU off. Both real
firmwares start the PE entry point with the MMU on; the test's own minimal
firmware (tests/e2e/firmware) starts it as QEMU starts the processor on
-M virt: in SVC mode with the MMU and caches off, or, with
virtualization=on, in HYP mode with the HYP MMU off. The image lies raw at
a 4 KiB-aligned address (it is linked at 0 and its file is laid out as in
memory); the firmware publishes QEMU's device tree and answers "not found"
for everything else the stub may look for.

Breakpoints in the boot wrapper show the road it takes: with the MMU off
it switches its own caches on in fixup_and_unpack, under its page
directory below the kernel destination; from HYP mode it first installs
its HYP stub and works in SVC mode, and returns to HYP mode for the
kernel."""
import os
import re
import struct
import unittest

from e2e_support import (BOOT_PAGE_DIRECTORY_SIZE, KERNEL_PLACEMENT_OFFSET, TARGET_DIRS,
                         UEFI_MACHINE_NUMBER, boot_rig, check_hyp_stub_registers, kernel_file,
                         pack, require, work_dir)
from test_uefi_road import HSCTLR_CP15BEN, field, kernel_tables

IMAGE_ADDRESS = 0x40341000          # 4 KiB aligned, not 2 MiB aligned
DEVICE_TREE = 0x40000000            # where -M virt puts its tree when no kernel is given
RAM_BASE, RAM_SIZE = 0x40000000, 1 << 30
BOOTARGS = "console=ttyAMA0 efi=debug"
KERNEL_BASE_ALIGNMENT = 0x200000
RESERVE_START_OFFSET = 0x3000
LOAD_OPTIONS_OFFSET, LOAD_OPTIONS_BYTES = 0x28, 512
FIRMWARE_MAGIC = b"ZTF1"
PSR_MODE_MASK, PSR_A_BIT, PSR_I_BIT, PSR_F_BIT = 0x1F, 0x100, 0x80, 0x40
SCTLR_M, SCTLR_C = 0x1, 0x4
TTBR_BASE_MASK = ~0x3FFF

# Boot-wrapper routines watched on the way (offsets in the image).
WATCHED = ("uefi_handoff_entry", "hyp_mode_prepare", "fixup_and_unpack", "caches_enable",
           "caches_clean_range", "unpack_kernel_image")
# System registers read at each of those breakpoints, by QEMU's gdbstub
# names (SCTLR_EL2 is HSCTLR, VBAR_EL2 HVBAR); those the processor lacks
# are left out.
SYSTEM_REGISTERS = ("SCTLR", "TTBR0", "SCTLR_EL2", "VBAR_EL2")


def firmware_files():
    base = os.path.join(TARGET_DIRS["armv7-a"], "tests", "kernel", "firmware")
    return (require(os.path.join(base, "test-firmware.bin")),
            require(os.path.join(base, "test_firmware.elf")))


def pe_entry_and_size(image):
    """AddressOfEntryPoint and SizeOfImage from the image's PE header."""
    with open(image, "rb") as f:
        data = f.read()
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    entry, = struct.unpack_from("<I", data, optional + 16)
    size, = struct.unpack_from("<I", data, optional + 56)
    return entry, size, len(data)


def make_firmware(firmware_bin, out, image, load_options):
    """A copy of the test firmware that starts image (placed at
    IMAGE_ADDRESS) with load_options."""
    with open(firmware_bin, "rb") as f:
        data = bytearray(f.read())
    if data[4:8] != FIRMWARE_MAGIC:
        raise ValueError("%s is not the test firmware" % firmware_bin)
    entry, size, file_size = pe_entry_and_size(image)
    options = load_options.encode("utf-16-le") + b"\0\0"
    if len(options) > LOAD_OPTIONS_BYTES:
        raise ValueError("load options too long")
    struct.pack_into("<8I", data, 8, IMAGE_ADDRESS, file_size, size, entry, DEVICE_TREE,
                     RAM_BASE, RAM_SIZE, len(options))
    data[LOAD_OPTIONS_OFFSET:LOAD_OPTIONS_OFFSET + len(options)] = options
    with open(out, "wb") as f:
        f.write(data)
    return out


class SystemRegisterReader:
    """Reads CP15 registers by name through QEMU's gdbstub, which numbers
    them in its "system-registers.xml" target description, and the CPSR
    (register 25 of the core description: once the system registers have
    been described, the stub's "g" reply no longer carries it)."""

    CPSR_NUMBER = 25

    def __init__(self):
        self.numbers = None

    def _document(self, gdb, name):
        text, offset = "", 0
        while True:
            reply = gdb.request("qXfer:features:read:%s:%x,800" % (name, offset))
            if not reply or reply[0] not in "ml":
                raise RuntimeError("target description %s: %r" % (name, reply))
            text += reply[1:]
            offset += len(reply) - 1
            if reply[0] == "l":
                return text

    def _register(self, gdb, number):
        reply = gdb.request("p%x" % number)
        value, = struct.unpack("<I", bytes.fromhex(reply[:8]))
        return value

    def read(self, gdb, names):
        """{"PSR": the CPSR, name: value for each of names that the processor has}."""
        if self.numbers is None:
            described = self._document(gdb, "system-registers.xml")
            self.numbers = {name: int(number) for name, number in
                            re.findall(r'<reg name="([^"]+)"[^>]*regnum="(\d+)"', described)}
        values = {"PSR": self._register(gdb, self.CPSR_NUMBER)}
        for name in names:
            if name in self.numbers:
                values[name] = self._register(gdb, self.numbers[name])
        return values


def watcher(image_elf, seen):
    """on_break callback: keeps, per watched routine, the registers and the
    system registers at its first instruction."""
    by_address = {IMAGE_ADDRESS + image_elf.address(name): name for name in WATCHED}
    reader = SystemRegisterReader()

    def on_break(gdb, regs, qmp):
        name = by_address.get(regs["R15"])
        if name is not None:
            seen[name] = dict(regs, **reader.read(gdb, SYSTEM_REGISTERS))
    return on_break


class UefiMmuOff(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = work_dir("uefi_mmu_off")
        image = pack(kernel_file("test-kernel.bin"), os.path.join(work, "small.img"))
        cls.image_elf = boot_rig.Elf(image + ".elf")
        firmware_bin, firmware_elf = firmware_files()
        cls.firmware_elf = boot_rig.Elf(firmware_elf)
        firmware_address = cls.firmware_elf.address("firmware_header")
        firmware = make_firmware(firmware_bin, os.path.join(work, "firmware.bin"), image,
                                 BOOTARGS)
        breakpoints = [IMAGE_ADDRESS + cls.image_elf.address(name) for name in WATCHED]

        # name: (machine, mode the firmware starts the stub in)
        cls.cases = {"svc": ("virt", boot_rig.MODE_SVC),
                     "hyp": ("virt,virtualization=on", boot_rig.MODE_HYP)}
        cls.seen = {name: {} for name in cls.cases}
        runs = [dict(machine=machine, cpu="cortex-a15", memory="1G", timeout=60,
                     loads=[(image, IMAGE_ADDRESS), (firmware, firmware_address)],
                     start=firmware_address, image_elf=cls.image_elf,
                     breakpoints=breakpoints, on_break=watcher(cls.image_elf, cls.seen[name]))
                for name, (machine, _) in cls.cases.items()]
        cls.results = dict(zip(cls.cases, boot_rig.run_boots(runs)))

    def symbol(self, name):
        return IMAGE_ADDRESS + self.image_elf.address(name)

    def describe(self, result):
        """The rig's account, naming the firmware's exception vector where the
        guest stopped in one."""
        text = result.describe()
        if result.halt is not None:
            for symbol, (address, _) in self.firmware_elf.symbols.items():
                if symbol.startswith("vector_") and address == result.halt.pc:
                    text += "\nstopped in the firmware's %s" % symbol
        return text

    def booted(self, name):
        result = self.results[name]
        self.assertTrue(result.ok, self.describe(result))
        return result

    def test_handoff(self):
        """r0 = 0, r1 = 0xffffffff, r2 = the stub's tree, the mode the
        firmware started the stub in with its masks, MMU and data cache off
        (and the HYP MMU), the kernel intact at the stub's 2 MiB-aligned
        base + 0x8000."""
        for name, (_, mode) in self.cases.items():
            with self.subTest(name):
                result = self.booted(name)
                info = self.describe(result)
                report = result.report
                num = report.num
                self.assertEqual(report.get("image", "checksum"), "ok", info)
                self.assertEqual((num("entry", "r0"), num("entry", "r1")),
                                 (0, UEFI_MACHINE_NUMBER), info)
                self.assertEqual(num("entry", "r2"), num("fdt", "address"), info)
                chosen = report.chosen()
                self.assertEqual(chosen.get("bootargs"), BOOTARGS, info)
                system_table, = struct.unpack(">Q", chosen["zarvo,uefi-system-table"])
                self.assertEqual(system_table, self.firmware_elf.address("system_table"),
                                 "the tree names the firmware's system table\n" + info)
                self.assertEqual(num("entry", "mode"), mode, info)
                self.assertEqual(report.get("entry", "t"), "0", info)
                self.assertEqual((report.get("cpu", "mmu"), report.get("cpu", "dcache")),
                                 ("0", "0"), info)
                if mode == boot_rig.MODE_HYP:
                    self.assertEqual((report.get("cpu", "hmmu"), report.get("cpu", "hdcache")),
                                     ("0", "0"), info)

                run = num("image", "run")
                self.assertEqual(run % KERNEL_BASE_ALIGNMENT, KERNEL_PLACEMENT_OFFSET, info)
                self.assertTrue(RAM_BASE <= run < RAM_BASE + RAM_SIZE, info)
                self.assertIn("EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x"
                              % (run, run - KERNEL_PLACEMENT_OFFSET + RESERVE_START_OFFSET),
                              result.serial, info)
                self.assertIn("EFI stub: Entering in %s mode with MMU disabled"
                              % ("HYP" if mode == boot_rig.MODE_HYP else "SVC"),
                              result.serial, info)

                # The stub recorded the firmware's state at entry and at the
                # hand-over (the drop to SVC mode comes after it); the
                # kernel runs in that mode with those masks.
                cpu = kernel_tables(self, result, converted=False)["cpu_state"]
                kept = PSR_MODE_MASK | PSR_A_BIT | PSR_I_BIT | PSR_F_BIT
                entry_cpsr = field(cpu, "entry_cpsr")
                self.assertEqual(entry_cpsr & PSR_MODE_MASK, mode, info)
                self.assertEqual(field(cpu, "entry_control") & SCTLR_M, 0, info)
                self.assertEqual(field(cpu, "handover_cpsr") & kept, entry_cpsr & kept, info)
                self.assertEqual(num("entry", "cpsr") & kept, entry_cpsr & kept, info)

    def test_wrapper_switches_its_own_caches_on(self):
        """With the MMU off the entry leaves bit 0 of r4 set, so
        fixup_and_unpack calls caches_enable, which puts the MMU and data
        cache on over the page directory in the 16 KiB below the kernel
        destination before the unpacking."""
        for name in self.cases:
            with self.subTest(name):
                result = self.booted(name)
                seen = self.seen[name]
                info = self.describe(result) + "\nbreakpoints: %r" % sorted(seen)
                run = result.report.num("image", "run")
                for routine in ("uefi_handoff_entry", "fixup_and_unpack", "caches_enable",
                                "unpack_kernel_image"):
                    self.assertIn(routine, sorted(seen), info)
                self.assertEqual(seen["uefi_handoff_entry"]["R00"], run, info)
                self.assertEqual(seen["fixup_and_unpack"]["R04"], run | 1,
                                 "caches not on yet\n" + info)
                caller = seen["caches_enable"]["R14"]
                self.assertTrue(self.symbol("fixup_and_unpack") < caller
                                <= self.symbol("position_table"),
                                "caches_enable called from 0x%08x\n%s" % (caller, info))
                unpacking = seen["unpack_kernel_image"]
                self.assertEqual(unpacking["SCTLR"] & (SCTLR_M | SCTLR_C), SCTLR_M | SCTLR_C,
                                 "MMU and data cache on for the unpacking\n" + info)
                self.assertEqual(unpacking["TTBR0"] & TTBR_BASE_MASK,
                                 run - BOOT_PAGE_DIRECTORY_SIZE, info)

    def test_hyp_stub_and_work_in_svc(self):
        """Entered in HYP mode with the HYP MMU off, the entry installs the
        HYP stub (HVBAR = hyp_vector_table, HSCTLR cleared) and goes on in
        SVC mode with A, I and F masked; the kernel is entered in HYP mode
        through the stub. In SVC mode no HYP set-up is made."""
        self.assertNotIn("hyp_mode_prepare", sorted(self.seen["svc"]),
                         self.describe(self.results["svc"]))
        result = self.booted("hyp")
        seen = self.seen["hyp"]
        info = self.describe(result) + "\nbreakpoints: %r" % sorted(seen)
        self.assertIn("hyp_mode_prepare", sorted(seen), info)
        prepare = seen["hyp_mode_prepare"]
        self.assertEqual(prepare["PSR"] & PSR_MODE_MASK, boot_rig.MODE_HYP, info)
        self.assertTrue(self.symbol("uefi_handoff_entry") < prepare["R14"]
                        <= self.symbol("uefi_handoff_entry_end"), info)
        for routine in ("fixup_and_unpack", "caches_enable", "unpack_kernel_image"):
            psr = seen[routine]["PSR"]
            self.assertEqual(psr & PSR_MODE_MASK, boot_rig.MODE_SVC, routine + "\n" + info)
            self.assertEqual(psr & (PSR_A_BIT | PSR_I_BIT | PSR_F_BIT),
                             PSR_A_BIT | PSR_I_BIT | PSR_F_BIT, routine + "\n" + info)
        working = seen["fixup_and_unpack"]
        self.assertEqual(working["VBAR_EL2"], self.symbol("hyp_vector_table"), info)
        self.assertEqual(working["SCTLR_EL2"], 0, info)
        self.assertEqual(result.report.num("entry", "mode"), boot_rig.MODE_HYP, info)

    def test_hyp_cp15_barriers_on_before_the_first_clean(self):
        """In HYP mode HSCTLR.CP15BEN enables the cache routines' CP15
        barriers. The firmware leaves it clear and the entry's first
        caches_clean_range runs in HYP mode: the bit is set by then. (QEMU
        runs the barriers with the bit clear too, so the bit is read.)"""
        result = self.booted("hyp")
        seen = self.seen["hyp"]
        info = self.describe(result) + "\nbreakpoints: %r" % sorted(seen)
        self.assertIn("caches_clean_range", sorted(seen), info)
        entry, clean = seen["uefi_handoff_entry"], seen["caches_clean_range"]
        self.assertEqual(entry["SCTLR_EL2"] & HSCTLR_CP15BEN, 0, "set by the firmware\n" + info)
        self.assertEqual(clean["PSR"] & PSR_MODE_MASK, boot_rig.MODE_HYP, info)
        self.assertTrue(self.symbol("uefi_handoff_entry") < clean["R14"]
                        <= self.symbol("uefi_handoff_entry_end"), info)
        self.assertEqual(clean["SCTLR_EL2"] & HSCTLR_CP15BEN, HSCTLR_CP15BEN,
                         "HSCTLR %#x at the first clean\n%s" % (clean["SCTLR_EL2"], info))

    def test_hyp_registers_for_the_kernel(self):
        """What the HYP stub set, as the kernel entered in HYP mode reads it:
        no traps, HSCTLR with the HYP MMU and caches off, and PL1 sees the
        processor's own MIDR and MPIDR (virt's GICv2: no GIC system
        registers)."""
        check_hyp_stub_registers(self, self.booted("hyp"), gic_sysregs=False)

if __name__ == "__main__":
    unittest.main()
