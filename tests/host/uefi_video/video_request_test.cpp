// The graphics words: which words are accepted, which fields each writes,
// and which of several words decides.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "uefi_stub/video_request.h"
#include "video_request_compare.h"

namespace {

// Every field but the kind holds a value that no case writes, so that a
// field written by mistake, or a malformed word written in part, shows.
constexpr uint32_t OLD_WIDTH = 11111;
constexpr uint32_t OLD_HEIGHT = 22222;
constexpr int32_t OLD_FORMAT = 77;
constexpr uint8_t OLD_DEPTH = 99;
constexpr VideoRequest START = {VIDEO_REQUEST_NONE, {OLD_WIDTH}, OLD_HEIGHT, OLD_FORMAT, OLD_DEPTH};

VideoRequest resolution(uint32_t width, uint32_t height, int32_t format = VIDEO_PIXEL_FORMAT_ANY,
                        uint8_t depth = VIDEO_DEPTH_ANY) {
  return {VIDEO_REQUEST_RESOLUTION, {width}, height, format, depth};
}
VideoRequest mode(uint32_t number) { return {VIDEO_REQUEST_MODE, {number}, OLD_HEIGHT, OLD_FORMAT, OLD_DEPTH}; }
VideoRequest only_kind(uint32_t kind) { return {kind, {OLD_WIDTH}, OLD_HEIGHT, OLD_FORMAT, OLD_DEPTH}; }
VideoRequest with_kind(VideoRequest request, uint32_t kind) {
  request.kind = kind;
  return request;
}
VideoRequest with_mode(VideoRequest request, uint32_t number) {
  request.kind = VIDEO_REQUEST_MODE;
  request.mode_number = number;
  return request;
}

const VideoRequest UNCHANGED = START;

struct WordsCase {
  const char *label;
  std::vector<const char *> calls;   // one text per "video=efifb:" option
  VideoRequest expected;
};

std::ostream &operator<<(std::ostream &out, const WordsCase &c) { return out << c.label; }

const WordsCase WORDS_CASES[] = {
    // Nothing to read.
    {"Empty", {""}, UNCHANGED},
    {"OnlyCommas", {",,,"}, UNCHANGED},

    // Resolutions: all five fields are written.
    {"Resolution", {"1024x768"}, resolution(1024, 768)},
    {"ResolutionRgb", {"1024x768-rgb"}, resolution(1024, 768, VIDEO_PIXEL_FORMAT_RGB)},
    {"ResolutionBgr", {"1024x768-bgr"}, resolution(1024, 768, VIDEO_PIXEL_FORMAT_BGR)},
    {"ResolutionDepth", {"1024x768-16"}, resolution(1024, 768, VIDEO_PIXEL_FORMAT_ANY, 16)},
    {"DepthIsDecimal", {"800x600-032"}, resolution(800, 600, VIDEO_PIXEL_FORMAT_ANY, 32)},
    {"DepthLow8Bits256", {"1024x768-256"}, resolution(1024, 768, VIDEO_PIXEL_FORMAT_ANY, 0)},
    {"DepthLow8Bits288", {"1024x768-288"}, resolution(1024, 768, VIDEO_PIXEL_FORMAT_ANY, 32)},
    {"SizesAreDecimal", {"0800x0600"}, resolution(800, 600)},
    {"WidthLow32Bits", {"4294967297x2"}, resolution(1, 2)},
    {"TrailingComma", {"640x480,"}, resolution(640, 480)},

    // Malformed resolutions change nothing, not even in part.
    {"SuffixRgb32", {"1024x768-rgb32"}, UNCHANGED},
    {"SuffixUpperCase", {"1024x768-RGB"}, UNCHANGED},
    {"SuffixEmpty", {"1024x768-"}, UNCHANGED},
    {"SuffixUnknown", {"1024x768-abc"}, UNCHANGED},
    {"SuffixDepthThenLetters", {"1024x768-16bpp"}, UNCHANGED},
    {"UpperCaseX", {"1024X768"}, UNCHANGED},
    {"NoHeight", {"1024x"}, UNCHANGED},
    {"HeightNotADigit", {"1024xa"}, UNCHANGED},
    {"NoWidth", {"x768"}, UNCHANGED},
    {"WidthOnly", {"1024"}, UNCHANGED},
    {"HexWidth", {"0x400x768"}, UNCHANGED},
    {"LeadingSpace", {" 1024x768"}, UNCHANGED},
    {"TrailingSpace", {"1024x768 "}, UNCHANGED},
    {"ThreeSizes", {"1024x768x32"}, UNCHANGED},

    // "mode=": base detection, low 32 bits; only kind and mode_number change.
    {"ModeDecimal", {"mode=2"}, mode(2)},
    {"ModeHex", {"mode=0x10"}, mode(16)},
    {"ModeHexUpper", {"mode=0X1f"}, mode(31)},
    {"ModeOctal", {"mode=010"}, mode(8)},
    {"ModeEmptyIsZero", {"mode="}, mode(0)},
    {"ModeEmptyBeforeComma", {"mode=,"}, mode(0)},
    {"ModeLow32Bits", {"mode=4294967298"}, mode(2)},
    {"ModeBadOctal", {"mode=08"}, UNCHANGED},
    {"ModeTrailingLetter", {"mode=5x"}, UNCHANGED},
    {"ModeHexPrefixOnly", {"mode=0x"}, UNCHANGED},
    {"ModeSign", {"mode=-1"}, UNCHANGED},
    {"ModePlus", {"mode=+1"}, UNCHANGED},
    {"ModeSpace", {"mode= 1"}, UNCHANGED},
    {"ModeUpperCase", {"Mode=1"}, UNCHANGED},
    {"ModeWithoutEquals", {"mode"}, UNCHANGED},

    // "auto" and "list" write only the kind.
    {"Auto", {"auto"}, only_kind(VIDEO_REQUEST_AUTO)},
    {"List", {"list"}, only_kind(VIDEO_REQUEST_LIST)},
    {"AutoX", {"autox"}, UNCHANGED},
    {"AutoUpperCase", {"AUTO"}, UNCHANGED},
    {"AutoWithValue", {"auto=1"}, UNCHANGED},
    {"ListPrefix", {"lis"}, UNCHANGED},

    // Several words: the last accepted one decides the kind; fields it does
    // not write keep what earlier words wrote.
    {"ResolutionThenAuto", {"1024x768,auto"}, with_kind(resolution(1024, 768), VIDEO_REQUEST_AUTO)},
    {"AutoThenMode", {"auto,mode=2"}, mode(2)},
    {"EmptyWordsSkipped", {"foo,,list"}, only_kind(VIDEO_REQUEST_LIST)},
    {"MalformedLaterLoses", {"list,bogus,1024x"}, only_kind(VIDEO_REQUEST_LIST)},
    {"MalformedEarlierSkipped", {"1024x768-rgb32,list"}, only_kind(VIDEO_REQUEST_LIST)},
    {"ModeThenResolution", {"mode=3,800x600-bgr"}, resolution(800, 600, VIDEO_PIXEL_FORMAT_BGR)},
    {"ResolutionThenMode", {"1280x1024-24,mode=3"},
     with_mode(resolution(1280, 1024, VIDEO_PIXEL_FORMAT_ANY, 24), 3)},
    {"LaterResolutionWins", {"1920x1080-rgb,1024x768"}, resolution(1024, 768)},
    {"LaterModeWins", {"mode=1,mode=0x7"}, mode(7)},
    {"MalformedSuffixDoesNotClearFormat", {"1024x768-rgb,1024x768-rgbx"},
     resolution(1024, 768, VIDEO_PIXEL_FORMAT_RGB)},

    // Several options: each call goes on from what the last one left.
    {"CallsResolutionThenAuto", {"1024x768", "auto"}, with_kind(resolution(1024, 768), VIDEO_REQUEST_AUTO)},
    {"CallsModeThenMalformed", {"mode=1", "bogus"}, mode(1)},
    {"CallsListThenEmpty", {"list", ""}, only_kind(VIDEO_REQUEST_LIST)},
    {"CallsAutoThenList", {"auto", "list"}, only_kind(VIDEO_REQUEST_LIST)},
};

class VideoWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(VideoWords, GiveTheExpectedRequest) {
  video_request = START;
  for (const char *words : GetParam().calls) parse_video_words(words);
  EXPECT_EQ(video_request, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, VideoWords, ::testing::ValuesIn(WORDS_CASES),
                         [](const auto &info) { return std::string(info.param.label); });

// ctest runs each test in its own process, so this sees the load-time value.
TEST(VideoRequestStart, IsAllZero) {
  EXPECT_EQ(video_request, (VideoRequest{VIDEO_REQUEST_NONE, {0}, 0, 0, 0}));
}

// A word is read only up to its end: nothing after the text's NUL is read.
TEST(VideoWords, StopsAtTheEndOfTheText) {
  video_request = START;
  const char text[] = "auto\0list";
  parse_video_words(text);
  EXPECT_EQ(video_request, only_kind(VIDEO_REQUEST_AUTO));
}

struct PrefixCase {
  const char *text;
  const char *prefix;
  bool expected;
};

TEST(VideoPrefix, MatchesCaseSensitivelyOverThePrefix) {
  const PrefixCase cases[] = {
      {"mode=1", "mode=", true},   {"mode=", "mode=", true},   {"mod", "mode=", false},
      {"Mode=1", "mode=", false},  {"mode-1", "mode=", false}, {"anything", "", true},
      {"", "", true},              {"", "a", false},           {"list,auto", "list", true},
  };
  for (const PrefixCase &c : cases)
    EXPECT_EQ(option_prefix_matches(c.text, c.prefix), c.expected)
        << "text \"" << c.text << "\", prefix \"" << c.prefix << "\"";
}

}  // namespace
