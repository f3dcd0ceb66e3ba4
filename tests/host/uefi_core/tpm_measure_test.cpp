// TPM measurements as tagged events, against the fake firmware's TCG2.
#include <cstring>
#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/tpm_measure.h"

namespace {

using fake_uefi::Allocation;
using fake_uefi::FakeFirmwareTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class TpmMeasure : public FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    firmware.install_tcg2();
    log_threshold = LOG_THRESHOLD_DEFAULT;
  }

  static uint32_t address_of(const void *data) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
  }

  const uint8_t data_[5] = {'b', 'y', 't', 'e', 's'};
};

struct RecordCase {
  const char *name;
  uint32_t kind;
  std::vector<uint8_t> record;
  friend std::ostream &operator<<(std::ostream &out, const RecordCase &c) { return out << c.name; }
};

std::vector<uint8_t> bytes_of(std::initializer_list<uint8_t> head, const char *text, size_t size) {
  std::vector<uint8_t> all(head);
  all.insert(all.end(), text, text + size);
  return all;
}

class TaggedEventRecord : public TpmMeasure, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(TaggedEventRecord, IsHandedOverByteForByte) {
  const RecordCase &c = GetParam();
  ASSERT_EQ(tpm_measure_tagged_data(address_of(data_), sizeof data_, c.kind), EFI_SUCCESS);
  ASSERT_EQ(firmware.tcg2.measurements.size(), 1u);
  const auto &measured = firmware.tcg2.measurements[0];
  EXPECT_THAT(measured.event, ElementsAreArray(c.record));
  EXPECT_EQ(measured.flags, 0u);
  EXPECT_EQ(measured.data_address, address_of(data_));
  EXPECT_EQ(measured.data_length, sizeof data_);
  EXPECT_THAT(measured.data, ElementsAreArray(data_));
  EXPECT_EQ(measured.pcr, 9u);
  EXPECT_EQ(measured.event_type, EV_EVENT_TAG);
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TaggedEventRecord,
    ::testing::Values(
        RecordCase{"Initrd", MEASURED_INITRD,
                   bytes_of({39, 0, 0, 0,               // Size
                             14, 0, 0, 0,               // HeaderSize
                             1, 0,                      // HeaderVersion
                             9, 0, 0, 0,                // PCRIndex, at offset 10
                             6, 0, 0, 0,                // EV_EVENT_TAG
                             0xec, 0x22, 0x3b, 0x8f,    // taggedEventID
                             13, 0, 0, 0},              // taggedEventDataSize
                            "Zarvo initrd", 13)},
        RecordCase{"LoadOptions", MEASURED_LOAD_OPTIONS,
                   bytes_of({52, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0,
                             0xed, 0x22, 0x3b, 0x8f, 26, 0, 0, 0},
                            "LOADED_IMAGE::LoadOptions", 26)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TpmMeasure, RecordLivesInLoaderPoolForOneCall) {
  ASSERT_EQ(tpm_measure_tagged_data(address_of(data_), sizeof data_, MEASURED_INITRD), EFI_SUCCESS);
  EXPECT_THAT(firmware.calls.trace,
              ElementsAre("LocateProtocol", "AllocatePool", "Tcg2.HashLogExtendEvent", "FreePool"));
  ASSERT_EQ(firmware.memory.ledger.size(), 1u);
  const Allocation &record = firmware.memory.ledger[0];
  EXPECT_EQ(record.memory_type, EfiLoaderData);
  EXPECT_EQ(record.size, 39u);
  EXPECT_TRUE(record.freed);
}

TEST_F(TpmMeasure, RangeOfSizeZeroGoesToTheFirmware) {
  EXPECT_EQ(tpm_measure_tagged_data(address_of(data_), 0, MEASURED_INITRD), EFI_SUCCESS);
  ASSERT_EQ(firmware.tcg2.measurements.size(), 1u);
  EXPECT_EQ(firmware.tcg2.measurements[0].data_length, 0u);

  firmware.calls.fail_call("Tcg2.HashLogExtendEvent", 2, EFI_INVALID_PARAMETER);
  EXPECT_EQ(tpm_measure_tagged_data(0, 0, MEASURED_LOAD_OPTIONS), EFI_INVALID_PARAMETER);
}

class NoTpm : public FakeFirmwareTest {};

TEST_F(NoTpm, AnswersUnsupportedSilentlyAndTakesNoMemory) {
  uint8_t data[4] = {};
  EXPECT_EQ(tpm_measure_tagged_data(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)),
                                    sizeof data, MEASURED_LOAD_OPTIONS),
            EFI_UNSUPPORTED);
  EXPECT_THAT(firmware.calls.trace, ElementsAre("LocateProtocol"));
  EXPECT_THAT(firmware.memory.ledger, IsEmpty());
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

TEST_F(TpmMeasure, OnlyTheInterfacePointerDecides) {
  // The call answers success but hands out no interface: no TPM.
  firmware.calls.fail_call("LocateProtocol", 1, EFI_SUCCESS);
  EXPECT_EQ(tpm_measure_tagged_data(address_of(data_), sizeof data_, MEASURED_INITRD),
            EFI_UNSUPPORTED);
  EXPECT_THAT(firmware.tcg2.measurements, IsEmpty());
}

TEST_F(TpmMeasure, FailedAllocationWarnsAndReturnsItsStatus) {
  firmware.calls.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(tpm_measure_tagged_data(address_of(data_), sizeof data_, MEASURED_INITRD),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(firmware.console.text(),
            "EFI stub: WARNING: Failed to measure data for event 0: 0x80000009\r\n");
  EXPECT_EQ(firmware.calls.count("Tcg2.HashLogExtendEvent"), 0u);
  EXPECT_EQ(firmware.calls.count("FreePool"), 0u);
}

TEST_F(TpmMeasure, RefusedMeasurementFreesTheRecordThenWarns) {
  firmware.calls.fail_call("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(tpm_measure_tagged_data(address_of(data_), sizeof data_, MEASURED_LOAD_OPTIONS),
            EFI_DEVICE_ERROR);
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
  EXPECT_EQ(firmware.console.text(),
            "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
  std::vector<std::string> order =
      firmware.calls.trace_without({"ConOut.OutputString", "LocateProtocol", "AllocatePool"});
  EXPECT_THAT(order, ElementsAre("Tcg2.HashLogExtendEvent", "FreePool"));
}

TEST_F(TpmMeasure, WarningIsFilteredWhenQuiet) {
  log_threshold = LOG_THRESHOLD_QUIET;
  firmware.calls.fail_call("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(tpm_measure_tagged_data(address_of(data_), sizeof data_, MEASURED_INITRD),
            EFI_DEVICE_ERROR);
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
  log_threshold = LOG_THRESHOLD_DEFAULT;
}

// Page 0 is memory: an initial RAM disk loaded there is measured like any
// other range (it is the callers that skip a missing buffer).
TEST_F(TpmMeasure, RangeInPageZeroIsMeasured) {
  EXPECT_EQ(tpm_measure_tagged_data(0, 16, MEASURED_INITRD), EFI_SUCCESS);
  ASSERT_EQ(firmware.tcg2.measurements.size(), 1u);
  EXPECT_EQ(firmware.tcg2.measurements[0].data_address, 0u);
  EXPECT_EQ(firmware.tcg2.measurements[0].data_length, 16u);
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

TEST_F(TpmMeasure, UnknownKindIsRejectedBeforeAnyCall) {
  EXPECT_EQ(tpm_measure_tagged_data(address_of(data_), sizeof data_, 2), EFI_INVALID_PARAMETER);
  EXPECT_THAT(firmware.calls.trace, IsEmpty());
}

TEST(MeasuredEventKinds, RowsAre64BytesWithNulPaddedDescriptions) {
  EXPECT_EQ(sizeof measured_event_kinds[0], 64u);
  const MeasuredEventKind &initrd = measured_event_kinds[MEASURED_INITRD];
  EXPECT_EQ(initrd.description_size, std::strlen(initrd.description) + 1);
  for (uint32_t i = initrd.description_size; i < MEASURED_DESCRIPTION_BYTES; i++)
    EXPECT_EQ(initrd.description[i], 0) << i;
  const MeasuredEventKind &options = measured_event_kinds[MEASURED_LOAD_OPTIONS];
  EXPECT_EQ(options.description_size, std::strlen(options.description) + 1);
}

}  // namespace
