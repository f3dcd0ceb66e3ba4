#!/usr/bin/env python3
"""Builds a boot image around the demo kernel (the project's test kernel,
which reports what it was handed) and boots it under QEMU on every road the
image offers, showing what the kernel reports."""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import boot_rig  # noqa: E402

ROADS = [
    ("boot loader, SVC entry (-M virt, cortex-a15)", dict(machine="virt", cpu="cortex-a15", memory="1G")),
    ("boot loader, HYP entry (-M virt,virtualization=on, cortex-a15)",
     dict(machine="virt,virtualization=on", cpu="cortex-a15", memory="1G")),
    ("UEFI firmware, started as an application (-M virt, cortex-a15, AAVMF32)",
     dict(machine="virt", cpu="cortex-a15", memory="1G", append="console=ttyAMA0",
          extra=["-bios", "/usr/share/AAVMF/AAVMF32_CODE.fd"])),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--arch", default="armv7-a")
    args = parser.parse_args()

    target = os.path.join(args.build, f"target-{args.arch}")
    kernel = os.path.join(target, "tests", "kernel", "test-kernel-4m.bin")
    image = os.path.join(args.build, "demo", "zarvo-boot.img")
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "pack_image.py"),
                    "--inputs", os.path.join(target, "image", "link_inputs.txt"),
                    "--kernel", kernel, "--out", image], check=True)
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "image_info.py"), image], check=True)

    failures = 0
    for title, road in ROADS:
        print(f"\n== {title}")
        result = boot_rig.run_boot(kernel=image, timeout=60, **road)
        print(result.serial.rstrip() or "(no output)")
        if result.halt:
            print(f"-- the guest halted: {result.halt}")
        ok = result.report.complete and result.exit_code == 0
        print("-- kernel entered and reported" if ok else
              f"-- boot failed (exit code {result.exit_code})")
        failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
