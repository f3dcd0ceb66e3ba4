// The processor-state record and the LPAE check, against the fake firmware
// and its processor.
#include <cstring>
#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/cpu_state.h"

namespace {

using fake_uefi::Allocation;
using fake_uefi::FakeFirmwareTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t SVC_MASKED = 0x600001d3;
constexpr uint32_t HYP_MASKED = 0x600001da;
constexpr uint32_t SYSTEM_MODE = 0x0000001f;
constexpr uint32_t SCTLR_MMU_ON = 0x00c5187d;
constexpr uint32_t SCTLR_MMU_OFF = 0x00c50878;
constexpr uint32_t HSCTLR_MMU_OFF = 0x30c50818;
constexpr uint32_t HSCTLR_MMU_ON = 0x30c51835;
constexpr uint32_t WITH_LPAE = 0x10201105;

class CpuState : public FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    cpu_state_record = nullptr;
    log_threshold = LOG_THRESHOLD_DEFAULT;
  }
  void TearDown() override {
    cpu_state_record = nullptr;
    FakeFirmwareTest::TearDown();
  }

  void set_processor(uint32_t cpsr, uint32_t sctlr, uint32_t hsctlr, uint32_t id_mmfr0) {
    firmware.processor.cpsr = cpsr;
    firmware.processor.sctlr = sctlr;
    firmware.processor.hsctlr = hsctlr;
    firmware.processor.id_mmfr0 = id_mmfr0;
  }

  const CpuStateRecord *installed() const {
    return static_cast<const CpuStateRecord *>(firmware.tables.find(CPU_STATE_CONFIG_TABLE_GUID));
  }
};

// ---- The entry state ----

struct EntryCase {
  const char *name;
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  const char *message;
  uint32_t entry_control;
  const char *control_read;
  friend std::ostream &operator<<(std::ostream &out, const EntryCase &c) { return out << c.name; }
};

class EntryState : public CpuState, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryState, IsPrintedAndRecorded) {
  const EntryCase &c = GetParam();
  set_processor(c.cpsr, c.sctlr, c.hsctlr, WITH_LPAE);
  ASSERT_EQ(record_entry_cpu_state(), EFI_SUCCESS);

  EXPECT_EQ(firmware.console.text(), std::string("EFI stub: ") + c.message + "\r\n");
  const CpuStateRecord *record = installed();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record, cpu_state_record);
  EXPECT_EQ(record->entry_cpsr, c.cpsr);
  EXPECT_EQ(record->entry_control, c.entry_control);
  EXPECT_THAT(firmware.processor.reads, ElementsAre("CPSR", c.control_read, "ID_MMFR0"));

  ASSERT_EQ(firmware.memory.ledger.size(), 1u);
  const Allocation &pool = firmware.memory.ledger[0];
  EXPECT_EQ(pool.kind, Allocation::POOL);
  EXPECT_EQ(pool.memory_type, EfiLoaderData);
  EXPECT_EQ(pool.size, 16u);
  EXPECT_TRUE(pool.live());
  EXPECT_EQ(pool.address, reinterpret_cast<uintptr_t>(record));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EntryState,
    ::testing::Values(EntryCase{"SvcMmuOn", SVC_MASKED, SCTLR_MMU_ON, HSCTLR_MMU_OFF,
                                "Entering in SVC mode with MMU enabled", SCTLR_MMU_ON, "SCTLR"},
                      EntryCase{"SvcMmuOff", SVC_MASKED, SCTLR_MMU_OFF, HSCTLR_MMU_ON,
                                "Entering in SVC mode with MMU disabled", SCTLR_MMU_OFF, "SCTLR"},
                      EntryCase{"HypMmuOff", HYP_MASKED, SCTLR_MMU_ON, HSCTLR_MMU_OFF,
                                "Entering in HYP mode with MMU disabled", HSCTLR_MMU_OFF, "HSCTLR"},
                      EntryCase{"HypMmuOn", HYP_MASKED, SCTLR_MMU_OFF, HSCTLR_MMU_ON,
                                "Entering in HYP mode with MMU enabled", HSCTLR_MMU_ON, "HSCTLR"},
                      // Every mode but HYP is reported as SVC, with SCTLR.
                      EntryCase{"SystemModeCountsAsSvc", SYSTEM_MODE, SCTLR_MMU_ON, HSCTLR_MMU_OFF,
                                "Entering in SVC mode with MMU enabled", SCTLR_MMU_ON, "SCTLR"},
                      // Only the mode bits decide: HYP's value in other bits is not HYP.
                      EntryCase{"HypBitsOutsideTheModeField", 0x1a00001b, SCTLR_MMU_ON,
                                HSCTLR_MMU_OFF, "Entering in SVC mode with MMU enabled",
                                SCTLR_MMU_ON, "SCTLR"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The LPAE check ----

struct LpaeCase {
  const char *name;
  uint32_t id_mmfr0;
  bool accepted;
  friend std::ostream &operator<<(std::ostream &out, const LpaeCase &c) { return out << c.name; }
};

class LpaeCheck : public CpuState, public ::testing::WithParamInterface<LpaeCase> {};

TEST_P(LpaeCheck, AcceptsOnlyVmsaFiveToSeven) {
  const LpaeCase &c = GetParam();
  set_processor(SVC_MASKED, SCTLR_MMU_ON, HSCTLR_MMU_OFF, c.id_mmfr0);
  EFI_STATUS status = record_entry_cpu_state();

  std::string entering = "EFI stub: Entering in SVC mode with MMU enabled\r\n";
  if (c.accepted) {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(firmware.console.text(), entering);
    EXPECT_NE(installed(), nullptr);
    return;
  }
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(firmware.console.text(),
            entering + "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
  // Installed, then withdrawn; the record freed: nothing is left behind.
  EXPECT_EQ(installed(), nullptr);
  ASSERT_EQ(firmware.tables.history.size(), 2u);
  EXPECT_NE(firmware.tables.history[0].table, nullptr);
  EXPECT_EQ(firmware.tables.history[1].table, nullptr);
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
  EXPECT_EQ(cpu_state_record, nullptr);
  EXPECT_THAT(firmware.calls.trace_without({"ConOut.OutputString"}),
              ElementsAre("AllocatePool", "InstallConfigurationTable", "InstallConfigurationTable",
                          "FreePool"));
}

INSTANTIATE_TEST_SUITE_P(VmsaField, LpaeCheck,
                         ::testing::Values(LpaeCase{"None", 0x00000000, false},
                                           LpaeCase{"Vmsa4ShortDescriptorsOnly", 0x10201104, false},
                                           LpaeCase{"Vmsa5", 0x10201105, true},
                                           LpaeCase{"Vmsa6", 0x10201106, true},
                                           LpaeCase{"Vmsa7", 0x10201107, true},
                                           LpaeCase{"Vmsa8", 0x10201108, false},
                                           LpaeCase{"Vmsa15", 0x1020110f, false},
                                           // Only bits [3:0] are looked at.
                                           LpaeCase{"OtherFieldsAllOnes", 0xfffffff5, true},
                                           LpaeCase{"OtherFieldsLookLikeFive", 0x55555550, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Failing firmware calls ----

struct FailureCase {
  const char *name;
  const char *service;
  EFI_STATUS status;
  const char *message;
  std::vector<std::string> calls;
  friend std::ostream &operator<<(std::ostream &out, const FailureCase &c) { return out << c.name; }
};

class CpuStateFailure : public CpuState, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CpuStateFailure, ReportsPassesTheStatusAndLeavesNothing) {
  const FailureCase &c = GetParam();
  firmware.calls.fail_call(c.service, 1, c.status);
  EXPECT_EQ(record_entry_cpu_state(), c.status);
  // The entry line comes first: it is printed before anything is allocated.
  EXPECT_EQ(firmware.console.text(),
            std::string("EFI stub: Entering in SVC mode with MMU enabled\r\n"
                        "EFI stub: ERROR: ") +
                c.message + "\r\n");
  EXPECT_EQ(firmware.calls.trace_without({"ConOut.OutputString"}), c.calls);
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(cpu_state_record, nullptr);
  // No LPAE verdict without a record.
  EXPECT_THAT(firmware.processor.reads, ElementsAre("CPSR", "SCTLR"));
}

INSTANTIATE_TEST_SUITE_P(Services, CpuStateFailure,
                         ::testing::Values(FailureCase{"AllocatePool",
                                                       "AllocatePool",
                                                       EFI_OUT_OF_RESOURCES,
                                                       "allocate_pool() failed",
                                                       {"AllocatePool"}},
                                           FailureCase{"InstallConfigurationTable",
                                                       "InstallConfigurationTable",
                                                       EFI_OUT_OF_RESOURCES,
                                                       "install_configuration_table() failed",
                                                       {"AllocatePool", "InstallConfigurationTable",
                                                        "FreePool"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CpuState, QuietHidesTheEntryLineNotTheErrors) {
  log_threshold = LOG_THRESHOLD_QUIET;
  firmware.processor.id_mmfr0 = 0;
  EXPECT_EQ(record_entry_cpu_state(), EFI_UNSUPPORTED);
  EXPECT_EQ(firmware.console.text(),
            "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
  log_threshold = LOG_THRESHOLD_DEFAULT;
}

// ---- The hand-over state ----

struct HandoverCase {
  const char *name;
  uint32_t cpsr;
  uint32_t handover_control;
  const char *control_read;
  friend std::ostream &operator<<(std::ostream &out, const HandoverCase &c) {
    return out << c.name;
  }
};

class HandoverState : public CpuState, public ::testing::WithParamInterface<HandoverCase> {};

TEST_P(HandoverState, CompletesTheRecordWithoutTheFirmware) {
  const HandoverCase &c = GetParam();
  set_processor(SVC_MASKED, SCTLR_MMU_ON, HSCTLR_MMU_OFF, WITH_LPAE);
  ASSERT_EQ(record_entry_cpu_state(), EFI_SUCCESS);
  const std::vector<std::string> calls_before = firmware.calls.trace;
  firmware.console.clear();
  firmware.processor.reads.clear();

  // The state at the hand-over differs from the entry state.
  firmware.processor.cpsr = c.cpsr;
  firmware.processor.sctlr = SCTLR_MMU_OFF;
  firmware.processor.hsctlr = HSCTLR_MMU_ON;
  record_handover_cpu_state();

  const CpuStateRecord *record = installed();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->entry_cpsr, SVC_MASKED);
  EXPECT_EQ(record->entry_control, SCTLR_MMU_ON);
  EXPECT_EQ(record->handover_cpsr, c.cpsr);
  EXPECT_EQ(record->handover_control, c.handover_control);
  EXPECT_THAT(firmware.processor.reads, ElementsAre("CPSR", c.control_read));
  // Boot services are gone at this point: no call, no message.
  EXPECT_EQ(firmware.calls.trace, calls_before);
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Modes, HandoverState,
                         ::testing::Values(HandoverCase{"Svc", SVC_MASKED, SCTLR_MMU_OFF, "SCTLR"},
                                           // Recorded before the boot wrapper drops to SVC mode.
                                           HandoverCase{"Hyp", HYP_MASKED, HSCTLR_MMU_ON,
                                                        "HSCTLR"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CpuState, RecordWordsAreLittleEndianAtFixedOffsets) {
  set_processor(HYP_MASKED, SCTLR_MMU_ON, HSCTLR_MMU_OFF, WITH_LPAE);
  ASSERT_EQ(record_entry_cpu_state(), EFI_SUCCESS);
  firmware.processor.cpsr = SVC_MASKED;
  record_handover_cpu_state();
  const uint8_t expected[16] = {0xda, 0x01, 0x00, 0x60, 0x18, 0x08, 0xc5, 0x30,
                                0xd3, 0x01, 0x00, 0x60, 0x7d, 0x18, 0xc5, 0x00};
  EXPECT_EQ(std::memcmp(installed(), expected, sizeof expected), 0);
}

}  // namespace
