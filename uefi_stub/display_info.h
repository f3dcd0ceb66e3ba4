/* The display-information table: one 64-byte record that tells the kernel
 * where the firmware's framebuffer lies and how its pixels are laid out.
 *
 * The record is created (zeroed and installed under
 * DISPLAY_INFO_CONFIG_TABLE_GUID) before the graphics mode is chosen, filled
 * once from the chosen GOP's current mode, and either stays installed for
 * the kernel or is withdrawn (table entry removed, memory freed). */
#ifndef ZARVO_UEFI_STUB_DISPLAY_INFO_H
#define ZARVO_UEFI_STUB_DISPLAY_INFO_H

#include <stddef.h>
#include <stdint.h>

#include "uefi/uefi.h"

constexpr uint8_t DISPLAY_TYPE_FIRMWARE_FRAMEBUFFER = 0x70;
constexpr uint32_t DISPLAY_FLAG_FILLED = 1u << 0;      /* always set by the fill */
constexpr uint32_t DISPLAY_FLAG_HIGH_BASE = 1u << 1;   /* base_high is not zero */

/* Packed and little-endian, as the kernel reads it; bytes without a field
 * stay zero. capability_flags and base_high sit at offsets that are not
 * multiples of 4. */
struct __attribute__((packed)) DisplayInfoRecord {
  uint8_t unused_00[15];
  uint8_t display_type;       /* DISPLAY_TYPE_FIRMWARE_FRAMEBUFFER */
  uint8_t unused_10[2];
  uint16_t width;             /* HorizontalResolution, low 16 bits */
  uint16_t height;            /* VerticalResolution, low 16 bits */
  uint16_t depth;             /* bits per pixel: the four channel sizes added */
  uint32_t base_low;          /* FrameBufferBase, low 32 bits */
  uint32_t framebuffer_size;  /* line_length * height */
  uint8_t unused_20[4];
  uint16_t line_length;       /* bytes per scan line */
  uint8_t red_bits;
  uint8_t red_shift;
  uint8_t green_bits;
  uint8_t green_shift;
  uint8_t blue_bits;
  uint8_t blue_shift;
  uint8_t reserved_bits;
  uint8_t reserved_shift;
  uint8_t unused_2e[4];
  uint16_t fixed_one;         /* 1 */
  uint8_t unused_34[2];
  uint32_t capability_flags;  /* DISPLAY_FLAG_* */
  uint32_t base_high;         /* FrameBufferBase, high 32 bits */
  uint8_t unused_3e[2];
};

static_assert(offsetof(DisplayInfoRecord, display_type) == 0x0f);
static_assert(offsetof(DisplayInfoRecord, width) == 0x12);
static_assert(offsetof(DisplayInfoRecord, height) == 0x14);
static_assert(offsetof(DisplayInfoRecord, depth) == 0x16);
static_assert(offsetof(DisplayInfoRecord, base_low) == 0x18);
static_assert(offsetof(DisplayInfoRecord, framebuffer_size) == 0x1c);
static_assert(offsetof(DisplayInfoRecord, line_length) == 0x24);
static_assert(offsetof(DisplayInfoRecord, red_bits) == 0x26);
static_assert(offsetof(DisplayInfoRecord, reserved_shift) == 0x2d);
static_assert(offsetof(DisplayInfoRecord, fixed_one) == 0x32);
static_assert(offsetof(DisplayInfoRecord, capability_flags) == 0x36);
static_assert(offsetof(DisplayInfoRecord, base_high) == 0x3a);
static_assert(sizeof(DisplayInfoRecord) == 64);

/* Hidden: the stub reaches its code and data PC-relatively, never through
 * the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* AllocatePool(EfiRuntimeServicesData, 64), zeroed, installed under
 * DISPLAY_INFO_CONFIG_TABLE_GUID. Null when the allocation or the install
 * fails (a record whose install failed is freed again). Prints nothing. */
DisplayInfoRecord *create_display_info_record();

/* Removes the table entry and frees the record; statuses are not looked at.
 * A null record does nothing. */
void withdraw_display_info_record(DisplayInfoRecord *record);

/* Writes the record from the GOP's current mode (Mode->Info and
 * Mode->FrameBufferBase as they stand now). No firmware call. */
void fill_display_info_record(DisplayInfoRecord *record, EFI_GRAPHICS_OUTPUT_PROTOCOL *gop);

/* Bits per pixel of a mode: 32 for any format but PixelBitMask; for
 * PixelBitMask the span (lowest to highest set bit, gaps included) of the
 * four masks' union, 0 when the union is 0. */
uint8_t pixel_depth_bits(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                         uint32_t blue_mask, uint32_t reserved_mask);

/* The mask's lowest set bit and its span in bits (gaps included); 0 and 0
 * for a mask of 0. */
void mask_bit_range(uint32_t mask, uint8_t *position, uint8_t *size);

}
#pragma GCC visibility pop

#endif
