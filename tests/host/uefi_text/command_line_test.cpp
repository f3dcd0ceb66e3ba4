// The command line from the UTF-16 load options: the length walk with its
// cut at 1024 bytes, and the conversion through the fake firmware.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/command_line.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"

namespace {

std::u16string letters(size_t n, char16_t letter = u'a') { return std::u16string(n, letter); }

std::string bytes(std::initializer_list<uint8_t> list) { return std::string(list.begin(), list.end()); }

struct WalkCase {
  const char *label;
  std::u16string units;
  uint32_t length;
  bool truncated;
};

TEST(CommandLineWalk, LengthAndCut) {
  const std::u16string pair = u"\U0001F600";
  const WalkCase cases[] = {
      {"no units", u"", 0, false},
      {"plain", u"quiet nokaslr", 13, false},
      {"line feed ends it", u"quiet\nnokaslr", 5, false},
      {"NUL ends it", std::u16string(u"ab\0cd", 5), 2, false},
      {"1023 letters fit", letters(1023), 1023, false},
      {"the 1024th byte reaches the limit", letters(1024), 0, true},
      {"cut at the space", letters(1000) + u" " + letters(100), 1000, true},
      {"two spaces: cut before the second", letters(1000) + u"  " + letters(100), 1001, true},
      {"last of several spaces", u"a b " + letters(1100), 3, true},
      {"tab, vertical tab, form feed, carriage return cut", u"a\tb\vc\fd\r" + letters(1100), 7, true},
      {"space in quotes is no cut", u"k \"" + letters(500) + u" " + letters(600) + u"\"", 1, true},
      {"quoted from the start: empty", u"\"" + letters(500) + u" " + letters(600), 0, true},
      {"closed quotes cut again", u"\"a b\" " + letters(1100), 5, true},
      {"U+00A0 counts 2 and is no cut", u"a " + std::u16string(600, u'\u00a0'), 1, true},
      {"U+00A0 2 bytes", u"\u00a0\u07ff", 4, false},
      {"U+0800 and above 3 bytes", u"\u0800\uffff", 6, false},
      {"a pair 4 bytes", pair + u"a", 5, false},
      {"lone low surrogate 3 bytes", std::u16string(1, char16_t(0xDC00)) + u"a", 4, false},
      {"high surrogate with no low 3 bytes", std::u16string(1, char16_t(0xD800)) + u"a", 4, false},
      {"high surrogate as the last unit is dropped", u"ab" + std::u16string(1, char16_t(0xD800)), 2, false},
      {"high surrogate before a line feed counts", u"ab" + std::u16string(1, char16_t(0xD800)) + u"\n", 5, false},
      {"line feed at the limit still ends it", letters(1023) + u"\nmore", 1023, false},
      {"2-byte character over the limit", letters(1021) + u" \u00e9", 1021, true},
      {"2-byte character just fits", letters(1021) + u"\u00e9", 1023, false},
      {"pair over the limit", letters(1020) + pair, 0, true},
      {"pair just fits", letters(1019) + pair, 1023, false},
  };
  for (const WalkCase &c : cases) {
    const CommandLineLength result =
        measure_command_line(reinterpret_cast<const CHAR16 *>(c.units.data()), c.units.size());
    EXPECT_EQ(result.length, c.length) << c.label;
    EXPECT_EQ(result.truncated, c.truncated) << c.label;
  }
}

class CommandLine : public fake_uefi::FakeFirmwareTest {
 protected:
  EFI_LOADED_IMAGE_PROTOCOL image{};

  void SetUp() override {
    FakeFirmwareTest::SetUp();
    log_threshold = LOG_THRESHOLD_DEFAULT;
  }

  // Converts the options and checks that the buffer is exactly `size` bytes
  // of pool memory, NUL-terminated.
  std::string convert(const void *options, uint32_t options_size, uint32_t *size) {
    image.LoadOptions = const_cast<void *>(options);
    image.LoadOptionsSize = options_size;
    const char *text = load_options_to_command_line(&image, size);
    if (text == nullptr) return "<null>";
    const fake_uefi::Allocation *buffer = firmware.memory.live_at(reinterpret_cast<uintptr_t>(text));
    EXPECT_NE(buffer, nullptr);
    if (buffer != nullptr) {
      EXPECT_EQ(buffer->size, *size);
      EXPECT_EQ(buffer->memory_type, EfiLoaderData);
      EXPECT_EQ(buffer->kind, fake_uefi::Allocation::POOL);
    }
    EXPECT_LE(strlen(text) + 1, *size);
    return text;
  }

  std::string convert(const std::u16string &options, uint32_t *size) {
    return convert(options.data(), options.size() * 2, size);
  }
};

struct ConversionCase {
  const char *label;
  std::u16string options;
  std::string text;
  uint32_t size;
};

TEST_F(CommandLine, Conversion) {
  const ConversionCase cases[] = {
      {"quiet, line feed, nokaslr", u"quiet\nnokaslr", "quiet", 6},
      {"NUL in the middle", std::u16string(u"a b\0c", 5), "a b", 4},
      {"1023 letters whole", letters(1023), std::string(1023, 'a'), 1024},
      {"one letter more: empty", letters(1024), "", 1},
      {"1000 letters, space, 100 letters", letters(1000) + u" " + letters(100), std::string(1000, 'a'), 1001},
      {"two spaces keep one", letters(1000) + u"  " + letters(100), std::string(1000, 'a') + " ", 1002},
      {"UTF-8 out", u"\u00e9\u20ac\U0001F600",
       bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), 10},
      {"lone low surrogate", std::u16string(1, char16_t(0xDC00)), bytes({0xEF, 0xBF, 0xBD}), 4},
      {"trailing high surrogate dropped", u"ab" + std::u16string(1, char16_t(0xD800)), "ab", 3},
      // Counted 3 bytes, but the formatter takes a high surrogate only with
      // 4 bytes of room: the text ends before it, the size still counts it.
      {"high surrogate before a line feed", u"ab" + std::u16string(1, char16_t(0xD800)) + u"\nx", "ab", 6},
      {"high surrogate before the cut", letters(1000) + std::u16string(1, char16_t(0xD800)) + u" " + letters(30),
       std::string(1000, 'a'), 1004},
  };
  for (const ConversionCase &c : cases) {
    uint32_t size = 0;
    EXPECT_EQ(convert(c.options, &size), c.text) << c.label;
    EXPECT_EQ(size, c.size) << c.label;
  }
}

TEST_F(CommandLine, EmptyAndOddSizes) {
  const std::u16string options = u"abcd";
  uint32_t size = 0;
  EXPECT_EQ(convert(options.data(), 0, &size), "");
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(convert(options.data(), 1, &size), "");
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(convert(options.data(), 7, &size), "abc");   // the odd last byte is ignored
  EXPECT_EQ(size, 4u);
}

TEST_F(CommandLine, MeasuresTheWholeRawRangeFirst) {
  firmware.install_tcg2();
  const std::u16string options = u"quiet\nnokaslr";
  uint32_t size = 0;
  EXPECT_EQ(convert(options, &size), "quiet");
  ASSERT_EQ(firmware.tcg2.measurements.size(), 1u);
  const auto &measured = firmware.tcg2.measurements[0];
  EXPECT_EQ(measured.data_address, reinterpret_cast<uintptr_t>(options.data()));
  EXPECT_EQ(measured.data_length, options.size() * 2);
  // The measurement (its record, the hash) comes before the command line's buffer.
  const std::vector<std::string> expected = {"AllocatePool", "Tcg2.HashLogExtendEvent", "AllocatePool"};
  EXPECT_EQ(firmware.calls.trace_without({"LocateProtocol", "FreePool"}), expected);
}

TEST_F(CommandLine, NothingMeasuredWithoutOptions) {
  firmware.install_tcg2();
  uint32_t size = 0;
  EXPECT_EQ(convert(u"", &size), "");
  EXPECT_TRUE(firmware.tcg2.measurements.empty());
}

// A null LoadOptions with a non-zero size reads as empty: nothing is read,
// nothing measured.
TEST_F(CommandLine, NullOptionsWithASizeReadAsEmpty) {
  firmware.install_tcg2();
  uint32_t size = 0;
  EXPECT_EQ(convert(nullptr, 16, &size), "");
  EXPECT_EQ(size, 1u);
  EXPECT_TRUE(firmware.tcg2.measurements.empty());
}

TEST_F(CommandLine, TruncationIsReported) {
  uint32_t size = 0;
  convert(letters(1000) + u" " + letters(100), &size);
  EXPECT_EQ(firmware.console.text(), "EFI stub: ERROR: Command line is too long: truncated to 1000 bytes\r\n");
  firmware.console.clear();
  convert(letters(1024), &size);
  EXPECT_EQ(firmware.console.text(), "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n");
  firmware.console.clear();
  convert(letters(1023), &size);
  EXPECT_EQ(firmware.console.text(), "");
}

TEST_F(CommandLine, AllocationFailureLeavesTheSizeAlone) {
  firmware.calls.fail_every_call("AllocatePool", EFI_OUT_OF_RESOURCES);
  uint32_t size = 12345;
  image.LoadOptions = const_cast<char16_t *>(u"quiet");
  image.LoadOptionsSize = 10;
  EXPECT_EQ(load_options_to_command_line(&image, &size), nullptr);
  EXPECT_EQ(size, 12345u);
  EXPECT_EQ(firmware.console.text(), "");
}

// Load options that end at the firmware's size, right before an unreadable
// page: neither the walk nor the conversion may read a unit beyond it.
TEST_F(CommandLine, ReadsNoUnitBeyondTheGivenSize) {
  const long page = sysconf(_SC_PAGESIZE);
  void *mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  char *const guard = static_cast<char *>(mapping) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);

  struct Case {
    std::u16string units;
    std::string text;
  };
  const Case cases[] = {
      {u"quiet", "quiet"},
      {u"a\u00e9", bytes({'a', 0xC3, 0xA9})},
      {u"\U0001F600", bytes({0xF0, 0x9F, 0x98, 0x80})},
      {u"ab" + std::u16string(1, char16_t(0xD800)), "ab"},
      {std::u16string(1, char16_t(0xDC00)), bytes({0xEF, 0xBF, 0xBD})},
      {letters(1023), std::string(1023, 'a')},
  };
  for (const Case &c : cases) {
    char16_t *const units = reinterpret_cast<char16_t *>(guard) - c.units.size();
    memcpy(units, c.units.data(), c.units.size() * 2);
    uint32_t size = 0;
    EXPECT_EQ(convert(units, c.units.size() * 2, &size), c.text);
  }
  munmap(mapping, 2 * page);
}

TEST_F(CommandLine, AdjustLoadOptionsChangesNothing) {
  void *options = reinterpret_cast<void *>(0x1234);
  uint32_t size = 77;
  adjust_load_options(&options, &size);
  EXPECT_EQ(options, reinterpret_cast<void *>(0x1234));
  EXPECT_EQ(size, 77u);
}

}  // namespace
