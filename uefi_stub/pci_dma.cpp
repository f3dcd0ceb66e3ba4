/* PCI bus-master stop (see pci_dma.h). */
#include "pci_dma.h"

#include "console.h"
#include "firmware.h"
#include "uefi/uefi.h"

namespace {

/* The device's PCI I/O protocol, or null when the handle gives none. */
EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = nullptr;
  if (handle_protocol_interface(handle, &EFI_PCI_IO_PROTOCOL_GUID,
                                reinterpret_cast<void **>(&pci)) != EFI_SUCCESS)
    return nullptr;
  return pci;
}

bool read_config_word(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

/* Pass 1: the drivers of every device off bus 0 that is no VGA-compatible
 * display controller let go of it. */
void disconnect_devices(EFI_BOOT_SERVICES *services, EFI_HANDLE *handles, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    if (pci == nullptr)
      continue;
    UINTN segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
      continue;
    uint16_t class_code;
    if (!read_config_word(pci, PCI_CLASS_REGISTER, &class_code) ||
        class_code == PCI_CLASS_DISPLAY_VGA)
      continue;
    services->DisconnectController(handles[i], nullptr, nullptr);
  }
}

/* Pass 2: every PCI-to-PCI bridge, on any bus, stops mastering the bus. */
void clear_bridge_bus_master(EFI_HANDLE *handles, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    if (pci == nullptr)
      continue;
    uint16_t class_code, command;
    if (!read_config_word(pci, PCI_CLASS_REGISTER, &class_code) ||
        class_code != PCI_CLASS_BRIDGE_PCI || !read_config_word(pci, PCI_COMMAND_REGISTER, &command) ||
        (command & PCI_COMMAND_BUS_MASTER) == 0)
      continue;
    command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_REGISTER, 1, &command) != EFI_SUCCESS)
      log_message(LOG_ERROR "Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void stop_pci_bridge_dma() {
  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;

  UINTN size = 0;
  EFI_STATUS status =
      services->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
    return;   // no PCI devices: nothing to stop
  if (status != EFI_BUFFER_TOO_SMALL) {
    log_message(LOG_ERROR "Failed to locate PCI I/O handles'\n");
    return;
  }

  EFI_HANDLE *pci_handle = nullptr;
  if (services->AllocatePool(EfiLoaderData, size, reinterpret_cast<void **>(&pci_handle)) !=
      EFI_SUCCESS) {
    log_message(LOG_ERROR "Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  status = services->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, pci_handle);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "Failed to locate PCI I/O handles'\n");
    services->FreePool(pci_handle);
    return;
  }

  uint32_t count = size / sizeof(EFI_HANDLE);
  disconnect_devices(services, pci_handle, count);
  clear_bridge_bus_master(pci_handle, count);
  services->FreePool(pci_handle);
}
