// wait_for_key_or_timeout on the fake firmware's simulated clock: what
// ends the wait, what it answers, and that its timer is always closed.
#include <ostream>

#include "graphics_fixture.h"

namespace graphics_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// In microseconds, the unit wait_for_key_or_timeout takes; the timer behind it counts in units of
// 100 ns, ten to the microsecond.
constexpr uint32_t TWO_SECONDS = 2000000;

// One wait: when keys arrive, and how and when the wait must end. key_read also picks the expected
// call trace, so it has to agree with status: true with EFI_SUCCESS, false with EFI_TIMEOUT.
struct WaitCase {
  const char *label;
  uint32_t microseconds;
  std::vector<uint64_t> keys_at;     // arrival times of key strokes, in microseconds
  EFI_STATUS status;
  uint64_t ends_at;                  // clock, microseconds
  bool key_read;
};

// GoogleTest picks this up to print a failing case by its label; without it the report would show
// the raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const WaitCase &c) { return out << c.label; }

class KeyWait : public GraphicsTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(KeyWait, EndsAtTheKeyOrTheTimeout) {
  const WaitCase &c = GetParam();
  for (size_t i = 0; i < c.keys_at.size(); i++)
    firmware.events.press_key_at(c.keys_at[i], {0, static_cast<CHAR16>(u'a' + i)});

  // A value no key here produces: if it is still there after the wait, the function left the
  // caller's key alone, as it must on a timeout.
  EFI_INPUT_KEY key{0xEEEE, 0xEEEE};
  EXPECT_EQ(wait_for_key_or_timeout(c.microseconds, &key), c.status);
  EXPECT_EQ(firmware.events.now_microseconds(), c.ends_at);
  if (c.key_read) {
    EXPECT_EQ(key.UnicodeChar, u'a');
    EXPECT_THAT(firmware.calls.trace, ElementsAre("CreateEvent", "SetTimer", "WaitForEvent",
                                                  "ConIn.ReadKeyStroke", "CloseEvent"));
  } else {
    EXPECT_EQ(key.UnicodeChar, 0xEEEE);
    EXPECT_THAT(firmware.calls.trace,
                ElementsAre("CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"));
  }
}

// KeyAfterTheTimeout puts the stroke at 2000001, one microsecond past the timer: the clock has to
// stop at 2000000 with the stroke unread. With a time of zero the timer is already due, so the
// wait ends at clock 0.
const WaitCase WAIT_CASES[] = {
    {"KeyAlreadyWaiting", TWO_SECONDS, {0}, EFI_SUCCESS, 0, true},
    {"KeyBeforeTheTimeout", TWO_SECONDS, {500000}, EFI_SUCCESS, 500000, true},
    {"NoKey", TWO_SECONDS, {}, EFI_TIMEOUT, TWO_SECONDS, false},
    {"KeyAfterTheTimeout", TWO_SECONDS, {TWO_SECONDS + 1}, EFI_TIMEOUT, TWO_SECONDS, false},
    // Both fall due together: the key event comes first in the wait list.
    {"KeyAtTheTimeout", TWO_SECONDS, {TWO_SECONDS}, EFI_SUCCESS, TWO_SECONDS, true},
    {"ZeroTimeNoKey", 0, {}, EFI_TIMEOUT, 0, false},
    // 10 x the microseconds must not wrap at 32 bits.
    {"LongestWait", 0xFFFFFFFFu, {}, EFI_TIMEOUT, 0xFFFFFFFFu, false},
};

// The label becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Waits, KeyWait, ::testing::ValuesIn(WAIT_CASES),
                         [](const auto &info) { return std::string(info.param.label); });

// 4294967295 microseconds are 42949672950 units of 100 ns. A product cut to 32 bits would be
// 4294967286 units, about 429 seconds instead of 4295.
TEST_F(GraphicsTest, TheTimerIsARelativeTimerOfTenTimesTheMicroseconds) {
  EFI_INPUT_KEY key;
  EXPECT_EQ(wait_for_key_or_timeout(0xFFFFFFFFu, &key), EFI_TIMEOUT);
  ASSERT_EQ(firmware.events.timer_settings.size(), 1u);
  EXPECT_EQ(firmware.events.timer_settings[0].type, TimerRelative);
  EXPECT_EQ(firmware.events.timer_settings[0].trigger_time, 42949672950ull);
  ASSERT_EQ(firmware.events.events.size(), 2u);   // ConIn's WaitForKey, the timer
  // Safe to index only because of the ASSERT on the size above; entry 0 is there before the wait
  // creates its timer.
  const fake_uefi::FakeEvents::Event &timer = *firmware.events.events[1];
  EXPECT_EQ(timer.type, EVT_TIMER);
  // No notify function and no context: the timer is only waited on, never called back.
  EXPECT_EQ(timer.notify_tpl, 0u);
  EXPECT_EQ(timer.notify, nullptr);
  EXPECT_EQ(timer.context, nullptr);
  EXPECT_TRUE(timer.closed);
}

// Missing input is noticed before any event is created, so there is no timer to close on this
// path.
TEST_F(GraphicsTest, WithoutConsoleInputTheWaitIsUnsupported) {
  firmware.remove_console_input();
  EFI_INPUT_KEY key;
  EXPECT_EQ(wait_for_key_or_timeout(TWO_SECONDS, &key), EFI_UNSUPPORTED);
  EXPECT_THAT(firmware.calls.trace, IsEmpty());
}

// service is the name the fake records in its trace, which may hold a dot; label is the test name,
// which may not.
struct FailureCase {
  const char *label;
  const char *service;
  std::vector<std::string> trace;
};

std::ostream &operator<<(std::ostream &out, const FailureCase &c) { return out << c.label; }

class KeyWaitFailure : public GraphicsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KeyWaitFailure, AnswersTheStatusAndClosesTheTimer) {
  const FailureCase &c = GetParam();
  // The stroke is queued before the wait, so WaitForEvent ends on the key and the ReadKeyStroke
  // row gets as far as its fault.
  firmware.console.keys.push_back({0, u'k'});
  firmware.calls.fail_every_call(c.service, EFI_DEVICE_ERROR);
  EFI_INPUT_KEY key;
  EXPECT_EQ(wait_for_key_or_timeout(TWO_SECONDS, &key), EFI_DEVICE_ERROR);
  EXPECT_EQ(firmware.calls.trace, c.trace);
}

// The failing call itself is in the trace. Once CreateEvent has succeeded, each later failure
// still ends in CloseEvent; only the first row has no event to close.
const FailureCase FAILURE_CASES[] = {
    {"CreateEvent", "CreateEvent", {"CreateEvent"}},
    {"SetTimer", "SetTimer", {"CreateEvent", "SetTimer", "CloseEvent"}},
    {"WaitForEvent", "WaitForEvent", {"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}},
    {"ReadKeyStroke", "ConIn.ReadKeyStroke",
     {"CreateEvent", "SetTimer", "WaitForEvent", "ConIn.ReadKeyStroke", "CloseEvent"}},
};

INSTANTIATE_TEST_SUITE_P(Services, KeyWaitFailure, ::testing::ValuesIn(FAILURE_CASES),
                         [](const auto &info) { return std::string(info.param.label); });

// A close that fails changes nothing of the answer.
TEST_F(GraphicsTest, TheCloseStatusIsNotLookedAt) {
  firmware.console.keys.push_back({0, u'k'});
  firmware.calls.fail_every_call("CloseEvent", EFI_DEVICE_ERROR);
  EFI_INPUT_KEY key;
  EXPECT_EQ(wait_for_key_or_timeout(TWO_SECONDS, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'k');
  // The faulted close did nothing: release the timer for the fixture's check.
  firmware.calls.faults.clear();
  // Entry 1 is the timer. This has to follow the clearing of the faults, or the close would fail
  // again and TearDown would count an open event.
  firmware_system_table->BootServices->CloseEvent(firmware.events.events[1].get());
}

}  // namespace
}  // namespace graphics_test
