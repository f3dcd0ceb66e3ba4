// The formatter against its own rules: conversions at their edges, the
// UTF-16 conversion, cut output, and the division-free decimal digits.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "uefi_stub/format_text.h"

namespace {

constexpr uint32_t LARGE = 512;

// Formats into a large buffer and checks the result against what was stored.
std::string formatted(const char *format, ...) {
  char buffer[LARGE];
  memset(buffer, 0x5A, sizeof buffer);
  va_list arguments;
  va_start(arguments, format);
  const int length = format_text_va(buffer, LARGE, format, arguments);
  va_end(arguments);
  EXPECT_GE(length, 0);
  EXPECT_LT(length, static_cast<int>(LARGE));
  EXPECT_EQ(buffer[length], 0) << "no NUL behind the output of " << format;
  return std::string(buffer, length);
}

const uint16_t *u16(const char16_t *text) { return reinterpret_cast<const uint16_t *>(text); }

std::string bytes(std::initializer_list<uint8_t> list) { return std::string(list.begin(), list.end()); }

struct Case {
  const char *label;
  std::string produced;
  std::string expected;
};

void expect_cases(const std::vector<Case> &cases) {
  for (const Case &c : cases) EXPECT_EQ(c.produced, c.expected) << c.label;
}

const uint16_t PAIR[] = {0xD83D, 0xDE00, 0};
const uint16_t LONE_LOW[] = {0xDC00, 0};
const uint16_t HIGH_THEN_A[] = {0xD800, 0x0041, 0};

TEST(FormatText, IntegerEdgeCases) {
  expect_cases({
      {"%d 0", formatted("%d", 0), "0"},
      {"%.0d 0", formatted("%.0d", 0), ""},
      {"%5.0d 0", formatted("%5.0d", 0), "     "},
      {"%05d -42", formatted("%05d", -42), "-0042"},
      {"%-5d| 42", formatted("%-5d|", 42), "42   |"},
      {"%08.3d 42", formatted("%08.3d", 42), "     042"},
      {"%+d 5", formatted("%+d", 5), "+5"},
      {"% d 5", formatted("% d", 5), " 5"},
      {"%+ d 5", formatted("%+ d", 5), "+5"},
      {"% +d 5", formatted("% +d", 5), "+5"},
      {"%+u 5", formatted("%+u", 5u), "5"},
      {"%#d 5", formatted("%#d", 5), "5"},
      {"%#o 8", formatted("%#o", 8u), "010"},
      {"%#o 0", formatted("%#o", 0u), "0"},
      {"%#.3o 8", formatted("%#.3o", 8u), "010"},
      {"%#.0o 0", formatted("%#.0o", 0u), "0"},
      {"%#x 255", formatted("%#x", 255u), "0xff"},
      {"%#X 255", formatted("%#X", 255u), "0XFF"},
      {"%#06x 255", formatted("%#06x", 255u), "0x00ff"},
      {"%#x 0", formatted("%#x", 0u), "0x0"},
      {"%#.0x 0", formatted("%#.0x", 0u), ""},
      {"%#5.0x 0", formatted("%#5.0x", 0u), "     "},
      {"%x -1", formatted("%x", -1), "ffffffff"},
      {"%lx -1", formatted("%lx", -1L), "ffffffff"},
      {"%llx 2^32+0x2345", formatted("%llx", 0x100002345ULL), "100002345"},
      {"%lld min", formatted("%lld", INT64_MIN), "-9223372036854775808"},
      {"%llu max", formatted("%llu", UINT64_MAX), "18446744073709551615"},
      {"%llo max", formatted("%llo", UINT64_MAX), "1777777777777777777777"},
      {"%llX max", formatted("%llX", UINT64_MAX), "FFFFFFFFFFFFFFFF"},
      {"%hhu 0x1FF", formatted("%hhu", 0x1FF), "255"},
      {"%hhd 0xFF", formatted("%hhd", 0xFF), "-1"},
      {"%hd 0x8000", formatted("%hd", 0x8000), "-32768"},
      {"%hu 0x18000", formatted("%hu", 0x18000), "32768"},
      {"%.0hhu 0", formatted("%.0hhu", 0), ""},
      {"%*d -5 42", formatted("%*d", -5, 42), "42   "},
      {"%.*d -1 42", formatted("%.*d", -1, 42), "42"},
      {"%0*d 5 42", formatted("%0*d", 5, 42), "00042"},
      {"%05.*d -1 42: no precision keeps 0", formatted("%05.*d", -1, 42), "00042"},
      {"%-05d 42: - cancels 0", formatted("%-05d|", 42), "42   |"},
      {"%+05d 42", formatted("%+05d", 42), "+0042"},
      {"%d int min", formatted("%d", INT32_MIN), "-2147483648"},
      {"%3u 7", formatted("%3u", 7u), "  7"},
      {"%ux%u", formatted("%ux%u", 1024u, 768u), "1024x768"},
  });
}

// A width of INT_MIN, from "*" or from digits that wrap to it, has no
// magnitude in an int: it is clamped to INT_MAX, left-justified. A length
// past INT_MAX is returned as INT_MAX, never negative or wrapped.
TEST(FormatText, WidthOfIntMinIsClamped) {
  struct Row { const char *label; int length; };
  char buffer[8];
  const Row rows[] = {
      {"%*p~", format_text(buffer, sizeof buffer, "%*p~", INT32_MIN, nullptr)},
      {"%*d%*d", format_text(buffer, sizeof buffer, "%*d%*d", INT32_MIN, 1, INT32_MIN, 2)},
      {"%2147483647dX", format_text(buffer, sizeof buffer, "%2147483647dX", 7)},
      {"%*d%*d%*d", format_text(buffer, sizeof buffer, "%*d%*d%*d", INT32_MIN, 1, INT32_MIN, 2,
                                INT32_MIN, 3)},
      {"%*d", format_text(buffer, sizeof buffer, "%*d", INT32_MIN, 42)},
      {"%2147483648d", format_text(buffer, sizeof buffer, "%2147483648d", 42)},
      {"%+*d", format_text(buffer, sizeof buffer, "%+*d", INT32_MIN, 42)},
      {"%#*x", format_text(buffer, sizeof buffer, "%#*x", INT32_MIN, 255u)},
      {"%*s", format_text(buffer, sizeof buffer, "%*s", INT32_MIN, "ab")},
  };
  for (const Row &row : rows) EXPECT_EQ(row.length, INT32_MAX) << row.label;
  EXPECT_STREQ(buffer, "ab     ");
}

// Past 4 GiB of output the position stays at its end instead of wrapping
// round to the start of the buffer: nothing behind the text overwrites it.
TEST(FormatText, OutputPast4GiBStoresNothingMore) {
  struct Row { const char *label; int (*format)(char *, uint32_t); };
  const Row rows[] = {
      {"bytes", [](char *b, uint32_t s) {
         return format_text(b, s, "%*d%*dabcdef", INT32_MIN, 1, INT32_MIN, 2);
       }},
      {"spaces", [](char *b, uint32_t s) {
         return format_text(b, s, "%*d%*d%4d", INT32_MIN, 1, INT32_MIN, 2, 3);
       }},
      {"utf8", [](char *b, uint32_t s) {
         const uint16_t text[] = {0x20AC, 0x20AC, 'z', 0};
         return format_text(b, s, "%*d%*d%ls", INT32_MIN, 1, INT32_MIN, 2, text);
       }},
  };
  for (const Row &row : rows) {
    char buffer[16];
    memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(row.format(buffer, sizeof buffer), INT32_MAX) << row.label;
    EXPECT_EQ(std::string(buffer, sizeof buffer), "1" + std::string(14, ' ') + '\0') << row.label;
  }
}

TEST(FormatText, ArgumentsAfterA64BitValueStayInStep) {
  // The 64-bit value sits at an 8-byte-aligned slot behind the int.
  EXPECT_EQ(formatted("%d %llu %d", 1, 10000000000ULL, 3), "1 10000000000 3");
  EXPECT_EQ(formatted("%s|%lld|%c", "ab", -5LL, 'z'), "ab|-5|z");
}

TEST(FormatText, PointerEdgeCases) {
  expect_cases({
      {"%p 0x1234", formatted("%p", reinterpret_cast<void *>(0x1234)), "00001234"},
      {"%p null", formatted("%p", nullptr), "00000000"},
      {"%#p 0x1234", formatted("%#p", reinterpret_cast<void *>(0x1234)), "0x00001234"},
      {"%llp reads one word", formatted("%llp|%d", reinterpret_cast<void *>(0xAB), 7), "000000ab|7"},
      {"%.2p 0xABCDEF", formatted("%.2p", reinterpret_cast<void *>(0xABCDEF)), "abcdef"},
      {"%.0p null", formatted("%.0p", nullptr), ""},
      {"%10p", formatted("%10p", reinterpret_cast<void *>(0x1)), "  00000001"},
  });
}

TEST(FormatText, StringAndCharacterEdgeCases) {
  expect_cases({
      {"%s null", formatted("%s", static_cast<char *>(nullptr)), "(null)"},
      {"%.3s null", formatted("%.3s", static_cast<char *>(nullptr)), ""},
      {"%.5s null", formatted("%.5s", static_cast<char *>(nullptr)), ""},
      {"%.6s null", formatted("%.6s", static_cast<char *>(nullptr)), "(null)"},
      {"%8s null", formatted("%8s", static_cast<char *>(nullptr)), "  (null)"},
      {"%ls null stays narrow", formatted("%ls", static_cast<uint16_t *>(nullptr)), "(null)"},
      {"%.2ls null", formatted("%.2ls", static_cast<uint16_t *>(nullptr)), ""},
      {"%05s ab", formatted("%05s", "ab"), "   ab"},
      {"%-4s| ab", formatted("%-4s|", "ab"), "ab  |"},
      {"%.2s abc", formatted("%.2s", "abc"), "ab"},
      {"%.*s", formatted("%.*s", 3, "abcdef"), "abc"},
      {"%hs and %lls narrow", formatted("%hs%lls", "a", "b"), "ab"},
      {"%c 0x141", formatted("%c", 0x141), "A"},
      {"%c NUL is a byte", formatted("a%cb", 0), std::string("a\0b", 3)},
      {"%3c", formatted("%3c", 'x'), "  x"},
      {"%-3c|", formatted("%-3c|", 'x'), "x  |"},
      {"%.0c ignores precision", formatted("%.0c", 'x'), "x"},
      {"%% pair", formatted("100%%"), "100%"},
  });
}

TEST(FormatText, Utf16Conversion) {
  expect_cases({
      {"%ls pair", formatted("%ls", PAIR), bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"%ls lone low", formatted("%ls", LONE_LOW), bytes({0xEF, 0xBF, 0xBD})},
      {"%ls high then A", formatted("%ls", HIGH_THEN_A), bytes({0xEF, 0xBF, 0xBD, 0x41})},
      {"%.3ls pair", formatted("%.3ls", PAIR), ""},
      {"%.3ls high then A", formatted("%.3ls", HIGH_THEN_A), ""},
      {"%.4ls high then A", formatted("%.4ls", HIGH_THEN_A), bytes({0xEF, 0xBF, 0xBD, 0x41})},
      {"%.4ls pair", formatted("%.4ls", PAIR), bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"%lc 0xE9", formatted("%lc", 0xE9), bytes({0xC3, 0xA9})},
      {"%lc 0xD800", formatted("%lc", 0xD800), bytes({0xEF, 0xBF, 0xBD})},
      {"%lc 0x1F600 keeps low 16 bits", formatted("%lc", 0x1F600), bytes({0xEF, 0x98, 0x80})},
      {"%.1lc ignores precision", formatted("%.1lc", 0x20AC), bytes({0xE2, 0x82, 0xAC})},
      {"%lc 0 gives nothing", formatted("a%lcb", 0), "ab"},
      {"%ls mixed widths", formatted("%ls", u16(u"a\u00e9\u20ac")),
       bytes({0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC})},
      {"%ls U+07FF/U+0800", formatted("%ls", u16(u"\u07ff\u0800")),
       bytes({0xDF, 0xBF, 0xE0, 0xA0, 0x80})},
      {"%ls U+FFFF", formatted("%ls", u16(u"\uffff")), bytes({0xEF, 0xBF, 0xBF})},
      {"%.2ls stops before the 2-byte char", formatted("%.2ls", u16(u"a\u00e9")), "a"},
      {"%.3ls stops before the 3-byte char", formatted("%.3ls", u16(u"ab\u20ac")), "ab"},
      {"%6ls pads by bytes", formatted("%6ls|", u16(u"\u00e9")), bytes({' ', ' ', ' ', ' ', 0xC3, 0xA9, '|'})},
      {"%-4ls", formatted("%-4ls|", u16(u"\u20ac")), bytes({0xE2, 0x82, 0xAC, ' ', '|'})},
  });
}

TEST(FormatText, UnrecognisedConversionEndsTheOutput) {
  char buffer[32];
  struct Row { const char *format; const char *text; };
  const Row rows[] = {
      {"ab%fcd", "ab"}, {"ab%", "ab"}, {"ab%5%cd", "ab"}, {"ab%-%", "ab"}, {"a%lld%zd", "a1"},
      {"x%ed", "x"}, {"x%nd", "x"}, {"x%jd", "x"}, {"x%td", "x"}, {"x%Ld", "x"}, {"x%lhd", "x"},
      {"x%llld", "x"}, {"x%hhhd", "x"},
  };
  for (const Row &row : rows) {
    memset(buffer, 0x5A, sizeof buffer);
    const int length = format_text(buffer, sizeof buffer, row.format, 1LL, 2, 3);
    EXPECT_EQ(length, static_cast<int>(strlen(row.text))) << row.format;
    EXPECT_STREQ(buffer, row.text) << row.format;
  }
}

TEST(FormatText, SizeZeroStoresNothing) {
  char buffer[4] = {'q', 'q', 'q', 'q'};
  EXPECT_EQ(format_text(buffer, 0, "%s", "abcdef"), 6);
  EXPECT_EQ(format_text(nullptr, 0, "%d%ls", 12345, PAIR), 9);
  EXPECT_EQ(std::string(buffer, 4), "qqqq");
}

TEST(FormatText, CutOutputKeepsFullLength) {
  char buffer[16];
  memset(buffer, 0x5A, sizeof buffer);
  EXPECT_EQ(format_text(buffer, 8, "%s", "abcdefghij"), 10);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(buffer[8], 0x5A);

  memset(buffer, 0x5A, sizeof buffer);
  const uint16_t euro[] = {0x20AC, 0};
  EXPECT_EQ(format_text(buffer, 5, "ab%ls", euro), 5);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(buffer[5], 0x5A);

  memset(buffer, 0x5A, sizeof buffer);
  EXPECT_EQ(format_text(buffer, 6, "ab%ls", euro), 5);
  EXPECT_EQ(std::string(buffer, 6), bytes({'a', 'b', 0xE2, 0x82, 0xAC, 0}));
}

// Every size from 0 to beyond the full length: nothing is stored at or past
// the size, the length is always the full one, and what is stored is the
// longest prefix of the full text that ends on a character boundary and
// leaves room for the NUL.
TEST(FormatText, StoreRuleHoldsForEverySize) {
  struct Row {
    const char *label;
    std::string full;
    std::vector<size_t> boundaries;   // character starts inside `full`, plus its end
    int (*format)(char *, uint32_t);
  };
  const Row rows[] = {
      {"ascii", "x=-00042|   ab", {}, [](char *b, uint32_t s) { return format_text(b, s, "x=%06d|%5s", -42, "ab"); }},
      {"utf8", bytes({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0xEF, 0xBF, 0xBD, 'z', '!'}),
       {0, 1, 3, 6, 10, 13, 14, 15}, [](char *b, uint32_t s) {
         const uint16_t text[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xDC00, 'z', 0};
         return format_text(b, s, "%ls!", text);
       }},
  };
  for (const Row &row : rows) {
    for (uint32_t size = 0; size <= row.full.size() + 2; size++) {
      char buffer[64];
      memset(buffer, 0x5A, sizeof buffer);
      EXPECT_EQ(row.format(buffer, size), static_cast<int>(row.full.size())) << row.label << " size " << size;
      for (uint32_t i = size; i < sizeof buffer; i++)
        ASSERT_EQ(buffer[i], 0x5A) << row.label << " size " << size << " wrote at " << i;
      if (size == 0) continue;
      size_t keep = size - 1 < row.full.size() ? size - 1 : row.full.size();
      if (!row.boundaries.empty()) {
        size_t best = 0;
        for (size_t b : row.boundaries) if (b <= keep) best = b;
        keep = best;
      }
      EXPECT_EQ(std::string(buffer, strlen(buffer)), row.full.substr(0, keep)) << row.label << " size " << size;
    }
  }
}

TEST(FormatTextDigits, FourDigitsForEveryValueBelow10000) {
  for (uint32_t value = 0; value < 10000; value++) {
    char field[5] = {0, 0, 0, 0, 0};
    emit_four_digits(field + 4, value);
    char expected[8];
    snprintf(expected, sizeof expected, "%04u", value);
    ASSERT_STREQ(field, expected) << value;
  }
}

// The quotient by multiply-and-shift never decreases as the value grows, so
// it equals value / 10000 over the whole range once it steps at exactly every
// multiple of 10000: checking both sides of each step covers every value.
TEST(FormatTextDigits, ReciprocalQuotientIsExactOverItsRange) {
  constexpr uint32_t LIMIT = 1128869999;   // first value the reciprocal gets wrong
  char field[4];
  for (uint32_t k = 1; 10000ull * k < LIMIT; k++) {
    const uint32_t step = 10000 * k;
    ASSERT_EQ(emit_low_four_digits(field + 4, step - 1), k - 1) << step - 1;
    ASSERT_EQ(std::string(field, 4), "9999");
    ASSERT_EQ(emit_low_four_digits(field + 4, step), k) << step;
    ASSERT_EQ(std::string(field, 4), "0000");
  }
  EXPECT_EQ(emit_low_four_digits(field + 4, LIMIT - 1), (LIMIT - 1) / 10000);
  EXPECT_EQ(emit_low_four_digits(field + 4, 1125520955), 112552u);   // largest partial sum
  EXPECT_EQ(std::string(field, 4), "0955");
}

}  // namespace
