/* Kernel placement (see kernel_placement.h). */
#include "kernel_placement.h"

#include "console.h"
#include "firmware.h"
#include "page_alloc.h"
#include "uefi/uefi.h"

namespace {

constexpr uint64_t PAGE_MASK = EFI_PAGE_SIZE - 1;
/* The largest allocation that whole pages below 4 GiB can make. */
constexpr uint64_t LARGEST_ALLOCATION = 0x100000000ull - EFI_PAGE_SIZE;

/* KERNEL_RESERVE_SIZE, or the whole pages that hold the page directory and
 * a kernel of `kernel_size` bytes when that is more. */
uint64_t reserve_size_for(uint32_t kernel_size) {
  const uint64_t needed = (uint64_t{kernel_size} + RESERVE_KERNEL_OFFSET + PAGE_MASK) & ~PAGE_MASK;
  return needed > KERNEL_RESERVE_SIZE ? needed : KERNEL_RESERVE_SIZE;
}

}  // namespace

uint32_t unpacked_kernel_size() {
  const uint8_t *bytes = payload_size_trailer;
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

EFI_STATUS place_uncompressed_kernel(uint32_t *image_addr, uint32_t *image_size,
                                     uint32_t *reserve_addr, uint32_t *reserve_size) {
  const uint64_t reserve_bytes = reserve_size_for(unpacked_kernel_size());
  /* Room for the reserve at any 2 MiB phase. */
  const uint64_t allocation_bytes = reserve_bytes + KERNEL_BASE_ALIGNMENT;
  uint32_t allocation = 0;
  EFI_STATUS status = EFI_NOT_FOUND;
  if (allocation_bytes <= LARGEST_ALLOCATION)
    status = allocate_lowest_pages_above(static_cast<uint32_t>(allocation_bytes), EFI_PAGE_SIZE,
                                         &allocation, 0);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  /* The reserve must start inside the allocation: keep the 2 MiB boundary
   * at or below it while the reserve still starts at or above the
   * allocation, else take the next one up. */
  constexpr uint32_t alignment_mask = KERNEL_BASE_ALIGNMENT - 1;
  uint32_t kernel_base;
  if ((allocation & alignment_mask) <= RESERVE_START_OFFSET) {
    kernel_base = allocation & ~alignment_mask;
  } else {
    kernel_base = ((allocation - 1) | alignment_mask) + 1;
    log_message(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", allocation,
                kernel_base);
  }
  const uint32_t reserve = kernel_base + RESERVE_START_OFFSET;
  const uint32_t reserve_size_bytes = static_cast<uint32_t>(reserve_bytes);
  const uint32_t reserve_end = reserve + reserve_size_bytes;
  /* The allocation may end at 4 GiB exactly: its end is taken modulo 2^32,
   * which leaves the distance to it right. */
  const uint32_t allocation_end = allocation + static_cast<uint32_t>(allocation_bytes);

  /* Give back what lies below and above the reserve; every boundary is a
   * whole page, and the part above is never empty. */
  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;
  if (reserve > allocation)
    services->FreePages(allocation, (reserve - allocation) >> EFI_PAGE_SHIFT);
  services->FreePages(reserve_end, (allocation_end - reserve_end) >> EFI_PAGE_SHIFT);

  *image_addr = kernel_base + KERNEL_PLACEMENT_OFFSET;
  *image_size = 0;
  *reserve_addr = reserve;
  *reserve_size = reserve_size_bytes;
  log_message(LOG_DEBUG "image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_addr, reserve);
  return EFI_SUCCESS;
}
