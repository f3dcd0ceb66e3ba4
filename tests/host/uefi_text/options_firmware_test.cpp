// apply_command_line_options with the fake firmware: its private working
// copy, the 1023-byte bound, and the failed allocation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/options.h"

namespace {

class ApplyOptions : public fake_uefi::FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    log_threshold = LOG_THRESHOLD_DEFAULT;
    kaslr_off = 0;
    initrd_suppressed = 0;
  }
};

TEST_F(ApplyOptions, NullCommandLineChangesNothing) {
  EXPECT_EQ(apply_command_line_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(firmware.calls.count("AllocatePool"), 0u);
  EXPECT_EQ(log_threshold, LOG_THRESHOLD_DEFAULT);
}

TEST_F(ApplyOptions, ParsesAPrivateCopyAndFreesIt) {
  const std::string line = "a=\"b c\" quiet noinitrd";
  EXPECT_EQ(apply_command_line_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(log_threshold, LOG_THRESHOLD_QUIET);
  EXPECT_EQ(initrd_suppressed, 1);
  EXPECT_EQ(line, "a=\"b c\" quiet noinitrd");   // the caller's text is untouched

  ASSERT_EQ(firmware.memory.ledger.size(), 1u);
  const fake_uefi::Allocation &copy = firmware.memory.ledger[0];
  EXPECT_EQ(copy.kind, fake_uefi::Allocation::POOL);
  EXPECT_EQ(copy.memory_type, EfiLoaderData);
  EXPECT_EQ(copy.size, line.size() + 1);
  EXPECT_TRUE(copy.freed);
  EXPECT_EQ(firmware.console.text(), "");
}

TEST_F(ApplyOptions, EmptyCommandLine) {
  EXPECT_EQ(apply_command_line_options(""), EFI_SUCCESS);
  ASSERT_EQ(firmware.memory.ledger.size(), 1u);
  EXPECT_EQ(firmware.memory.ledger[0].size, 1u);
  EXPECT_TRUE(firmware.memory.ledger[0].freed);
}

// Only the first 1023 bytes are parsed: "quiet" ending on byte 1023 counts,
// one byte later it is cut to "quie".
TEST_F(ApplyOptions, ParsesOnlyTheFirst1023Bytes) {
  const std::string tail = " nokaslr " + std::string(470, 'y');
  const std::string fits = std::string(1017, 'x') + " quiet" + tail;
  const std::string cut = std::string(1018, 'x') + " quiet" + tail;
  ASSERT_GE(cut.size(), 1500u);

  EXPECT_EQ(apply_command_line_options(fits.c_str()), EFI_SUCCESS);
  EXPECT_EQ(log_threshold, LOG_THRESHOLD_QUIET);
  EXPECT_EQ(kaslr_off, 0);
  EXPECT_EQ(firmware.memory.ledger.back().size, 1024u);

  log_threshold = LOG_THRESHOLD_DEFAULT;
  EXPECT_EQ(apply_command_line_options(cut.c_str()), EFI_SUCCESS);
  EXPECT_EQ(log_threshold, LOG_THRESHOLD_DEFAULT);
  EXPECT_EQ(kaslr_off, 0);
}

TEST_F(ApplyOptions, FailedCopyReturnsItsStatusAndParsesNothing) {
  firmware.calls.fail_every_call("AllocatePool", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(apply_command_line_options("quiet nokaslr"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(log_threshold, LOG_THRESHOLD_DEFAULT);
  EXPECT_EQ(kaslr_off, 0);
  EXPECT_EQ(firmware.calls.count("FreePool"), 0u);
  EXPECT_EQ(firmware.console.text(), "");
}

}  // namespace
