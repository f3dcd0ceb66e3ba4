/* Console output: the PL011 of -M virt, and the console-out protocol that
 * writes UTF-16 text to it (units beyond ASCII as '?'). */
#include "firmware.h"

namespace {

volatile uint32_t *const PL011_BASE = reinterpret_cast<volatile uint32_t *>(0x09000000);
constexpr uint32_t PL011_DR = 0x00 / 4;          /* data */
constexpr uint32_t PL011_FR = 0x18 / 4;          /* flags */
constexpr uint32_t PL011_FR_TXFF = 0x20;         /* transmit FIFO full */

void uart_char(char c) {
  while (PL011_BASE[PL011_FR] & PL011_FR_TXFF) {
  }
  PL011_BASE[PL011_DR] = static_cast<uint8_t>(c);
}

EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  if (text == nullptr)
    return EFI_INVALID_PARAMETER;
  for (; *text != 0; text++)
    uart_char(*text < 0x80 ? static_cast<char>(*text) : '?');
  return EFI_SUCCESS;
}

SIMPLE_TEXT_OUTPUT_MODE console_mode = {1, 0, 0, 0, 0, 0};

}  // namespace

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console_out;

void console_init() {
  fill_unsupported(&console_out, sizeof console_out - sizeof console_out.Mode);
  console_out.OutputString = output_string;
  console_out.Mode = &console_mode;
}

void uart_text(const char *text) {
  for (; *text != 0; text++) {
    if (*text == '\n')
      uart_char('\r');
    uart_char(*text);
  }
}

void uart_hex(uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4)
    uart_char("0123456789abcdef"[(value >> shift) & 0xF]);
}
