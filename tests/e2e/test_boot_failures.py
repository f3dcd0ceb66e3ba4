"""Payloads that cannot be unpacked end in the fatal halt: the guest spins in
halt_with_message's loop (seen by the rig at once, at the place where the
image runs after its move), with the decoder's message, and the kernel is
never entered."""
import os
import shutil
import struct
import unittest

from e2e_support import ImageLayout, boot_rig, kernel_file, pack_all, work_dir

CORRUPT = "XZ-compressed data is corrupt"
BAD_MAGIC = "Input is not in the XZ format (wrong magic bytes)"


def damaged_copy(image, out, how):
    """A copy of image (and its ELF) with its payload damaged."""
    layout = ImageLayout(image)
    with open(image, "rb") as f:
        data = bytearray(f.read())
    if how == "flipped-byte":          # one byte in the middle of the compressed data
        data[(layout.payload_start + layout.payload_end) // 2] ^= 0x01
    elif how == "bad-magic":
        data[layout.payload_start] ^= 0x01
    elif how == "short-trailer":       # the stream unpacks to one byte more than allowed
        struct.pack_into("<I", data, layout.payload_end - 4, layout.kernel_size - 1)
    with open(out, "wb") as f:
        f.write(data)
    shutil.copyfile(image + ".elf", out + ".elf")
    return out


# name: (machine, cpu, image, damage, message, RAM base)
CASES = {
    "virt-flipped-byte": ("virt", "cortex-a15", "v7", "flipped-byte", CORRUPT, 0x40000000),
    "virt-bad-magic": ("virt", "cortex-a15", "v7", "bad-magic", BAD_MAGIC, 0x40000000),
    "virt-short-trailer": ("virt", "cortex-a15", "v7", "short-trailer", CORRUPT, 0x40000000),
    "virt-hyp-flipped-byte": ("virt,virtualization=on", "cortex-a15", "v7", "flipped-byte",
                              CORRUPT, 0x40000000),
    "arm926-flipped-byte": ("versatilepb", "arm926", "v4", "flipped-byte", CORRUPT, 0),
    "arm926-short-trailer": ("versatilepb", "arm926", "v4", "short-trailer", CORRUPT, 0),
}


class UnpackFailures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = work_dir("boot_failures")
        big = kernel_file("test-kernel-4m.bin")
        sound = pack_all({"v7": (big, "armv7-a"), "v4": (big, "armv4")}, work)
        cls.layouts, cls.messages, runs = {}, {}, []
        for name, (machine, cpu, image, damage, _, ram) in CASES.items():
            path = damaged_copy(sound[image], os.path.join(work, name + ".img"), damage)
            layout = cls.layouts[name] = ImageLayout(path)
            load = ram + 0x10000
            halts = {base + layout.halt_with_message
                     for base in (load, layout.moved_base(load, ram))}

            def on_break(gdb, regs, qmp, name=name, halts=halts):
                if regs["R15"] in halts:
                    cls.messages[name] = gdb.read_string(regs["R00"])

            runs.append(dict(machine=machine, cpu=cpu, memory="1G" if machine != "versatilepb"
                             else None, kernel=path, timeout=20, breakpoints=sorted(halts),
                             on_break=on_break))
        cls.results = dict(zip(CASES, boot_rig.run_boots(runs)))

    def test_halts_with_the_decoders_message(self):
        for name, (_, _, _, _, message, ram) in CASES.items():
            with self.subTest(name):
                result, layout = self.results[name], self.layouts[name]
                info = result.describe()
                self.assertNotIn("ZK", result.serial, "the kernel was entered\n" + info)
                self.assertFalse(result.timed_out, info)
                self.assertIsNotNone(result.halt, info)
                self.assertEqual(result.halt.where, "halt_with_message", info)
                self.assertEqual(result.halt.image_base, layout.moved_base(ram + 0x10000, ram), info)
                self.assertEqual(self.messages.get(name), message, info)


if __name__ == "__main__":
    unittest.main()
