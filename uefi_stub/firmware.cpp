/* The saved system table and the configuration-table lookup. */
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
