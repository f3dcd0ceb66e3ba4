/* Page allocation (see page_alloc.h). */
#include "page_alloc.h"

#include <string.h>

#include "console.h"
#include "firmware.h"
#include "memory_map.h"
#include "uefi/uefi.h"

namespace {

constexpr uint32_t PAGE_OFFSET_MASK = EFI_PAGE_SIZE - 1;
/* First address beyond what 32-bit addresses can name. */
constexpr uint64_t ADDRESS_SPACE_END = 1ull << 32;

/* `size` rounded up to whole pages, in bytes (0 stays 0). */
uint32_t round_up_to_pages(uint32_t size) { return ((size - 1) | PAGE_OFFSET_MASK) + 1; }

uint32_t pages_for(uint32_t size) { return round_up_to_pages(size) >> EFI_PAGE_SHIFT; }

/* Lowest address of a page run of `rounded_size` bytes inside `descriptor`,
 * aligned to `alignment` and at or above `min_address`; false when the
 * block is not free memory or does not hold the run below 4 GiB. */
bool fitting_start(const EFI_MEMORY_DESCRIPTOR *descriptor, uint32_t rounded_size,
                   uint32_t alignment, uint32_t min_address, uint64_t *start) {
  if (descriptor->Type != EfiConventionalMemory)
    return false;
  if (descriptor->NumberOfPages < (rounded_size >> EFI_PAGE_SHIFT))
    return false;
  uint64_t candidate = descriptor->PhysicalStart;
  if (candidate < min_address)
    candidate = min_address;
  candidate = ((candidate - 1) | (alignment - 1)) + 1;   /* 0 stays 0 */
  uint64_t block_end = descriptor->PhysicalStart + (descriptor->NumberOfPages << EFI_PAGE_SHIFT);
  uint64_t run_end = candidate + rounded_size;
  if (block_end < run_end || run_end > ADDRESS_SPACE_END)
    return false;
  *start = candidate;
  return true;
}

}  // namespace

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address, uint32_t max_address) {
  /* The last byte of the last whole page at or below the limit. Below 0xfff
   * that would wrap round to 4 GiB - 1 and lift the limit altogether. */
  if (max_address < PAGE_OFFSET_MASK)
    return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS memory = ((max_address + 1) & ~PAGE_OFFSET_MASK) - 1;
  EFI_STATUS status = firmware_system_table->BootServices->AllocatePages(
      AllocateMaxAddress, EfiLoaderData, (size + PAGE_OFFSET_MASK) >> EFI_PAGE_SHIFT, &memory);
  if (status == EFI_SUCCESS)
    *address = static_cast<uint32_t>(memory);
  return status;
}

void free_page_allocation(uint32_t size, uint32_t address) {
  if (size == 0)
    return;
  firmware_system_table->BootServices->FreePages(address, pages_for(size));
}

EFI_STATUS allocate_lowest_pages_above(uint32_t size, uint32_t alignment, uint32_t *address,
                                       uint32_t min_address) {
  MemoryMapSnapshot *map = nullptr;
  EFI_STATUS status = snapshot_memory_map(&map, 0);
  if (status != EFI_SUCCESS)
    return status;

  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;
  uint32_t rounded_size = round_up_to_pages(size);
  if (alignment < EFI_PAGE_SIZE)
    alignment = EFI_PAGE_SIZE;

  status = EFI_NOT_FOUND;
  uint32_t count = snapshot_descriptor_count(map);
  for (uint32_t i = 0; i < count; i++) {
    uint64_t start;
    if (!fitting_start(snapshot_descriptor(map, i), rounded_size, alignment, min_address, &start))
      continue;
    EFI_PHYSICAL_ADDRESS memory = start;
    if (services->AllocatePages(AllocateAddress, EfiLoaderData, rounded_size >> EFI_PAGE_SHIFT,
                                &memory) == EFI_SUCCESS) {
      *address = static_cast<uint32_t>(start);
      status = EFI_SUCCESS;
      break;
    }
  }

  services->FreePool(map);
  return status;
}

EFI_STATUS move_image_to_allocation(uint32_t *image_address, uint32_t image_size,
                                    uint32_t alloc_size, uint32_t preferred_address,
                                    uint32_t alignment, uint32_t min_address) {
  if (image_address == nullptr || image_size == 0 || alloc_size == 0 || image_size > alloc_size)
    return EFI_INVALID_PARAMETER;

  uint32_t new_address = preferred_address;
  EFI_PHYSICAL_ADDRESS memory = preferred_address;
  EFI_STATUS status = firmware_system_table->BootServices->AllocatePages(
      AllocateAddress, EfiLoaderData, pages_for(alloc_size), &memory);
  if (status != EFI_SUCCESS) {
    status = allocate_lowest_pages_above(alloc_size, alignment, &new_address, min_address);
    if (status != EFI_SUCCESS) {
      log_message(LOG_ERROR "Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }

  memcpy(reinterpret_cast<void *>(new_address), reinterpret_cast<const void *>(*image_address),
         image_size);
  *image_address = new_address;
  return EFI_SUCCESS;
}
