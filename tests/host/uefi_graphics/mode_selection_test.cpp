// Choosing the GOP and applying the video request to it: which modes are
// queried, which one is set, what is reported, and what the record shows.
#include <ostream>

#include "graphics_fixture.h"

namespace graphics_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// ---- The request, on one GOP ----

struct RequestCase {
  const char *label;
  std::vector<Mode> modes;
  // An index into modes, as are the numbers in the fields below.
  uint32_t current;
  const char *words;                  // the text after "video=efifb:"
  // The current mode does not appear here in any row: a request that looks at it does so without a
  // QueryMode call. ResolutionNoMatch, with mode 1 current, therefore expects 0 and 2 only.
  std::vector<uint32_t> queried;      // QueryMode calls, in order
  // Attempts, not successes: a SetMode that fails is listed too, while final_mode stays at the old
  // number.
  std::vector<uint32_t> set;          // SetMode calls
  uint32_t final_mode;
  // The whole console output, so an empty string demands that nothing at all is printed.
  std::string printed;
  // The two last fields have defaults so that most rows can leave them out. A row that needs only
  // unsettable must still write an empty list for unqueryable before it.
  std::vector<uint32_t> unqueryable = {};
  std::vector<uint32_t> unsettable = {};
};

std::ostream &operator<<(std::ostream &out, const RequestCase &c) { return out << c.label; }

class ApplyRequest : public GraphicsTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ApplyRequest, QueriesSetsReportsAndFills) {
  const RequestCase &c = GetParam();
  fake_uefi::FakeGop &gop = firmware.add_gop(c.modes, c.current, true);
  // The faults have to be in place before select_mode, which runs the entire selection in one
  // call.
  gop.unqueryable = c.unqueryable;
  gop.unsettable = c.unsettable;

  // Success even in the rows that expect an error line: a request that cannot be met leaves the
  // current mode in use and does not fail the setup.
  EXPECT_EQ(select_mode(c.words), EFI_SUCCESS);
  // A WxH search stops at its first match. In ResolutionLowestMatch, mode 1 is 800x600 and mode 2
  // matches, so mode 3 is never queried. With "-rgb" added, mode 2 no longer matches and the
  // search goes on to 3.
  EXPECT_THAT(gop.query_mode_calls, ElementsAreArray(c.queried));
  EXPECT_THAT(gop.set_mode_calls, ElementsAreArray(c.set));
  // Needed beside the size checks below, because several rows hold modes of equal size that differ
  // only in format.
  EXPECT_EQ(gop.mode.Mode, c.final_mode);
  EXPECT_EQ(firmware.console.text(), c.printed);

  ASSERT_TRUE(record_filled());
  EXPECT_EQ(record->width, c.modes[c.final_mode].HorizontalResolution);
  EXPECT_EQ(record->height, c.modes[c.final_mode].VerticalResolution);
}

// The area grows with the index, so "auto" picks mode 2. Must stay above REQUEST_CASES, whose rows
// copy it when the table is initialised.
const std::vector<Mode> THREE_BGR = {bgr(640, 480), bgr(800, 600), bgr(1024, 768)};

// "mode=" without digits means 0. 0xffffffff must be compared unsigned: as a signed -1 it would
// pass a check against the count of 3. "auto" compares areas first: 1600x900 is 1440000 pixels and
// beats 1280x1024 with 1310720, and 1280x1024 at 16 bits beats 1024x768 at 32. Depth decides only
// between equal areas, 32 bits over 24; on a full tie the current mode stays, otherwise the lower
// number wins. In AutoSkipsUnusableAndUnqueryable the two largest modes drop out, which leaves
// 800x600 against the current 640x480.
const RequestCase REQUEST_CASES[] = {
    {"NoRequestKeepsTheMode", THREE_BGR, 1, "", {}, {}, 1, ""},

    // mode=N
    {"ModeNumber", THREE_BGR, 1, "mode=2", {2}, {2}, 2, ""},
    {"ModeNumberZero", THREE_BGR, 1, "mode=", {0}, {0}, 0, ""},
    {"ModeNumberIsCurrent", THREE_BGR, 1, "mode=1", {}, {}, 1, ""},
    {"ModeNumberOutOfRange", THREE_BGR, 1, "mode=3", {}, {}, 1,
     error_line("Requested mode is invalid")},
    {"ModeNumberComparedUnsigned", THREE_BGR, 1, "mode=0xffffffff", {}, {}, 1,
     error_line("Requested mode is invalid")},
    {"ModeNumberUnqueryable", THREE_BGR, 1, "mode=2", {2}, {}, 1,
     error_line("Couldn't get mode information"), {2}},
    {"ModeNumberBltOnly", {bgr(640, 480), bgr(800, 600), blt(1024, 768)}, 1, "mode=2", {2}, {}, 1,
     error_line("Invalid PixelFormat")},
    {"ModeNumberBitMask", {bgr(640, 480), mask565(800, 600)}, 0, "mode=1", {1}, {1}, 1, ""},
    // PixelFormat values outside the defined ones are no framebuffer either.
    {"ModeNumberNegativeFormat", {bgr(640, 480), bgr(800, 600), format_value(1024, 768, -1)}, 1,
     "mode=2", {2}, {}, 1, error_line("Invalid PixelFormat")},
    {"ModeNumberFormatMax",
     {bgr(640, 480), bgr(800, 600), format_value(1024, 768, PixelFormatMax)}, 1, "mode=2", {2}, {},
     1, error_line("Invalid PixelFormat")},

    // WxH[-S]
    {"ResolutionMatchesCurrent", {bgr(1024, 768), bgr(800, 600), bgr(1024, 768)}, 2, "1024x768",
     {}, {}, 2, ""},
    {"ResolutionLowestMatch", {bgr(640, 480), bgr(800, 600), bgr(1024, 768), rgb(1024, 768)}, 0,
     "1024x768", {1, 2}, {2}, 2, ""},
    {"ResolutionRgb", {bgr(640, 480), bgr(800, 600), bgr(1024, 768), rgb(1024, 768)}, 0,
     "1024x768-rgb", {1, 2, 3}, {3}, 3, ""},
    {"ResolutionBgr", {bgr(640, 480), rgb(1024, 768), bgr(1024, 768)}, 0, "1024x768-bgr", {1, 2},
     {2}, 2, ""},
    {"ResolutionCurrentInOtherFormat", {bgr(1024, 768), rgb(1024, 768)}, 0, "1024x768-rgb", {1},
     {1}, 1, ""},
    {"ResolutionDepth", {bgr(640, 480), bgr(1024, 768), mask565(1024, 768)}, 0, "1024x768-16",
     {1, 2}, {2}, 2, ""},
    {"ResolutionDepth32MatchesEightBitFormats", {mask565(1024, 768), bgr(1024, 768)}, 0,
     "1024x768-32", {1}, {1}, 1, ""},
    // A mode's depth is the span of its masks' union (32 here), not the
    // channels added up (24).
    {"ResolutionDepthIsTheMasksSpan", {bgr(640, 480), mask_gap(1024, 768)}, 0, "1024x768-32", {1},
     {1}, 1, ""},
    {"ResolutionDepthNotTheChannelSum", {bgr(640, 480), mask_gap(1024, 768)}, 0, "1024x768-24",
     {1}, {}, 0, error_line("Couldn't find requested mode")},
    {"ResolutionSkipsUnusable", {bgr(640, 480), blt(1024, 768), bgr(1024, 768)}, 0, "1024x768",
     {1, 2}, {2}, 2, ""},
    {"ResolutionOnlyUnusableMatches", {bgr(640, 480), blt(1024, 768)}, 0, "1024x768", {1}, {}, 0,
     error_line("Couldn't find requested mode")},
    {"ResolutionSkipsUnqueryable", {bgr(640, 480), bgr(1024, 768), bgr(1024, 768)}, 0, "1024x768",
     {1, 2}, {2}, 2, "", {1}},
    {"ResolutionNoMatch", THREE_BGR, 1, "1280x1024", {0, 2}, {}, 1,
     error_line("Couldn't find requested mode")},

    // auto
    {"AutoLargestArea", {bgr(640, 480), bgr(1280, 1024), bgr(1600, 900)}, 0, "auto", {1, 2}, {2},
     2, ""},
    {"AutoDeeperOfEqualArea", {bgr(640, 480), mask24(1024, 768), bgr(1024, 768)}, 0, "auto",
     {1, 2}, {2}, 2, ""},
    {"AutoShallowerOfEqualAreaLoses", {bgr(640, 480), bgr(1024, 768), mask24(1024, 768)}, 0,
     "auto", {1, 2}, {1}, 1, ""},
    {"AutoLargerAreaBeatsDeeper", {bgr(640, 480), bgr(1024, 768), mask565(1280, 1024)}, 0, "auto",
     {1, 2}, {2}, 2, ""},
    {"AutoCurrentAmongLargestStays", {bgr(640, 480), bgr(1024, 768), bgr(1024, 768)}, 1, "auto",
     {0, 2}, {}, 1, ""},
    {"AutoTieKeepsLowerNumber", {bgr(640, 480), bgr(1024, 768), rgb(1024, 768)}, 0, "auto",
     {1, 2}, {1}, 1, ""},
    {"AutoSkipsUnusableAndUnqueryable",
     {bgr(640, 480), blt(1920, 1080), bgr(1600, 900), bgr(800, 600)}, 0, "auto", {1, 2, 3}, {3}, 3,
     "", {2}},

    // SetMode fails: reported, and the record shows the mode still current.
    {"SetModeFails", THREE_BGR, 0, "mode=2", {2}, {2}, 0,
     error_line("Failed to set requested mode"), {}, {2}},
    {"SetModeFailsForAuto", THREE_BGR, 0, "auto", {1, 2}, {2}, 0,
     error_line("Failed to set requested mode"), {}, {2}},
};

// One row can be run alone through the filter
// Requests/ApplyRequest.QueriesSetsReportsAndFills/ModeNumberZero, with its own label at the end.
INSTANTIATE_TEST_SUITE_P(Requests, ApplyRequest, ::testing::ValuesIn(REQUEST_CASES),
                         [](const auto &info) { return std::string(info.param.label); });

// Errors carry the error marker: under "quiet" they still print.
TEST_F(GraphicsTest, ErrorsPrintUnderTheQuietThreshold) {
  firmware.add_gop(THREE_BGR, 1, true);
  log_threshold = LOG_THRESHOLD_QUIET;
  // Three modes are numbered 0 to 2, so 7 is out of range and takes the error path.
  EXPECT_EQ(select_mode("mode=7"), EFI_SUCCESS);
  EXPECT_EQ(firmware.console.text(), error_line("Requested mode is invalid"));
}

// Each QueryMode copy is freed at once; the handle array goes last.
TEST_F(GraphicsTest, FirmwareCallsInOrder) {
  firmware.add_gop(THREE_BGR, 0, true);
  EXPECT_EQ(select_mode("mode=2"), EFI_SUCCESS);
  // The trace starts after the probe and the making of the record, because select_mode clears it
  // there. The first AllocatePool is the handle array; the two HandleProtocol calls fetch the GOP
  // and then look for the console-out marker on the same handle. The copy that QueryMode hands out
  // is allocated by the firmware, so only its FreePool shows.
  EXPECT_THAT(firmware.calls.trace,
              ElementsAre("AllocatePool", "LocateHandle", "HandleProtocol", "HandleProtocol",
                          "Gop.QueryMode", "FreePool", "Gop.SetMode", "FreePool"));
  // Entry 0 is the display record, made before the handle array. The ledger keeps entries after
  // they are freed, so the array can still be examined here.
  const fake_uefi::Allocation &handles = firmware.memory.ledger[1];
  EXPECT_EQ(handles.memory_type, EfiLoaderData);
  EXPECT_EQ(handles.size, sizeof(EFI_HANDLE));
}

// ---- Choosing the GOP ----

TEST_F(GraphicsTest, ConsoleOutGopWinsEvenWhenLater) {
  fake_uefi::FakeGop &first = firmware.add_gop(THREE_BGR, 0, false);
  fake_uefi::FakeGop &second = firmware.add_gop(THREE_BGR, 1, true);
  // "auto" would move either GOP to mode 2, so the recorded calls show which one the request was
  // applied to.
  EXPECT_EQ(select_mode("auto"), EFI_SUCCESS);
  EXPECT_THAT(first.query_mode_calls, IsEmpty());
  EXPECT_THAT(second.set_mode_calls, ElementsAre(2));
  ASSERT_TRUE(record_filled());
  // The framebuffer address tells which GOP filled the record; the size could not, as both offer
  // the same modes.
  EXPECT_EQ(record->base_low, static_cast<uint32_t>(second.mode.FrameBufferBase));
}

TEST_F(GraphicsTest, WithoutConsoleOutTheFirstUsableGopWins) {
  fake_uefi::FakeGop &blt_only = firmware.add_gop({blt(800, 600)}, 0, false);
  fake_uefi::FakeGop &first = firmware.add_gop(THREE_BGR, 0, false);
  // A usable GOP without the marker does not end the walk, since a later handle might be the
  // console's. So this third one is examined too, and then the first usable GOP is taken.
  firmware.add_gop(THREE_BGR, 1, false);
  EXPECT_EQ(select_mode(), EFI_SUCCESS);
  ASSERT_TRUE(record_filled());
  EXPECT_EQ(record->base_low, static_cast<uint32_t>(first.mode.FrameBufferBase));
  EXPECT_NE(record->base_low, static_cast<uint32_t>(blt_only.mode.FrameBufferBase));
  // The marker is asked for only on GOPs with a usable current mode.
  EXPECT_EQ(firmware.calls.count("HandleProtocol"), 3u + 2u);
}

TEST_F(GraphicsTest, BltOnlyGopOnTheConsoleIsPassedOver) {
  // Mode 1 would be usable, but only the current mode counts when a GOP is chosen; no mode is
  // switched to rescue it.
  firmware.add_gop({blt(800, 600), bgr(800, 600)}, 0, true);
  fake_uefi::FakeGop &usable = firmware.add_gop(THREE_BGR, 2, false);
  EXPECT_EQ(select_mode(), EFI_SUCCESS);
  ASSERT_TRUE(record_filled());
  EXPECT_EQ(record->base_low, static_cast<uint32_t>(usable.mode.FrameBufferBase));
}

TEST_F(GraphicsTest, TheWalkStopsAtTheFirstConsoleOutGop) {
  fake_uefi::FakeGop &first = firmware.add_gop(THREE_BGR, 0, true);
  firmware.add_gop(THREE_BGR, 1, true);
  EXPECT_EQ(select_mode(), EFI_SUCCESS);
  // One call for the GOP and one for the marker, both on the first handle; the second handle is
  // not asked for anything.
  EXPECT_EQ(firmware.calls.count("HandleProtocol"), 2u);
  EXPECT_EQ(record->base_low, static_cast<uint32_t>(first.mode.FrameBufferBase));
}

TEST_F(GraphicsTest, HandleWithoutTheProtocolIsSkipped) {
  firmware.add_gop(THREE_BGR, 0, true);
  fake_uefi::FakeGop &second = firmware.add_gop(THREE_BGR, 1, false);
  const UINTN size = probe_and_create_record();
  // The first HandleProtocol call fetches the GOP from the first handle, so the console's GOP
  // drops out and the unmarked second one is used. The fault goes in between probe and setup,
  // which is why select_mode is not used here.
  firmware.calls.fail_call("HandleProtocol", 1, EFI_UNSUPPORTED);
  EXPECT_EQ(setup_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size), EFI_SUCCESS);
  EXPECT_EQ(record->base_low, static_cast<uint32_t>(second.mode.FrameBufferBase));
}

// A GOP installed with a null interface, even on the console-out handle,
// is passed over like a handle without one; the next usable GOP is taken.
TEST_F(GraphicsTest, ANullGopInterfaceIsSkipped) {
  // Installing on a null handle makes a new one, and the next line puts the marker on that same
  // handle. LocateHandle therefore reports it, and only the interface pointer is null.
  const EFI_HANDLE empty =
      firmware.protocols.install(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
  firmware.protocols.install(empty, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  fake_uefi::FakeGop &gop = firmware.add_gop(THREE_BGR, 1, false);
  EXPECT_EQ(select_mode(), EFI_SUCCESS);
  ASSERT_TRUE(record_filled());
  EXPECT_EQ(record->base_low, static_cast<uint32_t>(gop.mode.FrameBufferBase));
}

TEST_F(GraphicsTest, OnlyBltOnlyGopsIsNotFound) {
  fake_uefi::FakeGop &gop = firmware.add_gop({blt(1024, 768), bgr(1024, 768)}, 0, true);
  // The request is applied only after a GOP has been chosen. None is, so mode 1 is neither queried
  // nor set although it is usable, and no error line is printed.
  EXPECT_EQ(select_mode("mode=1"), EFI_NOT_FOUND);
  EXPECT_TRUE(record_all_zero());
  EXPECT_THAT(gop.query_mode_calls, IsEmpty());
  EXPECT_THAT(gop.set_mode_calls, IsEmpty());
  EXPECT_EQ(firmware.calls.count("FreePool"), 1u);   // the handle array
  EXPECT_EQ(firmware.console.text(), "");
}

// A current mode whose PixelFormat lies outside the defined values (negative
// as a signed enumeration, or PixelFormatMax and above) is not usable.
TEST_F(GraphicsTest, GopsWithUndefinedFormatsAreNotFound) {
  // -1 lies below every defined format, so a signed comparison against PixelFormatMax alone would
  // let it pass as usable; both ends of the range are tried here.
  firmware.add_gop({format_value(1024, 768, -1), bgr(1024, 768)}, 0, true);
  firmware.add_gop({format_value(1024, 768, INT32_MIN)}, 0, true);
  firmware.add_gop({format_value(1024, 768, PixelFormatMax)}, 0, false);
  firmware.add_gop({format_value(1024, 768, 0x7fffffff)}, 0, false);
  EXPECT_EQ(select_mode(), EFI_NOT_FOUND);
  EXPECT_TRUE(record_all_zero());
  // Four handles, one call each for the GOP; a marker request on any of them would raise the
  // count.
  EXPECT_EQ(firmware.calls.count("HandleProtocol"), 4u) << "no marker asked of an unusable GOP";
}

// ---- Getting the handles fails ----

TEST_F(GraphicsTest, FailedHandleArrayAllocationReturnsItsStatus) {
  firmware.add_gop(THREE_BGR, 0, true);
  const UINTN size = probe_and_create_record();
  firmware.calls.trace.clear();
  // Set only after the record exists, so that the fault hits the handle array and nothing made
  // before it.
  firmware.calls.fail_every_call("AllocatePool", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(setup_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size),
            EFI_OUT_OF_RESOURCES);
  // Without an array there is nothing to locate into and nothing to free, so the walk ends at this
  // one call.
  EXPECT_THAT(firmware.calls.trace, ElementsAre("AllocatePool"));
  EXPECT_TRUE(record_all_zero());
  EXPECT_EQ(firmware.console.text(), "");
}

TEST_F(GraphicsTest, HandlesThatGrewSinceTheProbeFailTheLocate) {
  firmware.add_gop(THREE_BGR, 0, true);
  const UINTN size = probe_and_create_record();
  // The size from the probe has room for one handle, and now there are two. setup_framebuffer does
  // not probe again or retry with a larger array: it frees the one it has and returns
  // LocateHandle's status.
  firmware.add_gop(THREE_BGR, 0, true);
  firmware.calls.trace.clear();
  EXPECT_EQ(setup_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_THAT(firmware.calls.trace, ElementsAre("AllocatePool", "LocateHandle", "FreePool"));
  EXPECT_TRUE(record_all_zero());
  EXPECT_EQ(firmware.console.text(), "");
}

}  // namespace
}  // namespace graphics_test
