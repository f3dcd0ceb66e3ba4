// The fake firmware's exit from boot services and its SetVirtualAddressMap.
#include "fake_service.h"

namespace fake_uefi {

namespace {

// The before_exit hook runs ahead of the key comparison, so it can change the memory map and leave
// the key passed in stale. Success alone sets exited, which SetVirtualAddressMap and
// calls_after_exit depend on.
EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN map_key) {
  FakeFirmware &firmware = fw();
  EFI_STATUS fault_status;
  // Read before enter() so that it marks this call's own place in the trace. With 7 entries logged
  // it is 7, and calls_after_exit then starts at 8.
  const size_t trace_index = firmware.calls.trace.size();
  if (firmware.calls.enter("ExitBootServices", &fault_status))
    return fault_status;
  FakeExit &exit = firmware.exit;
  if (exit.before_exit)
    exit.before_exit(firmware.calls.count("ExitBootServices"));

  FakeExit::ExitCall call{image, map_key, firmware.memory_map.map_key(), EFI_SUCCESS};
  if (map_key != call.current_key || (exit.image_handle != nullptr && image != exit.image_handle))
    call.status = EFI_INVALID_PARAMETER;
  // Refused attempts are logged too, each beside the key that was current at that moment.
  exit.exit_calls.push_back(call);
  if (call.status == EFI_SUCCESS) {
    exit.exited = true;
    exit.exit_trace_index = trace_index;
  }
  return call.status;
}

EFI_STATUS SetVirtualAddressMap(UINTN memory_map_size, UINTN descriptor_size, UINT32 version,
                                EFI_MEMORY_DESCRIPTOR *virtual_map) {
  FAKE_ENTER("SetVirtualAddressMap");
  FakeFirmware &firmware = fw();
  FakeExit &exit = firmware.exit;
  if (!exit.exited) {
    firmware.errors.push_back("SetVirtualAddressMap called while boot services run");
    return EFI_UNSUPPORTED;
  }
  // Only accepted maps are stored, so a call refused for its shape does not use up the single
  // permitted one.
  if (!exit.virtual_map_calls.empty()) {
    firmware.errors.push_back("SetVirtualAddressMap called a second time");
    return EFI_UNSUPPORTED;
  }
  // The minimum size also keeps a zero descriptor_size out of the modulo. With 48-byte
  // descriptors, 96 bytes pass as two and 100 fail.
  if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || memory_map_size % descriptor_size != 0 ||
      (memory_map_size != 0 && virtual_map == nullptr)) {
    firmware.errors.push_back("SetVirtualAddressMap: the map is no whole number of descriptors");
    return EFI_INVALID_PARAMETER;
  }
  FakeExit::VirtualMapCall call;
  call.memory_map_size = memory_map_size;
  call.descriptor_size = descriptor_size;
  call.descriptor_version = version;
  call.virtual_map = reinterpret_cast<uintptr_t>(virtual_map);
  call.descriptors = read_memory_map(virtual_map, memory_map_size, descriptor_size);
  exit.virtual_map_calls.push_back(std::move(call));
  return EFI_SUCCESS;
}

}  // namespace

std::vector<std::string> FakeExit::calls_after_exit(const CallLog &calls) const {
  if (!exited)
    return {};
  return std::vector<std::string>(calls.trace.begin() + exit_trace_index + 1, calls.trace.end());
}

void FakeFirmware::install_exit() {
  boot_services.ExitBootServices = ExitBootServices;
  runtime_services.SetVirtualAddressMap = SetVirtualAddressMap;
}

}  // namespace fake_uefi
