// libFuzzer target: the UEFI stub's choice and preparation of the kernel's
// device tree, on any bytes as the firmware's tree and as a "dtb=" file.
//
// Each input runs prepare_fdt_and_start_kernel twice against a fresh fake
// firmware: once with the bytes as the firmware's device-tree table (in a
// heap block of their own, at least 8 bytes, with totalsize cut to what is
// there, as the firmware's memory would hold them), once as the only file
// named by "dtb=" while secure boot is off. A read outside the bytes, a
// misuse of the firmware, or a tree handed to the kernel that fails the
// whole-tree check is a finding.
#include <libfdt.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "device_tree_check.h"
#include "fake_uefi/fake_uefi.h"
#include "uefi_stub/console.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/kernel_fdt.h"

namespace {

constexpr uint32_t DESTINATION = 0x48008000;
constexpr size_t HEAD_BYTES = 8;   // magic and totalsize
constexpr uint32_t ARENA_BYTES = 8u << 20;   // the 2 MiB kernel tree and a file

std::jmp_buf *handoff_return = nullptr;

enum class Road { FIRMWARE_TABLE, DTB_FILE };

void run(Road road, const uint8_t *data, size_t size) {
  fake_uefi::FakeFirmware firmware(fake_uefi::FakeFirmware::Options{ARENA_BYTES});
  firmware.memory.fill_new_pages = false;   // speed: the stub writes what it reads
  firmware_system_table = firmware.system_table();
  log_threshold = LOG_THRESHOLD_DEFAULT;
  cpu_state_record = nullptr;
  firmware.install_memory_map();
  firmware.install_variables();
  firmware.install_events();
  firmware.install_exit();
  fake_uefi::FakeVolume volume(firmware);

  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  loaded_image.Revision = 0x1000;
  loaded_image.SystemTable = firmware.system_table();
  loaded_image.DeviceHandle = volume.handle;
  EFI_HANDLE image = firmware.protocols.install(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
  firmware.exit.image_handle = image;
  if (record_entry_cpu_state() != EFI_SUCCESS) abort();

  std::u16string options = u"x";
  uint8_t *table = nullptr;
  if (road == Road::FIRMWARE_TABLE) {
    const size_t room = size < HEAD_BYTES ? HEAD_BYTES : size;
    table = static_cast<uint8_t *>(malloc(room));   // 8-byte aligned, bounded at `room`
    memset(table, 0, room);
    memcpy(table, data, size);
    if (fdt_totalsize(table) > room) fdt_set_totalsize(table, static_cast<uint32_t>(room));
    firmware.tables.add(EFI_DTB_TABLE_GUID, table);
  } else {
    volume.add_file(u"f.dtb", std::vector<uint8_t>(data, data + size));
    options = u"dtb=f.dtb";
  }
  loaded_image.LoadOptions = options.data();
  loaded_image.LoadOptionsSize = static_cast<uint32_t>(options.size() * sizeof(char16_t));
  const std::string command_line(options.begin(), options.end());

  std::jmp_buf jump;
  handoff_return = &jump;
  if (setjmp(jump) == 0)
    prepare_fdt_and_start_kernel(image, &loaded_image, DESTINATION, command_line.c_str());
  handoff_return = nullptr;
  if (!firmware.errors.empty()) abort();
  cpu_state_record = nullptr;
  firmware_system_table = nullptr;
  free(table);
}

}  // namespace

// The boot wrapper's hand-off entry: the kernel's tree must pass the check.
extern "C" [[noreturn]] void uefi_handoff_entry(uint32_t, const void *tree, uint32_t tree_size) {
  if (check_device_tree(tree) != 0 || tree_size != fdt_totalsize(tree)) abort();
  std::longjmp(*handoff_return, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(Road::FIRMWARE_TABLE, data, size);
  run(Road::DTB_FILE, data, size);
  return 0;
}
