/* The system table, the boot services and the loaded-image protocol of the
 * one image that the firmware starts. What the stub looks for and this
 * firmware does not have (graphics, a TPM, a random source, an initial RAM
 * disk) is answered "not found", as on a machine without it. */
#include "firmware.h"

namespace {

// Plays the firmware's side of the UEFI tables for a test run. boot_services_init must come first:
// it fills the static tables and links them into system_table, from which the image reaches
// everything else. Configuration tables can then be installed, by the firmware or through the boot
// services, and both ways change the same array and count. A successful exit sets a flag that
// boot_services_ended reports.
EFI_BOOT_SERVICES boot_services;
EFI_LOADED_IMAGE_PROTOCOL loaded_image;
// Only its address matters: it serves as the opaque handle that the protocol and exit calls
// compare against.
uint32_t image_handle_object;
bool exited;

constexpr UINTN CONFIGURATION_TABLE_CAPACITY = 16;
EFI_CONFIGURATION_TABLE configuration_tables[CONFIGURATION_TABLE_CAPACITY];

/* UEFI 2.70 */
constexpr UINT32 SPECIFICATION_REVISION = (2 << 16) | 70;

// Knows one pair, the image handle with the loaded-image protocol. Any other pair clears
// *interface, so the caller is not left with an old pointer.
EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
  if (protocol == nullptr || interface == nullptr)
    return EFI_INVALID_PARAMETER;
  if (handle == image_handle && same_guid(*protocol, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
    *interface = &loaded_image;
    return EFI_SUCCESS;
  }
  *interface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, void *, UINTN *buffer_size,
                         EFI_HANDLE *) {
  if (buffer_size == nullptr)
    return EFI_INVALID_PARAMETER;
  // *buffer_size stays untouched, as there is no handle to make room for.
  return EFI_NOT_FOUND;
}

EFI_STATUS locate_protocol(const EFI_GUID *protocol, void *, void **interface) {
  if (protocol == nullptr || interface == nullptr)
    return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                              EFI_HANDLE *device) {
  if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

/* Once the map key is current, boot services end; SetVirtualAddressMap
 * becomes callable. */
EFI_STATUS exit_boot_services(EFI_HANDLE handle, UINTN map_key) {
  // A refused call leaves the flag clear, so the image can fetch a new map and try again with its
  // key.
  if (handle != image_handle || map_key != memory_map_key())
    return EFI_INVALID_PARAMETER;
  exited = true;
  return EFI_SUCCESS;
}

}  // namespace

EFI_SYSTEM_TABLE system_table;
EFI_HANDLE const image_handle = &image_handle_object;

EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table) {
  if (guid == nullptr)
    return EFI_INVALID_PARAMETER;
  // A reference into the system table, so the image sees each change of the count at once.
  UINTN &count = system_table.NumberOfTableEntries;
  UINTN i = 0;
  while (i < count && !same_guid(configuration_tables[i].VendorGuid, *guid))
    i++;
  if (i < count && table != nullptr) {
    configuration_tables[i].VendorTable = table;
  } else if (i < count) {
    // Closes the gap and keeps the order. With three entries and i = 0, count drops to 2 and
    // entries 1 and 2 move to 0 and 1; lowering count first keeps i + 1 within the old entries.
    for (count--; i < count; i++)
      configuration_tables[i] = configuration_tables[i + 1];
  } else if (table == nullptr) {
    return EFI_NOT_FOUND;
  } else if (count == CONFIGURATION_TABLE_CAPACITY) {
    return EFI_OUT_OF_RESOURCES;
  } else {
    configuration_tables[count++] = {*guid, table};
  }
  return EFI_SUCCESS;
}

bool boot_services_ended() { return exited; }

void boot_services_init(const FirmwareHeader &header) {
  boot_services.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, SPECIFICATION_REVISION,
                       sizeof boot_services, 0, 0};
  // Covers every slot from RaiseTPL to the table's end. It has to run before the assignments
  // below, which replace single slots; run later, it would overwrite them.
  fill_unsupported(&boot_services.RaiseTPL, sizeof boot_services - sizeof boot_services.Hdr);
  boot_services.AllocatePages = allocate_pages;
  boot_services.FreePages = free_pages;
  boot_services.GetMemoryMap = get_memory_map;
  boot_services.AllocatePool = allocate_pool;
  boot_services.FreePool = free_pool;
  boot_services.HandleProtocol = handle_protocol;
  boot_services.LocateHandle = locate_handle;
  boot_services.LocateDevicePath = locate_device_path;
  boot_services.InstallConfigurationTable = install_configuration_table;
  boot_services.ExitBootServices = exit_boot_services;
  boot_services.LocateProtocol = locate_protocol;

  loaded_image.Revision = 0x1000;
  loaded_image.SystemTable = &system_table;
  loaded_image.LoadOptionsSize = header.load_options_size;
  // Without options the pointer is null, to match the size of 0.
  loaded_image.LoadOptions =
      header.load_options_size != 0 ? const_cast<char16_t *>(header.load_options) : nullptr;
  loaded_image.ImageBase = reinterpret_cast<void *>(header.image_address);
  loaded_image.ImageSize = header.image_size;
  loaded_image.ImageCodeType = EfiLoaderCode;
  loaded_image.ImageDataType = EfiLoaderData;

  system_table.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, SPECIFICATION_REVISION, sizeof system_table, 0,
                      0};
  system_table.FirmwareVendor = u"zarvo-boot test firmware";
  // ConIn is not assigned here and keeps the null of static initialisation, so the image finds no
  // keyboard.
  system_table.ConOut = &console_out;
  system_table.StdErr = &console_out;
  system_table.RuntimeServices = &runtime_services;
  system_table.BootServices = &boot_services;
  // Empties the list, so tables must be installed after this function has run.
  system_table.NumberOfTableEntries = 0;
  system_table.ConfigurationTable = configuration_tables;
}
