/* Console output and levelled logging (see console.h). */
#include "console.h"

#include <stdarg.h>

#include "firmware.h"
#include "format_text.h"

int32_t log_threshold = LOG_THRESHOLD_DEFAULT;

namespace {

constexpr char MESSAGE_PREFIX[] = "EFI stub: ";
constexpr char TRUNCATION_NOTE[] = "[Message truncated]\n";

/* A chunk goes out once this many units are pending: one character adds at
 * most two units (a line feed and its carriage return, or a surrogate
 * pair), so a chunk never holds more than CONSOLE_CHUNK_UNITS - 1. */
constexpr uint32_t CHUNK_FLUSH_UNITS = CONSOLE_CHUNK_UNITS - 2;

constexpr uint8_t LINE_FEED = 0x0A;
constexpr CHAR16 CARRIAGE_RETURN = 0x000D;

constexpr uint32_t CODE_POINT_LIMIT = 0x110000;
constexpr uint32_t SURROGATE_FIRST = 0xD800;
constexpr uint32_t SURROGATE_LAST = 0xDFFF;
constexpr uint32_t SUPPLEMENTARY_FIRST = 0x10000;
constexpr CHAR16 HIGH_SURROGATE_BASE = 0xD800;
constexpr CHAR16 LOW_SURROGATE_BASE = 0xDC00;

int leading_one_bits(uint8_t byte) {
  int count = 0;
  while (count < 8 && (byte & (0x80 >> count)) != 0)
    count++;
  return count;
}

/* Continuation bytes that the shortest encoding of `code_point` needs. */
int continuation_bytes_needed(uint32_t code_point) {
  if (code_point < 0x80)
    return 0;
  if (code_point < 0x800)
    return 1;
  if (code_point < SUPPLEMENTARY_FIRST)
    return 2;
  return 3;
}

/* Decodes the character at `text` into *code_point and returns the bytes it
 * takes. A byte that starts no valid 2- to 4-byte sequence (ASCII, a stray
 * continuation byte, 0xF8 and up, an overlong form, a surrogate, a value
 * above U+10FFFF) is one character of its own value. A NUL fails the
 * continuation test, so decoding never reads past the end of the text. */
uint32_t decode_utf8(const uint8_t *text, uint32_t *code_point) {
  uint8_t lead = text[0];
  int length = leading_one_bits(lead);
  *code_point = lead;
  if (length < 2 || length > 4)
    return 1;

  uint32_t value = lead & (0x7F >> length);
  for (int i = 1; i < length; i++) {
    if ((text[i] & 0xC0) != 0x80)
      return 1;
    value = (value << 6) | (text[i] & 0x3F);
  }
  if (value >= CODE_POINT_LIMIT || (value >= SURROGATE_FIRST && value <= SURROGATE_LAST) ||
      continuation_bytes_needed(value) != length - 1)
    return 1;
  *code_point = value;
  return length;
}

}  // namespace

EFI_STATUS console_write_utf16(const CHAR16 *text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console = firmware_system_table->ConOut;
  return console->OutputString(console, text);
}

void console_write_text(const char *text) {
  CHAR16 chunk[CONSOLE_CHUNK_UNITS];
  uint32_t pending = 0;
  const uint8_t *next = reinterpret_cast<const uint8_t *>(text);

  while (*next != 0) {
    if (*next == LINE_FEED)
      chunk[pending++] = CARRIAGE_RETURN;

    uint32_t code_point;
    next += decode_utf8(next, &code_point);
    if (code_point < SUPPLEMENTARY_FIRST) {
      chunk[pending++] = static_cast<CHAR16>(code_point);
    } else {
      uint32_t offset = code_point - SUPPLEMENTARY_FIRST;
      chunk[pending++] = static_cast<CHAR16>(HIGH_SURROGATE_BASE + (offset >> 10));
      chunk[pending++] = static_cast<CHAR16>(LOW_SURROGATE_BASE + (offset & 0x3FF));
    }

    if (pending >= CHUNK_FLUSH_UNITS || *next == 0) {
      chunk[pending] = 0;
      console_write_utf16(chunk);
      pending = 0;
    }
  }
}

int log_message(const char *format, ...) {
  const char *text = format;
  if (format[0] == LEVEL_MARKER) {
    char mark = format[1];
    if (mark >= '0' && mark <= '7') {
      if (mark - '0' >= log_threshold)
        return 0;
      console_write_text(MESSAGE_PREFIX);
      text = format + 2;
    } else if (mark == CONTINUATION_MARK) {
      text = format + 2;
    }
  }

  char buffer[MESSAGE_BUFFER_SIZE];
  va_list arguments;
  va_start(arguments, format);
  int length = format_text_va(buffer, sizeof buffer, text, arguments);
  va_end(arguments);

  console_write_text(buffer);
  if (length > static_cast<int>(MESSAGE_BUFFER_SIZE - 1)) {
    console_write_text(TRUNCATION_NOTE);
    return -1;
  }
  return length;
}
