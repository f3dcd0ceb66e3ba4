/* Kernel placement (see kernel_placement.h). */
#include "kernel_placement.h"

#include "console.h"
#include "firmware.h"
#include "page_alloc.h"
#include "uefi/uefi.h"

EFI_STATUS place_uncompressed_kernel(uint32_t *image_addr, uint32_t *image_size,
                                     uint32_t *reserve_addr, uint32_t *reserve_size) {
  uint32_t allocation = 0;
  EFI_STATUS status = allocate_lowest_pages_above(KERNEL_ALLOCATION_SIZE, EFI_PAGE_SIZE,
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
  uint32_t reserve = kernel_base + RESERVE_START_OFFSET;
  uint32_t reserve_end = reserve + KERNEL_RESERVE_SIZE;

  /* Give back what lies below and above the reserve; every boundary is a
   * whole page, and the part above is never empty. */
  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;
  if (reserve > allocation)
    services->FreePages(allocation, (reserve - allocation) >> EFI_PAGE_SHIFT);
  services->FreePages(reserve_end,
                      (allocation + KERNEL_ALLOCATION_SIZE - reserve_end) >> EFI_PAGE_SHIFT);

  *image_addr = kernel_base + KERNEL_PLACEMENT_OFFSET;
  *image_size = 0;
  *reserve_addr = reserve;
  *reserve_size = KERNEL_RESERVE_SIZE;
  log_message(LOG_DEBUG "image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_addr, reserve);
  return EFI_SUCCESS;
}
