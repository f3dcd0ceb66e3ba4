/* The stub's one way to the firmware: the system table saved by the entry
 * point, and lookups in its configuration-table array. */
#ifndef ZARVO_UEFI_STUB_FIRMWARE_H
#define ZARVO_UEFI_STUB_FIRMWARE_H

#include "uefi/uefi.h"

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Written once by the entry point, before anything else; every firmware call
 * goes through it. */
extern EFI_SYSTEM_TABLE *firmware_system_table;

/* The VendorTable of the first configuration-table entry (lowest index)
 * whose VendorGuid equals `guid` in all 16 bytes; null when none does. */
void *find_configuration_table(EFI_GUID guid);

}
#pragma GCC visibility pop

#endif
