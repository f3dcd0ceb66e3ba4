/* The exit from boot services and the runtime virtual map (see exit_boot.h). */
#include "exit_boot.h"

#include <libfdt.h>
#include <string.h>

#include "big_endian.h"
#include "firmware.h"
#include "options.h"
#include "pci_dma.h"

uint64_t RUNTIME_VIRTUAL_BASE = 0x20000000;
[[gnu::section(".data.identity_runtime_mapping")]] uint8_t identity_runtime_mapping = 0;

namespace {

constexpr uint64_t LOW_16_BITS = 0xFFFF;
constexpr uint64_t LOW_21_BITS = 0x1FFFFF;

/* ((x - 1) | (a - 1)) + 1: 0 stays 0, an aligned value does not move. */
uint64_t round_up(uint64_t value, uint64_t alignment) {
  return ((value - 1) | (alignment - 1)) + 1;
}

EFI_MEMORY_DESCRIPTOR *descriptor_at(EFI_MEMORY_DESCRIPTOR *first, uint32_t offset) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(first) + offset);
}

bool is_runtime(const EFI_MEMORY_DESCRIPTOR *descriptor) {
  return (descriptor->Attribute & EFI_MEMORY_RUNTIME) != 0;
}

/* Bytes that the copies of the map's runtime descriptors take. */
uint32_t runtime_copy_bytes(EFI_MEMORY_DESCRIPTOR *descriptors, uint32_t map_size,
                            uint32_t stride) {
  uint32_t bytes = 0;
  for (uint32_t offset = 0; offset < map_size; offset += stride) {
    if (is_runtime(descriptor_at(descriptors, offset)))
      bytes += stride;
  }
  return bytes;
}

int set_inplace(void *tree, int node, const char *name, uint64_t value, uint32_t bytes) {
  uint8_t cells[8];
  store_big_endian(cells, value, bytes);
  return fdt_setprop_inplace(tree, node, name, cells, static_cast<int>(bytes));
}

}  // namespace

EFI_STATUS allocate_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR **runtime_map,
                                       UINTN *descriptor_size, uint32_t *descriptor_version,
                                       uint32_t *capacity) {
  UINTN map_size;
  if (!probe_memory_map(&map_size, descriptor_size, descriptor_version))
    return EFI_LOAD_ERROR;
  *capacity = map_size;
  return firmware_system_table->BootServices->AllocatePool(EfiLoaderData, map_size,
                                                           reinterpret_cast<void **>(runtime_map));
}

void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR *descriptors, uint32_t map_size,
                                      uint32_t stride, EFI_MEMORY_DESCRIPTOR *runtime_map,
                                      uint32_t *count) {
  *count = 0;
  uint64_t cursor = RUNTIME_VIRTUAL_BASE;
  uint8_t *next_copy = reinterpret_cast<uint8_t *>(runtime_map);
  for (uint32_t offset = 0; offset < map_size; offset += stride) {
    EFI_MEMORY_DESCRIPTOR *descriptor = descriptor_at(descriptors, offset);
    if (!is_runtime(descriptor))
      continue;
    const uint64_t physical = descriptor->PhysicalStart;
    descriptor->VirtualStart = physical;
    if (novamap_requested)
      continue;
    if (!identity_runtime_mapping) {
      const uint64_t size = descriptor->NumberOfPages << EFI_PAGE_SHIFT;
      const uint64_t base = physical & ~LOW_16_BITS;
      const uint64_t span = physical + size - base;
      const bool large = (physical & LOW_21_BITS) == 0 && span >= RUNTIME_VA_LARGE_ALIGNMENT;
      cursor = round_up(cursor, large ? RUNTIME_VA_LARGE_ALIGNMENT : RUNTIME_VA_ALIGNMENT);
      descriptor->VirtualStart = cursor + (physical & LOW_16_BITS);
      cursor += span;
    }
    memcpy(next_copy, descriptor, stride);
    next_copy += stride;
    (*count)++;
  }
}

EFI_STATUS fill_fdt_memory_map(MemoryMapSnapshot *snapshot, void *context) {
  ExitCallbackContext *exit = static_cast<ExitCallbackContext *>(context);
  exit->snapshot = snapshot;
  EFI_MEMORY_DESCRIPTOR *descriptors = snapshot_descriptor_area(snapshot);

  /* The runtime map is as large as the whole map was when it was taken;
   * a map that has gained runtime regions beyond that is refused. */
  if (exit->runtime_descriptors != nullptr &&
      runtime_copy_bytes(descriptors, snapshot->memory_map_size, snapshot->descriptor_size) >
          exit->runtime_map_capacity)
    return EFI_LOAD_ERROR;
  assign_runtime_virtual_addresses(descriptors, snapshot->memory_map_size,
                                   snapshot->descriptor_size, exit->runtime_descriptors,
                                   &exit->runtime_descriptor_count);

  void *tree = exit->kernel_fdt;
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0)
    return EFI_LOAD_ERROR;
  const uint32_t first_descriptor = reinterpret_cast<uintptr_t>(descriptors);
  if (set_inplace(tree, chosen, "zarvo,uefi-mmap-start", first_descriptor, 8) != 0 ||
      set_inplace(tree, chosen, "zarvo,uefi-mmap-size", snapshot->memory_map_size, 4) != 0 ||
      set_inplace(tree, chosen, "zarvo,uefi-mmap-desc-size", snapshot->descriptor_size, 4) != 0 ||
      set_inplace(tree, chosen, "zarvo,uefi-mmap-desc-ver", snapshot->descriptor_version, 4) != 0)
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, void *context, ExitCallback callback) {
  EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
  MemoryMapSnapshot *snapshot;
  EFI_STATUS status = snapshot_memory_map(&snapshot, true);
  if (status != EFI_SUCCESS)
    return status;

  status = callback(snapshot, context);
  if (status != EFI_SUCCESS) {
    boot->InstallConfigurationTable(&MEMORY_MAP_CONFIG_TABLE_GUID, nullptr);
    boot->FreePool(snapshot);
    return status;
  }

  if (pci_dma_stop_requested)
    stop_pci_bridge_dma();

  status = boot->ExitBootServices(image_handle, snapshot->map_key);
  if (status != EFI_INVALID_PARAMETER)
    return status;

  /* The map key went stale: read the map again into the same record (it
   * stays allocated and installed), refill, and try once more. */
  status = read_memory_map_into(snapshot);
  if (status != EFI_SUCCESS)
    return status;
  status = callback(snapshot, context);
  if (status != EFI_SUCCESS)
    return status;
  return boot->ExitBootServices(image_handle, snapshot->map_key);
}
