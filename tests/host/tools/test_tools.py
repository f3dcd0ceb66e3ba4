#!/usr/bin/env python3
"""The packing and inspecting tools as a user meets them: what make image,
tools/pack_image.py and tools/image_info.py answer for inputs they cannot
use, that a failed or interrupted pack leaves nothing half-written and two
packs at once nothing mixed, that paths pass through as given, that make
image sets up and builds only what packing needs, and what a good pack and
a good inspection print.

Usage: test_tools.py LINK_INPUTS (the link_inputs.txt of the armv7-a build)
"""
import fcntl
import hashlib
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import image_info
import pack_image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PACK = os.path.join(ROOT, "tools", "pack_image.py")
INFO = os.path.join(ROOT, "tools", "image_info.py")
INPUTS = None

BOOT_IMAGE_MAGIC = 0x016F2818
MZ_PROLOGUE = struct.pack("<II", 0xE2255A4D, 0xE2255A4D)


def run(command, stderr=subprocess.PIPE, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=stderr, text=True, **kwargs)


def pack_command(kernel, out, inputs=None, prefix=(), python=sys.executable, tool=PACK):
    return [*prefix, python, tool, "--inputs", inputs or INPUTS, f"--kernel={kernel}",
            f"--out={out}"]


def pack(kernel, out, inputs=None, prefix=(), python=sys.executable, tool=PACK, **kwargs):
    return run(pack_command(kernel, out, inputs, prefix, python, tool), **kwargs)


def make_command(*args):
    """make in the project root, as a user runs it (not as part of this make)."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    return ["make", "-s", "-C", ROOT, *args], env


def files_in(directory):
    return sorted(os.listdir(directory))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def contents(directory):
    """Every file and folder under directory: relative path -> SHA-256 of
    the bytes (None for a folder)."""
    found = {}
    for folder, folders, files in os.walk(directory):
        for name in folders + files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, directory)] = (
                None if name in folders else hashlib.sha256(read(path)).hexdigest())
    return found


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def children(pid):
    """The pids of pid's child processes and their command names."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name, rest = stat.split("(", 1)[1].rsplit(")", 1)
        if int(rest.split()[1]) == pid:
            found.append((int(entry), name))
    return found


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
        kernel = self.kernel
        symlink = os.path.join(self.tmp, "symlink.img")
        os.symlink("kernel.bin", symlink)
        hard_link = os.path.join(self.tmp, "hard-link.img")
        os.link(kernel, hard_link)
        elf_kernel = self.write("k.img.elf", b"\x02" * 999)
        map_kernel = self.write("m.img.map", b"\x03" * 999)
        other_path = os.path.join(a_directory, "..", "kernel.bin")
        is_kernel = "it is the kernel file"
        cases = [  # name, kernel, OUT, the line
            ("kernel is a directory", a_directory, out,
             f"kernel file '{a_directory}' is a directory"),
            ("OUT is a directory", kernel, a_directory,
             f"cannot write {a_directory}: Is a directory"),
            ("OUT.map is a directory", kernel, out, f"cannot write {out}.map: Is a directory"),
            ("OUT is the kernel", kernel, kernel, f"cannot write {kernel}: {is_kernel} '{kernel}'"),
            ("OUT is the kernel by another path", kernel, other_path,
             f"cannot write {other_path}: {is_kernel}"),
            ("OUT is a symlink to the kernel", kernel, symlink, f"cannot write {symlink}: {is_kernel}"),
            ("the kernel is a symlink to OUT", symlink, kernel, f"cannot write {kernel}: {is_kernel}"),
            ("OUT is a hard link of the kernel", kernel, hard_link,
             f"cannot write {hard_link}: {is_kernel}"),
            ("OUT.elf is the kernel", elf_kernel, elf_kernel[:-4],
             f"cannot write {elf_kernel}: {is_kernel}"),
            ("OUT.map is the kernel", map_kernel, map_kernel[:-4],
             f"cannot write {map_kernel}: {is_kernel}"),
            ("OUT is empty", kernel, "", "the image file name is empty"),
            ("OUT ends in /", kernel, os.path.join(self.tmp, "new") + "/",
             "the image file name '%s/' ends in '/'" % os.path.join(self.tmp, "new")),
        ]
        before = contents(self.tmp)
        for name, kernel, target, message in cases:
            with self.subTest(name):
                # Run in a_directory: files an empty OUT named would land there
                # or in its parent.
                self.assertOneLineRefusal(pack(kernel, target, cwd=a_directory), message)
                self.assertEqual(contents(self.tmp), before)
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


class PackInterrupted(Workspace):
    """A pack ended by a signal while xz still compresses ends by that signal
    and leaves no temporary file beside OUT or in the temporary folder, and no
    xz behind it."""

    def test_ending_signals(self):
        kernel = self.write("large.bin", os.urandom(16 << 20))
        scratch = os.path.join(self.tmp, "scratch")
        os.mkdir(scratch)
        folder = os.path.join(self.tmp, "out")
        os.mkdir(folder)
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig.name):
                proc = subprocess.Popen(pack_command(kernel, os.path.join(folder, "x.img")),
                                        env=dict(os.environ, TMPDIR=scratch),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                xz = self.child_named(proc, "xz")
                proc.send_signal(sig)
                proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, -sig)
                self.assertFalse(running(xz), "xz outlived the pack")
                self.assertEqual(files_in(folder), [])
                self.assertEqual(files_in(scratch), [])

    def child_named(self, proc, name):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            for pid, command in children(proc.pid):
                if command == name:
                    self.addCleanup(lambda: running(pid) and os.kill(pid, signal.SIGKILL))
                    return pid
            time.sleep(0.01)
        proc.kill()
        proc.communicate()
        self.fail(f"the pack never started {name}")


class PackConcurrent(Workspace):
    """Two packs into one OUT: the image, ELF and map that stay all come
    from one of them. Each pack renames its three files under a lock on
    OUT's folder; the test holds that lock until both packs are at that
    point, so that their renames meet."""

    IMAGE_TEMPORARY = re.compile(r"^\.x\.img\.[^.]+$")

    def test_two_packs_into_one_out(self):
        folder = os.path.join(self.tmp, "out")
        os.mkdir(folder)
        out = os.path.join(folder, "x.img")
        # Kernels whose payloads differ in size, so that the map tells them apart.
        kernels = [self.write("zeros.bin", bytes(64 << 10)),
                   self.write("random.bin", os.urandom(48 << 10))]
        lock = os.open(folder, os.O_RDONLY)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            procs = [subprocess.Popen(pack_command(kernel, out), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True) for kernel in kernels]
            try:
                self.wait_for_complete_temporaries(folder, procs)
                time.sleep(0.5)
                self.assertEqual([p.poll() for p in procs], [None, None],
                                 "a pack ended while OUT's folder was locked")
                self.assertFalse(os.path.exists(out), "a pack renamed its files under the lock")
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)
                results = [p.communicate(timeout=60) for p in procs]
        finally:
            os.close(lock)
        for proc, (stdout, stderr) in zip(procs, results):
            self.assertEqual(proc.returncode, 0, stderr)
        self.assertEqual(files_in(folder), ["x.img", "x.img.elf", "x.img.map"])
        objcopy = pack_image.read_link_inputs(INPUTS)[0]["objcopy"]
        from_elf = os.path.join(self.tmp, "from_elf.img")
        subprocess.run([objcopy, "-O", "binary", out + ".elf", from_elf], check=True)
        self.assertEqual(read(out), read(from_elf), "the image is not the ELF's")
        symbols = image_info.parse_image(out)["symbols"]
        start, end = symbols["payload_start"], symbols["payload_end"]
        with open(out + ".map") as f:
            mapped = re.search(r"^ \.payload\s+0x([0-9a-f]+)\s+0x([0-9a-f]+) ", f.read(), re.M)
        self.assertEqual((int(mapped[1], 16), int(mapped[2], 16)), (start, end - start),
                         "the map is not the ELF's")

    def wait_for_complete_temporaries(self, folder, procs):
        """Until each pack has its image written under a temporary name."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            sizes = []
            for name in files_in(folder):
                if self.IMAGE_TEMPORARY.match(name):
                    try:
                        sizes.append(os.path.getsize(os.path.join(folder, name)))
                    except OSError:
                        sizes.append(0)
            if len(sizes) == len(procs) and all(sizes):
                return
            if any(p.poll() is not None for p in procs):
                self.fail("a pack ended while OUT's folder was locked")
            time.sleep(0.01)
        self.fail("the packs never completed their files")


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


class MakeImage(Workspace):
    """make image checks ARCH and OUT before it builds anything, and builds
    and sets up only what packing needs."""

    def make(self, *args, out=None):
        command, env = make_command(*args, f"BUILD={self.tmp}/build", f"KERNEL={self.kernel}",
                                    f"OUT={self.tmp}/x.img" if out is None else f"OUT={out}")
        return run(command, env=env)

    def test_unusable_out_is_refused_before_building(self):
        build = os.path.join(self.tmp, "build")
        os.mkdir(build)
        folder = os.path.join(self.tmp, "new") + "/"
        for out, message in (("", "OUT is empty; give the image file"),
                             (folder, f"OUT={folder} ends in /; give the image file")):
            with self.subTest(out=out):
                self.assertOneLineRefusal(self.make("image", out=out), f"make image: {message}")
                self.assertEqual(files_in(build), [])
                self.assertEqual(files_in(self.tmp), ["build", "kernel.bin"])

    def test_packing_sets_up_and_builds_the_image_alone(self):
        for goal, package_set in (("image", "image"), ("demo", "all"), ("test", "all")):
            with self.subTest(goal):
                result = self.make("-n", goal)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertIn(f"tools/setup.sh {package_set} ", result.stdout)
        # What the image's builds would run in a complete target build: none
        # of the tests' own kernels, loader or firmware.
        target = os.path.dirname(os.path.dirname(INPUTS))
        tests = os.path.join(ROOT, "tests", "")

        def commands(*targets):
            result = run(["ninja", "-C", target, "-t", "commands", *targets])
            self.assertEqual(result.returncode, 0, result.stderr)
            return result.stdout

        self.assertIn(tests, commands())
        builds = [shlex.split(line) for line in self.make("-n", "image").stdout.splitlines()
                  if line.startswith("cmake --build ")]
        self.assertNotEqual(builds, [])
        for words in builds:
            targets = words[words.index("--target") + 1:] if "--target" in words else []
            image_commands = commands(*targets)
            self.assertIn(os.path.join(ROOT, "wrapper", ""), image_commands)
            self.assertNotIn(tests, image_commands)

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


class PathsAsGiven(Workspace):
    """Paths reach the packer unchanged, whatever characters they hold, and
    OUT's missing folders are made."""

    def test_shell_characters_in_paths(self):
        folder = os.path.join(self.tmp, "a \"b\" $c $(d) `e` \\f; 'g' #h &")
        os.mkdir(folder)
        kernel = os.path.join(folder, "$k \"1\".bin")
        shutil.copy(self.kernel, kernel)
        out = os.path.join(folder, "new `folder`", "$(out) \"x\".img")
        build = os.path.dirname(os.path.dirname(os.path.dirname(INPUTS)))
        command, env = make_command("image", f"BUILD={build}", f"KERNEL={kernel}", f"OUT={out}")
        result = run(command, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"{out}: kernel {os.path.getsize(kernel)} bytes, ", result.stdout)
        self.assertEqual(files_in(os.path.dirname(out)),
                         [os.path.basename(out) + suffix for suffix in ("", ".elf", ".map")])

    def test_leading_dash_and_odd_temporary_folder(self):
        scratch = os.path.join(self.tmp, 'temp "folder" \\')
        os.mkdir(scratch)
        shutil.copy(self.kernel, os.path.join(self.tmp, "-kernel.bin"))
        result = pack("-kernel.bin", "-x.img", cwd=self.tmp, env=dict(os.environ, TMPDIR=scratch))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(files_in(self.tmp), ["-kernel.bin", "-x.img", "-x.img.elf", "-x.img.map",
                                              "kernel.bin", os.path.basename(scratch)])
        self.assertEqual(files_in(scratch), [])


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
