/* The display-information table (see display_info.h). */
#include "display_info.h"

#include <string.h>

#include "firmware.h"

namespace {

constexpr uint32_t RGB_CHANNEL_BITS = 8;
constexpr uint8_t GREEN_SHIFT_8BIT = 8;
constexpr uint8_t RESERVED_SHIFT_8BIT = 24;
constexpr uint8_t RED_SHIFT_RGB = 0;
constexpr uint8_t BLUE_SHIFT_RGB = 16;
constexpr uint8_t RED_SHIFT_BGR = 16;
constexpr uint8_t BLUE_SHIFT_BGR = 0;
constexpr uint16_t DEPTH_8BIT_PER_COLOUR = 32;
constexpr uint32_t BYTES_PER_PIXEL_8BIT = 4;
constexpr uint32_t BITS_PER_BYTE = 8;

/* Bit loops rather than the count-leading/trailing-zero builtins: ARMv4 has
 * no CLZ, and the image links no helper library that would stand in. */
uint32_t lowest_set_bit(uint32_t mask) {   /* mask not 0 */
  uint32_t index = 0;
  while ((mask & 1u) == 0) {
    mask >>= 1;
    index++;
  }
  return index;
}

uint32_t highest_set_bit(uint32_t mask) {  /* mask not 0 */
  uint32_t index = 0;
  while ((mask >>= 1) != 0)
    index++;
  return index;
}

/* Lowest to highest set bit, gaps included; 0 for a mask of 0. */
uint32_t span_bits(uint32_t mask) {
  if (mask == 0)
    return 0;
  return highest_set_bit(mask) - lowest_set_bit(mask) + 1;
}

void fill_from_masks(DisplayInfoRecord *record, const EFI_PIXEL_BITMASK &masks,
                     uint32_t pixels_per_line) {
  mask_bit_range(masks.RedMask, &record->red_shift, &record->red_bits);
  mask_bit_range(masks.GreenMask, &record->green_shift, &record->green_bits);
  mask_bit_range(masks.BlueMask, &record->blue_shift, &record->blue_bits);
  mask_bit_range(masks.ReservedMask, &record->reserved_shift, &record->reserved_bits);
  const uint32_t depth = static_cast<uint32_t>(record->red_bits) + record->green_bits +
                         record->blue_bits + record->reserved_bits;
  record->depth = static_cast<uint16_t>(depth);
  record->line_length = static_cast<uint16_t>((pixels_per_line * depth) / BITS_PER_BYTE);
}

/* The two 8-bit-per-colour layouts; any format but red-green-blue counts as
 * blue-green-red. */
void fill_8bit_per_colour(DisplayInfoRecord *record, uint32_t pixel_format,
                          uint32_t pixels_per_line) {
  const bool red_first = pixel_format == PixelRedGreenBlueReserved8BitPerColor;
  record->red_bits = RGB_CHANNEL_BITS;
  record->red_shift = red_first ? RED_SHIFT_RGB : RED_SHIFT_BGR;
  record->green_bits = RGB_CHANNEL_BITS;
  record->green_shift = GREEN_SHIFT_8BIT;
  record->blue_bits = RGB_CHANNEL_BITS;
  record->blue_shift = red_first ? BLUE_SHIFT_RGB : BLUE_SHIFT_BGR;
  record->reserved_bits = RGB_CHANNEL_BITS;
  record->reserved_shift = RESERVED_SHIFT_8BIT;
  record->depth = DEPTH_8BIT_PER_COLOUR;
  record->line_length = static_cast<uint16_t>(pixels_per_line * BYTES_PER_PIXEL_8BIT);
}

}  // namespace

DisplayInfoRecord *create_display_info_record() {
  EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
  void *memory = nullptr;
  if (boot->AllocatePool(EfiRuntimeServicesData, sizeof(DisplayInfoRecord), &memory) != EFI_SUCCESS)
    return nullptr;
  memset(memory, 0, sizeof(DisplayInfoRecord));
  if (boot->InstallConfigurationTable(&DISPLAY_INFO_CONFIG_TABLE_GUID, memory) != EFI_SUCCESS) {
    boot->FreePool(memory);
    return nullptr;
  }
  return static_cast<DisplayInfoRecord *>(memory);
}

void withdraw_display_info_record(DisplayInfoRecord *record) {
  if (record == nullptr)
    return;
  EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
  boot->InstallConfigurationTable(&DISPLAY_INFO_CONFIG_TABLE_GUID, nullptr);
  boot->FreePool(record);
}

void fill_display_info_record(DisplayInfoRecord *record, EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;

  record->display_type = DISPLAY_TYPE_FIRMWARE_FRAMEBUFFER;
  record->width = static_cast<uint16_t>(info->HorizontalResolution);
  record->height = static_cast<uint16_t>(info->VerticalResolution);

  record->base_low = static_cast<uint32_t>(mode->FrameBufferBase);
  record->base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
  if (record->base_high != 0)
    record->capability_flags |= DISPLAY_FLAG_HIGH_BASE;

  record->fixed_one = 1;

  const uint32_t pixel_format = static_cast<uint32_t>(info->PixelFormat);
  if (pixel_format == PixelBitMask)
    fill_from_masks(record, info->PixelInformation, info->PixelsPerScanLine);
  else
    fill_8bit_per_colour(record, pixel_format, info->PixelsPerScanLine);

  record->framebuffer_size =
      static_cast<uint32_t>(record->line_length) * static_cast<uint32_t>(record->height);
  record->capability_flags |= DISPLAY_FLAG_FILLED;
}

uint8_t pixel_depth_bits(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                         uint32_t blue_mask, uint32_t reserved_mask) {
  if (pixel_format != PixelBitMask)
    return DEPTH_8BIT_PER_COLOUR;
  return static_cast<uint8_t>(span_bits(red_mask | green_mask | blue_mask | reserved_mask));
}

void mask_bit_range(uint32_t mask, uint8_t *position, uint8_t *size) {
  *position = mask == 0 ? 0 : static_cast<uint8_t>(lowest_set_bit(mask));
  *size = static_cast<uint8_t>(span_bits(mask));
}
