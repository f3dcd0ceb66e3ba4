/* Bounded text formatter (see format_text.h). Every output byte goes through
 * one store rule: it is stored when the position is below the size, and the
 * position grows either way, so the result is the full length (INT_MAX for
 * anything longer). */
#include "format_text.h"

namespace {

constexpr char DIGIT_TABLE[] = "0123456789ABCDEF";
constexpr char NULL_TEXT[] = "(null)";
constexpr int NULL_TEXT_PRECISION = 6;      /* a precision below this prints nothing for null */
constexpr int DIGIT_BUFFER_SIZE = 22;       /* octal digits of the largest 64-bit value */
constexpr int DECIMAL_FIELD_DIGITS = 20;    /* decimal digits of the largest 64-bit value */
constexpr int NO_PRECISION = -1;
constexpr int MAX_WIDTH = 2147483647;       /* INT_MAX: where a width of INT_MIN is clamped */
constexpr uint32_t MAX_RESULT = 2147483647; /* INT_MAX: where the returned length saturates */
constexpr uint32_t LAST_POSITION = 0xFFFFFFFF;   /* where the position saturates: no size reaches it */
constexpr uint32_t UNLIMITED_LENGTH = 2147483647;
constexpr int POINTER_PRECISION = 8;
constexpr char LOWER_CASE_BIT = 0x20;
constexpr uint8_t UTF8_LEAD_BITS[5] = {0, 0, 0xC0, 0xE0, 0xF0};   /* by sequence length */

enum ConversionFlags : uint32_t {
  FLAG_LEFT = 0x01,       /* "-" */
  FLAG_PLUS = 0x02,       /* "+" */
  FLAG_SPACE = 0x04,      /* " " */
  FLAG_ALTERNATE = 0x08,  /* "#" */
  FLAG_ZERO = 0x10,       /* "0" */
};

enum Qualifier { QUALIFIER_NONE, QUALIFIER_HH, QUALIFIER_H, QUALIFIER_L, QUALIFIER_LL };

struct Output {
  char *buffer;
  uint32_t size;
  uint32_t position;      /* bytes produced so far, stored or not; saturates at LAST_POSITION */
};

struct Conversion {
  uint32_t flags;
  int width;
  int precision;          /* NO_PRECISION when none */
  Qualifier qualifier;
  char character;
};

/* What goes around the body of a conversion in the common emission. */
struct Framing {
  char sign;              /* 0 when none */
  char prefix_letter;     /* 'x' or 'X' for the 0x prefix, 0 when none */
  int zeros;              /* leading zeros between prefix and digits */
};

/* The position moves on by `bytes` but never wraps: once it has reached
 * LAST_POSITION no byte is stored any more, as no size is above it. */
void advance(Output *out, uint32_t bytes) {
  out->position = bytes > LAST_POSITION - out->position ? LAST_POSITION : out->position + bytes;
}

void put_byte(Output *out, char byte) {
  if (out->position < out->size) out->buffer[out->position] = byte;
  advance(out, 1);
}

/* Spaces under the store rule; once the buffer is full they are only
 * counted, so that a width near INT_MAX costs no 2^31 steps. */
void put_spaces(Output *out, int count) {
  for (; count > 0 && out->position < out->size; count--) put_byte(out, ' ');
  if (count > 0) advance(out, static_cast<uint32_t>(count));
}

/* Spaces that pad a body of `body` bytes to the width: none when the body
 * fills it, and never an overflowing subtraction (the body is not negative,
 * the width at least -2 after the sign and prefix took their columns). */
int padding(const Conversion &conversion, int body) {
  return conversion.width > body ? conversion.width - body : 0;
}

/* Everything in front of the body: spaces (right-justified), sign, prefix, zeros. */
void put_leading(Output *out, const Conversion &conversion, int body, const Framing &framing) {
  if (!(conversion.flags & FLAG_LEFT)) put_spaces(out, padding(conversion, body));
  if (framing.sign) put_byte(out, framing.sign);
  if (framing.prefix_letter) {
    put_byte(out, '0');
    put_byte(out, framing.prefix_letter);
  }
  for (int i = 0; i < framing.zeros; i++) put_byte(out, '0');
}

void put_trailing(Output *out, const Conversion &conversion, int body) {
  if (conversion.flags & FLAG_LEFT) put_spaces(out, padding(conversion, body));
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

/* A width or precision: decimal digits, or "*" for the next int argument. */
int read_field_number(const char **format, va_list *arguments) {
  const char *p = *format;
  if (*p == '*') {
    *format = p + 1;
    return va_arg(*arguments, int);
  }
  uint32_t value = 0;
  for (; is_decimal_digit(*p); p++) value = value * 10 + static_cast<uint32_t>(*p - '0');
  *format = p;
  return static_cast<int>(value);
}

/* Parses flags, width, precision and qualifier after the "%", then the
 * conversion character; false when that character is not one we know. */
bool parse_conversion(const char **format, va_list *arguments, Conversion *conversion) {
  const char *p = *format;
  conversion->flags = 0;
  for (;; p++) {
    if (*p == '-') conversion->flags |= FLAG_LEFT;
    else if (*p == '+') conversion->flags |= FLAG_PLUS;
    else if (*p == ' ') conversion->flags |= FLAG_SPACE;
    else if (*p == '#') conversion->flags |= FLAG_ALTERNATE;
    else if (*p == '0') conversion->flags |= FLAG_ZERO;
    else break;
  }

  conversion->width = read_field_number(&p, arguments);
  if (conversion->width < 0) {
    conversion->flags |= FLAG_LEFT;
    conversion->width = static_cast<int>(0u - static_cast<uint32_t>(conversion->width));
    /* INT_MIN has no magnitude in an int: it stays negative. */
    if (conversion->width < 0) conversion->width = MAX_WIDTH;
  }
  if (conversion->flags & FLAG_LEFT) conversion->flags &= ~FLAG_ZERO;

  conversion->precision = NO_PRECISION;
  if (*p == '.') {
    p++;
    conversion->precision = read_field_number(&p, arguments);
    if (conversion->precision >= 0) conversion->flags &= ~FLAG_ZERO;
    else conversion->precision = NO_PRECISION;
  }

  conversion->qualifier = QUALIFIER_NONE;
  if (*p == 'h') {
    p++;
    conversion->qualifier = QUALIFIER_H;
    if (*p == 'h') { p++; conversion->qualifier = QUALIFIER_HH; }
  } else if (*p == 'l') {
    p++;
    conversion->qualifier = QUALIFIER_L;
    if (*p == 'l') { p++; conversion->qualifier = QUALIFIER_LL; }
  }

  conversion->character = *p;
  switch (conversion->character) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p': case 'c': case 's':
      *format = p + 1;
      return true;
    default:
      return false;
  }
}

int64_t fetch_signed(Qualifier qualifier, va_list *arguments) {
  switch (qualifier) {
    case QUALIFIER_LL: return va_arg(*arguments, long long);
    case QUALIFIER_L: return va_arg(*arguments, long);
    case QUALIFIER_H: return static_cast<int16_t>(va_arg(*arguments, int));
    case QUALIFIER_HH: return static_cast<int8_t>(va_arg(*arguments, int));
    default: return va_arg(*arguments, int);
  }
}

uint64_t fetch_unsigned(Qualifier qualifier, va_list *arguments) {
  switch (qualifier) {
    case QUALIFIER_LL: return va_arg(*arguments, unsigned long long);
    case QUALIFIER_L: return va_arg(*arguments, unsigned long);
    case QUALIFIER_H: return static_cast<uint16_t>(va_arg(*arguments, unsigned int));
    case QUALIFIER_HH: return static_cast<uint8_t>(va_arg(*arguments, unsigned int));
    default: return va_arg(*arguments, unsigned int);
  }
}

/* Digits of a power-of-two base, least significant first, backwards from `end`. */
char *put_power_of_two_digits(char *end, uint64_t value, unsigned bits, char case_bit) {
  const uint32_t mask = (1u << bits) - 1;
  for (; value != 0; value >>= bits) *--end = static_cast<char>(DIGIT_TABLE[static_cast<uint32_t>(value) & mask] | case_bit);
  return end;
}

/* Decimal digits of a non-zero value, without division. The value is split
 * into 16-bit pieces d3..d0, and groups of four digits are peeled off from
 * the lowest using
 *   2^16 = 6 * 10^4 + 5536
 *   2^32 = 42 * 10^8 + 9496 * 10^4 + 7296
 *   2^48 = 281 * 10^12 + 4749 * 10^8 + 7671 * 10^4 + 656
 * Every partial sum stays below 2^32 (at most 1,125,520,955). */
char *put_decimal_digits(char *end, uint64_t value) {
  const uint32_t d0 = static_cast<uint32_t>(value) & 0xFFFF;
  const uint32_t d1 = static_cast<uint32_t>(value) >> 16;
  const uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
  const uint32_t d3 = static_cast<uint32_t>(value >> 48);

  uint32_t q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
  q = emit_low_four_digits(end, q);                              /* digits 17-20 */
  q = emit_low_four_digits(end - 4, q + 7671 * d3 + 9496 * d2 + 6 * d1);   /* 13-16 */
  q = emit_low_four_digits(end - 8, q + 4749 * d3 + 42 * d2);    /* 9-12 */
  q = emit_low_four_digits(end - 12, q + 281 * d3);              /* 5-8 */
  emit_four_digits(end - 16, q);                                 /* 1-4, q <= 1844 */

  char *first = end - DECIMAL_FIELD_DIGITS;
  while (*first == '0') first++;
  return first;
}

void format_integer(Output *out, Conversion conversion, va_list *arguments) {
  Framing framing = {0, 0, 0};
  uint64_t magnitude;
  unsigned base = 16;
  char case_bit = LOWER_CASE_BIT;

  switch (conversion.character) {
    case 'p':
      magnitude = reinterpret_cast<uintptr_t>(va_arg(*arguments, void *));
      if (conversion.precision == NO_PRECISION) conversion.precision = POINTER_PRECISION;
      break;
    case 'd': case 'i': {
      const int64_t value = fetch_signed(conversion.qualifier, arguments);
      base = 10;
      if (value < 0) {
        framing.sign = '-';
        magnitude = 0 - static_cast<uint64_t>(value);
      } else {
        magnitude = static_cast<uint64_t>(value);
        if (conversion.flags & FLAG_PLUS) framing.sign = '+';
        else if (conversion.flags & FLAG_SPACE) framing.sign = ' ';
      }
      break;
    }
    default:
      magnitude = fetch_unsigned(conversion.qualifier, arguments);
      if (conversion.character == 'u') base = 10;
      else if (conversion.character == 'o') base = 8;
      else if (conversion.character == 'X') case_bit = 0;
      break;
  }
  if (framing.sign) conversion.width--;

  char digit_buffer[DIGIT_BUFFER_SIZE];
  char *const end = digit_buffer + DIGIT_BUFFER_SIZE;
  char *first = end;
  if (magnitude != 0) {
    if (base == 10) first = put_decimal_digits(end, magnitude);
    else first = put_power_of_two_digits(end, magnitude, base == 8 ? 3 : 4, case_bit);
  }
  const int digits = static_cast<int>(end - first);

  int body = conversion.precision == NO_PRECISION ? 1 : conversion.precision;
  if (digits > body) body = digits;

  if ((conversion.flags & FLAG_ALTERNATE) && base != 10) {
    if (base == 8) {
      if (body == digits) body++;
    } else if (body > 0) {
      conversion.width -= 2;
      framing.prefix_letter = conversion.character == 'X' ? 'X' : 'x';
    }
  }
  if ((conversion.flags & FLAG_ZERO) && conversion.width > body) body = conversion.width;

  framing.zeros = body - digits;
  put_leading(out, conversion, body, framing);
  for (const char *d = first; d < end; d++) put_byte(out, *d);
  put_trailing(out, conversion, body);
}

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

/* UTF-8 bytes of the UTF-16 text that fit in `limit`. A high surrogate is
 * taken only with four bytes of room. Stops before reading a unit once the
 * limit is used up, so no unit beyond the counted ones is ever read. */
uint32_t count_utf8_bytes(const uint16_t *text, uint32_t limit) {
  uint32_t count = 0;
  while (count < limit) {
    const uint32_t unit = *text;
    if (unit == 0) break;
    uint32_t need = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    if (count + need > limit) break;
    if (is_high_surrogate(unit)) {
      if (count + 3 == limit) break;
      if (is_low_surrogate(text[1])) {
        need = 4;
        text++;
      }
    }
    text++;
    count += need;
  }
  return count;
}

/* A multi-byte sequence is stored only whole and with room for the final NUL
 * behind it; otherwise a NUL marks where it would have begun. */
void put_utf8_sequence(Output *out, uint32_t code_point, uint32_t length) {
  const uint32_t start = out->position;
  if (start < out->size) {
    out->buffer[start] = 0;
    if (length < out->size - start) {   /* start + length < size, without wrapping */
      char *p = out->buffer + start;
      p[0] = static_cast<char>(UTF8_LEAD_BITS[length] | (code_point >> (6 * (length - 1))));
      for (uint32_t i = 1; i < length; i++)
        p[i] = static_cast<char>(0x80 | ((code_point >> (6 * (length - 1 - i))) & 0x3F));
    }
  }
  advance(out, length);
}

/* Writes exactly the `count` bytes that count_utf8_bytes found for `text`. */
void put_utf16_as_utf8(Output *out, const uint16_t *text, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    uint32_t code_point = *text++;
    if (code_point < 0x80) {
      put_byte(out, static_cast<char>(code_point));
      done++;
      continue;
    }
    if (is_high_surrogate(code_point) && is_low_surrogate(*text)) {
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*text++ - 0xDC00u);
    } else if (is_high_surrogate(code_point) || is_low_surrogate(code_point)) {
      code_point = 0xFFFD;
    }
    const uint32_t length = code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
    put_utf8_sequence(out, code_point, length);
    done += length;
  }
}

void format_utf16(Output *out, const Conversion &conversion, const uint16_t *text, uint32_t limit) {
  const uint32_t count = count_utf8_bytes(text, limit);
  const Framing none = {0, 0, 0};
  put_leading(out, conversion, static_cast<int>(count), none);
  put_utf16_as_utf8(out, text, count);
  put_trailing(out, conversion, static_cast<int>(count));
}

void format_bytes(Output *out, const Conversion &conversion, const char *text, uint32_t length) {
  const Framing none = {0, 0, 0};
  put_leading(out, conversion, static_cast<int>(length), none);
  for (uint32_t i = 0; i < length; i++) put_byte(out, text[i]);
  put_trailing(out, conversion, static_cast<int>(length));
}

void format_string(Output *out, const Conversion &conversion, va_list *arguments) {
  const void *argument = va_arg(*arguments, const void *);
  const uint32_t limit = conversion.precision == NO_PRECISION ? UNLIMITED_LENGTH
                                                        : static_cast<uint32_t>(conversion.precision);
  if (argument == nullptr) {
    const bool shown = conversion.precision == NO_PRECISION || conversion.precision >= NULL_TEXT_PRECISION;
    format_bytes(out, conversion, NULL_TEXT, shown ? sizeof(NULL_TEXT) - 1 : 0);
  } else if (conversion.qualifier == QUALIFIER_L) {
    format_utf16(out, conversion, static_cast<const uint16_t *>(argument), limit);
  } else {
    const char *text = static_cast<const char *>(argument);
    uint32_t length = 0;
    while (length < limit && text[length] != 0) length++;
    format_bytes(out, conversion, text, length);
  }
}

void format_character(Output *out, const Conversion &conversion, va_list *arguments) {
  const unsigned int argument = va_arg(*arguments, unsigned int);
  if (conversion.qualifier == QUALIFIER_L) {
    const uint16_t unit[2] = {static_cast<uint16_t>(argument), 0};
    format_utf16(out, conversion, unit, UNLIMITED_LENGTH);
  } else {
    const char byte = static_cast<char>(argument);
    format_bytes(out, conversion, &byte, 1);
  }
}

}  // namespace

void emit_four_digits(char *field_end, uint32_t value) {
  for (int i = 0; i < 3; i++) {
    const uint32_t tenth = (value * 0xCCD) >> 15;      /* value / 10 for value < 16389 */
    *--field_end = static_cast<char>('0' + (value - 10 * tenth));
    value = tenth;
  }
  *--field_end = static_cast<char>('0' + value);
}

uint32_t emit_low_four_digits(char *field_end, uint32_t value) {
  /* value / 10000 for value < 1,128,869,999: the high word of the product,
   * shifted right by 11 more bits. */
  const uint32_t quotient =
      static_cast<uint32_t>((static_cast<uint64_t>(value) * 0x346DC5D7u) >> 32) >> 11;
  emit_four_digits(field_end, value - 10000 * quotient);
  return quotient;
}

extern "C" int format_text_va(char *buffer, uint32_t size, const char *format, va_list arguments) {
  Output out = {buffer, size, 0};
  va_list args;
  va_copy(args, arguments);

  const char *p = format;
  while (*p != 0) {
    if (*p != '%') {
      put_byte(&out, *p++);
      continue;
    }
    if (p[1] == '%') {
      put_byte(&out, '%');
      p += 2;
      continue;
    }
    p++;
    Conversion conversion;
    if (!parse_conversion(&p, &args, &conversion)) break;   /* unknown conversion ends the output */
    switch (conversion.character) {
      case 's': format_string(&out, conversion, &args); break;
      case 'c': format_character(&out, conversion, &args); break;
      default: format_integer(&out, conversion, &args); break;
    }
  }
  va_end(args);

  if (size != 0) buffer[out.position < size - 1 ? out.position : size - 1] = 0;
  return static_cast<int>(out.position < MAX_RESULT ? out.position : MAX_RESULT);
}

extern "C" int format_text(char *buffer, uint32_t size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = format_text_va(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}
