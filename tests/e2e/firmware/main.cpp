/* The test firmware's boot: lay the image out as a PE loader does, describe
 * memory, publish the machine's device tree and start the PE entry point. A
 * status that comes back is printed ("ZF returned status=...") and ends the
 * run with exit code 2. */
#include "firmware.h"

extern "C" const uint8_t __firmware_start[], __firmware_end[];

namespace {

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t RETURNED_EXIT_CODE = 2;

uint32_t big_endian_word(uint32_t address) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(address);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

[[noreturn]] void stop(const char *why) {
  uart_text("ZF stop ");
  uart_text(why);
  uart_text("\n");
  firmware_exit(1);
}

}  // namespace

extern "C" [[noreturn]] void firmware_main() {
  const FirmwareHeader &header = firmware_header;
  uint8_t *image = reinterpret_cast<uint8_t *>(header.image_address);
  if (header.image_size < header.image_file_size)
    stop("image size");
  memset(image + header.image_file_size, 0, header.image_size - header.image_file_size);

  memory_map_init(header.ram_base, header.ram_size);
  const bool have_tree = big_endian_word(header.device_tree) == FDT_MAGIC;
  const uint32_t firmware_start = reinterpret_cast<uintptr_t>(__firmware_start);
  if ((have_tree && !memory_map_claim(header.device_tree, big_endian_word(header.device_tree + 4),
                                      EfiBootServicesData)) ||
      !memory_map_claim(firmware_start, __firmware_end - __firmware_start,
                        EfiRuntimeServicesCode) ||
      !memory_map_claim(header.image_address, header.image_size, EfiLoaderCode))
    stop("memory layout");

  console_init();
  runtime_services_init();
  boot_services_init(header);
  if (have_tree)
    install_configuration_table(&EFI_DTB_TABLE_GUID, reinterpret_cast<void *>(header.device_tree));

  auto *entry = reinterpret_cast<EFI_STATUS (*)(EFI_HANDLE, EFI_SYSTEM_TABLE *)>(
      header.image_address + header.entry_offset);
  const EFI_STATUS status = entry(image_handle, &system_table);
  uart_text("ZF returned status=");
  uart_hex(status);
  uart_text("\n");
  firmware_exit(RETURNED_EXIT_CODE);
}
