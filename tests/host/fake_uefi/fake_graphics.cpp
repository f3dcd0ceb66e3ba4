// Graphics output protocols of the fake firmware.
#include <algorithm>
#include <cstring>

#include "fake_service.h"

namespace fake_uefi {

namespace {

// Used for every pixel format when the frame buffer size is worked out.
constexpr uint32_t BYTES_PER_PIXEL = 4;

// Relies on the protocol being the first member of Instance; add_gop fills in the gop pointer.
FakeGop &gop_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
  return *reinterpret_cast<FakeGop::Instance *>(This)->gop;
}

bool listed(const std::vector<uint32_t> &numbers, uint32_t number) {
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// Must run after each change of current_info, since the size is derived from it. Scan lines count
// with their padding: 1376 pixels per line by 768 lines gives 4227072 bytes, even if only 1366
// pixels are visible.
void describe_current_mode(FakeGop &gop) {
  gop.mode.Info = &gop.current_info;
  gop.mode.SizeOfInfo = sizeof gop.current_info;
  gop.mode.FrameBufferSize =
      gop.current_info.PixelsPerScanLine * gop.current_info.VerticalResolution * BYTES_PER_PIXEL;
}

EFI_STATUS GopQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 number, UINTN *size,
                        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  FAKE_ENTER("Gop.QueryMode");
  FakeGop &gop = gop_of(This);
  gop.query_mode_calls.push_back(number);
  // MaxMode is set to the number of modes, so this test also keeps the index into gop.modes in
  // range.
  if (size == nullptr || info == nullptr || number >= gop.mode.MaxMode)
    return EFI_INVALID_PARAMETER;
  if (listed(gop.unqueryable, number))
    return EFI_DEVICE_ERROR;
  void *block = nullptr;
  // Each query allocates a fresh pool block that the caller has to free; otherwise it stays live
  // in the ledger. The return address names the code that called QueryMode as the allocation's
  // caller.
  EFI_STATUS status =
      fw().memory.allocate_pool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION),
                                &block, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  if (status != EFI_SUCCESS)
    return status;
  std::memcpy(block, &gop.modes[number], sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  *size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(block);
  return EFI_SUCCESS;
}

EFI_STATUS GopSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 number) {
  FAKE_ENTER("Gop.SetMode");
  FakeGop &gop = gop_of(This);
  gop.set_mode_calls.push_back(number);
  // Both refusals come before any state changes, so the old mode stays in force, although the
  // attempt has been logged.
  if (number >= gop.mode.MaxMode)
    return EFI_UNSUPPORTED;
  if (listed(gop.unsettable, number))
    return EFI_DEVICE_ERROR;
  gop.mode.Mode = number;
  gop.current_info = gop.modes[number];
  describe_current_mode(gop);
  return EFI_SUCCESS;
}

}  // namespace

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(uint32_t width, uint32_t height,
                                              EFI_GRAPHICS_PIXEL_FORMAT format,
                                              EFI_PIXEL_BITMASK masks,
                                              uint32_t pixels_per_scan_line) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.Version = 0;
  info.HorizontalResolution = width;
  info.VerticalResolution = height;
  info.PixelFormat = format;
  info.PixelInformation = masks;
  // Zero stands for a line without padding, as wide as the visible picture.
  info.PixelsPerScanLine = pixels_per_scan_line != 0 ? pixels_per_scan_line : width;
  return info;
}

FakeGop &FakeFirmware::add_gop(const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> &modes,
                               uint32_t current, bool console_out) {
  gops.push_back(std::make_unique<FakeGop>());
  FakeGop &gop = *gops.back();
  gop.instance.gop = &gop;
  gop.instance.protocol.QueryMode = GopQueryMode;
  gop.instance.protocol.SetMode = GopSetMode;
  gop.instance.protocol.Mode = &gop.mode;
  gop.modes = modes;
  gop.mode.MaxMode = static_cast<UINT32>(modes.size());
  gop.mode.Mode = current;
  // A current number beyond the list is still stored in Mode, but no mode is copied for it.
  if (current < modes.size())
    gop.current_info = modes[current];
  // Bases lie 16 MiB apart: 0x80000000 for the first, 0x81000000 for the second. The new entry is
  // already in the list, hence the minus one.
  gop.mode.FrameBufferBase = 0x80000000u + 0x01000000u * static_cast<uint32_t>(gops.size() - 1);
  describe_current_mode(gop);

  gop.handle = protocols.install(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, gop.protocol());
  // The GUID is only a marker on the same handle, so it has no interface.
  if (console_out)
    protocols.install(gop.handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  return gop;
}

}  // namespace fake_uefi
