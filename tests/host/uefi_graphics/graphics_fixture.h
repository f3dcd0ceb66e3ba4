// The fake firmware with events on its simulated clock, an empty video
// request and the default log threshold; a display record made the way the
// boot sequence makes it. At the end every allocation must have been given
// back once the record is withdrawn (QueryMode copies and the handle array
// included), and no timer event may be left open.
#ifndef ZARVO_TESTS_UEFI_GRAPHICS_FIXTURE_H
#define ZARVO_TESTS_UEFI_GRAPHICS_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/display_info.h"
#include "uefi_stub/graphics.h"
#include "uefi_stub/video_request.h"

namespace graphics_test {

using fake_uefi::gop_mode;
using Mode = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

inline Mode rgb(uint32_t w, uint32_t h) { return gop_mode(w, h, PixelRedGreenBlueReserved8BitPerColor); }
inline Mode bgr(uint32_t w, uint32_t h) { return gop_mode(w, h, PixelBlueGreenRedReserved8BitPerColor); }
inline Mode blt(uint32_t w, uint32_t h) { return gop_mode(w, h, PixelBltOnly); }
// PixelBitMask, 16 bits: 5-6-5.
inline Mode mask565(uint32_t w, uint32_t h) {
  return gop_mode(w, h, PixelBitMask, {0xF800, 0x07E0, 0x001F, 0});
}
// PixelBitMask, 24 contiguous bits.
inline Mode mask24(uint32_t w, uint32_t h) {
  return gop_mode(w, h, PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0});
}
// PixelBitMask whose union spans 32 bits but whose channels add up to 24.
inline Mode mask_gap(uint32_t w, uint32_t h) {
  return gop_mode(w, h, PixelBitMask, {0xFF000000, 0xFF00, 0xFF, 0});
}
inline Mode format_value(uint32_t w, uint32_t h, int32_t format) {
  return gop_mode(w, h, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format));
}

class GraphicsTest : public fake_uefi::FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    firmware.install_events();
    video_request = {};
    log_threshold = LOG_THRESHOLD_DEFAULT;
  }

  void TearDown() override {
    EXPECT_EQ(firmware.events.open_events(), 0u) << "timer event left open";
    withdraw_display_info_record(record);
    for (const fake_uefi::Allocation *left : firmware.memory.live())
      ADD_FAILURE() << "allocation of " << left->size << " bytes (type " << left->memory_type
                    << ") never given back";
    video_request = {};
    log_threshold = LOG_THRESHOLD_DEFAULT;
    FakeFirmwareTest::TearDown();
  }

  // The boot sequence's zero-size probe for GOP handles, then the record;
  // returns the handle-buffer size that the probe reported.
  UINTN probe_and_create_record() {
    UINTN size = 0;
    EXPECT_EQ(firmware_system_table->BootServices->LocateHandle(
                  ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    record = create_display_info_record();
    EXPECT_NE(record, nullptr);
    return size;
  }

  EFI_STATUS select_mode(const char *words = "") {
    parse_video_words(words);
    const UINTN size = probe_and_create_record();
    firmware.calls.trace.clear();
    return setup_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
  }

  bool record_filled() const {
    return record != nullptr && (record->capability_flags & DISPLAY_FLAG_FILLED) != 0;
  }

  bool record_all_zero() const {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(record);
    for (size_t i = 0; i < sizeof(DisplayInfoRecord); i++)
      if (bytes[i] != 0)
        return false;
    return true;
  }

  DisplayInfoRecord *record = nullptr;
};

inline std::string error_line(const char *text) {
  return std::string("EFI stub: ERROR: ") + text + "\r\n";
}

}  // namespace graphics_test

#endif
