"""Secure boot enforced by the 32-bit ARM UEFI firmware, end to end.

Every run makes its own keys (openssl): a platform key (PK), a key-exchange
key (KEK), a signature-database key (db) and a key that no database holds,
and turns the first three into the firmware's time-based authenticated
variables (efitools). The firmware's shell, started in setup mode, loads them
from a variable file (`dmpstore -all -l`) into a private copy of the variable
store, together with a boot option (Boot0100) that starts \\zarvo.efi with a
"dtb=" file on its command line: once PK is enrolled the firmware refuses its
own shell, so the load options must come from a boot option. A second store
gets the boot option alone and stays in setup mode (secure boot off). Both
stores are enrolled once per run, by two boots side by side; every later boot
runs on a snapshot of one of them.

Then: the image signed with the db key boots and the stub, seeing secure boot
enabled, ignores the "dtb=" file and hands over the firmware's tree; the image
unsigned, or signed with the foreign key, is refused by the firmware before
the stub runs; with secure boot off the same signed image hands over the
file's tree (it carries a /chosen property of its own to be told apart)."""
import os
import re
import shutil
import struct
import subprocess
import unittest
import uuid
import zlib

from e2e_support import boot_rig, kernel_file, pack_all, virt_tree, work_dir
from test_uefi_road import FIRMWARE_CODE, FIRMWARE_VARS, MACHINE, fat_volume

EFI_GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
EFI_IMAGE_SECURITY_DATABASE = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
SIGNATURE_OWNER = "5a7d0c3e-91b4-4f62-8e15-c2a9d40b6f18"       # the test's own keys
EFI_VARIABLE_NV_BS_RT = 0x7
EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20
LOAD_OPTION_ACTIVE = 0x1
MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP = 4, 4
END_OF_DEVICE_PATH = bytes([0x7F, 0xFF, 0x04, 0x00])

BOOT_OPTION = "Boot0100"
BOOT_DESCRIPTION = "zarvo"
IMAGE_PATH = "\\zarvo.efi"
LOAD_OPTIONS = "dtb=\\board.dtb console=ttyAMA0 case=secure"
FILE_TREE_PROPERTY = "zarvo,from-file"
ENROL_SCRIPT = ("fs0:\r\n"
                "dmpstore -all -l \\vars.bin\r\n"
                "dmpstore SetupMode\r\n"
                "dmpstore SecureBoot\r\n"
                "reset -s\r\n")

# What the firmware prints when it starts the boot option, refuses the image,
# and, having nothing left to boot, waits for a key (the boot ends there).
STARTED = 'BdsDxe: starting %s "%s" from %s' % (BOOT_OPTION, BOOT_DESCRIPTION, IMAGE_PATH)
REFUSED = 'BdsDxe: failed to load %s "%s" from %s: Access Denied' % (
    BOOT_OPTION, BOOT_DESCRIPTION, IMAGE_PATH)
NOTHING_TO_BOOT = "BdsDxe: No bootable option or device was found."

SECURE_BOOT_ENABLED = "EFI stub: UEFI Secure Boot is enabled.\n"
IGNORING_DTB = "EFI stub: ERROR: Ignoring DTB from command line.\n"
TREE_FROM_FILE = "EFI stub: Using DTB from command line\n"
TREE_FROM_FIRMWARE = "EFI stub: Using DTB from configuration table\n"


def run_tool(*command):
    try:
        subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except FileNotFoundError:
        raise RuntimeError("%s is not installed (tools/setup.sh installs it)" % command[0])
    except subprocess.CalledProcessError as e:
        raise RuntimeError("%s failed:\n%s" % (" ".join(command), e.stdout.decode("latin-1")))


def make_key(work, name):
    """A self-signed RSA key and certificate, and the certificate as an EFI
    signature list: returns the path stem (.key, .crt, .esl beside it)."""
    stem = os.path.join(work, name)
    run_tool("openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
             "-days", "3650", "-subj", "/CN=zarvo-boot test %s/" % name,
             "-keyout", stem + ".key", "-out", stem + ".crt")
    run_tool("cert-to-efi-sig-list", "-g", SIGNATURE_OWNER, stem + ".crt", stem + ".esl")
    return stem


def authenticated_variable(name, signer, content):
    """The data of a time-based authenticated write of variable name: the
    signature list of stem content, signed with the key of stem signer."""
    out = content + ".auth"
    run_tool("sign-efi-sig-list", "-k", signer + ".key", "-c", signer + ".crt",
             name, content + ".esl", out)
    with open(out, "rb") as f:
        return f.read()


def variable_record(name, guid, attributes, data):
    """One variable as the shell's dmpstore saves and loads it: name size and
    data size (u32 each), the UTF-16 name with its NUL, the vendor GUID,
    the attributes (u32), the data, then a CRC32 of everything before it."""
    name16 = (name + "\0").encode("utf-16-le")
    record = (struct.pack("<II", len(name16), len(data)) + name16 + guid.bytes_le
              + struct.pack("<I", attributes) + data)
    return record + struct.pack("<I", zlib.crc32(record))


def boot_option_records():
    """Boot0100, an active load option for \\zarvo.efi (a file-path-only
    device path, which the firmware looks up on every volume) whose optional
    data is the command line, and a BootOrder that starts with it."""
    path16 = (IMAGE_PATH + "\0").encode("utf-16-le")
    device_path = (struct.pack("<BBH", MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 4 + len(path16))
                   + path16 + END_OF_DEVICE_PATH)
    option = (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(device_path))
              + (BOOT_DESCRIPTION + "\0").encode("utf-16-le") + device_path
              + (LOAD_OPTIONS + "\0").encode("utf-16-le"))
    number = int(BOOT_OPTION[4:], 16)
    return (variable_record(BOOT_OPTION, EFI_GLOBAL_VARIABLE, EFI_VARIABLE_NV_BS_RT, option)
            + variable_record("BootOrder", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_NV_BS_RT,
                              struct.pack("<H", number)))


def key_records(work):
    """db, KEK and PK, in that order (PK last: until it is enrolled the
    firmware stays in setup mode), each signed by the key above it. Also
    returns the stems of the db key and of the foreign key."""
    pk, kek, db, foreign = (make_key(work, name) for name in ("PK", "KEK", "db", "foreign"))
    attributes = EFI_VARIABLE_NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS
    records = (variable_record("db", EFI_IMAGE_SECURITY_DATABASE, attributes,
                               authenticated_variable("db", kek, db))
               + variable_record("KEK", EFI_GLOBAL_VARIABLE, attributes,
                                 authenticated_variable("KEK", pk, kek))
               + variable_record("PK", EFI_GLOBAL_VARIABLE, attributes,
                                 authenticated_variable("PK", pk, pk)))
    return records, db, foreign


def firmware(store, snapshot=True):
    """The firmware's code read-only and the variable store at store (written
    through only for the enrolment boot)."""
    return ["-drive", "if=pflash,format=raw,readonly=on,file=" + FIRMWARE_CODE,
            "-drive", "if=pflash,format=raw,%sfile=%s" % ("snapshot=on," if snapshot else "",
                                                         store),
            "-boot", "menu=on,splash-time=0"]


def enrolment_boot(work, name, records):
    """A fresh variable store at work/name.fd and the boot that loads records
    into it through the firmware's shell."""
    store = os.path.join(work, name + ".fd")
    shutil.copyfile(FIRMWARE_VARS, store)
    variables = os.path.join(work, name + "-vars.bin")
    with open(variables, "wb") as f:
        f.write(records)
    script = os.path.join(work, name + "-startup.nsh")
    with open(script, "w", newline="") as f:
        f.write(ENROL_SCRIPT)
    volume = fat_volume(os.path.join(work, name + "-enrol.img"),
                        {"startup.nsh": script, "vars.bin": variables})
    return store, dict(MACHINE, extra=firmware(store, snapshot=False) + volume)


def shell_variable_byte(serial, name):
    """The first data byte of a global variable as the shell's dmpstore showed
    it, or None."""
    plain = re.sub(r"\x1b\[[0-9;=]*[A-Za-z]", "", serial)
    found = re.search(r"EFIGlobalVariable:%s' DataSize = 0x01\n\s*00000000: ([0-9A-F]{2})"
                      % name, plain)
    return int(found.group(1), 16) if found else None


def sign(image, key, out):
    run_tool("sbsign", "--key", key + ".key", "--cert", key + ".crt", "--output", out, image)
    return out


class SecureBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = work_dir("secure_boot")
        image = pack_all({"small": (kernel_file("test-kernel.bin"), "armv7-a")}, work)["small"]
        keys, db, foreign = key_records(work)
        board = virt_tree(os.path.join(work, "board.dtb"))
        subprocess.run(["fdtput", "-t", "s", board, "/chosen", FILE_TREE_PROPERTY, "yes"],
                       check=True)

        # name: (records loaded into the store, (SetupMode, SecureBoot) after it)
        cls.stores = {"enrolled": (boot_option_records() + keys, (0, 1)),
                      "setup-mode": (boot_option_records(), (1, 0))}
        paths, runs = {}, []
        for name, (records, _) in cls.stores.items():
            paths[name], run = enrolment_boot(work, name, records)
            runs.append(run)
        cls.enrolments = dict(zip(cls.stores, boot_rig.run_boots(runs)))

        images = {"signed": sign(image, db, os.path.join(work, "signed.efi")),
                  "unsigned": image,
                  "foreign-key": sign(image, foreign, os.path.join(work, "foreign.efi"))}
        volumes = {name: fat_volume(os.path.join(work, name + "-volume.img"),
                                    {"zarvo.efi": path, "board.dtb": board})
                   for name, path in images.items()}
        # name: (store, image on the volume)
        cls.cases = {"signed": ("enrolled", "signed"),
                     "unsigned": ("enrolled", "unsigned"),
                     "foreign-key": ("enrolled", "foreign-key"),
                     "signed-secure-boot-off": ("setup-mode", "signed")}
        runs = [dict(MACHINE, image_elf=image + ".elf", until=NOTHING_TO_BOOT,
                     extra=firmware(paths[store]) + volumes[volume])
                for store, volume in cls.cases.values()]
        cls.results = dict(zip(cls.cases, boot_rig.run_boots(runs)))

    def test_enrolment(self):
        """The shell loaded every variable, and the store is in user mode with
        secure boot on after PK, or still in setup mode without it."""
        for name, (_, modes) in self.stores.items():
            with self.subTest(name):
                result = self.enrolments[name]
                info = result.describe()
                self.assertEqual(result.exit_code, 0, info)
                self.assertFalse(result.timed_out or result.halt, info)
                self.assertIn("Load and set variables from file", result.serial, info)
                self.assertNotIn("dmpstore: Failed", result.serial, info)
                self.assertEqual((shell_variable_byte(result.serial, "SetupMode"),
                                  shell_variable_byte(result.serial, "SecureBoot")), modes, info)

    def check_kernel_booted(self, result):
        info = result.describe()
        self.assertTrue(result.ok, info)
        self.assertEqual(result.report.get("image", "checksum"), "ok", info)
        self.assertIn(STARTED, result.serial, info)
        self.assertEqual(result.report.chosen().get("bootargs"), LOAD_OPTIONS,
                         "the boot option's load options\n" + info)

    def test_signed_image_with_secure_boot_on(self):
        """The stub sees secure boot enabled, ignores the "dtb=" file and hands
        the firmware's tree to the kernel."""
        result = self.results["signed"]
        info = result.describe()
        self.check_kernel_booted(result)
        serial = result.serial
        self.assertIn(SECURE_BOOT_ENABLED, serial, info)
        self.assertIn(IGNORING_DTB, serial, info)
        self.assertIn(TREE_FROM_FIRMWARE, serial, info)
        self.assertLess(serial.index(IGNORING_DTB), serial.index(TREE_FROM_FIRMWARE), info)
        self.assertNotIn(TREE_FROM_FILE, serial, info)
        self.assertNotIn(FILE_TREE_PROPERTY, result.report.chosen(), info)

    def test_unverified_images_are_refused(self):
        """Unsigned, or signed with a key that db does not hold: the firmware
        denies the image and the stub never runs (the boot ends when the
        firmware has nothing left to boot)."""
        for name in ("unsigned", "foreign-key"):
            with self.subTest(name):
                result = self.results[name]
                info = result.describe()
                self.assertFalse(result.timed_out or result.halt, info)
                self.assertIn(REFUSED, result.serial, info)
                self.assertIn(NOTHING_TO_BOOT, result.serial, info)
                self.assertNotIn(STARTED, result.serial, info)
                self.assertNotIn("EFI stub:", result.serial, info)
                self.assertFalse(result.report.begun, info)

    def test_signed_image_with_secure_boot_off(self):
        """The same image and load options in setup mode: the "dtb=" file is
        the kernel's tree."""
        result = self.results["signed-secure-boot-off"]
        info = result.describe()
        self.check_kernel_booted(result)
        self.assertIn(TREE_FROM_FILE, result.serial, info)
        self.assertEqual(result.report.chosen().get(FILE_TREE_PROPERTY), "yes", info)
        for line in (SECURE_BOOT_ENABLED, IGNORING_DTB, TREE_FROM_FIRMWARE):
            self.assertNotIn(line, result.serial, info)


if __name__ == "__main__":
    unittest.main()
