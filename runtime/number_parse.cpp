/* Number parsing of the run time (see number_parse.h). */
#include "number_parse.h"

#include "char_class.h"

namespace {

/* The value of a digit byte, or 16 (no digit of any base) for other bytes. */
unsigned int digit_value(uint8_t byte) {
  if (char_has_class(byte, CHAR_DIGIT)) return byte - '0';
  if (char_has_class(byte, CHAR_HEX)) return (byte | 0x20) - 'a' + 10;
  return 16;
}

bool has_hex_prefix(const char *text) {
  return text[0] == '0' && (text[1] | 0x20) == 'x';
}

}  // namespace

extern "C" uint64_t parse_unsigned_number(const char *text, const char **end, unsigned int base) {
  if (base == 0) {
    if (has_hex_prefix(text) && char_has_class(text[2], CHAR_DIGIT | CHAR_HEX)) {
      base = 16;
      text += 2;
    } else {
      base = text[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && has_hex_prefix(text)) {
    text += 2;
  }

  uint64_t value = 0;
  for (unsigned int digit; (digit = digit_value(*text)) < base; text++) value = value * base + digit;
  if (end != nullptr) *end = text;
  return value;
}

extern "C" int parse_signed_number(const char *text, const char **end, unsigned int base) {
  if (*text == '-')
    return static_cast<int>(0u - static_cast<uint32_t>(parse_unsigned_number(text + 1, end, base)));
  return static_cast<int>(parse_unsigned_number(text, end, base));
}
