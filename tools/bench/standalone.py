"""The benchmark's reference: the XZ decoder built standalone and counted.

Builds standalone_unxz (the fetched decoder sources with the image's decoder
configuration, every file at -O2, a static user-mode program) for an
architecture baseline, and icount_plugin, a TCG plugin that counts the
instructions that user-mode emulation (qemu-arm) runs. The plugin is built
against the plugin API header from Debian's qemu source package, fetched
once into the work directory (QEMU's binary packages ship neither plugins
nor the header).

count_decoder(payload, arch) runs the decoder once over a payload (XZ stream
and size trailer) and returns the instructions of each step.
"""
import glob
import hashlib
import os
import subprocess
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
WORK = os.path.join(ROOT, "build", "bench")
THIRD_PARTY = os.path.join(ROOT, "build", "third_party")

QEMU_USER = "qemu-arm"
# The plugin API must be the one the installed qemu-arm implements.
QEMU_SOURCE_PACKAGE = "qemu"
QEMU_TARBALL = "qemu_7.2+dfsg.orig.tar.xz"
QEMU_TARBALL_SHA256 = "91aca71520040edc40b8d437aa3004dae614f58e286cf653ee8996c07af2962f"
PLUGIN_HEADER = "include/qemu/qemu-plugin.h"

DECODER_SOURCES = ["xz_crc32.c", "xz_dec_stream.c", "xz_dec_lzma2.c", "xz_dec_bcj.c"]
# The image's code generation, as its target build writes it out; the
# standalone build takes -O2 where the image takes -Os.
CODE_FLAGS = "code_flags.txt"


class BenchError(Exception):
    pass


def run(command, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            **kwargs)
    if result.returncode != 0:
        raise BenchError("%s failed:\n%s" % (" ".join(command), result.stdout))
    return result.stdout


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def plugin_header_dir(work=WORK):
    """A directory holding qemu-plugin.h, taken from the qemu source package."""
    include = os.path.join(work, "qemu-plugin-api")
    header = os.path.join(include, "qemu-plugin.h")
    if os.path.exists(header):
        return include
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads, exist_ok=True)
    tarball = os.path.join(downloads, QEMU_TARBALL)
    if not os.path.exists(tarball) or sha256(tarball) != QEMU_TARBALL_SHA256:
        run(["apt-get", "source", "--download-only", "-q", QEMU_SOURCE_PACKAGE], cwd=downloads)
    if sha256(tarball) != QEMU_TARBALL_SHA256:
        raise BenchError("%s does not match its recorded hash" % tarball)
    with tarfile.open(tarball) as archive:
        member = next((m for m in archive.getmembers() if m.name.endswith("/" + PLUGIN_HEADER)),
                      None)
        if member is None:
            raise BenchError("%s holds no %s" % (tarball, PLUGIN_HEADER))
        data = archive.extractfile(member).read()
    os.makedirs(include, exist_ok=True)
    with open(header + ".tmp", "wb") as f:
        f.write(data)
    os.replace(header + ".tmp", header)
    for leftover in glob.glob(os.path.join(downloads, "qemu_*")):
        if not leftover.endswith(QEMU_TARBALL):
            os.remove(leftover)
    return include


def build_plugin(work=WORK):
    plugin = os.path.join(work, "icount_plugin.so")
    run(["g++", "-shared", "-fPIC", "-O2", "-fvisibility=hidden", "-Wall", "-Wextra",
         "-I", plugin_header_dir(work), os.path.join(HERE, "icount_plugin.cpp"), "-o", plugin])
    return plugin


def image_code_flags(arch):
    """{"common": [...], "cxx": [...]}: the image's compile flags for arch from
    its target build, -Os turned into -O2."""
    path = os.path.join(ROOT, "build", "target-" + arch, CODE_FLAGS)
    if not os.path.exists(path):
        raise BenchError("%s is missing: build the target first (make target-%s)" % (path, arch))
    flags = {}
    with open(path) as f:
        for line in f:
            kind, _, text = line.partition(" ")
            flags[kind] = ["-O2" if flag == "-Os" else flag for flag in text.split()]
    return flags


def build_standalone(arch, work=WORK, third_party=THIRD_PARTY):
    """standalone_unxz for one architecture baseline; returns its ELF path."""
    out = os.path.join(work, "standalone-" + arch)
    os.makedirs(out, exist_ok=True)
    code = image_code_flags(arch)
    flags = [*code["common"],
             # the decoder finds the image's own xz_config.h first
             "-I", os.path.join(ROOT, "wrapper"), "-I", os.path.join(ROOT, "include"),
             "-I", os.path.join(ROOT, "include", "libc"), "-I", ROOT,
             "-I", os.path.join(third_party, "xz")]
    objects = []

    def compile_one(source, *extra, cxx=False):
        obj = os.path.join(out, os.path.basename(source) + ".o")
        compiler = "arm-none-eabi-g++" if cxx else "arm-none-eabi-gcc"
        language = code["cxx"] + ["-std=c++20"] if cxx else ["-std=c11"]
        run([compiler, *flags, *language, *extra, "-c", source, "-o", obj])
        objects.append(obj)

    for name in DECODER_SOURCES:
        source = os.path.join(third_party, "xz", name)
        if not os.path.exists(source):
            raise BenchError("%s is missing: run tools/setup.sh first" % source)
        compile_one(source, "-w")
    compile_one(os.path.join(ROOT, "wrapper", "heap.cpp"), cxx=True)
    compile_one(os.path.join(ROOT, "runtime", "memory.cpp"), "-fno-builtin",
                "-fno-tree-loop-distribute-patterns", cxx=True)
    compile_one(os.path.join(HERE, "standalone_unxz.cpp"), "-Wall", "-Wextra", cxx=True)
    elf = os.path.join(out, "standalone_unxz.elf")
    run(["arm-none-eabi-gcc", "-march=" + arch, "-marm", "-nostdlib", "-nostartfiles", "-static",
         "-Wl,--gc-sections", "-o", elf, *objects, "-lgcc"])
    return elf


def symbol_address(elf, name):
    for line in run(["arm-none-eabi-nm", elf]).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise BenchError("%s has no symbol %s" % (elf, name))


def count_decoder(payload, arch, work=WORK):
    """Instructions of the standalone decoder's steps over payload (a file):
    init (xz_crc32_init and xz_dec_init), run (xz_dec_run), end (xz_dec_end)
    and unpack (the three together)."""
    plugin = build_plugin(work)
    elf = build_standalone(arch, work)
    log = os.path.join(work, "standalone-%s.log" % arch)
    if os.path.exists(log):
        os.remove(log)
    mark = symbol_address(elf, "bench_mark")
    run([QEMU_USER, "-plugin", "%s,mark=%#x" % (plugin, mark), "-d", "plugin", "-D", log,
         elf, payload])
    with open(log) as f:
        marks = [int(line.split()[1]) for line in f if line.startswith("mark ")]
    if len(marks) != 5:
        raise BenchError("the counting plugin saw %d marks, not 5 (log %s)" % (len(marks), log))
    # Each span between two marks holds one mark's own instructions besides its step.
    own = marks[1] - marks[0]
    steps = {name: marks[i + 2] - marks[i + 1] - own for i, name in enumerate(("init", "run", "end"))}
    steps["unpack"] = steps["init"] + steps["run"] + steps["end"]
    return steps
