/* The exit from the firmware's boot services and the virtual address map of
 * its runtime services.
 *
 * The final memory-map snapshot is what the kernel receives: it is installed
 * as a configuration table, the device tree's "zarvo,uefi-mmap-*" properties
 * describe it, and its runtime regions carry the virtual addresses that
 * SetVirtualAddressMap is given afterwards (the runtime map holds copies of
 * those regions' descriptors).
 *
 * NOTE for the boot sequence: allocate_runtime_map_buffer has a fourth
 * out-argument, the runtime map's size in bytes, and ExitCallbackContext a
 * fifth field that holds it (`runtime_map_capacity`), so that the exit
 * callback can refuse a final map whose runtime regions would not fit the
 * runtime map instead of writing past it. */
#ifndef ZARVO_UEFI_STUB_EXIT_BOOT_H
#define ZARVO_UEFI_STUB_EXIT_BOOT_H

#include <stdint.h>

#include "memory_map.h"
#include "uefi/uefi.h"

/* Roundings of the virtual-address cursor: every runtime region starts on
 * the first, a 2 MiB-aligned region of at least 2 MiB on the second. */
constexpr uint64_t RUNTIME_VA_ALIGNMENT = 0x10000;
constexpr uint64_t RUNTIME_VA_LARGE_ALIGNMENT = 0x200000;

/* Handed through leave_boot_services to the exit callback. */
struct ExitCallbackContext {
  MemoryMapSnapshot *snapshot;                /* the final snapshot; set by each callback run */
  EFI_MEMORY_DESCRIPTOR *runtime_descriptors; /* the runtime map; null with "novamap" */
  uint32_t runtime_descriptor_count;          /* copies in the runtime map */
  void *kernel_fdt;                           /* packed, with the placeholder properties */
  uint32_t runtime_map_capacity;              /* bytes of the runtime map */
};

/* The exit callback: runs on the final snapshot just before
 * ExitBootServices, and again on the fresh map of the one retry. */
typedef EFI_STATUS (*ExitCallback)(MemoryMapSnapshot *snapshot, void *context);

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* The first virtual address that runtime regions receive (0x20000000). Each
 * assignment pass starts from it; none writes it back. */
extern uint64_t RUNTIME_VIRTUAL_BASE;

/* 1: runtime regions keep VirtualStart = PhysicalStart in the runtime map.
 * Read here; set by the boot sequence from the firmware's
 * EFI_PROPERTIES_TABLE, before the exit. */
extern uint8_t identity_runtime_mapping;

/* Pool memory (EfiLoaderData) for the runtime map, as large as a
 * GetMemoryMap size probe reports the whole map now (that size goes to
 * `capacity`); the probe's descriptor size and version go to
 * `descriptor_size` and `descriptor_version`. EFI_LOAD_ERROR when the probe
 * (probe_memory_map) fails, otherwise AllocatePool's status. */
EFI_STATUS allocate_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR **runtime_map,
                                       UINTN *descriptor_size, uint32_t *descriptor_version,
                                       uint32_t *capacity);

/* Gives every runtime region of the map at `descriptors` (`map_size` bytes,
 * descriptors `stride` apart) its virtual address and, unless "novamap" was
 * given, copies its descriptor into `runtime_map`; the copies' count goes to
 * `count`. Descriptors without EFI_MEMORY_RUNTIME are left as they are. */
void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR *descriptors, uint32_t map_size,
                                      uint32_t stride, EFI_MEMORY_DESCRIPTOR *runtime_map,
                                      uint32_t *count);

/* The exit callback: records the snapshot in the context (an
 * ExitCallbackContext), rebuilds the runtime map from it and writes the
 * snapshot's address and shape into the four "zarvo,uefi-mmap-*" properties
 * of the kernel's device tree, in place. EFI_LOAD_ERROR when "/chosen" or a
 * property is missing or of another length, or when the runtime regions
 * would not fit the runtime map. Calls no firmware service. */
EFI_STATUS fill_fdt_memory_map(MemoryMapSnapshot *snapshot, void *context);

/* Takes and installs the final snapshot, runs `callback` on it, stops PCI
 * bus-master DMA when asked, and calls ExitBootServices, once more with a
 * fresh map (and callback run) after EFI_INVALID_PARAMETER. EFI_SUCCESS:
 * boot services are gone and the snapshot stays installed for the kernel.
 * Otherwise the failing step's status; prints nothing. */
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, void *context, ExitCallback callback);

}
#pragma GCC visibility pop

#endif
