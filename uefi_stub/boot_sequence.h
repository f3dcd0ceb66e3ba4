/* The boot sequence under UEFI boot services: the fixed order of steps that
 * gathers what the kernel needs from the firmware and ends in the hand-over
 * to the boot wrapper. Each step that fails the boot gives back, in reverse
 * order, what the earlier steps took for themselves (kernel reservation,
 * display record, command line); the tables published for the kernel stay.
 * Also the two small steps of its own: the firmware's properties tables and
 * the memory-reservation table head. */
#ifndef ZARVO_UEFI_STUB_BOOT_SEQUENCE_H
#define ZARVO_UEFI_STUB_BOOT_SEQUENCE_H

#include <stddef.h>
#include <stdint.h>

#include "display_info.h"
#include "uefi/uefi.h"

/* Published, all zero, under MEMRESERVE_CONFIG_TABLE_GUID; the kernel fills
 * it. Never freed once installed. */
struct MemreserveHead {
  uint32_t size;
  uint32_t count;
  uint64_t next;
};
static_assert(sizeof(MemreserveHead) == 16 && offsetof(MemreserveHead, next) == 8);

/* The firmware's EFI_PROPERTIES_TABLE and EFI_RT_PROPERTIES_TABLE, as far as
 * they are read. */
struct EFI_PROPERTIES_TABLE {
  UINT32 Version;
  UINT32 Length;
  UINT64 MemoryProtectionAttribute;
};
static_assert(offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8);
constexpr UINT32 EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA = 0x1;

struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  UINT32 RuntimeServicesSupported;
};
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Steps 3 onwards of the boot, after the entry point has saved and checked
 * the system table. Returns only when the boot fails, with that status. */
EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle);

/* The graphics probe: with at least one GOP handle, a display record made
 * and filled by the mode selection; null without one, or when the record
 * cannot be made or filled (then it is withdrawn again). */
DisplayInfoRecord *probe_graphics_and_display_record();

/* identity_runtime_mapping (exit_boot.h) from the NON_EXECUTABLE_PE_DATA
 * bit of the firmware's EFI_PROPERTIES_TABLE; unchanged without the table. */
void read_properties_table();

/* novamap_requested set when the firmware's EFI_RT_PROPERTIES_TABLE does not
 * list SetVirtualAddressMap; never cleared. */
void read_runtime_properties_table();

/* Allocates, zeroes and installs the MemreserveHead; a failure is printed
 * and the boot goes on (a head whose installation failed is freed). */
void install_memreserve_head();

}
#pragma GCC visibility pop

#endif
