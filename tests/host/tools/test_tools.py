#!/usr/bin/env python3
"""The packing and inspecting tools as a user meets them: what make image,
tools/pack_image.py and tools/image_info.py answer for inputs they cannot
use, that a failed pack leaves nothing half-written, and what a good pack
and a good inspection print.

Usage: test_tools.py LINK_INPUTS (the link_inputs.txt of the armv7-a build)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import image_info

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PACK = os.path.join(ROOT, "tools", "pack_image.py")
INFO = os.path.join(ROOT, "tools", "image_info.py")
INPUTS = None

BOOT_IMAGE_MAGIC = 0x016F2818
MZ_PROLOGUE = struct.pack("<II", 0xE2255A4D, 0xE2255A4D)


def run(command, stderr=subprocess.PIPE, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=stderr, text=True, **kwargs)


def pack(kernel, out, inputs=None, prefix=(), python=sys.executable, tool=PACK, **kwargs):
    return run([*prefix, python, tool, "--inputs", inputs or INPUTS, "--kernel", kernel,
                "--out", out], **kwargs)


def files_in(directory):
    return sorted(os.listdir(directory))


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Workspace(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.kernel = self.write("kernel.bin", bytes(range(256)) * 40)

    def tearDown(self):
        for directory, _, _ in os.walk(self.tmp):
            os.chmod(directory, 0o755)
        self._tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assertOneLineRefusal(self, result, text):
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(text, lines[0])


class PackRefusals(Workspace):
    """Inputs the packer cannot use: one line each, and no file written."""

    def test_unusable_kernel_or_output(self):
        a_directory = os.path.join(self.tmp, "a_directory")
        os.mkdir(a_directory)
        out = os.path.join(self.tmp, "x.img")
        os.mkdir(out + ".map")
        cases = [  # name, kernel, OUT, the line
            ("kernel is a directory", a_directory, out,
             f"kernel file '{a_directory}' is a directory"),
            ("OUT is a directory", self.kernel, a_directory,
             f"cannot write {a_directory}: Is a directory"),
            ("OUT.map is a directory", self.kernel, out, f"cannot write {out}.map: Is a directory"),
        ]
        for name, kernel, target, message in cases:
            with self.subTest(name):
                self.assertOneLineRefusal(pack(kernel, target), message)
                self.assertEqual(files_in(self.tmp), ["a_directory", "kernel.bin", "x.img.map"])
                self.assertEqual(files_in(a_directory), [])

    def test_output_in_a_read_only_folder(self):
        folder = os.path.join(self.tmp, "read-only")
        os.mkdir(folder)
        os.chmod(folder, 0o555)
        prefix, python, tool = (), sys.executable, PACK
        if os.geteuid() == 0:
            # Permission bits do not stop root: pack as an unprivileged user.
            setpriv, system_python = shutil.which("setpriv"), "/usr/bin/python3"
            if not setpriv or not os.path.exists(system_python):
                self.skipTest("running as root without setpriv and /usr/bin/python3")
            prefix = (setpriv, "--reuid=65534", "--regid=65534", "--clear-groups")
            python = system_python
            os.chmod(self.tmp, 0o755)
            os.chmod(self.kernel, 0o644)
            # That user may not reach the source tree: it runs a copy of the
            # packer, which refuses OUT before it reads the build's inputs.
            tool = os.path.join(self.tmp, "pack_image.py")
            shutil.copy(PACK, tool)
            os.chmod(tool, 0o644)
        out = os.path.join(folder, "x.img")
        self.assertOneLineRefusal(pack(self.kernel, out, prefix=prefix, python=python, tool=tool,
                                       cwd=self.tmp),
                                  f"cannot write {out}: Permission denied")
        self.assertEqual(files_in(folder), [])

    def test_failed_link_keeps_the_previous_image(self):
        # A link that fails half-way leaves the earlier image, ELF and map as
        # they were, and no temporary file beside them.
        out = os.path.join(self.tmp, "x.img")
        self.assertEqual(pack(self.kernel, out).returncode, 0)
        before = {name: read(os.path.join(self.tmp, name)) for name in ("x.img", "x.img.elf", "x.img.map")}
        with open(INPUTS) as f:
            broken = f.read() + "/nonexistent/object.o\n"
        inputs = self.write("broken_inputs.txt", broken.encode())
        result = pack(self.write("other.bin", b"\x01" * 999), out, inputs=inputs)
        self.assertNotEqual(result.returncode, 0)
        self.assertRegex(result.stderr, r"^pack_image: \S*ld failed:")
        for name, data in before.items():
            self.assertEqual(read(os.path.join(self.tmp, name)), data, name)
        self.assertEqual(files_in(self.tmp), ["broken_inputs.txt", "kernel.bin", "other.bin",
                                              "x.img", "x.img.elf", "x.img.map"])


class PackOutput(Workspace):
    """A good pack: xz's progress on a terminal for large kernels, then one
    summary line."""

    def pack_with_terminal(self, kernel, out):
        import pty
        master, slave = pty.openpty()
        try:
            result = pack(kernel, out, stderr=slave)
        finally:
            os.close(slave)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        return result, shown.decode(errors="replace")

    def test_progress_and_summary(self):
        large = self.write("large.bin", bytes(4 << 20))
        cases = [  # name, kernel, stderr a terminal, progress expected
            ("large kernel, terminal", large, True, True),
            ("large kernel, no terminal", large, False, False),
            ("small kernel, terminal", self.kernel, True, False),
        ]
        for name, kernel, terminal, progress in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp, "x.img")
                if terminal:
                    result, shown = self.pack_with_terminal(kernel, out)
                else:
                    result = pack(kernel, out)
                    shown = result.stderr
                self.assertEqual(result.returncode, 0, shown)
                self.assertEqual("100 %" in shown, progress, shown)
                if not progress:
                    self.assertEqual(shown, "")
                symbols = image_info.parse_image(out)["symbols"]
                payload = symbols["payload_end"] - symbols["payload_start"]
                self.assertEqual(result.stdout,
                                 f"{out}: kernel {os.path.getsize(kernel)} bytes, payload "
                                 f"{payload} bytes, image {os.path.getsize(out)} bytes, armv7-a\n")


class MakeImageArch(Workspace):
    """make image checks ARCH before it builds anything."""

    def make(self, *args):
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
        return run(["make", "-s", "-C", ROOT, *args, f"BUILD={self.tmp}/build",
                    f"KERNEL={self.kernel}", f"OUT={self.tmp}/x.img"], env=env)

    def test_unsupported_arch_is_refused_before_building(self):
        build = os.path.join(self.tmp, "build")
        os.mkdir(build)
        for goal, arch in (("image", "bogus"), ("image", "armv7-m"), ("image", ""),
                           ("target-bogus", "armv7-a")):
            with self.subTest(goal=goal, arch=arch):
                result = self.make(goal, f"ARCH={arch}")
                refused = "bogus" if goal == "target-bogus" else arch
                self.assertOneLineRefusal(result, f"ARCH={refused} is not supported; give one "
                                                  f"of: armv4 ")
                self.assertIn(" armv7-a ", result.stderr)
                self.assertEqual(files_in(build), [])
                self.assertEqual(files_in(self.tmp), ["build", "kernel.bin"])

    def test_supported_arch_goes_on_to_build(self):
        for arch in ("armv4", "armv7-a"):
            with self.subTest(arch=arch):
                result = self.make("-n", "image", f"ARCH={arch}")
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertIn(f"-DARCH={arch}", result.stdout)


class ImageInfo(Workspace):
    """What image_info.py answers for each kind of file."""

    def info(self, *args):
        return run([sys.executable, INFO, *args])

    def test_usage(self):
        result = self.info("--help")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith("usage: image_info.py"), result.stdout)
        result = self.info()
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith("usage: image_info.py"), result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    def test_files_that_are_not_boot_images(self):
        magic_only = bytearray(0x2000)
        struct.pack_into("<I", magic_only, 0x24, BOOT_IMAGE_MAGIC)
        # Another kernel of the same family: prologue, magic and endian
        # marker, a PE header, but no extension table.
        other_kernel = bytearray(magic_only)
        other_kernel[0:8] = MZ_PROLOGUE
        struct.pack_into("<I", other_kernel, 0x30, 0x04030201)
        struct.pack_into("<I", other_kernel, 0x3C, 0x40)
        other_kernel[0x40:0x44] = b"PE\0\0"
        good = self.good_image()
        cut_headers = good[:0x100]
        runaway_table = bytearray(good)
        struct.pack_into("<I", runaway_table, 0x38, len(good) - 4)
        struct.pack_into("<I", runaway_table, len(good) - 4, 6)
        cases = [
            ("empty file", b""),
            ("text", b"hello, world\n" * 10),
            ("raw kernel with the boot magic", bytes(magic_only)),
            ("kernel with magic and PE header", bytes(other_kernel)),
            ("image cut inside its PE headers", cut_headers),
            ("extension table past the end", bytes(runaway_table)),
        ]
        for name, data in cases:
            with self.subTest(name):
                path = self.write("file.bin", data)
                self.assertOneLineRefusal(self.info(path),
                                          f"image_info: {path}: not a boot image of this kind")

    def test_truncated_images(self):
        data = self.good_image()
        end, = struct.unpack_from("<I", data, 0x2C)
        self.assertEqual(end, len(data))
        extension, = struct.unpack_from("<I", data, 0x38)
        table_end = extension
        while struct.unpack_from("<I", data, table_end)[0]:
            table_end += 4 * struct.unpack_from("<I", data, table_end)[0]
        for missing in (1, 1000, len(data) - table_end - 4):
            with self.subTest(missing=missing):
                path = self.write("cut.img", data[:len(data) - missing])
                self.assertOneLineRefusal(
                    self.info(path), f"image_info: {path}: truncated: {len(data) - missing} of "
                                     f"the {len(data)} bytes its header gives ({missing} missing)")

    def test_unreadable_files(self):
        missing = os.path.join(self.tmp, "missing.img")
        for name, path, reason in (("directory", self.tmp, "Is a directory"),
                                   ("missing", missing, "No such file or directory")):
            with self.subTest(name):
                self.assertOneLineRefusal(self.info(path), f"cannot read {path}: {reason}")

    def good_image(self):
        out = os.path.join(self.tmp, "good.img")
        if not os.path.exists(out):
            self.assertEqual(pack(self.kernel, out).returncode, 0)
        return read(out)

    def test_labelled_fields(self):
        data = self.good_image()
        path = os.path.join(self.tmp, "good.img")
        extension, = struct.unpack_from("<I", data, 0x38)
        trailer, = struct.unpack_from("<I", data, extension + 8)
        result = self.info(path)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn(f"  tag TQPV: size trailer at {trailer:#x}, kernel extra size 0x0, "
                      f"kernel offset 0x8000, heap size 0x10000\n", result.stdout)
        self.assertIn(f"unpacks to {len(bytes(range(256)) * 40)} bytes\n", result.stdout)
        # Without the ELF beside it the payload line is left out, nothing else.
        os.remove(path + ".elf")
        without_elf = self.info(path)
        self.assertEqual(without_elf.returncode, 0)
        self.assertEqual(without_elf.stdout,
                         "".join(l + "\n" for l in result.stdout.splitlines()
                                 if not l.startswith("  payload:")))


if __name__ == "__main__":
    INPUTS = sys.argv.pop(1)
    unittest.main()
