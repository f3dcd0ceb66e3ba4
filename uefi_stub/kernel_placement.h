/* Memory for the unpacked kernel, taken while boot services still run.
 *
 * The boot wrapper unpacks the kernel after the exit from boot services,
 * straight into the kernel destination, a 2 MiB-aligned kernel base +
 * KERNEL_PLACEMENT_OFFSET. Here the stub reserves pages from kernel base +
 * RESERVE_START_OFFSET: the reserve holds the wrapper's page directory (the
 * BOOT_PAGE_DIRECTORY_SIZE bytes directly below the destination) and the
 * whole unpacked kernel above it. It is KERNEL_RESERVE_SIZE bytes, or as
 * many whole pages as a kernel that does not fit there needs (its size from
 * the image's size trailer). The kernel base itself may lie in memory that
 * the stub does not own. */
#ifndef ZARVO_UEFI_STUB_KERNEL_PLACEMENT_H
#define ZARVO_UEFI_STUB_KERNEL_PLACEMENT_H

#include <stdint.h>

#include "layout.h"
#include "uefi/base.h"

constexpr uint32_t KERNEL_RESERVE_SIZE = 0x2000000;     /* 32 MiB: the least kept for the kernel */
constexpr uint32_t KERNEL_BASE_ALIGNMENT = 0x200000;    /* 2 MiB */
constexpr uint32_t RESERVE_START_OFFSET = 0x3000;       /* reserve start above the kernel base */
/* Where the kernel starts inside the reserve. */
constexpr uint32_t RESERVE_KERNEL_OFFSET = KERNEL_PLACEMENT_OFFSET - RESERVE_START_OFFSET;

static_assert(KERNEL_PLACEMENT_OFFSET - BOOT_PAGE_DIRECTORY_SIZE >= RESERVE_START_OFFSET,
              "the boot page directory lies inside the reserve");

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* The image's size trailer: the unpacked kernel's size as four
 * little-endian bytes right behind the XZ stream, at any alignment (the
 * linker script places it). */
extern const uint8_t payload_size_trailer[4];

/* The unpacked kernel's size, read from payload_size_trailer byte by byte. */
uint32_t unpacked_kernel_size();

/* Allocates the reserve plus KERNEL_BASE_ALIGNMENT at the start of the
 * first free block of the memory map that holds them, chooses the kernel
 * base, keeps the reserve and gives the rest back. On EFI_SUCCESS:
 * *image_addr = the kernel destination, *image_size = 0 (no image range of
 * its own), *reserve_addr and *reserve_size = the reserve, which stays
 * allocated for the kernel. On failure: an error message, the search's
 * status (EFI_NOT_FOUND also for a reserve that no 32-bit address range
 * could hold), the out-values untouched and nothing allocated. */
EFI_STATUS place_uncompressed_kernel(uint32_t *image_addr, uint32_t *image_size,
                                     uint32_t *reserve_addr, uint32_t *reserve_size);

}
#pragma GCC visibility pop

#endif
