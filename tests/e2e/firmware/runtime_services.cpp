/* The runtime services that the stub calls: no variables at all (so
 * secure boot reads as absent), and SetVirtualAddressMap, which accepts one
 * map after the exit from boot services. The firmware converts nothing:
 * it is never called again. */
#include "firmware.h"

namespace {

bool virtual_map_set;

EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *, UINTN *data_size,
                        void *) {
  if (name == nullptr || vendor == nullptr || data_size == nullptr)
    return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

EFI_STATUS set_virtual_address_map(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                   EFI_MEMORY_DESCRIPTOR *map) {
  if (!boot_services_ended() || virtual_map_set)
    return EFI_UNSUPPORTED;
  if (descriptor_size != MEMORY_DESCRIPTOR_STRIDE || version != EFI_MEMORY_DESCRIPTOR_VERSION ||
      (map_size != 0 && map == nullptr))
    return EFI_INVALID_PARAMETER;
  virtual_map_set = true;
  return EFI_SUCCESS;
}

}  // namespace

EFI_RUNTIME_SERVICES runtime_services;

void runtime_services_init() {
  runtime_services.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, (2 << 16) | 70,
                          sizeof runtime_services, 0, 0};
  fill_unsupported(&runtime_services.GetTime,
                   sizeof runtime_services - sizeof runtime_services.Hdr);
  runtime_services.GetVariable = get_variable;
  runtime_services.SetVirtualAddressMap = set_virtual_address_map;
}
