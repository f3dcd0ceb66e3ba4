"""Shared pieces of the end-to-end tests: where the built files are, packing
boot images around test kernels, the image's layout as its ELF gives it, and
the checks of the kernel hand-off contract.

Locations come from the environment (set by tests/e2e/CMakeLists.txt):
ZARVO_SOURCE_DIR, ZARVO_TARGET_DIR (armv7-a build), ZARVO_TARGET_DIR_ARMV4,
ZARVO_E2E_WORK (scratch directory for packed images).
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import boot_rig  # noqa: E402

SOURCE_DIR = os.environ.get("ZARVO_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
TARGET_DIRS = {
    "armv7-a": os.environ.get("ZARVO_TARGET_DIR",
                              os.path.join(SOURCE_DIR, "build", "target-armv7-a")),
    "armv4": os.environ.get("ZARVO_TARGET_DIR_ARMV4",
                            os.path.join(SOURCE_DIR, "build", "target-armv4")),
}
KERNEL_PLACEMENT_OFFSET = 0x8000
WRAPPER_HEAP_SIZE = 0x10000
BOOT_PAGE_DIRECTORY_SIZE = 0x4000
EARLY_CACHE_HEADROOM = 0x104000
SELF_MOVE_GAP = 0x900
UEFI_MACHINE_NUMBER = 0xFFFFFFFF


def work_dir(name):
    base = os.environ.get("ZARVO_E2E_WORK") or os.path.join(tempfile.gettempdir(), "zarvo-e2e")
    path = os.path.join(base, name)
    os.makedirs(path, exist_ok=True)
    return path


def require(path):
    if not os.path.exists(path):
        raise FileNotFoundError("%s is missing: build the target first (make target-armv7-a "
                                "target-armv4)" % path)
    return path


def kernel_file(name="test-kernel.bin"):
    """A test kernel file built by tests/kernel (the armv7-a build makes them)."""
    return require(os.path.join(TARGET_DIRS["armv7-a"], "tests", "kernel", name))


def loader_file():
    return require(os.path.join(TARGET_DIRS["armv7-a"], "tests", "kernel", "test-loader.bin"))


def make_kernel(out, size=0, spin=False, no_exit=False, uart=None, zero_fill=False):
    """A test kernel variant made from the linked core (padded with zero bytes
    instead of code-like words with zero_fill)."""
    core = kernel_file("test-kernel-core.bin")
    cmd = [sys.executable, os.path.join(SOURCE_DIR, "tests", "kernel", "make_kernel.py"),
           core, out, "--size", str(size)]
    if zero_fill:
        cmd.append("--zero-fill")
    if spin:
        cmd.append("--spin")
    if no_exit:
        cmd.append("--no-exit")
    if uart:
        cmd += ["--uart", uart]
    subprocess.run(cmd, check=True)
    return out


def pack(kernel, out, arch="armv7-a", inputs=None):
    """Pack kernel into a boot image (out, and out.elf beside it), linked from
    the target build's inputs or the given inputs file."""
    inputs = inputs or require(os.path.join(TARGET_DIRS[arch], "image", "link_inputs.txt"))
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "pack_image.py"),
                    "--inputs", inputs, "--kernel", kernel, "--out", out],
                   check=True, stdout=subprocess.DEVNULL)
    return out


class ImageLayout:
    """Link addresses of the image (linked at 0, so also offsets from its load
    address) and the decisions the entry code makes for a given placement."""

    def __init__(self, image):
        self.image = image
        self.elf = boot_rig.Elf(image + ".elf")
        sym = self.elf.address
        self.file_size = sym("__data_end")
        self.bss_end = sym("__bss_end")
        self.stack_end = sym("__stack_end")
        self.heap_end = sym("__heap_end")
        self.resume_after_move = sym("resume_after_move")
        self.fixup_and_unpack = sym("fixup_and_unpack")
        self.choose_kernel_destination = sym("choose_kernel_destination")
        self.caches_enable = sym("caches_enable")
        self.unpack_kernel_image = sym("unpack_kernel_image")
        self.halt_with_message = sym("halt_with_message")
        self.position_table = sym("position_table")
        with open(image, "rb") as f:
            data = f.read()
        trailer = sym("payload_size_trailer")
        self.kernel_size, = struct.unpack_from("<I", data, trailer)
        self.payload_start = sym("payload_start")
        self.payload_end = sym("payload_end")

    def early_cache_limit(self, load):
        """Kernel destinations below this (and above the code) defer the caches."""
        return load + self.bss_end + EARLY_CACHE_HEADROOM - 8

    def caches_deferred(self, load, ram_base):
        """Does the entry code leave the caches off until after the move test?
        (The test runs in choose_kernel_destination; its exact address does not
        matter for placements a few hundred bytes away from the boundary.)"""
        r4 = ram_base + KERNEL_PLACEMENT_OFFSET
        return load + self.choose_kernel_destination < r4 < self.early_cache_limit(load)

    def move_destination(self, load, ram_base):
        """Where the image copies itself to, or None when it stays."""
        r4 = ram_base + KERNEL_PLACEMENT_OFFSET
        if self.caches_deferred(load, ram_base):
            r4 |= 1
        if r4 >= load + self.stack_end + WRAPPER_HEAP_SIZE + BOOT_PAGE_DIRECTORY_SIZE:
            return None
        if r4 + self.kernel_size <= load + self.fixup_and_unpack:
            return None
        return (r4 + self.kernel_size + SELF_MOVE_GAP) & ~0xFF

    def moved_base(self, load, ram_base):
        """Run address of the image's byte 0 after the move (or load if none)."""
        dest = self.move_destination(load, ram_base)
        if dest is None:
            return load
        copy_start = (load + self.resume_after_move) & ~31
        return load + dest - copy_start


def check_handoff(test, result, ram_base, r1, r2, mode=boot_rig.MODE_SVC, tree=None):
    """The kernel hand-off contract as the test kernel saw it."""
    report = result.report
    info = result.describe()
    test.assertTrue(report.complete, "no complete kernel report\n" + info)
    test.assertEqual(result.exit_code, 0, info)
    test.assertEqual(report.get("image", "checksum"), "ok", info)
    num = report.num
    test.assertEqual(num("entry", "r0"), 0, info)
    test.assertEqual(num("entry", "r1"), r1, info)
    test.assertEqual(num("entry", "r2"), r2, info)
    test.assertEqual(num("entry", "mode"), mode, info)
    test.assertEqual(num("image", "run"), ram_base + KERNEL_PLACEMENT_OFFSET, info)
    test.assertEqual(report.get("entry", "t"), "0", info)
    if mode == boot_rig.MODE_SVC:
        test.assertEqual((report.get("entry", "i"), report.get("entry", "f")), ("1", "1"),
                         "IRQ and FIQ must be masked\n" + info)
    test.assertEqual(report.get("cpu", "mmu"), "0", info)
    test.assertEqual(report.get("cpu", "dcache"), "0", info)
    if mode == boot_rig.MODE_HYP:
        test.assertEqual(report.get("cpu", "hmmu"), "0", info)
        test.assertEqual(report.get("cpu", "hdcache"), "0", info)
    if tree is not None:
        test.assertEqual(num("fdt", "address"), tree, "device tree not found at r2\n" + info)


def pack_all(jobs, work):
    """Pack several images side by side: jobs maps a name to (kernel, arch);
    returns name -> image path (in work)."""
    from concurrent.futures import ThreadPoolExecutor
    paths = {name: os.path.join(work, name + ".img") for name in jobs}
    with ThreadPoolExecutor(max_workers=max(1, min(len(jobs), os.cpu_count() or 2))) as pool:
        list(pool.map(lambda name: pack(jobs[name][0], paths[name], jobs[name][1]), jobs))
    return paths


def cache_road(layout, result, load, ram_base):
    """Which caller switched the caches on ("entry" before the move test, or
    "fixup" after it) and where fixup_and_unpack ran, from the breakpoints of
    road_breakpoints()."""
    moved = layout.moved_base(load, ram_base)
    road = {"caches": None, "fixup_at": None}
    for regs in result.breaks:
        pc, lr = regs["R15"], regs["R14"]
        for base in {load, moved}:
            if pc == base + layout.caches_enable:
                # lr is the return address: it may be the first byte behind the caller
                if base + layout.choose_kernel_destination < lr <= base + layout.resume_after_move:
                    road["caches"] = "entry"
                elif base + layout.fixup_and_unpack < lr <= base + layout.position_table:
                    road["caches"] = "fixup"
                else:
                    road["caches"] = "caller 0x%08x" % lr
            if pc == base + layout.fixup_and_unpack:
                road["fixup_at"] = base
    return road


def road_breakpoints(layout, load, ram_base):
    """Breakpoints that show the road taken: caches_enable and fixup_and_unpack
    at the load address and at the predicted place of the moved copy."""
    points = set()
    for base in {load, layout.moved_base(load, ram_base)}:
        points.add(base + layout.caches_enable)
        points.add(base + layout.fixup_and_unpack)
    return sorted(points)


def virt_tree(out, cpu="cortex-a15", memory="1G", machine="virt", usable_range=None,
              bootargs=None):
    """The device tree that QEMU builds for -M virt, as a file, optionally with
    /chosen "zarvo,usable-memory-range" = (start, size) and "bootargs"."""
    subprocess.run([boot_rig.QEMU, "-M", "%s,dumpdtb=%s" % (machine, out), "-cpu", cpu,
                    "-m", memory, "-nodefaults", "-display", "none"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if usable_range:
        start, size = usable_range
        subprocess.run(["fdtput", "-t", "x", out, "/chosen", "zarvo,usable-memory-range",
                        "0", "%x" % start, "0", "%x" % size], check=True)
    if bootargs is not None:
        subprocess.run(["fdtput", "-t", "s", out, "/chosen", "bootargs", bootargs], check=True)
    return out


# HYP set-up as the HYP-mode stub leaves it (boot-loader road entered in HYP):
# HCR, HSTR zero; HCPTR zero except the bits that read as one on the
# processors (13:12 and 9:0 are RAO/WI); HDCR keeps only HPMN; HSCTLR with
# the HYP MMU, caches and alignment checks off, A32 exceptions, little-endian;
# VPIDR and VMPIDR the real MIDR and MPIDR; with the GIC system-register
# interface ICC_HSRE.SRE and Enable set and ICH_HCR zero.
HCPTR_READS_AS_ONE = 0x33FF
HDCR_HPMN = 0x1F
HSCTLR_STUB_CLEARS = 0x40000000 | 0x02000000 | 0x1000 | 0x4 | 0x2 | 0x1   # TE EE I C A M
ICC_HSRE_SRE_ENABLE = 0x9


def check_hyp_stub_registers(test, result, gic_sysregs):
    """The kernel's "ZK hyp" line against the HYP-mode stub's table (fields
    that read as one on the processors masked out); a failure lists every
    register, in hex."""
    report, info = result.report, result.describe()
    test.assertIsNotNone(report.get("hyp", "hcr"), "no HYP register report\n" + info)
    num = report.num
    found = {
        "hcr": num("hyp", "hcr"),
        "hcptr": num("hyp", "hcptr") & ~HCPTR_READS_AS_ONE,
        "hstr": num("hyp", "hstr"),
        "hdcr above HPMN": num("hyp", "hdcr") & ~HDCR_HPMN,
        "hsctlr M A C I EE TE": num("cpu", "hsctlr") & HSCTLR_STUB_CLEARS,
        "vpidr": num("hyp", "vpidr"),
        "vmpidr": num("hyp", "vmpidr"),
    }
    expected = {"hcr": 0, "hcptr": 0, "hstr": 0, "hdcr above HPMN": 0,
                "hsctlr M A C I EE TE": 0, "vpidr": num("cpu", "midr"),
                "vmpidr": num("hyp", "mpidr")}
    if gic_sysregs:
        found["icc_hsre SRE Enable"] = num("hyp", "icc_hsre", 0) & ICC_HSRE_SRE_ENABLE
        found["ich_hcr"] = num("hyp", "ich_hcr")
        expected.update({"icc_hsre SRE Enable": ICC_HSRE_SRE_ENABLE, "ich_hcr": 0})
    as_hex = lambda values: {k: None if v is None else "%x" % v for k, v in values.items()}
    test.assertEqual(as_hex(found), as_hex(expected), info)
    if not gic_sysregs:
        test.assertIsNone(report.get("hyp", "icc_hsre"), "GIC system registers reported\n" + info)


ATAG_CORE, ATAG_MEM = 0x54410001, 0x54410002


def tag_list(out, ram_base, ram_size):
    """A boot tag list (core, one memory bank, end) as a file."""
    words = [5, ATAG_CORE, 1, 4096, 0, 4, ATAG_MEM, ram_size, ram_base, 0, 0]
    with open(out, "wb") as f:
        f.write(struct.pack("<%dI" % len(words), *words))
    return out


def pack_odd_trailer(kernel, out, arch="armv7-a"):
    """Pack kernel into an image whose payload, and so its size trailer,
    starts one byte past a word boundary: the test link adds a small
    read-only object of its own, placed last before the payload."""
    plain = pack(kernel, out, arch)
    start = boot_rig.Elf(plain + ".elf").address("payload_start")
    pad = (1 - start) % 4 or 4
    inputs = require(os.path.join(TARGET_DIRS[arch], "image", "link_inputs.txt"))
    with open(inputs) as f:
        lines = f.read().splitlines()
    settings = dict(line.split(" ", 1) for line in lines if line and not line.startswith("/"))
    pad_source, pad_object = out + ".pad.S", out + ".pad.o"
    with open(pad_source, "w") as f:
        # "R": kept by the link's --gc-sections although nothing refers to it.
        f.write('\t.section .rodata.odd_trailer_pad, "aR", %%progbits\n\t.space %d, 0x5a\n' % pad)
    subprocess.run([settings["assembler"], "-c", pad_source, "-o", pad_object], check=True)
    odd_inputs = out + ".inputs.txt"
    with open(odd_inputs, "w") as f:
        f.write("\n".join(lines + [os.path.abspath(pad_object)]) + "\n")
    return pack(kernel, out, arch, inputs=odd_inputs)
