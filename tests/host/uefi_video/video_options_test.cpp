// "video" options on the command line, through apply_command_line_options
// and the fake firmware: which values reach the graphics words, in order.
#include <gtest/gtest.h>

#include <string>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/options.h"
#include "uefi_stub/video_request.h"
#include "video_request_compare.h"

namespace {

// Serves both as the state each case starts from and as the result expected when no word is
// accepted.
constexpr VideoRequest NONE = {VIDEO_REQUEST_NONE, {0}, 0, 0, 0};

struct CommandLineCase {
  const char *label;
  const char *command_line;
  VideoRequest expected;
};

std::ostream &operator<<(std::ostream &out, const CommandLineCase &c) { return out << c.label; }

// Fields carry over from one option to the next. In LaterOptionWinsKeepingFields, auto changes
// only the kind, so 800, 600 and 16 stay from the first option, and -1 is the format a resolution
// without -rgb or -bgr writes. In MalformedLaterOptionLoses, 08 is not valid octal, so mode 0x10,
// which is 16, stands.
const CommandLineCase COMMAND_LINE_CASES[] = {
    {"NoVideoOption", "quiet console=ttyAMA0", NONE},
    {"Resolution", "video=efifb:1024x768-bgr", {VIDEO_REQUEST_RESOLUTION, {1024}, 768, 1, 0}},
    {"EmptyWords", "video=efifb:", NONE},
    {"LaterOptionWinsKeepingFields", "video=efifb:800x600-16 quiet video=efifb:auto",
     {VIDEO_REQUEST_AUTO, {800}, 600, -1, 16}},
    {"MalformedLaterOptionLoses", "video=efifb:mode=0x10 video=efifb:mode=08", {VIDEO_REQUEST_MODE, {16}, 0, 0, 0}},
    {"OtherDriversIgnored", "video=fb:list video=efifb video=EFIFB:list video", NONE},
    {"QuotedValue", "video=\"efifb:1280x1024,list\"", {VIDEO_REQUEST_LIST, {1280}, 1024, -1, 0}},
    {"StopsAtDoubleDash", "video=efifb:auto -- video=efifb:list", {VIDEO_REQUEST_AUTO, {0}, 0, 0, 0}},
};

class VideoOptions : public fake_uefi::FakeFirmwareTest,
                     public ::testing::WithParamInterface<CommandLineCase> {
 protected:
  // The request and the threshold are globals that outlive a call, so both are put back before
  // each case; otherwise a case's kept fields could come from the case before it.
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    video_request = NONE;
    log_threshold = LOG_THRESHOLD_DEFAULT;
  }
};

TEST_P(VideoOptions, ReachTheGraphicsRequest) {
  // The parser gets the copy's buffer, so comparing the copy with the literal afterwards shows any
  // write into it.
  const std::string line = GetParam().command_line;
  EXPECT_EQ(apply_command_line_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(video_request, GetParam().expected);
  EXPECT_EQ(line, GetParam().command_line);   // the command line itself is untouched
  EXPECT_EQ(firmware.console.text(), "");     // nothing is printed
}

INSTANTIATE_TEST_SUITE_P(Table, VideoOptions, ::testing::ValuesIn(COMMAND_LINE_CASES),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
