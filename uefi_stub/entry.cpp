/* The PE/COFF entry point (see entry.h). */
#include "entry.h"

#include "boot_sequence.h"
#include "firmware.h"

EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  firmware_system_table = system_table;
  if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
    return EFI_INVALID_PARAMETER;
  return run_boot_sequence(image_handle);
}
