/* The PE/COFF entry point: where UEFI firmware starts the image as an
 * application. */
#ifndef ZARVO_UEFI_STUB_ENTRY_H
#define ZARVO_UEFI_STUB_ENTRY_H

#include "uefi/uefi.h"

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Saves the system table in firmware_system_table, checks its signature and
 * runs the boot sequence. Returns only on failure: EFI_INVALID_PARAMETER,
 * with nothing printed or allocated, for a table without the system-table
 * signature; otherwise the failing step's status. */
EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

}
#pragma GCC visibility pop

#endif
