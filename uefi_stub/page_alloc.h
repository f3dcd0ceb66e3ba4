/* Page allocation over the firmware's boot services: below an address
 * limit, at the lowest fitting address of the memory map, and release by
 * byte size.
 *
 * Sizes are in bytes and are rounded up to whole 4 KiB pages; every
 * allocation made here is of type EfiLoaderData. Addresses are 32 bits
 * wide: the firmware's 64-bit addresses are passed with a zero high word
 * and taken back as their low 32 bits. */
#ifndef ZARVO_UEFI_STUB_PAGE_ALLOC_H
#define ZARVO_UEFI_STUB_PAGE_ALLOC_H

#include <stdint.h>

#include "uefi/base.h"

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Allocates ceil(size / 4096) pages whose last byte lies at or below
 * `max_address` (0xffffffff: anywhere below 4 GiB). On EFI_SUCCESS
 * *address receives their start; on failure it is not written. A limit
 * below 0xfff, under which no whole page fits, gives EFI_NOT_FOUND without
 * a firmware call. */
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address, uint32_t max_address);

/* Gives back the pages that an allocation of `size` bytes at `address`
 * took; size 0 does nothing. The firmware's answer is not looked at. */
void free_page_allocation(uint32_t size, uint32_t address);

/* First fit in memory-map order: allocates ceil(size / 4096) pages at the
 * lowest address aligned to `alignment` (a power of two; below 4096 counts
 * as 4096) and at or above `min_address`, inside the first free block of
 * the map that holds them. A block whose fitting range would end above
 * 4 GiB is passed over, since the address could not be handed back. A
 * block whose allocation the firmware refuses is passed over too. On
 * EFI_SUCCESS *address receives the start; on failure it is not written:
 * the snapshot's status when the map cannot be read, else EFI_NOT_FOUND.
 * The map snapshot is freed before returning. */
EFI_STATUS allocate_lowest_pages_above(uint32_t size, uint32_t alignment, uint32_t *address,
                                       uint32_t min_address);

/* Copies the image of `image_size` bytes at *image_address into a new
 * allocation of `alloc_size` bytes, at `preferred_address` when those pages
 * are free, else found by allocate_lowest_pages_above(alloc_size,
 * alignment, min_address), and stores the new address in *image_address.
 * The old image stays allocated. EFI_INVALID_PARAMETER, with nothing done,
 * for a null image_address, a zero image_size or alloc_size, or an
 * image_size above alloc_size. When no memory is found: an error message
 * and the search's status. */
EFI_STATUS move_image_to_allocation(uint32_t *image_address, uint32_t image_size,
                                    uint32_t alloc_size, uint32_t preferred_address,
                                    uint32_t alignment, uint32_t min_address);

}
#pragma GCC visibility pop

#endif
