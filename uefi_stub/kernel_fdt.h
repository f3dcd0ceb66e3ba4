/* The device tree handed to the kernel, and the hand-over to the boot
 * wrapper.
 *
 * The kernel's tree is a copy, in a fresh NEW_FDT_SIZE block of pages, of
 * the device-tree files named by "dtb=" (only while secure boot is off), or
 * else of the firmware's own tree, or else an empty tree. Every memory
 * reservation is removed, and "/chosen" carries the command line
 * ("bootargs"), the system table ("zarvo,uefi-system-table") and four
 * memory-map properties, written as all-ones placeholders of their final
 * lengths and filled in place during the exit from boot services. */
#ifndef ZARVO_UEFI_STUB_KERNEL_FDT_H
#define ZARVO_UEFI_STUB_KERNEL_FDT_H

#include <stdint.h>

#include "uefi/uefi.h"

constexpr uint32_t NEW_FDT_SIZE = 0x200000;   /* the kernel's tree before packing */

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Builds the kernel's device tree, leaves boot services, sets up the
 * runtime virtual map and enters the boot wrapper with `kernel_destination`
 * (a 2 MiB-aligned base + 0x8000). A null command line counts as empty.
 * Returns only on failure, with everything it took released:
 * EFI_LOAD_ERROR, or the runtime map's allocation status when that map
 * cannot be had. */
EFI_STATUS prepare_fdt_and_start_kernel(EFI_HANDLE image_handle,
                                        EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                        uint32_t kernel_destination, const char *command_line);

/* The firmware's device tree (its EFI_DTB_TABLE_GUID configuration table)
 * with its total size in `size`; null, `size` untouched, without one or
 * when it fails the whole-tree check (printed). Only read, never changed. */
void *find_firmware_fdt(uint32_t *size);

/* The boot wrapper's entry after the exit from boot services: unpacks the
 * kernel at `kernel_destination` and starts it with the device tree. */
[[noreturn]] void uefi_handoff_entry(uint32_t kernel_destination, const void *tree,
                                     uint32_t tree_size);

}
#pragma GCC visibility pop

#endif
