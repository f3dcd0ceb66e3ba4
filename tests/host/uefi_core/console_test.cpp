// Console output and levelled logging, observed at the fake firmware's
// console: every OutputString call is one recorded chunk.
#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"

namespace {

using fake_uefi::FakeFirmwareTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Console : public FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    log_threshold = LOG_THRESHOLD_DEFAULT;
  }
  void TearDown() override {
    log_threshold = LOG_THRESHOLD_DEFAULT;
    FakeFirmwareTest::TearDown();
  }

  const std::vector<std::u16string> &chunks() { return firmware.console.chunks; }
  std::string text() { return firmware.console.text(); }
};

TEST_F(Console, ThresholdStartsAtTheDefault) { EXPECT_EQ(LOG_THRESHOLD_DEFAULT, 7); }

// ---- Level filter ----

struct FilterCase {
  const char *name;
  int32_t threshold;
  const char *message;
  bool printed;
  friend std::ostream &operator<<(std::ostream &out, const FilterCase &c) { return out << c.name; }
};

class LevelFilter : public Console, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(LevelFilter, PrintsOnlyLevelsBelowTheThreshold) {
  const FilterCase &c = GetParam();
  log_threshold = c.threshold;
  int result = log_message(c.message);
  if (c.printed) {
    EXPECT_EQ(text(), std::string("EFI stub: ") + (c.message + 2));
    EXPECT_EQ(result, static_cast<int>(std::string(c.message + 2).size()));
  } else {
    EXPECT_THAT(chunks(), IsEmpty());
    EXPECT_EQ(result, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelFilter,
    ::testing::Values(
        FilterCase{"DebugHiddenByDefault", LOG_THRESHOLD_DEFAULT, LOG_DEBUG "d", false},
        FilterCase{"InfoShownByDefault", LOG_THRESHOLD_DEFAULT, LOG_INFO "i", true},
        FilterCase{"WarningShownByDefault", LOG_THRESHOLD_DEFAULT, LOG_WARNING "w", true},
        FilterCase{"WarningHiddenWhenQuiet", LOG_THRESHOLD_QUIET, LOG_WARNING "w", false},
        FilterCase{"ErrorShownWhenQuiet", LOG_THRESHOLD_QUIET, LOG_ERROR "e", true},
        FilterCase{"InfoHiddenWhenQuiet", LOG_THRESHOLD_QUIET, LOG_INFO "i", false},
        FilterCase{"DebugShownWithDebug", LOG_THRESHOLD_DEBUG, LOG_DEBUG "d", true},
        FilterCase{"Level0AlwaysShown", LOG_THRESHOLD_QUIET, "\x01" "0zero", true},
        FilterCase{"Level5HiddenWhenQuiet", LOG_THRESHOLD_QUIET, "\x01" "5five", false},
        FilterCase{"Level5ShownByDefault", LOG_THRESHOLD_DEFAULT, "\x01" "5five", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Console, InformationLineIsPrefixedAndEndsInCarriageReturnLineFeed) {
  EXPECT_EQ(log_message(LOG_INFO "Booting Zarvo Kernel...\n"), 24);
  EXPECT_THAT(chunks(), ElementsAre(u"EFI stub: ", u"Booting Zarvo Kernel...\r\n"));
}

TEST_F(Console, SuppressedDebugLineMakesNoCall) {
  EXPECT_EQ(log_message(LOG_DEBUG "image addr == 0x%lx, reserve_addr == 0x%lx\n", 0x48008000u,
                        0x48003000u),
            0);
  EXPECT_EQ(firmware.calls.count("ConOut.OutputString"), 0u);
}

TEST_F(Console, ArgumentsAreFormatted) {
  log_threshold = LOG_THRESHOLD_DEBUG;
  log_message(LOG_DEBUG "image addr == 0x%lx, reserve_addr == 0x%lx\n", 0x48008000u, 0x48003000u);
  EXPECT_EQ(text(), "EFI stub: DEBUG: image addr == 0x48008000, reserve_addr == 0x48003000\r\n");
}

// ---- Markers that carry no level ----

struct UnmarkedCase {
  const char *name;
  const char *message;
  const char *printed;
  int length;               // what log_message returns: the formatted text's bytes
  friend std::ostream &operator<<(std::ostream &out, const UnmarkedCase &c) { return out << c.name; }
};

class Unmarked : public Console, public ::testing::WithParamInterface<UnmarkedCase> {};

TEST_P(Unmarked, PrintsWithoutPrefixWhateverTheThreshold) {
  const UnmarkedCase &c = GetParam();
  for (int32_t threshold : {LOG_THRESHOLD_QUIET, LOG_THRESHOLD_DEFAULT, LOG_THRESHOLD_DEBUG}) {
    firmware.console.clear();
    log_threshold = threshold;
    EXPECT_EQ(log_message(c.message), c.length);
    EXPECT_EQ(text(), c.printed) << "threshold " << threshold;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Markers, Unmarked,
    ::testing::Values(
        UnmarkedCase{"ContinuationDropsItsMarker", LOG_CONTINUATION "more", "more", 4},
        UnmarkedCase{"Digit8IsNoMarker", "\x01" "8eight", "\x01" "8eight", 7},
        UnmarkedCase{"LetterOtherThanCIsNoMarker", "\x01" "dx", "\x01" "dx", 3},
        UnmarkedCase{"MarkerAloneIsText", "\x01", "\x01", 1},
        UnmarkedCase{"PlainText", "Available graphics modes are 0-3\n",
                     "Available graphics modes are 0-3\r\n", 33}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Truncation ----

TEST_F(Console, TextOf255BytesPrintsWhole) {
  std::string body(255, 'x');
  EXPECT_EQ(log_message("%s", body.c_str()), 255);
  EXPECT_EQ(text(), body);
}

TEST_F(Console, TextOf256BytesIsCutAndNoted) {
  std::string body(256, 'x');
  EXPECT_EQ(log_message("%s", body.c_str()), -1);
  EXPECT_EQ(text(), body.substr(0, 255) + "[Message truncated]\r\n");
  EXPECT_EQ(chunks().back(), u"[Message truncated]\r\n");
}

TEST_F(Console, CutMessageKeepsItsPrefixAndWords) {
  // "ERROR: " and 249 letters: 256 bytes of text behind the marker.
  std::string body(249, 'x');
  EXPECT_EQ(log_message(LOG_ERROR "%s", body.c_str()), -1);
  EXPECT_EQ(text(), "EFI stub: ERROR: " + body.substr(0, 248) + "[Message truncated]\r\n");
}

// ---- UTF-8 to UTF-16 ----

struct ConversionCase {
  const char *name;
  std::string bytes;
  std::u16string units;
  friend std::ostream &operator<<(std::ostream &out, const ConversionCase &c) {
    return out << c.name;
  }
};

class Utf8Conversion : public Console, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(Utf8Conversion, GivesTheseUnits) {
  console_write_text(GetParam().bytes.c_str());
  EXPECT_EQ(firmware.console.units(), GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Conversion,
    ::testing::Values(
        ConversionCase{"LineFeedGetsCarriageReturn", "a\nb", u"a\r\nb"},
        ConversionCase{"CarriageReturnLineFeedGetsAnother", "a\r\n", u"a\r\r\n"},
        ConversionCase{"TwoByteSequence", "\xc3\xa9", u"\u00e9"},
        ConversionCase{"ThreeByteSequence", "\xe2\x82\xac", u"\u20ac"},
        ConversionCase{"FourByteSequenceBecomesSurrogatePair", "\xf0\x9f\x98\x80",
                       u"\xd83d\xde00"},
        ConversionCase{"LeadWithoutContinuation", "\xc3" "A", u"\u00c3A"},
        ConversionCase{"OverlongTwoBytes", "\xc0\x80", u"\u00c0\u0080"},
        ConversionCase{"OverlongThreeBytes", "\xe0\x80\xaf", u"\u00e0\u0080\u00af"},
        ConversionCase{"EncodedSurrogate", "\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
        ConversionCase{"AboveU10FFFF", "\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
        ConversionCase{"HighestCodePoint", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
        ConversionCase{"StrayContinuationByte", "\x80" "a", u"\u0080a"},
        ConversionCase{"FiveByteLead", "\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
        ConversionCase{"AllOnesByte", "\xff", u"\u00ff"},
        ConversionCase{"SequenceCutByTheEnd", "a\xe2\x82", u"a\u00e2\u0082"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Console, EmptyTextMakesNoCall) {
  console_write_text("");
  EXPECT_EQ(firmware.calls.count("ConOut.OutputString"), 0u);
}

// ---- Chunking ----

TEST_F(Console, LongTextGoesOutIn126UnitChunks) {
  console_write_text(std::string(300, 'a').c_str());
  ASSERT_EQ(chunks().size(), 3u);
  EXPECT_EQ(chunks()[0].size(), 126u);
  EXPECT_EQ(chunks()[1].size(), 126u);
  EXPECT_EQ(chunks()[2].size(), 48u);
}

TEST_F(Console, ChunkNeverExceeds127Units) {
  // 125 letters, then a line feed: 125 + CR + LF = 127 units in one chunk.
  std::string line = std::string(125, 'a') + "\n" + "b";
  console_write_text(line.c_str());
  ASSERT_EQ(chunks().size(), 2u);
  EXPECT_EQ(chunks()[0].size(), 127u);
  EXPECT_EQ(chunks()[0].substr(125), u"\r\n");
  EXPECT_EQ(chunks()[1], u"b");

  // 125 letters, then a surrogate pair: also 127.
  firmware.console.clear();
  line = std::string(125, 'a') + "\xf0\x9f\x98\x80" + "b";
  console_write_text(line.c_str());
  ASSERT_EQ(chunks().size(), 2u);
  EXPECT_EQ(chunks()[0].size(), 127u);
}

TEST_F(Console, FailingOutputStringDoesNotStopTheText) {
  firmware.calls.fail_call("ConOut.OutputString", 1, EFI_DEVICE_ERROR);
  console_write_text(std::string(200, 'a').c_str());
  EXPECT_EQ(firmware.calls.count("ConOut.OutputString"), 2u);
  ASSERT_EQ(chunks().size(), 1u);   // the fake records only what it accepted
  EXPECT_EQ(chunks()[0].size(), 74u);
}

TEST_F(Console, Utf16WriteReturnsTheFirmwareStatus) {
  EXPECT_EQ(console_write_utf16(u"ok"), EFI_SUCCESS);
  firmware.calls.fail_call("ConOut.OutputString", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(console_write_utf16(u"no"), EFI_DEVICE_ERROR);
  EXPECT_THAT(chunks(), ElementsAre(u"ok"));
}

TEST_F(Console, MessageReachesTheConsoleInPrefixTextAndNote) {
  log_message(LOG_WARNING "%s", std::string(300, 'w').c_str());
  // Prefix, then the cut text of 255 bytes in chunks of 126, 126, 3, then the note.
  std::vector<size_t> sizes;
  for (const std::u16string &chunk : chunks())
    sizes.push_back(chunk.size());
  EXPECT_THAT(sizes, ElementsAre(10u, 126u, 126u, 3u, 21u));
}

}  // namespace
