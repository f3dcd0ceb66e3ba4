// The formatter against the C library's snprintf over the cross product of
// flags, widths, precisions, qualifiers and conversions on boundary values,
// at a roomy size and at a size that cuts the text.
//
// Documented differences from snprintf, the only ones (the cases they touch
// are left out of the comparison, see `documented_difference`):
//  1. "#" with x or X on the value 0 still writes the 0x / 0X prefix when the
//     digits are not empty ("%#x" of 0 gives "0x0", "%#.3x" gives "0x000");
//     snprintf writes no prefix for 0.
//  2. %p always prints 8 hexadecimal digits (or the precision given), lower
//     case, a 0x prefix only with "#"; a null pointer prints zeros.
//  3. %ls and %lc take UTF-16 code units and write UTF-8; the precision of
//     %ls counts output bytes; a lone surrogate becomes U+FFFD; a UTF-8
//     sequence that would reach the buffer's last byte is not stored in part
//     (a NUL goes where it would have begun).
//  4. A conversion character other than d i u o x X p c s ends the output,
//     NUL-terminated, and the result counts only what came before: e f g a n
//     z j t L, "%" after flags/width/precision/qualifier ("%5%"), a "%" at the
//     end of the format, a third h or l.
//  5. The qualifiers h, hh and ll leave c and s narrow.
//  6. Width and precision digits accumulate in 32 bits without an overflow
//     check.
// Points 2 to 6 lie outside the cross product below; the edge-case tests
// cover them.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "uefi_stub/format_text.h"

namespace {

using Formatter = int (*)(char *, size_t, const char *, ...);
const Formatter OURS = &format_text;
const Formatter HOST = &snprintf;

enum class Width { INT, LONG, LONG_LONG, POINTER };

struct Call {
  std::string format;
  std::vector<int> stars;   // arguments for "*" widths and precisions
  Width kind;
  uint64_t value;           // for POINTER: the address
};

int run(Formatter formatter, char *buffer, size_t size, const Call &call) {
  const char *f = call.format.c_str();
  const int a = call.stars.size() > 0 ? call.stars[0] : 0;
  const int b = call.stars.size() > 1 ? call.stars[1] : 0;
  const auto n = call.stars.size();
  switch (call.kind) {
    case Width::LONG_LONG: {
      const long long v = static_cast<long long>(call.value);
      return n == 0 ? formatter(buffer, size, f, v) : n == 1 ? formatter(buffer, size, f, a, v)
                                                           : formatter(buffer, size, f, a, b, v);
    }
    case Width::POINTER: {
      const char *v = reinterpret_cast<const char *>(static_cast<uintptr_t>(call.value));
      return n == 0 ? formatter(buffer, size, f, v) : n == 1 ? formatter(buffer, size, f, a, v)
                                                           : formatter(buffer, size, f, a, b, v);
    }
    default: {
      const int v = static_cast<int>(call.value);
      return n == 0 ? formatter(buffer, size, f, v) : n == 1 ? formatter(buffer, size, f, a, v)
                                                           : formatter(buffer, size, f, a, b, v);
    }
  }
}

// Compares one call at a roomy size and at a size that cuts the text;
// returns a description of the first mismatch, or an empty string.
std::string compare(const Call &call) {
  char ours[160], host[160];
  memset(ours, 0x5A, sizeof ours);
  memset(host, 0x5A, sizeof host);
  const int ours_length = run(OURS, ours, sizeof ours, call);
  const int host_length = run(HOST, host, sizeof host, call);
  if (ours_length != host_length || memcmp(ours, host, sizeof ours) != 0)
    return call.format + ": ours [" + std::string(ours, ours_length > 0 && ours_length < 160 ? ours_length : 0) +
           "] host [" + std::string(host, host_length > 0 && host_length < 160 ? host_length : 0) + "]";
  const size_t cut = static_cast<size_t>(host_length) / 2 + 1;
  memset(ours, 0x5A, sizeof ours);
  memset(host, 0x5A, sizeof host);
  if (run(OURS, ours, cut, call) != run(HOST, host, cut, call) || memcmp(ours, host, sizeof ours) != 0)
    return call.format + " cut at " + std::to_string(cut);
  return "";
}

// The value an integer conversion sees after its qualifier.
uint64_t as_seen(const std::string &qualifier, uint64_t value) {
  if (qualifier == "hh") return value & 0xFF;
  if (qualifier == "h") return value & 0xFFFF;
  if (qualifier == "ll") return value;
  return value & 0xFFFFFFFF;
}

bool documented_difference(const std::string &flags, char conversion, uint64_t seen) {
  return flags.find('#') != std::string::npos && (conversion == 'x' || conversion == 'X') && seen == 0;
}

std::vector<std::string> flag_sets(const char *flags) {
  std::vector<std::string> sets;
  const size_t n = strlen(flags);
  for (unsigned mask = 0; mask < (1u << n); mask++) {
    std::string set;
    for (size_t i = 0; i < n; i++)
      if (mask & (1u << i)) set += flags[i];
    sets.push_back(set);
  }
  return sets;
}

struct Field {
  const char *text;
  std::vector<int> stars;
};

const Field WIDTHS[] = {{"", {}}, {"1", {}}, {"6", {}}, {"23", {}}, {"*", {-6}}, {"*", {6}}};
const Field PRECISIONS[] = {{"", {}},  {".", {}},     {".0", {}},      {".1", {}},
                            {".4", {}}, {".21", {}},  {".*", {-1}},   {".*", {3}}};

std::vector<uint64_t> boundary_values_32() {
  std::vector<uint64_t> values = {0,      1,      7,      8,          9,          10,         15,
                                  16,     99,     100,    127,        128,        255,        256,
                                  9999,   10000,  32767,  32768,      65535,      65536,      99999999,
                                  100000000, 999999999, 1000000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF,
                                  0xFFFFFF80, 0xFFFF8000};
  return values;
}

std::vector<uint64_t> boundary_values_64() {
  std::vector<uint64_t> values = {0, 1, 0xFFFFFFFF, 0x100000000, 0xFFFFFFFFFFFF, 0x1000000000000,
                                  0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF,
                                  0xFFFFFFFF00000000, 0x0000FFFF0000FFFF, 0xFFFF0000FFFF0000};
  uint64_t power = 1;
  for (int k = 1; k <= 19; k++) {
    power *= 10;
    values.push_back(power - 1);
    values.push_back(power);
  }
  return values;
}

// One test per conversion character, so that they can run side by side.
class IntegerCrossProduct : public ::testing::TestWithParam<char> {};

TEST_P(IntegerCrossProduct, MatchesSnprintf) {
  const char conversion = GetParam();
  const char *const QUALIFIERS[] = {"", "hh", "h", "l", "ll"};
  const auto flags_list = flag_sets("-+ #0");
  const auto values_32 = boundary_values_32();
  const auto values_64 = boundary_values_64();

  std::vector<std::string> failures;
  size_t compared = 0;
  for (const char *qualifier : QUALIFIERS) {
    const bool wide = strcmp(qualifier, "ll") == 0;
    const auto &values = wide ? values_64 : values_32;
    const Width kind = wide ? Width::LONG_LONG : Width::INT;
    for (const auto &flags : flags_list)
      for (const Field &width : WIDTHS)
        for (const Field &precision : PRECISIONS)
          for (uint64_t value : values) {
            if (documented_difference(flags, conversion, as_seen(qualifier, value))) continue;
            Call call{"<%" + flags + width.text + precision.text + qualifier + conversion + ">",
                      width.stars, kind, value};
            call.stars.insert(call.stars.end(), precision.stars.begin(), precision.stars.end());
            const std::string failure = compare(call);
            compared++;
            if (!failure.empty() && failures.size() < 20)
              failures.push_back(failure + " value " + std::to_string(value));
          }
  }
  EXPECT_GT(compared, 100000u);
  for (const auto &failure : failures) ADD_FAILURE() << failure;
}

INSTANTIATE_TEST_SUITE_P(FormatTextAgainstSnprintf, IntegerCrossProduct,
                         ::testing::Values('d', 'i', 'u', 'o', 'x', 'X'),
                         [](const ::testing::TestParamInfo<char> &info) {
                           return std::string(1, info.param) == "X" ? std::string("upper_x")
                                                                    : std::string(1, info.param);
                         });

TEST(FormatTextAgainstSnprintf, StringAndCharacterCrossProduct) {
  const char *const TEXTS[] = {"", "a", "hello", "a longer text of some 30 bytes"};
  const unsigned CHARACTERS[] = {'a', ' ', 0x00, 0xE9, 0x141};
  const auto flags_list = flag_sets("-0");
  std::vector<std::string> failures;
  for (const auto &flags : flags_list)
    for (const Field &width : WIDTHS)
      for (const Field &precision : PRECISIONS) {
        std::vector<int> stars = width.stars;
        stars.insert(stars.end(), precision.stars.begin(), precision.stars.end());
        for (const char *text : TEXTS) {
          Call call{"<%" + flags + width.text + precision.text + "s>", stars, Width::POINTER,
                    reinterpret_cast<uintptr_t>(text)};
          const std::string failure = compare(call);
          if (!failure.empty()) failures.push_back(failure + " text " + text);
        }
        for (unsigned character : CHARACTERS) {
          Call call{"<%" + flags + width.text + precision.text + "c>", stars, Width::INT, character};
          const std::string failure = compare(call);
          if (!failure.empty()) failures.push_back(failure + " character " + std::to_string(character));
        }
      }
  for (size_t i = 0; i < failures.size() && i < 20; i++) ADD_FAILURE() << failures[i];
}

// Random values of every bit length through the division-free decimal path
// and the shift-and-mask octal and hexadecimal paths.
TEST(FormatTextAgainstSnprintf, RandomValuesOfEveryLength) {
  std::mt19937_64 random(20240611);
  const char *const FORMATS_64[] = {"%llu", "%lld", "%llx", "%llo", "%+25lld", "%-.22llo|"};
  const char *const FORMATS_32[] = {"%u", "%d", "%lu", "%ld", "%hu", "%hhd", "%X", "%#o"};
  for (int i = 0; i < 40000; i++) {
    const unsigned bits = 1 + static_cast<unsigned>(random() % 64);
    const uint64_t value = bits == 64 ? random() : random() & ((1ull << bits) - 1);
    for (const char *format : FORMATS_64) {
      const std::string failure = compare({format, {}, Width::LONG_LONG, value});
      ASSERT_TRUE(failure.empty()) << failure << " value " << value;
    }
    for (const char *format : FORMATS_32) {
      const std::string failure = compare({format, {}, Width::INT, value});
      ASSERT_TRUE(failure.empty()) << failure << " value " << value;
    }
  }
}

template <typename... Arguments>
void expect_same_as_host(const char *format, Arguments... arguments) {
  char ours[96], host[96];
  const int ours_length = format_text(ours, sizeof ours, format, arguments...);
  const int host_length = snprintf(host, sizeof host, format, arguments...);
  EXPECT_EQ(ours_length, host_length) << format;
  EXPECT_STREQ(ours, host) << format;
}

TEST(FormatTextAgainstSnprintf, RepeatedFlagsAndSeveralConversions) {
  expect_same_as_host("%--5d|%++d|%  d|%##o|%00d", 1, 2, 3, 4, 5);
  expect_same_as_host("%0-8x|%-08.3u|%+-6d|% 06d|%-+ 06d", 1, 2, 3, 4, 5);
  expect_same_as_host("text %d, %s%c %5.2x%% %lld %d|%-*.*s|", 1, "two", '3', 4, -5LL, 6, 7, 2, "abc");
}

}  // namespace
