/* The stub's one way to the firmware: the system table saved by the entry
 * point, lookups in its configuration-table array, and protocols of a
 * handle. */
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

/* HandleProtocol, with a protocol installed with a null interface counted
 * as absent: EFI_NOT_FOUND then. Not for marker protocols, whose interface
 * is null by design. */
EFI_STATUS handle_protocol_interface(EFI_HANDLE handle, const EFI_GUID *guid, void **interface);

}
#pragma GCC visibility pop

#endif
