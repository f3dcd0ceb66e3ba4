// The run time's number parser and the character classes it reads.
#include <gtest/gtest.h>

#include <stdint.h>

#include "char_class.h"
#include "number_parse.h"

namespace {

struct UnsignedCase {
  const char *text;
  unsigned base;
  uint64_t value;
  int end;          // offset of the first byte not read
};

TEST(ParseUnsignedNumber, BaseDetectionDigitsAndEnd) {
  const UnsignedCase cases[] = {
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"0xA", 0, 10, 3},
      {"0x", 0, 0, 1},                 // no hex digit behind: octal 0, stops at x
      {"0xg", 0, 0, 1},
      {"0x;", 0, 0, 1},
      {"017", 0, 15, 3},
      {"019", 0, 1, 2},                // 9 is no octal digit
      {"08", 0, 0, 1},
      {"0", 0, 0, 1},
      {"123abc", 0, 123, 3},
      {"4294967296", 0, 4294967296ull, 10},
      {"18446744073709551615", 0, UINT64_MAX, 20},
      {"18446744073709551616", 0, 0, 20},        // wraps without a report
      {"0x1ffffffffffffffff", 0, UINT64_MAX, 19},
      {"", 0, 0, 0},
      {" 12", 0, 0, 0},                // no white space
      {"-12", 0, 0, 0},                // no sign
      {"+12", 0, 0, 0},
      {"\xC3", 0, 0, 0},               // a Latin-1 letter is no digit
      {"ff", 16, 255, 2},
      {"0xff", 16, 255, 4},
      {"0Xff", 16, 255, 4},
      {"0x", 16, 0, 2},                // with base 16 the prefix is skipped as it stands
      {"0xg", 16, 0, 2},
      {"fg", 16, 15, 1},
      {"FF", 10, 0, 0},
      {"0x10", 10, 0, 1},
      {"777", 8, 511, 3},
      {"9", 8, 0, 0},
      {"101", 2, 5, 3},
      {"12", 2, 1, 1},
  };
  for (const UnsignedCase &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(end - c.text, c.end) << '"' << c.text << "\" base " << c.base;
  }
  EXPECT_EQ(parse_unsigned_number("42", nullptr, 0), 42u);   // the end is optional
}

TEST(ParseSignedNumber, NegatesTheLow32Bits) {
  struct Case {
    const char *text;
    int value;
    int end;
  };
  const Case cases[] = {
      {"5", 5, 1},          {"-5", -5, 2},           {"-0x10", -16, 5},    {"4294967295", -1, 10},
      {"-4294967295", 1, 11}, {"4294967301", 5, 10}, {"--5", 0, 1},       {"-", 0, 1},
      {"2147483648", INT32_MIN, 10}, {"-2147483648", INT32_MIN, 11}, {"x", 0, 0},
  };
  for (const Case &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(parse_signed_number(c.text, &end, 0), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.end) << c.text;
  }
}

// The table as the ISO 8859-1 ranges give it.
TEST(CharClassTable, FollowsLatin1) {
  struct Range {
    unsigned first, last;
    uint8_t classes;
  };
  const Range ranges[] = {
      {0x00, 0x08, CHAR_CONTROL},  {0x09, 0x0D, CHAR_CONTROL | CHAR_SPACE}, {0x0E, 0x1F, CHAR_CONTROL},
      {0x20, 0x20, CHAR_SPACE | CHAR_HARD_SPACE}, {0x21, 0x2F, CHAR_PUNCT}, {0x30, 0x39, CHAR_DIGIT},
      {0x3A, 0x40, CHAR_PUNCT},    {0x41, 0x46, CHAR_UPPER | CHAR_HEX},     {0x47, 0x5A, CHAR_UPPER},
      {0x5B, 0x60, CHAR_PUNCT},    {0x61, 0x66, CHAR_LOWER | CHAR_HEX},     {0x67, 0x7A, CHAR_LOWER},
      {0x7B, 0x7E, CHAR_PUNCT},    {0x7F, 0x7F, CHAR_CONTROL},              {0x80, 0x9F, 0},
      {0xA0, 0xA0, CHAR_SPACE | CHAR_HARD_SPACE}, {0xA1, 0xBF, CHAR_PUNCT}, {0xC0, 0xD6, CHAR_UPPER},
      {0xD7, 0xD7, CHAR_PUNCT},    {0xD8, 0xDE, CHAR_UPPER},                {0xDF, 0xF6, CHAR_LOWER},
      {0xF7, 0xF7, CHAR_PUNCT},    {0xF8, 0xFF, CHAR_LOWER},
  };
  unsigned covered = 0;
  for (const Range &r : ranges)
    for (unsigned byte = r.first; byte <= r.last; byte++, covered++)
      EXPECT_EQ(char_class_table[byte], r.classes) << "byte 0x" << std::hex << byte;
  EXPECT_EQ(covered, 256u);

  unsigned spaces = 0;
  for (unsigned byte = 0; byte < 256; byte++) spaces += char_has_class(byte, CHAR_SPACE);
  EXPECT_EQ(spaces, 7u);   // 0x09-0x0D, 0x20, 0xA0
}

}  // namespace
