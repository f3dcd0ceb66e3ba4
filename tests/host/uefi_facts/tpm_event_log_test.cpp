// The TPM event-log copy, against the fake firmware's TCG2 protocol and the
// logs it publishes.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/tpm_event_log.h"

namespace {

using fake_uefi::Allocation;
using fake_uefi::FakeFirmwareTest;
using fake_uefi::tcg_pcr_event;
using fake_uefi::tcg_pcr_event2;
using fake_uefi::tcg_spec_id_header;
using fake_uefi::TcgDigest;
using fake_uefi::TPM_ALG_SHA1;
using fake_uefi::TPM_ALG_SHA256;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Bytes = std::vector<uint8_t>;

// Missing from the header lists built in these tests, so it serves as the algorithm whose digest
// length can't be looked up.
constexpr uint16_t TPM_ALG_SM3_256 = 0x0012;
constexpr uint32_t EV_POST_CODE = 1;
constexpr uint32_t EV_SEPARATOR = 4;
constexpr EFI_TCG2_EVENT_LOG_FORMAT FORMAT_1 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
constexpr EFI_TCG2_EVENT_LOG_FORMAT FORMAT_2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;

// Header event offsets that the cases corrupt.
constexpr size_t HEADER_PCR = 0x00;
constexpr size_t HEADER_TYPE = 0x04;
// The digest field is 20 bytes, 0x08 to 0x1b. The event's data size follows at 0x1c, and its data
// starts at 0x20.
constexpr size_t HEADER_DIGEST = 0x08;
// Start of the 16-byte signature, whose last byte, at offset 15, is a NUL that belongs to the
// comparison.
constexpr size_t HEADER_SIGNATURE = 0x20;
// Lies 24 bytes into the header event's data. The list of algorithms and digest sizes follows this
// count.
constexpr size_t HEADER_ALGORITHM_COUNT = 0x38;

Bytes filled(size_t count, uint8_t value) { return Bytes(count, value); }

// Spelled out byte by byte, so the result is little-endian whatever the host's byte order.
Bytes le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Takes the bytes by value and returns the changed copy, so the caller's original stays valid.
// There is no range check: offset + 4 must not exceed the size.
Bytes with_word(Bytes bytes, size_t offset, uint32_t value) {
  Bytes word = le32(value);
  std::copy(word.begin(), word.end(), bytes.begin() + offset);
  return bytes;
}

Bytes with_byte(Bytes bytes, size_t offset, uint8_t value) {
  bytes[offset] = value;
  return bytes;
}

Bytes joined(const std::vector<Bytes> &parts) {
  Bytes all;
  for (const Bytes &part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The usual firmware: SHA-1 and SHA-256 banks.
Bytes two_bank_header() {
  return tcg_spec_id_header({{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}}, 3);
}
// The digests are in the same order as in two_bank_header and match its count of two, which a size
// check of the event relies on.
std::vector<TcgDigest> two_digests(uint8_t fill) {
  return {{TPM_ALG_SHA1, filled(20, fill)}, {TPM_ALG_SHA256, filled(32, fill)}};
}
// The size is 72 bytes plus the data: 12 for PCR, type and digest count, 2 + 20 for SHA-1, 2 + 32
// for SHA-256, and 4 for the data size word. With 7 bytes of data that makes 79.
Bytes two_bank_event(uint32_t pcr, uint32_t type, const Bytes &data, uint8_t fill = 0xa0) {
  return tcg_pcr_event2(pcr, type, two_digests(fill), data);
}

// ---- Size of one TCG_PCR_EVENT2 ----

struct EventSizeCase {
  const char *name;
  // Header and event are given as functions, so their bytes are built when the test runs and a
  // case can patch them first.
  std::function<Bytes()> header;
  std::function<Bytes()> event;
  // Expected result in bytes, where 0 means that the event or its header was rejected.
  uint32_t size;
  friend std::ostream &operator<<(std::ostream &out, const EventSizeCase &c) {
    return out << c.name;
  }
};

class Tcg2EventSize : public ::testing::TestWithParam<EventSizeCase> {};

TEST_P(Tcg2EventSize, WalksTheDigestsByTheHeaderList) {
  const EventSizeCase &c = GetParam();
  // Both at odd addresses: the firmware's events are packed back to back.
  Bytes header = joined({{0}, c.header()});
  // The leading zero byte moves the event to an odd address; the + 1 below skips it again. Code
  // that read words through aligned pointers could fail here.
  Bytes event = joined({{0}, c.event()});
  EXPECT_EQ(tcg2_event_size(event.data() + 1, header.data() + 1), c.size);
}

// Sizes are written as sums: 12 fixed bytes, then 2 + length per digest, 4 for the data size word,
// and the data. "TwoBanks" gives 12 + 22 + 34 + 4 + 5 = 77. An event is rejected when type and
// data size are both zero, but one of them alone may be zero. Most header cases change one field
// of a good header and keep a good event, so the rejection can be traced to that field.
INSTANTIATE_TEST_SUITE_P(
    Events, Tcg2EventSize,
    ::testing::Values(
        EventSizeCase{"Sha256Only",
                      [] {
                        return tcg_spec_id_header({{TPM_ALG_SHA256, 32}});
                      },
                      [] {
                        return tcg_pcr_event2(0, EV_POST_CODE, {{TPM_ALG_SHA256, filled(32, 1)}},
                                              filled(16, 2));
                      },
                      12 + 2 + 32 + 4 + 16},
        EventSizeCase{"TwoBanks", two_bank_header,
                      [] { return two_bank_event(7, EV_POST_CODE, filled(5, 3)); },
                      12 + 22 + 34 + 4 + 5},
        EventSizeCase{"DigestsInAnotherOrderThanTheList", two_bank_header,
                      [] {
                        // The digests are swapped against the header list. Lengths must be found
                        // by algorithm and not by position, and the total is again 77.
                        return tcg_pcr_event2(
                            7, EV_POST_CODE,
                            {{TPM_ALG_SHA256, filled(32, 1)}, {TPM_ALG_SHA1, filled(20, 1)}},
                            filled(5, 3));
                      },
                      12 + 34 + 22 + 4 + 5},
        EventSizeCase{"FirstListEntryOfAnAlgorithmWins",
                      [] {
                        // The same algorithm is listed twice with different lengths. Both digests
                        // must be measured with the first entry, 32, giving 12 + 34 + 34 + 4 = 84.
                        return tcg_spec_id_header({{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA256, 20}});
                      },
                      [] {
                        return tcg_pcr_event2(
                            7, EV_POST_CODE,
                            {{TPM_ALG_SHA256, filled(32, 1)}, {TPM_ALG_SHA256, filled(32, 1)}}, {});
                      },
                      12 + 34 + 34 + 4},
        EventSizeCase{"AlgorithmMissingFromTheList", two_bank_header,
                      [] {
                        // The digest count matches the header, so the lookup of the second
                        // algorithm is what fails. Without its length the walk can't find where
                        // the data size word lies.
                        return tcg_pcr_event2(
                            7, EV_POST_CODE,
                            {{TPM_ALG_SHA1, filled(20, 1)}, {TPM_ALG_SM3_256, filled(32, 1)}}, {1});
                      },
                      0},
        EventSizeCase{"TypeAndSizeZero", two_bank_header, [] { return two_bank_event(7, 0, {}); },
                      0},
        EventSizeCase{"TypeZeroWithData", two_bank_header, [] { return two_bank_event(7, 0, {9}); },
                      12 + 56 + 4 + 1},
        EventSizeCase{"SizeZeroWithAType", two_bank_header,
                      [] { return two_bank_event(7, EV_SEPARATOR, {}); }, 12 + 56 + 4},
        EventSizeCase{"HeaderPcrNotZero",
                      [] { return with_word(two_bank_header(), HEADER_PCR, 1); },
                      [] { return two_bank_event(7, EV_POST_CODE, {1}); }, 0},
        EventSizeCase{"HeaderNotNoAction",
                      [] { return with_word(two_bank_header(), HEADER_TYPE, EV_POST_CODE); },
                      [] { return two_bank_event(7, EV_POST_CODE, {1}); }, 0},
        EventSizeCase{"HeaderDigestByteSet",
                      [] { return with_byte(two_bank_header(), HEADER_DIGEST + 19, 1); },
                      [] { return two_bank_event(7, EV_POST_CODE, {1}); }, 0},
        EventSizeCase{"HeaderOtherSignature",
                      [] { return with_byte(two_bank_header(), HEADER_SIGNATURE + 14, '2'); },
                      [] { return two_bank_event(7, EV_POST_CODE, {1}); }, 0},
        EventSizeCase{"HeaderSignatureWithoutItsNul",
                      [] { return with_byte(two_bank_header(), HEADER_SIGNATURE + 15, ' '); },
                      [] { return two_bank_event(7, EV_POST_CODE, {1}); }, 0},
        EventSizeCase{"HeaderWithoutAlgorithms", [] { return tcg_spec_id_header({}); },
                      [] { return tcg_pcr_event2(7, EV_POST_CODE, {}, {1}); }, 0},
        EventSizeCase{
            "DigestCountDiffersFromTheHeader", two_bank_header,
            [] {
              // One digest against a header that lists two. SHA-1 itself is known, so the
              // differing count is the reason for the 0.
              return tcg_pcr_event2(7, EV_POST_CODE, {{TPM_ALG_SHA1, filled(20, 1)}}, {1});
            },
            0},
        // Bounds of this implementation: the header's list must lie in its
        // own data, and a size must fit 32 bits.
        EventSizeCase{"HeaderListLongerThanItsEvent",
                      [] {
                        // The list has two entries but its count is patched to 3, so reading a
                        // third would go past the header event's own data.
                        return with_word(
                            tcg_spec_id_header({{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}}),
                            HEADER_ALGORITHM_COUNT, 3);
                      },
                      [] {
                        // Three digests agree with the patched count, and their algorithm is the
                        // first in the list. Neither the count check nor the lookup can explain
                        // the 0, which leaves the overlong list.
                        return tcg_pcr_event2(7, EV_POST_CODE,
                                              {{TPM_ALG_SHA1, filled(20, 1)},
                                               {TPM_ALG_SHA1, filled(20, 1)},
                                               {TPM_ALG_SHA1, filled(20, 1)}},
                                              {1});
                      },
                      0},
        EventSizeCase{"EventSizeBeyond32Bits", two_bank_header,
                      [] {
                        // With no data, the size word is the last 4 bytes of the event. The true
                        // size would be 72 + 0xfffffff0 = 0x100000038, which cut to 32 bits would
                        // look like a harmless 56.
                        Bytes event = two_bank_event(7, EV_POST_CODE, {});
                        return with_word(event, event.size() - 4, 0xfffffff0);
                      },
                      0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Size of the final events ----

struct FinalEventsCase {
  const char *name;
  bool table;
  // The count written into the table. It may differ from the number of events actually placed
  // there, which is how the cases test where the walk stops.
  uint64_t number_of_events;
  std::vector<Bytes> events;
  uint32_t size;
  friend std::ostream &operator<<(std::ostream &out, const FinalEventsCase &c) {
    return out << c.name;
  }
};

class FinalEventsSize : public FakeFirmwareTest,
                        public ::testing::WithParamInterface<FinalEventsCase> {};

const Bytes FINAL_A = two_bank_event(1, EV_POST_CODE, filled(7, 1));   // 79 bytes
const Bytes FINAL_B = two_bank_event(2, EV_POST_CODE, filled(30, 2));  // 102 bytes
// Well formed apart from its second digest, whose algorithm two_bank_header doesn't list, so its
// size comes out as 0.
const Bytes FINAL_UNKNOWN = tcg_pcr_event2(
    3, EV_POST_CODE, {{TPM_ALG_SHA1, filled(20, 1)}, {TPM_ALG_SM3_256, filled(32, 1)}}, {1});

TEST_P(FinalEventsSize, AddsTheEventsUpToTheFirstBadOne) {
  const FinalEventsCase &c = GetParam();
  // The case list writes these sizes as numbers. Fixing them here makes a change in the event
  // builders fail at this point and not as a puzzling wrong sum.
  ASSERT_EQ(FINAL_A.size(), 79u);
  ASSERT_EQ(FINAL_B.size(), 102u);
  Bytes header = two_bank_header();
  const uint8_t *table =
      c.table ? firmware.publish_final_events(c.number_of_events, c.events) : nullptr;
  EXPECT_EQ(final_events_size(table, header.data()), c.size);
}

// The walk ends at the count or at the first event of size 0, so FINAL_B after the unknown one is
// not added although it is good itself. The count is taken from its low 32 bits as a signed
// number: 0x100000002 counts as 2, 0x100000000 as 0, and 0xffffffff as -1, which adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Tables, FinalEventsSize,
    ::testing::Values(
        FinalEventsCase{"NoTable", false, 0, {}, 0},
        FinalEventsCase{"NoEvents", true, 0, {FINAL_A}, 0},
        FinalEventsCase{"TwoEvents", true, 2, {FINAL_A, FINAL_B}, 79 + 102},
        FinalEventsCase{"CountEndsTheWalk", true, 1, {FINAL_A, FINAL_B}, 79},
        FinalEventsCase{"BadEventEndsTheWalk", true, 3, {FINAL_A, FINAL_UNKNOWN, FINAL_B}, 79},
        FinalEventsCase{"HighWordOnlyCountsNothing", true, 0x100000000ull, {FINAL_A}, 0},
        FinalEventsCase{"NegativeLowWordCountsNothing", true, 0xffffffffull, {FINAL_A}, 0},
        FinalEventsCase{"HighWordIsIgnored", true, 0x100000002ull, {FINAL_A, FINAL_B}, 79 + 102}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The copy ----

class TpmEventLog : public FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    firmware.install_tcg2();
    log_threshold = LOG_THRESHOLD_DEFAULT;
  }

  // The installed record's whole block, as the kernel reads it.
  Bytes installed_block() const {
    // Returns empty bytes if there is no table entry, or if the entry doesn't point to the start
    // of a live block. An expected record has at least 12 bytes, so an empty result can't match
    // one by accident.
    const void *record = firmware.tables.find(EVENT_LOG_CONFIG_TABLE_GUID);
    if (record == nullptr)
      return {};
    const Allocation *block = firmware.memory.live_at(reinterpret_cast<uintptr_t>(record));
    if (block == nullptr || block->address != reinterpret_cast<uintptr_t>(record))
      return {};
    const uint8_t *bytes = static_cast<const uint8_t *>(record);
    return Bytes(bytes, bytes + block->size);
  }

  // The layout is log size (4), final events size (4), format (1), the log itself, and 3 zero
  // bytes at the end. The block is thus 12 bytes longer than the log, and the log starts at offset
  // 9.
  static Bytes record_of(uint32_t final_size, uint8_t format, const Bytes &log) {
    return joined(
        {le32(static_cast<uint32_t>(log.size())), le32(final_size), {format}, log, {0, 0, 0}});
  }

  // For runs that must end without a record: no table entry, no live pool memory, no output.
  // Blocks that were allocated and freed again are accepted.
  void expect_nothing_left() const {
    EXPECT_EQ(firmware.tables.find(EVENT_LOG_CONFIG_TABLE_GUID), nullptr);
    EXPECT_THAT(firmware.memory.live(), IsEmpty());
    EXPECT_THAT(firmware.console.chunks, IsEmpty());
  }
};

// The firmware without install_tcg2, where the protocol lookup finds nothing unless a test
// installs something itself.
class NoTpmEventLog : public FakeFirmwareTest {};

TEST_F(NoTpmEventLog, StepEndsAtTheLookup) {
  capture_tpm_event_log();
  EXPECT_THAT(firmware.calls.trace, ElementsAre("LocateProtocol"));
  EXPECT_THAT(firmware.memory.ledger, IsEmpty());
  EXPECT_THAT(firmware.tables.entries, IsEmpty());
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

// A lookup that answers success with a null interface: no TPM either.
TEST_F(NoTpmEventLog, NullInterfaceIsNoTpm) {
  // The lookup itself succeeds here, so a check of its status alone would go on to call through a
  // null pointer.
  firmware.protocols.install(nullptr, EFI_TCG2_PROTOCOL_GUID, nullptr);
  capture_tpm_event_log();
  EXPECT_THAT(firmware.calls.trace, ElementsAre("LocateProtocol"));
  EXPECT_THAT(firmware.memory.ledger, IsEmpty());
  EXPECT_THAT(firmware.tables.entries, IsEmpty());
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

TEST_F(TpmEventLog, Format1RecordByteForByte) {
  // The last event starts 0x100 bytes into the log and carries 10 bytes.
  Bytes first = tcg_pcr_event(0, EV_POST_CODE, filled(0x100 - 32, 0x31));
  // The log's length can't be read directly: it is the offset of the last event plus that event's
  // own size, here 0x100 + 32 + 10 = 298.
  Bytes last = tcg_pcr_event(4, EV_SEPARATOR, filled(10, 0x32));
  firmware.publish_event_log(FORMAT_1, {first, last});
  capture_tpm_event_log();

  Bytes log = joined({first, last});
  ASSERT_EQ(log.size(), 298u);
  EXPECT_EQ(installed_block(), record_of(0, 1, log));
  const Allocation &block = firmware.memory.ledger.back();
  EXPECT_EQ(block.memory_type, EfiLoaderData);
  // The 298 bytes of log plus the 12 bytes that record_of adds.
  EXPECT_EQ(block.size, 298u + 12);
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

TEST_F(TpmEventLog, Format1CountsNoFinalEvents) {
  // Even behind a log that starts like a format-2 one.
  Bytes header = two_bank_header();
  Bytes only = tcg_pcr_event(0, EV_POST_CODE, {1});
  firmware.publish_event_log(FORMAT_1, {header, only});
  // The table holds a countable event, so the expected final size of 0 shows that format 1 doesn't
  // look at it.
  firmware.publish_final_events(1, {FINAL_A});
  capture_tpm_event_log();
  EXPECT_EQ(installed_block(), record_of(0, 1, joined({header, only})));
}

TEST_F(TpmEventLog, Format2RecordByteForByte) {
  Bytes header = two_bank_header();
  Bytes first = two_bank_event(0, EV_POST_CODE, filled(9, 0x41), 0xa1);
  Bytes last = two_bank_event(7, EV_SEPARATOR, filled(4, 0x42), 0xa2);
  firmware.publish_event_log(FORMAT_2, {header, first, last});
  // A format-1 log is on offer too, but the single GetEventLog call checked below shows that it
  // isn't asked for once format 2 has answered.
  firmware.publish_event_log(FORMAT_1, {tcg_pcr_event(0, EV_POST_CODE, {1})});
  firmware.publish_final_events(2, {FINAL_A, FINAL_B});
  capture_tpm_event_log();

  EXPECT_EQ(installed_block(), record_of(79 + 102, 2, joined({header, first, last})));
  EXPECT_EQ(firmware.calls.count("Tcg2.GetEventLog"), 1u);
  // No FreePool follows: after a successful install the record stays allocated for whoever reads
  // the table.
  EXPECT_THAT(firmware.calls.trace, ElementsAre("LocateProtocol", "Tcg2.GetEventLog",
                                                "AllocatePool", "InstallConfigurationTable"));
}

TEST_F(TpmEventLog, Format2WithoutFinalEventsTable) {
  Bytes header = two_bank_header();
  Bytes only = two_bank_event(0, EV_POST_CODE, {5});
  firmware.publish_event_log(FORMAT_2, {header, only});
  capture_tpm_event_log();
  // The log is copied in full even without a final-events table, and that size is simply 0.
  EXPECT_EQ(installed_block(), record_of(0, 2, joined({header, only})));
}

// ---- Choosing the format ----

struct FormatCase {
  const char *name;
  bool format2;               // a format-2 log is published ...
  EFI_STATUS format2_status;  // ... with this answer
  // A successful answer with location 0 means there is no log, and is treated like a failed call.
  bool format2_location_zero;
  bool format1;
  EFI_STATUS format1_status;
  bool format1_location_zero;
  int taken;       // 0: none
  unsigned calls;  // GetEventLog calls
  friend std::ostream &operator<<(std::ostream &out, const FormatCase &c) { return out << c.name; }
};

class FormatChoice : public TpmEventLog, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatChoice, PrefersFormat2) {
  const FormatCase &c = GetParam();
  // The expected copy is built separately from the published events, with data 2 for format 2 and
  // 1 for format 1, so the two logs can't be confused.
  Bytes log2 = joined({two_bank_header(), two_bank_event(0, EV_POST_CODE, {2})});
  Bytes log1 = tcg_pcr_event(0, EV_POST_CODE, {1});
  if (c.format2) {
    // The answer is held by reference, so the change of location below reaches the fake before the
    // capture runs.
    auto &answer = firmware.publish_event_log(
        FORMAT_2, {two_bank_header(), two_bank_event(0, EV_POST_CODE, {2})}, c.format2_status);
    if (c.format2_location_zero)
      answer.location = 0;
  }
  if (c.format1) {
    auto &answer = firmware.publish_event_log(FORMAT_1, {log1}, c.format1_status);
    if (c.format1_location_zero)
      answer.location = 0;
  }
  capture_tpm_event_log();

  EXPECT_EQ(firmware.calls.count("Tcg2.GetEventLog"), c.calls);
  if (c.taken == 0) {
    expect_nothing_left();
    // With no usable log the code must stop before it allocates, which is stricter than freeing
    // the block afterwards.
    EXPECT_EQ(firmware.calls.count("AllocatePool"), 0u);
  } else if (c.taken == 1) {
    EXPECT_EQ(installed_block(), record_of(0, 1, log1));
  } else {
    EXPECT_EQ(installed_block(), record_of(0, 2, log2));
  }
}

// One GetEventLog call is enough only if format 2 gives a log at a non-zero location. Otherwise
// format 1 is asked as well, and if that fails or gives location 0, nothing is installed.
INSTANTIATE_TEST_SUITE_P(
    Firmware, FormatChoice,
    ::testing::Values(
        FormatCase{"BothFormats", true, EFI_SUCCESS, false, true, EFI_SUCCESS, false, 2, 1},
        FormatCase{"Format2AtLocationZero", true, EFI_SUCCESS, true, true, EFI_SUCCESS, false, 1,
                   2},
        FormatCase{"Format2Fails", true, EFI_DEVICE_ERROR, false, true, EFI_SUCCESS, false, 1, 2},
        FormatCase{"OnlyFormat1", false, EFI_SUCCESS, false, true, EFI_SUCCESS, false, 1, 2},
        FormatCase{"Format1AtLocationZero", false, EFI_SUCCESS, false, true, EFI_SUCCESS, true, 0,
                   2},
        FormatCase{"Format1Fails", true, EFI_DEVICE_ERROR, false, true, EFI_DEVICE_ERROR, false, 0,
                   2},
        FormatCase{"NoLog", false, EFI_SUCCESS, false, false, EFI_SUCCESS, false, 0, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- A format-2 last event that fails its checks ----

struct LastEventCase {
  const char *name;
  std::function<Bytes()> header;
  std::function<Bytes()> last;
  // 79 if the header is still usable, 0 if the header is what's broken, since the final events are
  // measured with the same header.
  uint32_t final_size;  // of a final-events table holding FINAL_A
  friend std::ostream &operator<<(std::ostream &out, const LastEventCase &c) {
    return out << c.name;
  }
};

class FailedLastEvent : public TpmEventLog, public ::testing::WithParamInterface<LastEventCase> {};

TEST_P(FailedLastEvent, CopyEndsWhereTheLastEventBegins) {
  const LastEventCase &c = GetParam();
  Bytes header = c.header();
  Bytes middle = two_bank_event(0, EV_POST_CODE, filled(3, 0x51));
  firmware.publish_event_log(FORMAT_2, {header, middle, c.last()});
  firmware.publish_final_events(1, {FINAL_A});
  capture_tpm_event_log();
  // The last event can't be measured, so its size counts as 0 and the log ends at its start. The
  // header and the middle event are still copied, and a record is installed all the same.
  EXPECT_EQ(installed_block(), record_of(c.final_size, 2, joined({header, middle})));
}

// The first three cases break the header, which spoils the last event and the final events
// together. The other three leave the header good and break just the last event, so FINAL_A still
// counts with its 79 bytes.
INSTANTIATE_TEST_SUITE_P(
    Checks, FailedLastEvent,
    ::testing::Values(
        LastEventCase{"HeaderDigestByteSet",
                      [] { return with_byte(two_bank_header(), HEADER_DIGEST, 0x80); },
                      [] { return two_bank_event(7, EV_SEPARATOR, {1}); }, 0},
        LastEventCase{"HeaderOtherSignature",
                      [] { return with_byte(two_bank_header(), HEADER_SIGNATURE, 's'); },
                      [] { return two_bank_event(7, EV_SEPARATOR, {1}); }, 0},
        LastEventCase{"HeaderWithoutAlgorithms",
                      [] { return with_word(two_bank_header(), HEADER_ALGORITHM_COUNT, 0); },
                      [] { return tcg_pcr_event2(7, EV_SEPARATOR, {}, {1}); }, 0},
        LastEventCase{
            "DigestCountDiffers", two_bank_header,
            [] {
              return tcg_pcr_event2(7, EV_SEPARATOR, {{TPM_ALG_SHA1, filled(20, 1)}}, {1});
            },
            79},
        LastEventCase{"UnknownAlgorithm", two_bank_header, [] { return FINAL_UNKNOWN; }, 79},
        LastEventCase{"TypeAndSizeZero", two_bank_header, [] { return two_bank_event(7, 0, {}); },
                      79}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TpmEventLog, EmptyFormat2LogStillCountsTheFinalEvents) {
  auto &answer = firmware.publish_event_log(FORMAT_2, {two_bank_header()});
  // A last entry of 0 marks the log as empty. Its location still points to the header, which is
  // needed to measure the final events: 79 + 102 = 181.
  answer.last_entry = 0;
  firmware.publish_final_events(2, {FINAL_A, FINAL_B});
  capture_tpm_event_log();
  Bytes block = installed_block();
  EXPECT_EQ(block, record_of(79 + 102, 2, {}));
  // An empty log leaves just the fixed part of the record: 9 bytes of fields and 3 trailing zeros.
  EXPECT_EQ(block.size(), 12u);
}

TEST_F(TpmEventLog, EmptyFormat1Log) {
  auto &answer = firmware.publish_event_log(FORMAT_1, {tcg_pcr_event(0, EV_POST_CODE, {1})});
  // One event is in memory, but the zero last entry takes precedence, so its bytes must not appear
  // in the record.
  answer.last_entry = 0;
  capture_tpm_event_log();
  EXPECT_EQ(installed_block(), record_of(0, 1, {}));
}

TEST_F(TpmEventLog, OnlyTheLowWordsOfTheAddressesAreUsed) {
  Bytes header = two_bank_header();
  Bytes only = two_bank_event(0, EV_POST_CODE, {5});
  auto &answer = firmware.publish_event_log(FORMAT_2, {header, only});
  // Sets bits 32 and 34 of both addresses. The copy must come out unchanged, which shows that the
  // upper half is dropped before the address is used.
  answer.location |= 0x500000000ull;
  answer.last_entry |= 0x500000000ull;
  capture_tpm_event_log();
  EXPECT_EQ(installed_block(), record_of(0, 2, joined({header, only})));
}

// ---- Failures ----

TEST_F(TpmEventLog, FailedAllocationIsReported) {
  firmware.publish_event_log(FORMAT_1, {tcg_pcr_event(0, EV_POST_CODE, {1})});
  // The record is the first pool allocation of the capture, so failing the first call hits exactly
  // that one.
  firmware.calls.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  capture_tpm_event_log();
  EXPECT_EQ(firmware.console.text(),
            "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
  EXPECT_EQ(firmware.tables.find(EVENT_LOG_CONFIG_TABLE_GUID), nullptr);
  EXPECT_EQ(firmware.calls.count("InstallConfigurationTable"), 0u);
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
}

TEST_F(TpmEventLog, FailedInstallFreesTheRecordSilently) {
  firmware.publish_event_log(FORMAT_1, {tcg_pcr_event(0, EV_POST_CODE, {1})});
  firmware.calls.fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  capture_tpm_event_log();
  // The lookups are filtered out to leave the order that matters: the record is freed only after
  // the install has failed.
  EXPECT_THAT(firmware.calls.trace_without({"LocateProtocol", "Tcg2.GetEventLog"}),
              ElementsAre("AllocatePool", "InstallConfigurationTable", "FreePool"));
  // In contrast to a failed allocation, nothing is printed here.
  expect_nothing_left();
}

// A log whose sizes cannot be right is not copied: the record's size would
// wrap and the copy overrun it.
TEST_F(TpmEventLog, LastEntryBelowTheLogStartIsNotCopied) {
  // The last entry names an event 0x100 bytes before the log's start.
  auto &answer = firmware.publish_event_log(
      FORMAT_1,
      {tcg_pcr_event(0, EV_POST_CODE, {1}), tcg_pcr_event(0, EV_POST_CODE, filled(0x200, 0))});
  // The last entry takes the old start of the log, and the start then moves up by 0x100. The two
  // events span 33 + 544 = 577 bytes, so the new start is still inside published memory. The
  // length would be 33 - 256, a negative number.
  answer.last_entry = answer.location;
  answer.location += 0x100;
  capture_tpm_event_log();
  expect_nothing_left();
  EXPECT_EQ(firmware.calls.count("AllocatePool"), 0u);
}

TEST_F(TpmEventLog, Format1SizeBeyond32BitsIsNotCopied) {
  // Offset 0x1c is the data size word of a format-1 event. The event's size would be 32 +
  // 0xfffffff0 = 0x100000010, which cut to 32 bits would pass for 16 bytes.
  Bytes last = with_word(tcg_pcr_event(0, EV_POST_CODE, {}), 0x1c, 0xfffffff0);
  firmware.publish_event_log(FORMAT_1, {tcg_pcr_event(0, EV_POST_CODE, {1}), last});
  capture_tpm_event_log();
  expect_nothing_left();
  // The size has to be refused before memory is requested for it, not after.
  EXPECT_EQ(firmware.calls.count("AllocatePool"), 0u);
}

}  // namespace
