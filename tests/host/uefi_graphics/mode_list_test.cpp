// The word "list": the printed lines, the wait for a key behind them, and
// the stall when the wait cannot be used. The mode never changes.
#include "graphics_fixture.h"

namespace graphics_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Index into listed_modes; expect_mode_kept relies on that entry being 1024x768.
constexpr uint32_t CURRENT = 2;
// In units of 100 ns, like the fake's clock and the timer's trigger time; the stall checks below
// count in microseconds instead.
constexpr uint64_t WAIT_100NS = 100000000;   // 10 s

// The position in the vector is the mode number. Inserting or moving an entry shifts LISTING,
// CURRENT, the unqueryable number and the expected QueryMode calls with it.
std::vector<Mode> listed_modes() {
  return {
      rgb(640, 480),                                        // 0
      mask565(800, 600),                                    // 1: PixelBitMask, 16 bits
      bgr(1024, 768),                                       // 2: current
      gop_mode(800, 600, PixelBitMask),                     // 3: all masks zero
      bgr(1280, 1024),                                      // 4: QueryMode fails, no line
      format_value(1280, 1024, 7),                          // 5: unknown format
      format_value(640, 480, -1),                           // 6: negative: undefined
      mask_gap(1024, 768),                                  // 7: masks span 32 bits
      bgr(1280, 720), bgr(1600, 900), rgb(1920, 1080), bgr(2560, 1440),   // 8-11
      blt(640, 480),                                        // 12
  };
}

// The heading counts all 13 modes, although mode 4 gets no line. A bit-mask mode ends in the span
// of its masks: 0xF800, 0x07E0 and 0x001F cover bits 0-15, giving 16; 0xFF000000, 0xFF00 and 0xFF
// reach from bit 0 to bit 31, giving 32 despite the gap. With all masks zero nothing follows the
// dash, yet mode 3 is not marked unusable.
const char LISTING[] =
    "Available graphics modes are 0-12\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0   : Resolution 640x480-rgb\r\n"
    "Mode   1   : Resolution 800x600-16\r\n"
    "Mode   2 * : Resolution 1024x768-bgr\r\n"
    "Mode   3   : Resolution 800x600-\r\n"
    "Mode   5  -: Resolution 1280x1024-xxx\r\n"
    "Mode   6  -: Resolution 640x480-xxx\r\n"
    "Mode   7   : Resolution 1024x768-32\r\n"
    "Mode   8   : Resolution 1280x720-bgr\r\n"
    "Mode   9   : Resolution 1600x900-bgr\r\n"
    "Mode  10   : Resolution 1920x1080-rgb\r\n"
    "Mode  11   : Resolution 2560x1440-bgr\r\n"
    "Mode  12  -: Resolution 640x480-blt\r\n"
    "\r\n"
    "Press any key to continue (or wait 10 seconds)\r\n";

class ModeList : public GraphicsTest {
 protected:
  // Returns a reference to the GOP held by the fake firmware, so a test can read its recorded
  // calls after select_mode.
  fake_uefi::FakeGop &add_listed_gop() {
    fake_uefi::FakeGop &gop = firmware.add_gop(listed_modes(), CURRENT, true);
    gop.unqueryable = {4};
    return gop;
  }

  // ASSERT_TRUE leaves only this helper, not the calling test; that is enough to keep a null
  // record from being read in the lines after it.
  void expect_mode_kept(const fake_uefi::FakeGop &gop) {
    EXPECT_THAT(gop.set_mode_calls, IsEmpty());
    EXPECT_EQ(gop.mode.Mode, CURRENT);
    ASSERT_TRUE(record_filled());
    EXPECT_EQ(record->width, 1024u);
    EXPECT_EQ(record->height, 768u);
  }
};

TEST_F(ModeList, PrintsEveryQueryableModeThenWaitsTenSeconds) {
  fake_uefi::FakeGop &gop = add_listed_gop();
  EXPECT_EQ(select_mode("list"), EFI_SUCCESS);
  EXPECT_EQ(firmware.console.text(), LISTING);
  // Listing asks for every number, the current mode and the failing mode 4 included; a failed
  // query does not end the loop.
  EXPECT_THAT(gop.query_mode_calls, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));

  ASSERT_EQ(firmware.events.timer_settings.size(), 1u);
  EXPECT_EQ(firmware.events.timer_settings[0].type, TimerRelative);
  EXPECT_EQ(firmware.events.timer_settings[0].trigger_time, WAIT_100NS);
  // The clock stands at exactly ten seconds: the timed-out wait is the whole pause, with no stall
  // added to it.
  EXPECT_EQ(firmware.events.now, WAIT_100NS);   // timed out
  EXPECT_THAT(firmware.events.stalls, IsEmpty());
  EXPECT_EQ(firmware.calls.count("ConIn.ReadKeyStroke"), 0u);
  expect_mode_kept(gop);
}

// The list is no logged message: no prefix, and printed under any threshold.
class ModeListThreshold : public ModeList, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ModeListThreshold, PrintsTheSameLines) {
  add_listed_gop();
  // Has to come after SetUp, which puts the default threshold back, and before select_mode prints.
  log_threshold = GetParam();
  EXPECT_EQ(select_mode("list"), EFI_SUCCESS);
  EXPECT_EQ(firmware.console.text(), LISTING);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, ModeListThreshold,
                         ::testing::Values(LOG_THRESHOLD_QUIET, LOG_THRESHOLD_DEBUG));

TEST_F(ModeList, AKeyEndsTheWaitAndIsConsumedWithoutChangingTheMode) {
  fake_uefi::FakeGop &gop = add_listed_gop();
  // Three seconds in, well before the ten-second timer, so the clock tells which of the two ended
  // the wait.
  firmware.events.press_key_at(3000000, {0, u'2'});
  EXPECT_EQ(select_mode("list"), EFI_SUCCESS);
  EXPECT_EQ(firmware.events.now_microseconds(), 3000000u);
  EXPECT_EQ(firmware.calls.count("ConIn.ReadKeyStroke"), 1u);
  EXPECT_THAT(firmware.console.keys, IsEmpty());
  EXPECT_EQ(firmware.console.text(), LISTING);
  expect_mode_kept(gop);
}

TEST_F(ModeList, WithoutConsoleInputItStallsTenSeconds) {
  fake_uefi::FakeGop &gop = add_listed_gop();
  firmware.remove_console_input();
  EXPECT_EQ(select_mode("list"), EFI_SUCCESS);
  EXPECT_EQ(firmware.console.text(),
            std::string(LISTING) + error_line("Unable to read key, continuing in 10 seconds"));
  // The wait gives up before it makes a timer, so the whole pause comes from the one stall checked
  // next.
  EXPECT_EQ(firmware.calls.count("CreateEvent"), 0u);
  EXPECT_THAT(firmware.events.stalls, ElementsAre(MODE_LIST_WAIT_MICROSECONDS));
  expect_mode_kept(gop);
}

// Each way the wait can fail ends in the message and the stall.
class ModeListWaitFailure : public ModeList, public ::testing::WithParamInterface<const char *> {};

TEST_P(ModeListWaitFailure, StallsTenSeconds) {
  fake_uefi::FakeGop &gop = add_listed_gop();
  firmware.console.keys.push_back({0, u'x'});   // so that ReadKeyStroke is reached
  firmware.calls.fail_every_call(GetParam(), EFI_DEVICE_ERROR);
  // A wait that fails costs only the message; the framebuffer setup goes on and still succeeds.
  EXPECT_EQ(select_mode("list"), EFI_SUCCESS);
  EXPECT_EQ(firmware.console.text(),
            std::string(LISTING) + error_line("Unable to read key, continuing in 10 seconds"));
  EXPECT_THAT(firmware.events.stalls, ElementsAre(MODE_LIST_WAIT_MICROSECONDS));
  expect_mode_kept(gop);
}

INSTANTIATE_TEST_SUITE_P(Services, ModeListWaitFailure,
                         ::testing::Values("CreateEvent", "SetTimer", "WaitForEvent",
                                           "ConIn.ReadKeyStroke"),
                         [](const auto &info) {
                           std::string name = info.param;
                           // "ConIn.ReadKeyStroke" becomes "ReadKeyStroke", since a test name may
                           // not hold a dot. For a name without one, rfind gives npos, and npos +
                           // 1 wraps to 0, so the whole name is kept.
                           return name.substr(name.rfind('.') + 1);
                         });

}  // namespace
}  // namespace graphics_test
