// The display-information record: its bytes as the kernel reads them, the
// two bit-count helpers, and its creation and withdrawal.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/display_info.h"

namespace {

using Bytes = std::array<uint8_t, 64>;

// ---- Bit counts ----

struct DepthCase {
  const char *label;
  uint32_t format;
  EFI_PIXEL_BITMASK masks;
  uint8_t depth;
};

std::ostream &operator<<(std::ostream &out, const DepthCase &c) { return out << c.label; }

class PixelDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(PixelDepth, BitsPerPixel) {
  const DepthCase &c = GetParam();
  EXPECT_EQ(pixel_depth_bits(c.format, c.masks.RedMask, c.masks.GreenMask, c.masks.BlueMask,
                             c.masks.ReservedMask),
            c.depth);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PixelDepth,
    ::testing::Values(
        DepthCase{"RgbIgnoresMasks", PixelRedGreenBlueReserved8BitPerColor, {0xF800, 0x7E0, 0x1F, 0}, 32},
        DepthCase{"Bgr", PixelBlueGreenRedReserved8BitPerColor, {}, 32},
        DepthCase{"BltOnly", PixelBltOnly, {}, 32},
        DepthCase{"UnknownFormat", 7, {0xF, 0, 0, 0}, 32},
        DepthCase{"BitMask565", PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 16},
        DepthCase{"BitMaskAllZero", PixelBitMask, {0, 0, 0, 0}, 0},
        // The union's span counts the gap: red 24-31, green 8-15, blue 0-7.
        DepthCase{"BitMaskWithGap", PixelBitMask, {0xFF000000, 0xFF00, 0xFF, 0}, 32},
        DepthCase{"BitMaskOverlapping", PixelBitMask, {0xFF0, 0xFF0, 0xF00, 0}, 8},
        DepthCase{"BitMaskTopBitOnly", PixelBitMask, {0, 0, 0, 0x80000000}, 1},
        DepthCase{"BitMaskAllBits", PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 32},
        DepthCase{"BitMaskHighChannels", PixelBitMask, {0x3FF00000, 0xFFC00, 0x3FF, 0}, 30}),
    [](const auto &info) { return std::string(info.param.label); });

struct RangeCase {
  const char *label;
  uint32_t mask;
  uint8_t position;
  uint8_t size;
};

std::ostream &operator<<(std::ostream &out, const RangeCase &c) { return out << c.label; }

class MaskBitRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(MaskBitRange, PositionAndSpan) {
  const RangeCase &c = GetParam();
  uint8_t position = 0xEE, size = 0xEE;
  mask_bit_range(c.mask, &position, &size);
  EXPECT_EQ(position, c.position);
  EXPECT_EQ(size, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, MaskBitRange,
    ::testing::Values(RangeCase{"Zero", 0, 0, 0}, RangeCase{"Red565", 0xF800, 11, 5},
                      RangeCase{"Green565", 0x07E0, 5, 6}, RangeCase{"Blue565", 0x001F, 0, 5},
                      RangeCase{"BitZero", 1, 0, 1}, RangeCase{"BitThirtyOne", 0x80000000, 31, 1},
                      RangeCase{"AllBits", 0xFFFFFFFF, 0, 32},
                      RangeCase{"GapInside", 0x00FF00F0, 4, 20}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- The fill, byte for byte ----

struct FillCase {
  const char *label;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  uint64_t framebuffer_base;
  // Expected fields; every other byte must stay zero.
  uint16_t width, height, depth;
  uint32_t framebuffer_size;
  uint16_t line_length;
  uint8_t channels[8];   // red bits/shift, green, blue, reserved
  uint32_t flags;
};

std::ostream &operator<<(std::ostream &out, const FillCase &c) { return out << c.label; }

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info(uint32_t width, uint32_t height, uint32_t format,
                                               uint32_t pixels_per_line,
                                               EFI_PIXEL_BITMASK masks = {}) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = width;
  info.VerticalResolution = height;
  info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format);
  info.PixelInformation = masks;
  info.PixelsPerScanLine = pixels_per_line;
  return info;
}

void put16(Bytes &bytes, size_t offset, uint16_t value) {
  bytes[offset] = value & 0xFF;
  bytes[offset + 1] = value >> 8;
}

void put32(Bytes &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; i++)
    bytes[offset + i] = (value >> (8 * i)) & 0xFF;
}

// The record as the kernel reads it, built from the offsets alone.
Bytes expected_bytes(const FillCase &c) {
  Bytes bytes{};
  bytes[0x0f] = 0x70;
  put16(bytes, 0x12, c.width);
  put16(bytes, 0x14, c.height);
  put16(bytes, 0x16, c.depth);
  put32(bytes, 0x18, static_cast<uint32_t>(c.framebuffer_base));
  put32(bytes, 0x1c, c.framebuffer_size);
  put16(bytes, 0x24, c.line_length);
  std::memcpy(&bytes[0x26], c.channels, 8);
  put16(bytes, 0x32, 1);
  put32(bytes, 0x36, c.flags);
  put32(bytes, 0x3a, static_cast<uint32_t>(c.framebuffer_base >> 32));
  return bytes;
}

class FillRecord : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillRecord, WritesTheFieldsAndLeavesEveryOtherByteZero) {
  const FillCase &c = GetParam();
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = c.info;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  mode.MaxMode = 1;
  mode.Info = &info;
  mode.SizeOfInfo = sizeof info;
  mode.FrameBufferBase = c.framebuffer_base;
  mode.FrameBufferSize = 0x12345678;   // never used: the size is computed
  EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};
  gop.Mode = &mode;

  DisplayInfoRecord record;
  std::memset(&record, 0, sizeof record);
  fill_display_info_record(&record, &gop);

  Bytes actual;
  std::memcpy(actual.data(), &record, sizeof record);
  const Bytes expected = expected_bytes(c);
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_EQ(actual[i], expected[i]) << "byte 0x" << std::hex << i;
}

constexpr uint64_t BASE = 0x80000000u;

INSTANTIATE_TEST_SUITE_P(
    Modes, FillRecord,
    ::testing::Values(
        FillCase{"Rgb1024x768", mode_info(1024, 768, PixelRedGreenBlueReserved8BitPerColor, 1024),
                 BASE, 1024, 768, 32, 3145728, 4096, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
        FillCase{"Bgr1024x768", mode_info(1024, 768, PixelBlueGreenRedReserved8BitPerColor, 1024),
                 BASE, 1024, 768, 32, 3145728, 4096, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
        FillCase{"BitMask565", mode_info(800, 600, PixelBitMask, 800, {0xF800, 0x07E0, 0x001F, 0}),
                 BASE, 800, 600, 16, 960000, 1600, {5, 11, 6, 5, 5, 0, 0, 0}, 1},
        // The record's depth adds the spans (24) where the union spans 32.
        FillCase{"BitMaskWithGap",
                 mode_info(640, 480, PixelBitMask, 640, {0xFF000000, 0xFF00, 0xFF, 0}), BASE,
                 640, 480, 24, 1920 * 480, 1920, {8, 24, 8, 8, 8, 0, 0, 0}, 1},
        // 801 pixels of 15 bits are 1501 bytes and 7 bits: the bits are dropped.
        FillCase{"BitMaskLineRemainderDropped",
                 mode_info(801, 10, PixelBitMask, 801, {0x7C00, 0x03E0, 0x001F, 0}), BASE, 801,
                 10, 15, 15010, 1501, {5, 10, 5, 5, 5, 0, 0, 0}, 1},
        FillCase{"BitMaskAllZero", mode_info(800, 600, PixelBitMask, 800), BASE, 800, 600, 0, 0, 0,
                 {0, 0, 0, 0, 0, 0, 0, 0}, 1},
        // Any format but red-green-blue and bit mask takes the blue-green-red layout.
        FillCase{"BltOnlyAsBgr", mode_info(640, 480, PixelBltOnly, 640), BASE, 640, 480, 32,
                 2560 * 480, 2560, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
        // 16384 pixels of 4 bytes: the line length keeps the low 16 bits of 65536.
        FillCase{"LineLengthLow16Bits",
                 mode_info(1024, 768, PixelRedGreenBlueReserved8BitPerColor, 16384), BASE, 1024,
                 768, 32, 0, 0, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
        FillCase{"ResolutionLow16Bits",
                 mode_info(70000, 70001, PixelBlueGreenRedReserved8BitPerColor, 100), BASE, 4464,
                 4465, 32, 400 * 4465, 400, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
        // Both 16-bit values near their top: an unsigned 32-bit product.
        FillCase{"LargestFramebufferSize",
                 mode_info(16383, 65535, PixelRedGreenBlueReserved8BitPerColor, 16383), BASE,
                 16383, 65535, 32, 65532u * 65535u, 65532, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
        FillCase{"BaseAbove4GiB",
                 mode_info(800, 600, PixelBlueGreenRedReserved8BitPerColor, 800), 6ull << 30,
                 800, 600, 32, 1920000, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 3},
        FillCase{"BaseZero", mode_info(800, 600, PixelBlueGreenRedReserved8BitPerColor, 800), 0,
                 800, 600, 32, 1920000, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 1}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- Creation and withdrawal ----

class DisplayRecordLifecycle : public fake_uefi::FakeFirmwareTest {};

TEST_F(DisplayRecordLifecycle, CreateInstallsSixtyFourZeroBytesOfRuntimeData) {
  DisplayInfoRecord *record = create_display_info_record();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(firmware.memory.ledger.size(), 1u);
  const fake_uefi::Allocation &pool = firmware.memory.ledger[0];
  EXPECT_EQ(pool.kind, fake_uefi::Allocation::POOL);
  EXPECT_EQ(pool.memory_type, EfiRuntimeServicesData);
  EXPECT_EQ(pool.size, 64u);
  EXPECT_EQ(pool.address, reinterpret_cast<uintptr_t>(record));
  EXPECT_EQ(Bytes{}, *reinterpret_cast<Bytes *>(record));   // the pool came filled with 0xA5
  EXPECT_EQ(firmware.tables.find(DISPLAY_INFO_CONFIG_TABLE_GUID), record);
  EXPECT_THAT(firmware.calls.trace,
              ::testing::ElementsAre("AllocatePool", "InstallConfigurationTable"));
}

TEST_F(DisplayRecordLifecycle, FailedAllocationGivesNullAndInstallsNothing) {
  firmware.calls.fail_every_call("AllocatePool", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(create_display_info_record(), nullptr);
  EXPECT_EQ(firmware.calls.count("InstallConfigurationTable"), 0u);
  EXPECT_EQ(firmware.console.text(), "");
}

TEST_F(DisplayRecordLifecycle, FailedInstallFreesTheRecord) {
  firmware.calls.fail_every_call("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(create_display_info_record(), nullptr);
  ASSERT_EQ(firmware.memory.ledger.size(), 1u);
  EXPECT_TRUE(firmware.memory.ledger[0].freed);
  EXPECT_EQ(firmware.tables.find(DISPLAY_INFO_CONFIG_TABLE_GUID), nullptr);
  EXPECT_EQ(firmware.console.text(), "");
}

TEST_F(DisplayRecordLifecycle, WithdrawRemovesTheTableThenFreesTheRecord) {
  DisplayInfoRecord *record = create_display_info_record();
  ASSERT_NE(record, nullptr);
  firmware.calls.trace.clear();
  withdraw_display_info_record(record);
  EXPECT_THAT(firmware.calls.trace, ::testing::ElementsAre("InstallConfigurationTable", "FreePool"));
  EXPECT_EQ(firmware.tables.find(DISPLAY_INFO_CONFIG_TABLE_GUID), nullptr);
  ASSERT_EQ(firmware.tables.history.size(), 2u);
  EXPECT_EQ(firmware.tables.history[1].table, nullptr);
  EXPECT_TRUE(firmware.memory.live().empty());
}

TEST_F(DisplayRecordLifecycle, WithdrawingNullMakesNoCall) {
  withdraw_display_info_record(nullptr);
  EXPECT_TRUE(firmware.calls.trace.empty());
}

TEST_F(DisplayRecordLifecycle, WithdrawIgnoresFailures) {
  DisplayInfoRecord *record = create_display_info_record();
  ASSERT_NE(record, nullptr);
  firmware.calls.fail_every_call("InstallConfigurationTable", EFI_NOT_FOUND);
  firmware.calls.fail_every_call("FreePool", EFI_DEVICE_ERROR);
  withdraw_display_info_record(record);
  EXPECT_EQ(firmware.calls.count("InstallConfigurationTable"), 2u);
  EXPECT_EQ(firmware.calls.count("FreePool"), 1u);
  EXPECT_EQ(firmware.console.text(), "");
}

}  // namespace
