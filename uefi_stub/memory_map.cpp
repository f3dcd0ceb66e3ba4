/* Memory-map snapshots (see memory_map.h). */
#include "memory_map.h"

#include "firmware.h"
#include "uefi/uefi.h"

namespace {

/* A stride below the descriptor's own size cannot step through the map
 * (0 would not step at all): such an answer is no reading of it. */
bool descriptor_size_usable(UINTN descriptor_size) {
  return descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR);
}

}  // namespace

bool probe_memory_map(UINTN *map_size, UINTN *descriptor_size, UINT32 *descriptor_version) {
  /* Only "too small" says how much room the map needs. */
  UINTN map_key = 0;
  *map_size = 0;
  const EFI_STATUS status = firmware_system_table->BootServices->GetMemoryMap(
      map_size, nullptr, &map_key, descriptor_size, descriptor_version);
  return status == EFI_BUFFER_TOO_SMALL && descriptor_size_usable(*descriptor_size);
}

EFI_STATUS read_memory_map_into(MemoryMapSnapshot *snapshot) {
  snapshot->memory_map_size = snapshot->buffer_size;
  const EFI_STATUS status = firmware_system_table->BootServices->GetMemoryMap(
      &snapshot->memory_map_size, snapshot_descriptor_area(snapshot), &snapshot->map_key,
      &snapshot->descriptor_size, &snapshot->descriptor_version);
  if (status == EFI_SUCCESS && !descriptor_size_usable(snapshot->descriptor_size))
    return EFI_LOAD_ERROR;
  return status;
}

EFI_STATUS snapshot_memory_map(MemoryMapSnapshot **snapshot, uint32_t install) {
  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;
  EFI_MEMORY_TYPE type = install != 0 ? EfiACPIReclaimMemory : EfiLoaderData;

  UINTN probe_size = 0;
  UINTN probe_descriptor_size = 0;
  UINT32 probe_version = 0;
  if (!probe_memory_map(&probe_size, &probe_descriptor_size, &probe_version))
    return EFI_LOAD_ERROR;

  uint32_t buffer_size = probe_size + MEMORY_MAP_SPARE_DESCRIPTORS * probe_descriptor_size;
  MemoryMapSnapshot *block = nullptr;
  EFI_STATUS status = services->AllocatePool(type, MEMORY_MAP_SNAPSHOT_HEADER_SIZE + buffer_size,
                                             reinterpret_cast<void **>(&block));
  if (status != EFI_SUCCESS)
    return status;

  if (install != 0) {
    status = services->InstallConfigurationTable(&MEMORY_MAP_CONFIG_TABLE_GUID, block);
    if (status != EFI_SUCCESS) {
      services->FreePool(block);
      return status;
    }
  }

  block->buffer_size = buffer_size;
  status = read_memory_map_into(block);
  if (status != EFI_SUCCESS) {
    if (install != 0)
      services->InstallConfigurationTable(&MEMORY_MAP_CONFIG_TABLE_GUID, nullptr);
    services->FreePool(block);
    return status;
  }

  *snapshot = block;
  return EFI_SUCCESS;
}
