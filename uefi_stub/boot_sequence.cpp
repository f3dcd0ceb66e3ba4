/* The boot sequence (see boot_sequence.h). */
#include "boot_sequence.h"

#include "command_line.h"
#include "console.h"
#include "cpu_state.h"
#include "exit_boot.h"
#include "firmware.h"
#include "graphics.h"
#include "initrd.h"
#include "kernel_fdt.h"
#include "kernel_placement.h"
#include "options.h"
#include "page_alloc.h"
#include "random_seed.h"
#include "tpm_event_log.h"

namespace {

/* The initial RAM disk may reach INITRD_WINDOW_SIZE above the kernel
 * destination's 4 MiB block, but no further than the last byte below
 * 4 GiB: a destination at 0xE0000000 or above must not wrap the limit
 * round to the bottom of memory. */
constexpr uint32_t INITRD_BASE_MASK = ~0x3FFFFFu;
constexpr uint32_t HIGHEST_ADDRESS = 0xFFFFFFFF;

uint32_t initrd_limit(uint32_t image_addr) {
  const uint32_t base = image_addr & INITRD_BASE_MASK;
  return base > HIGHEST_ADDRESS - INITRD_WINDOW_SIZE ? HIGHEST_ADDRESS : base + INITRD_WINDOW_SIZE;
}

}  // namespace

DisplayInfoRecord *probe_graphics_and_display_record() {
  EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
  UINTN handle_buffer_size = 0;
  if (boot->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                         &handle_buffer_size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return nullptr;
  DisplayInfoRecord *record = create_display_info_record();
  if (record == nullptr)
    return nullptr;
  if (setup_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_buffer_size) !=
      EFI_SUCCESS) {
    withdraw_display_info_record(record);
    return nullptr;
  }
  return record;
}

void read_properties_table() {
  const auto *table = static_cast<const EFI_PROPERTIES_TABLE *>(
      find_configuration_table(EFI_PROPERTIES_TABLE_GUID));
  if (table == nullptr)
    return;
  const uint32_t attributes_low = static_cast<uint32_t>(table->MemoryProtectionAttribute);
  identity_runtime_mapping =
      (attributes_low & EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA) != 0;
}

void read_runtime_properties_table() {
  const auto *table = static_cast<const EFI_RT_PROPERTIES_TABLE *>(
      find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
  if (table != nullptr &&
      (table->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
    novamap_requested = 1;
}

void install_memreserve_head() {
  EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
  MemreserveHead *head;
  if (boot->AllocatePool(EfiLoaderData, sizeof *head, reinterpret_cast<void **>(&head)) !=
      EFI_SUCCESS) {
    log_message(LOG_ERROR "Failed to allocate memreserve entry!\n");
    return;
  }
  head->size = 0;
  head->count = 0;
  head->next = 0;
  if (boot->InstallConfigurationTable(&MEMRESERVE_CONFIG_TABLE_GUID, head) != EFI_SUCCESS) {
    log_message(LOG_ERROR "Failed to install memreserve config table!\n");
    boot->FreePool(head);   // published nowhere: nobody else would give it back
  }
}

EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle) {
  EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;

  EFI_STATUS status = record_entry_cpu_state();
  if (status != EFI_SUCCESS)
    return status;

  EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
  status = handle_protocol_interface(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                     reinterpret_cast<void **>(&loaded_image));
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "Failed to get loaded image protocol\n");
    return status;
  }

  uint32_t command_line_size;
  char *command_line = load_options_to_command_line(loaded_image, &command_line_size);
  if (command_line == nullptr) {
    log_message(LOG_ERROR "getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }

  status = apply_command_line_options(command_line);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "Failed to parse options\n");
    boot->FreePool(command_line);
    return status;
  }

  log_message(LOG_INFO "Booting Zarvo Kernel...\n");

  DisplayInfoRecord *display = probe_graphics_and_display_record();

  uint32_t image_addr, image_size, reserve_addr, reserve_size;
  status = place_uncompressed_kernel(&image_addr, &image_size, &reserve_addr, &reserve_size);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "Failed to relocate kernel\n");
    withdraw_display_info_record(display);
    boot->FreePool(command_line);
    return status;
  }

  capture_tpm_event_log();
  load_initrd_via_media_path(initrd_limit(image_addr), nullptr);
  install_random_seed();
  read_properties_table();
  read_runtime_properties_table();
  install_memreserve_head();

  status = prepare_fdt_and_start_kernel(image_handle, loaded_image, image_addr, command_line);

  free_page_allocation(image_size, image_addr);
  free_page_allocation(reserve_size, reserve_addr);
  withdraw_display_info_record(display);
  boot->FreePool(command_line);
  return status;
}
