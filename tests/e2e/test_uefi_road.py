"""Boot images of the test kernel on the UEFI road: the 32-bit ARM UEFI
firmware (-M virt, Cortex-A15) starts the image as a PE/COFF application,
the UEFI stub leaves boot services and the boot wrapper unpacks and enters
the kernel.

Three ways to start the application: QEMU's -kernel with -append (the
firmware passes the text as load options), the removable-media path
\\EFI\\BOOT\\BOOTARM.EFI on a FAT volume (empty load options), and the
firmware's shell running startup.nsh, which also shows the status that a
failed boot returns and gives the stub a device-tree file named by "dtb=".
A second firmware, U-Boot's UEFI, starts it in HYP mode with the HYP MMU on
(-M virt,virtualization=on, with the GICv2 and with the GICv3), from an
environment in its second flash bank; it leaves HSCTLR.CP15BEN clear, which
the boot wrapper sets for its CP15 barriers in HYP mode.
The kernel reports what it was handed, including the memory map and the
configuration tables that it finds through the system table; at its first
instruction the rig reads the memory map that the device tree points at,
to see the runtime regions' virtual addresses. A kernel larger than 32 MiB
boots with an initrd in 128 MiB of RAM: its bytes must lie in memory that
the map keeps for it. Further boots offer the stub a graphics output
(ramfb), a random source (virtio-rng-pci) and a TPM (swtpm), whose tables
the kernel must find too."""
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

from e2e_support import boot_rig, kernel_file, make_kernel, pack_all, virt_tree, work_dir

FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
UBOOT_ENV_SIZE = 0x40000
FLASH_BANK_SIZE = 64 << 20
UBOOT_LOAD_ADDRESS = 0x40400000
UBOOT_BOOTARGS = "console=ttyAMA0 case=uboot-hyp"
MACHINE = dict(machine="virt", cpu="cortex-a15", memory="1G", timeout=90)
RAM = (0x40000000, 0x80000000)
UEFI_MACHINE_NUMBER = 0xFFFFFFFF
KERNEL_PLACEMENT_OFFSET = 0x8000
EFI_LOAD_ERROR = 0x80000001
EFI_MEMORY_RUNTIME = 1 << 63
RUNTIME_VIRTUAL_BASE = 0x20000000
MMAP_PROPERTIES = {"zarvo,uefi-mmap-start": 8, "zarvo,uefi-mmap-size": 4,
                   "zarvo,uefi-mmap-desc-size": 4, "zarvo,uefi-mmap-desc-ver": 4}
SHELL_DTB_BOOTARGS = "\\zarvo.efi dtb=\\board.dtb console=ttyAMA0 case=shell"


def bios():
    return ["-bios", FIRMWARE_CODE]


def pflash(work):
    """Firmware code read-only and a private copy of its variable store."""
    variables = os.path.join(work, "vars.fd")
    shutil.copyfile(FIRMWARE_VARS, variables)
    return ["-drive", "if=pflash,format=raw,readonly=on,file=" + FIRMWARE_CODE,
            "-drive", "if=pflash,format=raw,snapshot=on,file=" + variables,
            "-boot", "menu=on,splash-time=0"]


def fat_volume(path, files):
    """An 8 MiB FAT volume (mtools) holding files: {name on the volume: host file}."""
    with open(path, "wb") as f:
        f.truncate(8 << 20)
    subprocess.run(["mformat", "-i", path, "::"], check=True)
    for name in sorted({os.path.dirname(n) for n in files if os.path.dirname(n)}):
        parts = name.split("/")
        for depth in range(1, len(parts) + 1):
            subprocess.run(["mmd", "-i", path, "::/" + "/".join(parts[:depth])],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name, source in files.items():
        subprocess.run(["mcopy", "-i", path, source, "::/" + name], check=True)
    return ["-drive", "if=none,id=d0,format=raw,snapshot=on,file=" + path,
            "-device", "virtio-blk-device,drive=d0"]


def uboot(work, volume):
    """U-Boot's UEFI with an environment that loads the image from the volume
    and starts it with bootefi (load options: bootargs)."""
    env = {"bootdelay": "0", "bootargs": UBOOT_BOOTARGS,
           "bootcmd": "virtio scan; load virtio 0 0x%x zarvo.efi; bootefi 0x%x ${fdtcontroladdr}"
                      % (UBOOT_LOAD_ADDRESS, UBOOT_LOAD_ADDRESS)}
    pairs = b"".join(("%s=%s" % item).encode() + b"\0" for item in env.items()) + b"\0"
    pairs = pairs.ljust(UBOOT_ENV_SIZE - 4, b"\0")
    path = os.path.join(work, "uboot-env.img")
    with open(path, "wb") as f:
        f.write((struct.pack("<I", zlib.crc32(pairs)) + pairs).ljust(FLASH_BANK_SIZE, b"\0"))
    return ["-bios", UBOOT, "-drive", "if=pflash,unit=1,format=raw,snapshot=on,file=" + path] \
        + volume


# --------------------------------------------------------------------------
# The handed-over device tree and memory map, read from guest memory

def chosen_of(blob):
    """/chosen properties of a flattened device tree: name -> bytes."""
    magic, total, off_struct, off_strings = struct.unpack_from(">IIII", blob, 0)
    if magic != 0xD00DFEED:
        raise ValueError("no device tree")
    at, path, props = off_struct, [], {}
    while True:
        token, = struct.unpack_from(">I", blob, at)
        at += 4
        if token == 1:                                  # FDT_BEGIN_NODE
            end = blob.index(b"\0", at)
            path.append(blob[at:end].decode())
            at = (end + 4) & ~3
        elif token == 2:                                # FDT_END_NODE
            path.pop()
        elif token == 3:                                # FDT_PROP
            length, name_offset = struct.unpack_from(">II", blob, at)
            name_at = off_strings + name_offset
            name = blob[name_at:blob.index(b"\0", name_at)].decode()
            if path == ["", "chosen"]:
                props[name] = blob[at + 8:at + 8 + length]
            at = (at + 8 + length + 3) & ~3
        elif token == 4:                                # FDT_NOP
            continue
        else:                                           # FDT_END
            return props


def read_handed_map(gdb, tree):
    """The memory map that the tree's /chosen describes: [(type, physical,
    virtual, pages, attribute)]."""
    total, = struct.unpack(">I", gdb.read_memory(tree + 4, 4))
    chosen = chosen_of(gdb.read_memory(tree, total))
    start, = struct.unpack(">Q", chosen["zarvo,uefi-mmap-start"])
    size, = struct.unpack(">I", chosen["zarvo,uefi-mmap-size"])
    stride, = struct.unpack(">I", chosen["zarvo,uefi-mmap-desc-size"])
    data = gdb.read_memory(start, size)
    return [struct.unpack_from("<I4xQQQQ", data, at) for at in range(0, size, stride)]


def map_reader(into):
    """on_break callback: keeps the handed map (read at the kernel's entry)."""
    def on_break(gdb, regs, qmp):
        into.extend(read_handed_map(gdb, regs["R02"]))
    return on_break


# --------------------------------------------------------------------------
# The configuration tables that the kernel found through the system table
# (its "ZK systab" and "ZK cfgtable" lines)

TABLE_GUIDS = {
    "memreserve": "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2",
    "cpu_state": "ef79e4aa-3c3d-4989-b902-07a943e550d2",
    "memory_map": "800f683f-d08b-423a-a293-965c3c6fe2b4",
    "display": "e03fc20a-85dc-406e-b90e-4ab502371d95",
    "seed": "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b",
    "event_log": "b7799cb0-eca2-4943-9667-1fae07b747fa",
    "initrd": "5568e427-68fc-4f3d-ac74-ca555231cc68",
    "tcg2_final_events": "1e2ed096-30e2-4254-bd89-863bbef82325",    # the firmware's
}
EFI_LOADER_DATA, EFI_RUNTIME_SERVICES_DATA, EFI_ACPI_RECLAIM_MEMORY = 2, 6, 9
# The memory type of the region that holds each record.
TABLE_MEMORY = {"memreserve": EFI_LOADER_DATA, "cpu_state": EFI_LOADER_DATA,
                "memory_map": EFI_ACPI_RECLAIM_MEMORY, "display": EFI_RUNTIME_SERVICES_DATA,
                "seed": EFI_ACPI_RECLAIM_MEMORY, "event_log": EFI_LOADER_DATA,
                "initrd": EFI_LOADER_DATA}
OPTIONAL_TABLES = ("display", "seed", "event_log", "initrd")
MEMORY_MAP_HEADER = 24
PSR_MODE_MASK, PSR_I_BIT, PSR_F_BIT = 0x1F, 0x80, 0x40
HSCTLR_M, HSCTLR_C, HSCTLR_CP15BEN = 0x1, 0x4, 0x20
CONTROL_MMU_ENABLE = 0x1
INITRD_BASE_MASK = ~0x3FFFFF
INITRD_WINDOW_SIZE = 0x20000000


def field(line, key):
    """A hexadecimal field of a report line as an int."""
    return int(line[key], 16)


def kernel_tables(test, result, converted):
    """The kernel's view of the system table's configuration tables: checks
    the system table line (signature, one line per entry, no GUID twice, the
    array pointer converted to a virtual address or not) and returns the
    lines of the tables named in TABLE_GUIDS."""
    report = result.report
    info = result.describe()
    test.assertTrue(report.complete, "no complete kernel report\n" + info)
    systab = report.lines("systab")
    test.assertEqual(len(systab), 1, info)
    systab = systab[0]
    named, = struct.unpack(">Q", report.chosen()["zarvo,uefi-system-table"])
    test.assertEqual(field(systab, "address"), named, info)
    test.assertEqual(systab.get("signature"), "ok", info)
    entries = report.lines("cfgtable")
    test.assertEqual(len(entries), field(systab, "entries"), info)
    guids = [entry["guid"] for entry in entries]
    test.assertEqual(sorted(guids), sorted(set(guids)), "a GUID installed twice\n" + info)
    test.assertEqual(systab["converted"], "1" if converted else "0", info)
    if not converted:
        test.assertEqual(systab["tables"], systab["tables_physical"], info)
    by_guid = {entry["guid"]: entry for entry in entries}
    return {name: by_guid[guid] for name, guid in TABLE_GUIDS.items() if guid in by_guid}


def check_tables_of_every_boot(test, result, tables, mode):
    """Processor state, memory reservation head and memory map, which every
    boot hands over, and the memory type of every record."""
    info = result.describe()
    for name in ("cpu_state", "memreserve", "memory_map"):
        test.assertIn(name, tables, info)
    for name, line in tables.items():
        if name in TABLE_MEMORY:
            test.assertEqual(line.get("region"), "%02x" % TABLE_MEMORY[name], name + "\n" + info)

    cpu = tables["cpu_state"]
    entry_cpsr, handover_cpsr = field(cpu, "entry_cpsr"), field(cpu, "handover_cpsr")
    test.assertEqual(entry_cpsr & PSR_MODE_MASK, mode, info)
    test.assertEqual(handover_cpsr & PSR_MODE_MASK, mode, info)
    # The firmware runs the stub under its translation, up to the hand-over.
    test.assertTrue(field(cpu, "entry_control") & CONTROL_MMU_ENABLE, info)
    test.assertTrue(field(cpu, "handover_control") & CONTROL_MMU_ENABLE, info)
    # The kernel starts in the mode and with the masks of the hand-over.
    kept = PSR_MODE_MASK | PSR_I_BIT | PSR_F_BIT
    test.assertEqual(handover_cpsr & kept, result.report.num("entry", "cpsr") & kept, info)

    head = tables["memreserve"]
    test.assertEqual((field(head, "size"), field(head, "count"), field(head, "next")), (0, 0, 0),
                     info)

    snapshot = tables["memory_map"]
    chosen = result.report.chosen()
    start, = struct.unpack(">Q", chosen["zarvo,uefi-mmap-start"])
    size, stride, version = (struct.unpack(">I", chosen[p])[0] for p in (
        "zarvo,uefi-mmap-size", "zarvo,uefi-mmap-desc-size", "zarvo,uefi-mmap-desc-ver"))
    test.assertEqual(field(snapshot, "address") + MEMORY_MAP_HEADER, start,
                     "/chosen points at the installed snapshot's descriptors\n" + info)
    test.assertEqual((field(snapshot, "map_size"), field(snapshot, "desc_size"),
                      field(snapshot, "desc_version")), (size, stride, version), info)
    buffer_size = field(snapshot, "buffer_size")
    test.assertTrue(size <= buffer_size and buffer_size % stride == 0, info)
    test.assertGreater(field(snapshot, "runtime"), 0, info)


EFI_LOADER_CODE, EFI_BOOT_SERVICES_CODE, EFI_BOOT_SERVICES_DATA = 1, 3, 4
EFI_CONVENTIONAL_MEMORY = 7
# What the kernel may take for itself once boot services are gone.
FREE_AFTER_EXIT = (EFI_LOADER_CODE, EFI_BOOT_SERVICES_CODE, EFI_BOOT_SERVICES_DATA,
                   EFI_CONVENTIONAL_MEMORY)
PAGE_SIZE = 0x1000


def check_kernel_in_its_reserve(test, result):
    """Every byte of the unpacked kernel lies in EfiLoaderData, the type of
    the stub's reserve, as the memory map handed to the kernel says (its
    "ZK mmap" lines); none lies in memory that the map calls free."""
    info = result.describe()
    report = result.report
    run, length = report.num("image", "run"), report.num("image", "length")
    regions = [(field(d, "type"), field(d, "start"),
                field(d, "start") + field(d, "pages") * PAGE_SIZE) for d in report.lines("mmap")]
    test.assertTrue(regions, "no memory map reported\n" + info)
    end = run + length
    free = ["type %d at 0x%x-0x%x" % r for r in regions
            if r[0] in FREE_AFTER_EXIT and r[1] < end and run < r[2]]
    test.assertEqual(free, [], "kernel 0x%x-0x%x in memory the map calls free\n%s"
                     % (run, end, info))
    covered = run
    for kind, start, stop in sorted(r for r in regions if r[0] == EFI_LOADER_DATA):
        if start <= covered < stop:
            covered = stop
    test.assertGreaterEqual(covered, end, "kernel bytes outside the reserve (from 0x%x)\n%s"
                            % (covered, info))


def check_initrd_table(test, result, line, initrd):
    """The InitrdLocation names the loaded bytes, inside the window above the
    kernel destination."""
    info = result.describe()
    with open(initrd, "rb") as f:
        data = f.read()
    base, size = field(line, "base"), field(line, "size")
    test.assertEqual(size, len(data), info)
    test.assertEqual(field(line, "crc"), zlib.crc32(data), "the initrd's bytes\n" + info)
    test.assertEqual(base % 0x1000, 0, info)
    run = result.report.num("image", "run")
    test.assertLessEqual(base + size - 1, (run & INITRD_BASE_MASK) + INITRD_WINDOW_SIZE, info)
    test.assertIn("EFI stub: Loaded initrd from ZARVO_EFI_INITRD_MEDIA_GUID device path",
                  result.serial, info)


# --------------------------------------------------------------------------

class UefiRoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = work_dir("uefi_road")
        cls.images = pack_all({"small": (kernel_file("test-kernel.bin"), "armv7-a"),
                               "4m": (kernel_file("test-kernel-4m.bin"), "armv7-a")}, work)
        small = cls.images["small"]
        initrd = os.path.join(work, "initrd.bin")
        with open(initrd, "wb") as f:
            f.write(bytes(range(256)) * 64)
        cls.initrd = initrd
        # A kernel of 40 MiB, which the 32 MiB reserve cannot hold, padded
        # with zero bytes so that it packs and unpacks quickly, with an
        # initrd of 13 MiB in 128 MiB of RAM.
        large = pack_all({"40m": (make_kernel(os.path.join(work, "test-kernel-40m.bin"),
                                              size=40 << 20, zero_fill=True), "armv7-a")},
                         work)["40m"]
        large_initrd = os.path.join(work, "initrd-13m.bin")
        with open(large_initrd, "wb") as f:
            f.write((bytes(range(251)) * ((13 << 20) // 251 + 1))[:13 << 20])
        cls.initrds = {"kernel-4m-initrd": initrd, "kernel-40m-initrd": large_initrd}
        board = virt_tree(os.path.join(work, "board.dtb"))
        subprocess.run(["fdtput", "-t", "s", board, "/chosen", "zarvo,from-file", "yes"],
                       check=True)
        startup = os.path.join(work, "startup.nsh")
        with open(startup, "w", newline="") as f:
            f.write("fs0:\r\n"
                    "\\zarvo.efi dtb=\\missing.dtb\r\n"
                    "echo \"returned %lasterror%\"\r\n"
                    + SHELL_DTB_BOOTARGS + "\r\n"
                    "reset -s\r\n")
        removable = fat_volume(os.path.join(work, "removable.img"),
                               {"EFI/BOOT/BOOTARM.EFI": small})
        shell = fat_volume(os.path.join(work, "shell.img"),
                           {"zarvo.efi": small, "board.dtb": board, "startup.nsh": startup})
        plain = uboot(work, fat_volume(os.path.join(work, "plain.img"), {"zarvo.efi": small}))

        # name: (run_boot arguments, expected bootargs or None, entry mode,
        # the firmware's memory-descriptor size)
        svc, hyp = boot_rig.MODE_SVC, boot_rig.MODE_HYP
        cls.cases = {
            "kernel-append": (dict(kernel=small, append="console=ttyAMA0 case=append",
                                   extra=bios()),
                              "console=ttyAMA0 case=append", svc, 48),
            "kernel-4m-initrd": (dict(kernel=cls.images["4m"], append="console=ttyAMA0 case=4m",
                                      extra=bios() + ["-initrd", initrd]),
                                 "console=ttyAMA0 case=4m initrd=initrd", svc, 48),
            "kernel-40m-initrd": (dict(kernel=large, memory="128M",
                                       append="console=ttyAMA0 case=40m",
                                       extra=bios() + ["-initrd", large_initrd]),
                                  "console=ttyAMA0 case=40m initrd=initrd", svc, 48),
            "removable-media": (dict(image_elf=small + ".elf", extra=pflash(work) + removable),
                                None, svc, 48),
            "shell-dtb-file": (dict(image_elf=small + ".elf", extra=pflash(work) + shell),
                               SHELL_DTB_BOOTARGS, svc, 48),
            "uboot-hyp": (dict(image_elf=small + ".elf", machine="virt,virtualization=on",
                               extra=plain),
                          UBOOT_BOOTARGS, hyp, 40),
            "uboot-hyp-gicv3": (dict(image_elf=small + ".elf",
                                     machine="virt,gic-version=3,virtualization=on",
                                     extra=plain),
                                UBOOT_BOOTARGS, hyp, 40),
        }
        runs = [dict(MACHINE, **case[0]) for case in cls.cases.values()]
        cls.results = dict(zip(cls.cases, boot_rig.run_boots(runs)))

        # The memory map handed over, with and without the runtime virtual map.
        entry = cls.results["kernel-append"].report.num("image", "run")
        cls.maps = {"virtual": [], "novamap": []}
        runs = []
        for name, options in (("virtual", "console=ttyAMA0"), ("novamap", "efi=novamap")):
            runs.append(dict(MACHINE, kernel=small, append=options, extra=bios(),
                             breakpoints=[entry] if entry else [],
                             on_break=map_reader(cls.maps[name])))
        cls.map_results = dict(zip(cls.maps, boot_rig.run_boots(runs)))

    def test_handoff(self):
        """r0 = 0, r1 = 0xffffffff, r2 = the tree, the firmware's mode (HYP
        with the HYP MMU off when started in HYP mode), MMU and data cache off,
        the kernel intact at a 2 MiB-aligned base + 0x8000 in RAM."""
        for name, (_, bootargs, mode, _) in self.cases.items():
            with self.subTest(name):
                result = self.results[name]
                info = result.describe()
                report = result.report
                self.assertTrue(report.complete, "no complete kernel report\n" + info)
                self.assertEqual(result.exit_code, 0, info)
                self.assertEqual(report.get("image", "checksum"), "ok", info)
                self.assertEqual(report.num("entry", "r0"), 0, info)
                self.assertEqual(report.num("entry", "r1"), UEFI_MACHINE_NUMBER, info)
                self.assertEqual(report.num("entry", "r2"), report.num("fdt", "address"), info)
                self.assertEqual(report.num("entry", "mode"), mode, info)
                self.assertEqual(report.get("entry", "t"), "0", info)
                self.assertEqual(report.get("cpu", "mmu"), "0", info)
                self.assertEqual(report.get("cpu", "dcache"), "0", info)
                if mode == boot_rig.MODE_HYP:
                    self.assertEqual(report.get("cpu", "hmmu"), "0", info)
                    self.assertEqual(report.get("cpu", "hdcache"), "0", info)
                run = report.num("image", "run")
                self.assertEqual(run % 0x200000, KERNEL_PLACEMENT_OFFSET, info)
                self.assertTrue(RAM[0] <= run < RAM[1], info)
                self.assertEqual(report.chosen().get("bootargs"), bootargs, info)
                self.assertIn("EFI stub: Entering in %s mode with MMU enabled"
                              % ("HYP" if mode == boot_rig.MODE_HYP else "SVC"), result.serial, info)
                self.assertIn("EFI stub: Exiting boot services...", result.serial, info)

    def test_hyp_mmu_on_road(self):
        """U-Boot hands over in HYP with the HYP MMU on and HSCTLR.CP15BEN
        clear: the kernel starts with HSCTLR.CP15BEN set (the cache routines'
        CP15 barriers ran in HYP mode), M and C clear. The HYP-mode stub is
        not installed on this road: its registers are reported, not compared
        with the stub's table."""
        for name in ("uboot-hyp", "uboot-hyp-gicv3"):
            with self.subTest(name):
                result = self.results[name]
                report, info = result.report, result.describe()
                self.assertTrue(report.complete, info)
                hsctlr = report.num("cpu", "hsctlr")
                self.assertEqual(hsctlr & (HSCTLR_CP15BEN | HSCTLR_M | HSCTLR_C), HSCTLR_CP15BEN,
                                 "HSCTLR %#x\n%s" % (hsctlr, info))
                self.assertIsNotNone(report.get("hyp", "hcr"), info)
        gicv3 = self.results["uboot-hyp-gicv3"].report
        self.assertIsNotNone(gicv3.get("hyp", "icc_hsre"), "no GICv3 system registers\n"
                             + self.results["uboot-hyp-gicv3"].describe())

    def test_chosen_properties(self):
        """The system table and the final memory map, as 64- and 32-bit cells."""
        for name, (_, _, _, descriptor_size) in self.cases.items():
            with self.subTest(name):
                result = self.results[name]
                chosen = result.report.chosen()
                info = result.describe()
                for prop, length in MMAP_PROPERTIES.items():
                    self.assertIn(prop, chosen, info)
                    self.assertEqual(len(chosen[prop]), length, prop + "\n" + info)
                system_table, = struct.unpack(">Q", chosen["zarvo,uefi-system-table"])
                start, = struct.unpack(">Q", chosen["zarvo,uefi-mmap-start"])
                size, = struct.unpack(">I", chosen["zarvo,uefi-mmap-size"])
                stride, = struct.unpack(">I", chosen["zarvo,uefi-mmap-desc-size"])
                version, = struct.unpack(">I", chosen["zarvo,uefi-mmap-desc-ver"])
                self.assertTrue(RAM[0] <= system_table < RAM[1], info)
                self.assertTrue(RAM[0] <= start < RAM[1], info)
                self.assertEqual((stride, version), (descriptor_size, 1), info)
                self.assertTrue(size > 0 and size % stride == 0, info)

    def test_tree_from_a_file_and_a_returned_status(self):
        """With secure boot off, "dtb=" names the kernel's tree; a file that is
        not there fails the boot back to the shell with EFI_LOAD_ERROR."""
        result = self.results["shell-dtb-file"]
        info = result.describe()
        self.assertEqual(result.report.chosen().get("zarvo,from-file"), "yes", info)
        self.assertIn("EFI stub: Using DTB from command line", result.serial, info)
        self.assertIn("EFI stub: ERROR: Failed to load device tree!", result.serial, info)
        self.assertIn("returned 0x%x" % EFI_LOAD_ERROR, result.serial, info)
        for name in ("kernel-append", "removable-media"):
            self.assertIn("EFI stub: Using DTB from configuration table",
                          self.results[name].serial, name)

    def test_runtime_virtual_map(self):
        """Runtime regions get virtual addresses upward from 0x20000000 (the
        firmware took the map, none is all ones); with efi=novamap they keep
        their physical addresses and no virtual map is set."""
        for name, result in self.map_results.items():
            with self.subTest(name):
                info = result.describe()
                self.assertTrue(result.ok, info)
                self.assertEqual(len(result.breaks), 1, "kernel entry not reached\n" + info)
                runtime = [d for d in self.maps[name] if d[4] & EFI_MEMORY_RUNTIME]
                self.assertTrue(runtime, "no runtime region in the handed map\n" + info)
                for kind, physical, virtual, pages, attribute in runtime:
                    if name == "novamap":
                        self.assertEqual(virtual, physical, info)
                    else:
                        self.assertTrue(RUNTIME_VIRTUAL_BASE <= virtual < RAM[0], hex(virtual))
                        self.assertEqual(virtual & 0xFFFF, physical & 0xFFFF, info)
                if name == "virtual":
                    starts = [d[2] for d in runtime]
                    self.assertEqual(starts, sorted(starts), "laid out in map order")
                    self.assertEqual(starts[0] & ~0xFFFF, RUNTIME_VIRTUAL_BASE)

    def test_tables_for_the_kernel(self):
        """Every boot hands the processor-state, memory-reservation and
        memory-map tables to the kernel (both firmwares move the system
        table's array pointer to its virtual address); without a graphics
        output, random source or TPM there is no display, seed or event-log
        table, and an initrd table only where one was offered."""
        for name, (_, _, mode, _) in self.cases.items():
            with self.subTest(name):
                result = self.results[name]
                tables = kernel_tables(self, result, converted=True)
                check_tables_of_every_boot(self, result, tables, mode)
                offered = {"initrd"} if name in self.initrds else set()
                self.assertEqual(offered, set(OPTIONAL_TABLES) & set(tables), result.describe())

    def test_initrd_location(self):
        for name, initrd in self.initrds.items():
            with self.subTest(name):
                result = self.results[name]
                tables = kernel_tables(self, result, converted=True)
                check_initrd_table(self, result, tables["initrd"], initrd)

    def test_kernel_in_its_reserve(self):
        """The unpacked kernel lies in the stub's reserve, whatever its size:
        above 32 MiB the reserve grows to hold it."""
        for name in self.cases:
            with self.subTest(name):
                check_kernel_in_its_reserve(self, self.results[name])
        self.assertGreater(self.results["kernel-40m-initrd"].report.num("image", "length"),
                           32 << 20)


# --------------------------------------------------------------------------
# Devices that give the stub something to hand over

SWTPM_START_SECONDS = 5.0


class Swtpm:
    """One software TPM for one QEMU run, in a private directory; stopped
    (and the directory removed) by stop(). error says why it did not start."""

    def __init__(self):
        self.process, self.error = None, None
        self.dir = tempfile.mkdtemp(prefix="zarvo-swtpm-")
        self.socket = os.path.join(self.dir, "sock")
        if shutil.which("swtpm") is None:
            self.error = "swtpm is not installed"
            return
        try:
            self.process = subprocess.Popen(
                ["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + self.dir,
                 "--ctrl", "type=unixio,path=" + self.socket, "--terminate"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as e:
            self.error = "swtpm did not start: %s" % e
            return
        deadline = time.monotonic() + SWTPM_START_SECONDS
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                if self.process.poll() is None:
                    self.process.kill()
                said = self.process.communicate()[1].decode("latin-1").strip()
                self.stop()
                self.error = "swtpm did not open its socket" + (": " + said if said else "")
                return
            time.sleep(0.05)

    def qemu_options(self):
        return ["-chardev", "socket,id=tpmchar,path=" + self.socket,
                "-tpmdev", "emulator,id=tpm0,chardev=tpmchar",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process.stderr.close()
            self.process = None
        shutil.rmtree(self.dir, ignore_errors=True)


RAMFB = ["-device", "ramfb"]
VIRTIO_RNG = ["-device", "virtio-rng-pci"]
RAMFB_CURRENT_MODE = (800, 600)
DISPLAY_TYPE_FIRMWARE_FRAMEBUFFER = 0x70
DISPLAY_FLAG_FILLED = 0x1
# ramfb's modes are blue-green-red with a reserved byte on top: (bits, shift)
BGR_CHANNELS = {"red": (8, 16), "green": (8, 8), "blue": (8, 0), "reserved": (8, 24)}
RANDOM_SEED_BYTES = 32


class UefiConfigurationTables(unittest.TestCase):
    """Boots with a graphics output (ramfb), a random source (virtio-rng-pci)
    and a TPM (swtpm) offered to the stub, each table checked as the kernel
    found it; and the console under the "quiet" and efi=debug options."""

    @classmethod
    def setUpClass(cls):
        work = work_dir("uefi_tables")
        small = pack_all({"small": (kernel_file("test-kernel.bin"), "armv7-a")}, work)["small"]
        cls.initrd = os.path.join(work, "initrd.bin")
        with open(cls.initrd, "wb") as f:
            f.write(bytes((i * 7 + (i >> 8)) & 0xFF for i in range(20000)))
        # name: (-append text, further QEMU options, does the stub convert
        # the array pointer (no efi=novamap))
        cls.cases = {
            "gop-rng": ("console=ttyAMA0", RAMFB + VIRTIO_RNG, True),
            "gop-mode-quiet": ("console=ttyAMA0 quiet video=efifb:1024x768", RAMFB + VIRTIO_RNG,
                               True),
            "debug-novamap": ("console=ttyAMA0 efi=debug,novamap", [], False),
        }
        cls.tpm = Swtpm()
        try:
            if cls.tpm.error is None:
                cls.cases["tpm-initrd"] = ("console=ttyAMA0",
                                           ["-initrd", cls.initrd] + cls.tpm.qemu_options(), True)
            runs = [dict(MACHINE, kernel=small, append=append, extra=bios() + extra)
                    for append, extra, _ in cls.cases.values()]
            cls.results = dict(zip(cls.cases, boot_rig.run_boots(runs)))
        finally:
            cls.tpm.stop()

    def tables_of(self, name):
        result = self.results[name]
        self.assertTrue(result.ok, result.describe())
        return kernel_tables(self, result, converted=self.cases[name][2])

    def test_tables_of_every_boot(self):
        for name in self.results:
            with self.subTest(name):
                result = self.results[name]
                check_tables_of_every_boot(self, result, self.tables_of(name), boot_rig.MODE_SVC)

    def test_display_information(self):
        """The display record describes the current mode: ramfb's 800x600, or
        the mode that video=efifb: asked for."""
        for name, (width, height) in (("gop-rng", RAMFB_CURRENT_MODE),
                                      ("gop-mode-quiet", (1024, 768))):
            with self.subTest(name):
                info = self.results[name].describe()
                display = self.tables_of(name)["display"]
                self.assertEqual(field(display, "type"), DISPLAY_TYPE_FIRMWARE_FRAMEBUFFER, info)
                self.assertEqual((field(display, "width"), field(display, "height")),
                                 (width, height), info)
                self.assertEqual(field(display, "depth"), 32, info)
                self.assertEqual(field(display, "line_length"), 4 * width, info)
                self.assertEqual(field(display, "fb_size"), 4 * width * height, info)
                for channel, (bits, shift) in BGR_CHANNELS.items():
                    self.assertEqual((field(display, channel + "_bits"),
                                      field(display, channel + "_shift")), (bits, shift),
                                     channel + "\n" + info)
                self.assertEqual(field(display, "one"), 1, info)
                self.assertEqual(field(display, "flags"), DISPLAY_FLAG_FILLED, info)
                self.assertEqual(field(display, "base_high"), 0, info)
                self.assertTrue(RAM[0] <= field(display, "base") < RAM[1], info)
                self.assertEqual(field(display, "stray"), 0, "bytes outside the fields\n" + info)
                self.assertNotIn("EFI stub: ERROR", self.results[name].serial, info)
        self.assertNotIn("display", self.tables_of("debug-novamap"))

    def test_random_seed(self):
        """32 fresh bytes from the random source, different in every boot; no
        seed table without a source."""
        checksums = []
        for name in ("gop-rng", "gop-mode-quiet"):
            with self.subTest(name):
                info = self.results[name].describe()
                seed = self.tables_of(name)["seed"]
                self.assertEqual(field(seed, "seed_size"), RANDOM_SEED_BYTES, info)
                self.assertGreaterEqual(field(seed, "nonzero"), RANDOM_SEED_BYTES * 3 // 4, info)
                checksums.append(seed["crc"])
        self.assertEqual(len(set(checksums)), 2, "the same seed twice")
        self.assertNotIn("seed", self.tables_of("debug-novamap"))

    def test_tpm_event_log(self):
        """The event log is copied whole (format 2, its events end exactly at
        the recorded size); the initrd, measured after the copy, is in the
        firmware's final-events table."""
        if self.tpm.error is not None:
            self.skipTest(self.tpm.error)
        result = self.results["tpm-initrd"]
        info = result.describe()
        tables = self.tables_of("tpm-initrd")
        log = tables["event_log"]
        self.assertEqual(field(log, "format"), 2, info)
        self.assertEqual(log.get("spec_id"), "1", info)
        self.assertEqual(log.get("walk"), "exact", info)
        self.assertGreater(field(log, "events"), 1, info)
        self.assertIn("EFI stub: Measured initrd data into PCR 9", result.serial, info)
        self.assertGreaterEqual(field(tables["tcg2_final_events"], "number_of_events"), 1, info)
        check_initrd_table(self, result, tables["initrd"], self.initrd)
        for name in ("gop-rng", "debug-novamap"):
            self.assertNotIn("event_log", self.tables_of(name), name)

    def test_log_levels(self):
        """"quiet" keeps only errors once the options are read (the processor
        state line comes before them); efi=debug adds the debug lines."""
        quiet = self.results["gop-mode-quiet"].serial
        debug = self.results["debug-novamap"].serial
        default = self.results["gop-rng"].serial
        entering = "EFI stub: Entering in SVC mode with MMU enabled"
        for name, serial in (("quiet", quiet), ("debug", debug), ("default", default)):
            self.assertIn(entering, serial, name)
        for line in ("EFI stub: Booting Zarvo Kernel...", "EFI stub: Exiting boot services..."):
            self.assertNotIn(line, quiet)
            self.assertIn(line, default)
            self.assertIn(line, debug)
        run = self.results["debug-novamap"].report.num("image", "run")
        self.assertIn("EFI stub: DEBUG: image addr == 0x%x," % run, debug)
        self.assertNotIn("DEBUG:", default)
        self.assertNotIn("DEBUG:", quiet)


if __name__ == "__main__":
    unittest.main()
