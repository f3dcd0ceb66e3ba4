/* Memory-map snapshots (see memory_map.h). */
#include "memory_map.h"

#include "firmware.h"
#include "uefi/uefi.h"

EFI_STATUS snapshot_memory_map(MemoryMapSnapshot **snapshot, uint32_t install) {
  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;
  EFI_MEMORY_TYPE type = install != 0 ? EfiACPIReclaimMemory : EfiLoaderData;

  /* Size probe: only "too small" says how much room the map needs. */
  UINTN probe_size = 0;
  UINTN probe_key = 0;
  UINTN probe_descriptor_size = 0;
  UINT32 probe_version = 0;
  if (services->GetMemoryMap(&probe_size, nullptr, &probe_key, &probe_descriptor_size,
                             &probe_version) != EFI_BUFFER_TOO_SMALL)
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

  block->memory_map_size = buffer_size;
  block->buffer_size = buffer_size;
  status = services->GetMemoryMap(&block->memory_map_size, snapshot_descriptor_area(block),
                                  &block->map_key, &block->descriptor_size,
                                  &block->descriptor_version);
  if (status != EFI_SUCCESS) {
    if (install != 0)
      services->InstallConfigurationTable(&MEMORY_MAP_CONFIG_TABLE_GUID, nullptr);
    services->FreePool(block);
    return status;
  }

  *snapshot = block;
  return EFI_SUCCESS;
}
