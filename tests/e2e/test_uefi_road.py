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
(-M virt,virtualization=on), from an environment in its second flash bank.
The kernel reports what it was handed; at its first instruction the rig
reads the memory map that the device tree points at, to see the runtime
regions' virtual addresses."""
import os
import shutil
import struct
import subprocess
import unittest
import zlib

from e2e_support import boot_rig, kernel_file, pack_all, virt_tree, work_dir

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

def read_guest(gdb, address, length):
    data = b""
    while len(data) < length:
        chunk = min(1024, length - len(data))
        data += gdb.read_memory(address + len(data), chunk)
    return data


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
    total, = struct.unpack(">I", read_guest(gdb, tree + 4, 4))
    chosen = chosen_of(read_guest(gdb, tree, total))
    start, = struct.unpack(">Q", chosen["zarvo,uefi-mmap-start"])
    size, = struct.unpack(">I", chosen["zarvo,uefi-mmap-size"])
    stride, = struct.unpack(">I", chosen["zarvo,uefi-mmap-desc-size"])
    data = read_guest(gdb, start, size)
    return [struct.unpack_from("<I4xQQQQ", data, at) for at in range(0, size, stride)]


def map_reader(into):
    """on_break callback: keeps the handed map (read at the kernel's entry)."""
    def on_break(gdb, regs, qmp):
        into.extend(read_handed_map(gdb, regs["R02"]))
    return on_break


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
        plain = fat_volume(os.path.join(work, "plain.img"), {"zarvo.efi": small})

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
            "removable-media": (dict(image_elf=small + ".elf", extra=pflash(work) + removable),
                                None, svc, 48),
            "shell-dtb-file": (dict(image_elf=small + ".elf", extra=pflash(work) + shell),
                               SHELL_DTB_BOOTARGS, svc, 48),
            "uboot-hyp": (dict(image_elf=small + ".elf", machine="virt,virtualization=on",
                               extra=uboot(work, plain)),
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


if __name__ == "__main__":
    unittest.main()
