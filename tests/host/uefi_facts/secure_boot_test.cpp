// The secure-boot decision, against the fake firmware's variable store.
#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/secure_boot.h"

namespace {

using fake_uefi::FakeFirmwareTest;
using fake_uefi::operator==;
using ::testing::IsEmpty;

constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Differs from VOLATILE in the non-volatile bit alone, so a case that swaps one for the other
// tests exactly that bit.
constexpr uint32_t NON_VOLATILE = EFI_VARIABLE_NON_VOLATILE | VOLATILE;

const char ENABLED_MESSAGE[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char UNKNOWN_MESSAGE[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// One variable as the firmware holds it.
struct Variable {
  // ABSENT stores nothing, VALUE stores one byte, TOO_LARGE stores two, and FAILS makes the read
  // answer with the fault. The value and attributes have no effect for ABSENT and FAILS.
  enum Kind { ABSENT, VALUE, TOO_LARGE, FAILS };
  Kind kind;
  uint8_t value;
  uint32_t attributes;
  EFI_STATUS fault;
};
constexpr Variable absent() { return {Variable::ABSENT, 0, 0, EFI_SUCCESS}; }
// Non-volatile unless told otherwise. A "MokSBStateRT" that is meant to count must therefore be
// given VOLATILE explicitly.
constexpr Variable byte(uint8_t value, uint32_t attributes = NON_VOLATILE) {
  return {Variable::VALUE, value, attributes, EFI_SUCCESS};
}
// The first of the two bytes is 1, so code that took it in spite of the size error would see a
// valid-looking value and fail the case.
constexpr Variable too_large() { return {Variable::TOO_LARGE, 1, NON_VOLATILE, EFI_SUCCESS}; }
constexpr Variable fails(EFI_STATUS status) { return {Variable::FAILS, 0, 0, status}; }

struct DecisionCase {
  const char *name;
  Variable secure_boot;
  Variable setup_mode;
  Variable mok_state;
  SecureBootState state;
  // The entire expected console output. An empty string means that nothing may be printed.
  const char *console;
  // Shows how far the decision got: 1 means it ended at "SecureBoot", 2 at "SetupMode", and 3 that
  // "MokSBStateRT" was read as well.
  unsigned reads;  // GetVariable calls
  friend std::ostream &operator<<(std::ostream &out, const DecisionCase &c) {
    return out << c.name;
  }
};

class SecureBootDecision : public FakeFirmwareTest,
                           public ::testing::WithParamInterface<DecisionCase> {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    firmware.install_variables();
    // The threshold is a global that a test can change, so it is set again here and does not
    // depend on the order of the tests.
    log_threshold = LOG_THRESHOLD_DEFAULT;
  }

  // Puts one variable of a case into the fake's store, or leaves the store alone for ABSENT so
  // that the read reports it as not found.
  void store(const std::u16string &name, const EFI_GUID &vendor, const Variable &variable) {
    switch (variable.kind) {
      case Variable::ABSENT:
        break;
      case Variable::VALUE:
        firmware.variables.set(name, vendor, variable.attributes, {variable.value});
        break;
      case Variable::TOO_LARGE:
        firmware.variables.set(name, vendor, variable.attributes, {variable.value, 0});
        break;
      case Variable::FAILS:
        // Faults are keyed by name alone, so the vendor passed in plays no part for this kind.
        firmware.variables.faults[name] = variable.fault;
        break;
    }
  }
};

// The three variables are set up before a single query, and the answer, the printed text and the
// number of reads are then checked together. The last check requires that the query allocates no
// pool memory.
TEST_P(SecureBootDecision, FollowsTheVariables) {
  const DecisionCase &c = GetParam();
  store(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot);
  store(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode);
  store(u"MokSBStateRT", MOK_STATE_VENDOR_GUID, c.mok_state);

  EXPECT_EQ(query_secure_boot_state(), c.state);
  EXPECT_EQ(firmware.console.text(), c.console);
  EXPECT_EQ(firmware.variables.reads.size(), c.reads);
  EXPECT_THAT(firmware.memory.ledger, IsEmpty());
}

// An absent "SecureBoot" means disabled, while another failure to read it means unknown, whatever
// the other variables say. A value of 0 still costs the "SetupMode" read, hence 2 reads. With
// secure boot on in user mode, just one thing disables it: a "MokSBStateRT" that is readable,
// volatile and exactly 1. If it is absent, unreadable, too large, non-volatile or holds another
// value, the state stays enabled.
INSTANTIATE_TEST_SUITE_P(
    Variables, SecureBootDecision,
    ::testing::Values(DecisionCase{"NoSecureBootVariable", absent(), byte(0), absent(),
                                   SECURE_BOOT_DISABLED, "", 1},
                      DecisionCase{"SecureBootOff", byte(0), byte(0), byte(1, VOLATILE),
                                   SECURE_BOOT_DISABLED, "", 2},
                      DecisionCase{"SecureBootOnUserMode", byte(1), byte(0), absent(),
                                   SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
                      DecisionCase{"SecureBootOnSetupMode", byte(1), byte(1), absent(),
                                   SECURE_BOOT_DISABLED, "", 2},
                      // Only 0 is off; only 1 is setup mode.
                      DecisionCase{"SecureBootTwoCountsAsOn", byte(2), byte(0), absent(),
                                   SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
                      DecisionCase{"SetupModeTwoCountsAsUserMode", byte(1), byte(2), absent(),
                                   SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
                      // A failed "SetupMode" read means user mode: "MokSBStateRT" decides.
                      DecisionCase{"SetupModeUnreadableMokAbsent", byte(1), fails(EFI_DEVICE_ERROR),
                                   absent(), SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
                      DecisionCase{"SetupModeUnreadableMokOff", byte(1), fails(EFI_DEVICE_ERROR),
                                   byte(1, VOLATILE), SECURE_BOOT_DISABLED, "", 3},
                      DecisionCase{"SetupModeAbsent", byte(1), absent(), absent(),
                                   SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
                      DecisionCase{"SetupModeTooLarge", byte(1), too_large(), absent(),
                                   SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
                      DecisionCase{"VolatileMokOffDisables", byte(1), byte(0), byte(1, VOLATILE),
                                   SECURE_BOOT_DISABLED, "", 3},
                      DecisionCase{"NonVolatileMokOffDoesNotCount", byte(1), byte(0),
                                   byte(1, NON_VOLATILE), SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
                      DecisionCase{"VolatileMokTwoDoesNotCount", byte(1), byte(0),
                                   byte(2, VOLATILE), SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
                      DecisionCase{"VolatileMokZeroDoesNotCount", byte(1), byte(0),
                                   byte(0, VOLATILE), SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
                      DecisionCase{"MokUnreadable", byte(1), byte(0), fails(EFI_DEVICE_ERROR),
                                   SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
                      DecisionCase{"MokTooLarge", byte(1), byte(0), too_large(),
                                   SECURE_BOOT_ENABLED, ENABLED_MESSAGE, 3},
                      DecisionCase{"SecureBootUnreadable", fails(EFI_DEVICE_ERROR), byte(0),
                                   absent(), SECURE_BOOT_UNKNOWN, UNKNOWN_MESSAGE, 1},
                      DecisionCase{"SecureBootTooLarge", too_large(), byte(0), absent(),
                                   SECURE_BOOT_UNKNOWN, UNKNOWN_MESSAGE, 1},
                      DecisionCase{"SecureBootUnreadableWithMokOff", fails(EFI_SECURITY_VIOLATION),
                                   byte(0), byte(1, VOLATILE), SECURE_BOOT_UNKNOWN, UNKNOWN_MESSAGE,
                                   1}),
    [](const auto &info) { return std::string(info.param.name); });

// Reuses the set-up of the parameterized fixture for plain TEST_F tests. These have no parameter,
// so GetParam must not be called in them.
class SecureBootReads : public SecureBootDecision {};

TEST_F(SecureBootReads, AskForOneByteAndMokAttributesOnly) {
  firmware.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, NON_VOLATILE, {1});
  firmware.variables.set(u"SetupMode", EFI_GLOBAL_VARIABLE, NON_VOLATILE, {0});
  firmware.variables.set(u"MokSBStateRT", MOK_STATE_VENDOR_GUID, VOLATILE, {0});
  // The same names under other vendors are not the variables asked for.
  firmware.variables.set(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
  // This decoy and the one above would each turn the answer to disabled if the vendor were
  // ignored: a volatile 1 for "MokSBStateRT", and setup mode on.
  firmware.variables.set(u"SetupMode", MOK_STATE_VENDOR_GUID, VOLATILE, {1});
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);

  const auto &reads = firmware.variables.reads;
  // Fatal on purpose of the loop below, which indexes three entries.
  ASSERT_EQ(reads.size(), 3u);
  const std::u16string names[] = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
  const EFI_GUID vendors[] = {EFI_GLOBAL_VARIABLE, EFI_GLOBAL_VARIABLE, MOK_STATE_VENDOR_GUID};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(reads[i].name, names[i]) << i;
    EXPECT_TRUE(reads[i].vendor == vendors[i]) << i;
    // The buffer offered is one byte, which is why a two-byte variable ends as a failed read and
    // not as a value.
    EXPECT_EQ(reads[i].size_in, 1u) << i;
    // True for index 2 alone: "MokSBStateRT" is the variable whose attributes take part in the
    // decision.
    EXPECT_EQ(reads[i].attributes_asked, i == 2) << i;
    EXPECT_EQ(reads[i].status, EFI_SUCCESS) << i;
  }
}

TEST_F(SecureBootReads, EnabledLineIsInformationAndHiddenWhenQuiet) {
  firmware.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, NON_VOLATILE, {1});
  // Raising the bar for output must hide the message without changing the state returned.
  log_threshold = LOG_THRESHOLD_QUIET;
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
  // The checks above are non-fatal, so this line runs even if they fail and the quiet setting
  // doesn't leak into tests that leave the threshold alone.
  log_threshold = LOG_THRESHOLD_DEFAULT;
}

}  // namespace
