/* The saved system table, the configuration-table lookup and the protocol
 * lookup. */
#include "firmware.h"

#include <string.h>

/* Initialised data, like all of the stub's variables: the zero-initialised
 * region belongs to the boot wrapper. */
[[gnu::section(".data.firmware_system_table")]] EFI_SYSTEM_TABLE *firmware_system_table = nullptr;

void *find_configuration_table(EFI_GUID guid) {
  const EFI_CONFIGURATION_TABLE *tables = firmware_system_table->ConfigurationTable;
  for (UINTN i = 0; i < firmware_system_table->NumberOfTableEntries; i++) {
    if (memcmp(&tables[i].VendorGuid, &guid, sizeof guid) == 0)
      return tables[i].VendorTable;
  }
  return nullptr;
}

EFI_STATUS handle_protocol_interface(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
  const EFI_STATUS status =
      firmware_system_table->BootServices->HandleProtocol(handle, guid, interface);
  if (status == EFI_SUCCESS && *interface == nullptr)
    return EFI_NOT_FOUND;
  return status;
}
