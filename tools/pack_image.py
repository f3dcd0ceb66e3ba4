#!/usr/bin/env python3
"""Packs a kernel file into a boot image.

The kernel is compressed into one XZ stream (CRC32 check, one block, ARM
branch filter then LZMA2 with a 32 MiB dictionary), its unpacked size is
appended as a little-endian 32-bit trailer, and the result is linked into the
image behind the read-only data. Writes OUT (the raw image), OUT.elf and
OUT.map; each is written under a temporary name beside it, and once all three
are complete they are renamed together under a lock on OUT's folder, so a
failed or interrupted run leaves none of them half-written and two runs into
one OUT never leave files of different runs. Ends with one summary line:
kernel size, payload size, image size and architecture.
"""
import argparse
import contextlib
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

XZ_COMMAND = ["xz", "--format=xz", "--check=crc32", "--arm",
              "--lzma2=preset=9e,dict=32MiB", "-T1", "-c"]
# Kernels from this size on take long enough to compress that xz shows its
# progress (when it writes to a terminal).
PROGRESS_FROM = 4 << 20


# Signals that end a run early: Ctrl-C, a CI cancel or `timeout`, a closed
# terminal. Each is turned into Interrupted so that the temporary files go.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class PackError(Exception):
    pass


class Interrupted(BaseException):
    """One of ENDING_SIGNALS arrived; signum says which."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def on_ending_signal(signum, frame):
    # A second signal must not cut the clean-up short.
    for s in ENDING_SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    raise Interrupted(signum)


def read_link_inputs(path):
    settings, objects = {}, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            if line.startswith("/"):
                objects.append(line)
            else:
                key, _, value = line.partition(" ")
                settings[key] = value
    return settings, objects


def check_kernel(path):
    """The kernel size, or PackError saying why the file cannot be packed."""
    if not os.path.exists(path):
        raise PackError(f"kernel file '{path}' does not exist")
    if os.path.isdir(path):
        raise PackError(f"kernel file '{path}' is a directory")
    if not os.path.isfile(path):
        raise PackError(f"kernel file '{path}' is not a regular file")
    if not os.access(path, os.R_OK):
        raise PackError(f"kernel file '{path}' is not readable")
    size = os.path.getsize(path)
    if size == 0:
        raise PackError(f"kernel file '{path}' is empty")
    if size > 0xFFFFFFFF:
        raise PackError(f"kernel file '{path}' is larger than 4 GiB")
    return size


def check_out(out, kernel):
    """PackError unless OUT names a file, and neither it nor OUT.elf nor
    OUT.map is the kernel (under any name or link)."""
    if not out:
        raise PackError("the image file name is empty: give OUT a file name")
    if out.endswith(os.sep):
        raise PackError(f"the image file name '{out}' ends in '{os.sep}': "
                        f"give a file name, not a folder")
    kernel_id = file_id(kernel)
    for path in (out, out + ".elf", out + ".map"):
        if kernel_id is not None and file_id(path) == kernel_id:
            raise PackError(f"cannot write {path}: it is the kernel file '{kernel}'")


def file_id(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def make_payload(kernel_path, kernel_size, payload_path):
    env = {k: v for k, v in os.environ.items() if k not in ("XZ_OPT", "XZ_DEFAULTS")}
    command = list(XZ_COMMAND)
    if kernel_size >= PROGRESS_FROM and sys.stderr.isatty():
        command.append("-v")
    with open(payload_path, "wb") as f:
        # xz reads the file itself, so that its progress knows the total.
        result = subprocess.run([*command, "--", kernel_path], stdout=f, env=env)
        if result.returncode != 0:
            raise PackError(f"xz failed to compress '{kernel_path}'")
        f.write(struct.pack("<I", kernel_size))


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise PackError(f"{os.path.basename(command[0])} failed:\n{result.stdout}")


class Outputs:
    """The files a run writes, each first under a temporary name in the
    directory of its final one, and a scratch folder for the files that only
    the run itself reads (in the system's temporary folder)."""

    def __init__(self, out, suffixes):
        self.final = {suffix: out + suffix for suffix in suffixes}
        self.temporary = {}
        self.scratch = None
        self.directory = os.path.dirname(os.path.abspath(out))
        for path in self.final.values():
            if os.path.isdir(path):
                raise PackError(f"cannot write {path}: Is a directory")
        with ending_signals_held():
            for suffix, path in self.final.items():
                try:
                    os.makedirs(self.directory, exist_ok=True)
                    handle, temporary = tempfile.mkstemp(
                        dir=self.directory, prefix="." + os.path.basename(path) + ".")
                except OSError as error:
                    self.discard()
                    raise PackError(f"cannot write {path}: {error.strerror}") from None
                os.close(handle)
                self.temporary[suffix] = temporary
            try:
                self.scratch = tempfile.mkdtemp()
            except OSError as error:
                self.discard()
                raise PackError(f"cannot make a temporary folder: {error}") from None

    def __getitem__(self, suffix):
        return self.temporary[suffix]

    def commit(self):
        # All three under the folder's lock, so that a run into the same OUT
        # renames its files before or after these, never among them.
        with folder_lock(self.directory), ending_signals_held():
            # The image last: it is the file a caller looks for.
            for suffix in sorted(self.temporary, key=lambda s: s == ""):
                try:
                    os.chmod(self.temporary[suffix], 0o666 & ~current_umask())
                    os.replace(self.temporary[suffix], self.final[suffix])
                except OSError as error:
                    raise PackError(f"cannot write {self.final[suffix]}: "
                                    f"{error.strerror}") from None
                del self.temporary[suffix]

    def discard(self):
        with ending_signals_held():
            for temporary in self.temporary.values():
                try:
                    os.remove(temporary)
                except OSError:
                    pass
            self.temporary = {}
            if self.scratch:
                shutil.rmtree(self.scratch, ignore_errors=True)
                self.scratch = None


@contextlib.contextmanager
def ending_signals_held():
    """Holds the ending signals back while temporary files are made, renamed
    or removed; one that arrives meanwhile takes effect afterwards."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


@contextlib.contextmanager
def folder_lock(directory):
    """An exclusive lock on the folder itself, so no lock file is left
    behind. Where the file system has no such locks, it goes on without."""
    handle = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX)
        except OSError:
            pass
        yield
    finally:
        os.close(handle)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def pack(args):
    kernel_size = None
    if not args.payload:
        kernel_size = check_kernel(args.kernel)
    check_out(args.out, args.payload or args.kernel)
    outputs = Outputs(args.out, ("", ".elf", ".map"))
    try:
        if not os.path.isfile(args.inputs):
            raise PackError(f"{args.inputs} is missing: build the target first")
        settings, objects = read_link_inputs(args.inputs)
        payload = os.path.join(outputs.scratch, "payload.bin")
        if args.payload:
            payload = os.path.abspath(args.payload)
        else:
            make_payload(args.kernel, kernel_size, payload)
        payload_size = os.path.getsize(payload)
        source = os.path.join(outputs.scratch, "payload.S")
        quoted = payload.replace("\\", "\\\\").replace('"', '\\"')
        with open(source, "w") as f:
            f.write('\t.section .payload, "a", %progbits\n')
            f.write(f'\t.incbin "{quoted}"\n')
        payload_object = os.path.join(outputs.scratch, "payload.o")
        run([settings["assembler"], "-c", source, "-o", payload_object])
        run([settings["ld"], "-T", settings["linker_script"], "--gc-sections", "-static",
             "-nostdlib", "--no-undefined", "--no-warn-rwx-segments", "--emit-relocs",
             f"--defsym=kernel_extra_size={args.extra_size}", "-Map", outputs[".map"],
             "-o", outputs[".elf"], *objects, payload_object])
        run([settings["objcopy"], "-O", "binary", outputs[".elf"], outputs[""]])
        image_size = os.path.getsize(outputs[""])
        if kernel_size is None:
            with open(payload, "rb") as f:
                f.seek(-4, os.SEEK_END)
                kernel_size, = struct.unpack("<I", f.read(4))
        outputs.commit()
    finally:
        outputs.discard()
    arch = settings.get("arch", "unknown architecture")
    print(f"{args.out}: kernel {kernel_size} bytes, payload {payload_size} bytes, "
          f"image {image_size} bytes, {arch}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inputs", required=True, help="link_inputs.txt of a target build")
    parser.add_argument("--kernel", required=True, help="the kernel image to carry")
    parser.add_argument("--out", required=True, help="the boot image to write")
    parser.add_argument("--extra-size", type=lambda s: int(s, 0), default=0,
                        help="further size recorded for boot loaders (default 0)")
    parser.add_argument("--payload", help="use this file as payload (stream and trailer) as it is")
    args = parser.parse_args()
    for s in ENDING_SIGNALS:
        signal.signal(s, on_ending_signal)
    try:
        pack(args)
    except PackError as error:
        print(f"pack_image: {error}", file=sys.stderr)
        return 1
    except Interrupted as interruption:
        # Cleaned up: now end by the signal itself, as the caller expects.
        signal.signal(interruption.signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [interruption.signum])
        os.kill(os.getpid(), interruption.signum)
        return 128 + interruption.signum
    return 0


if __name__ == "__main__":
    sys.exit(main())
