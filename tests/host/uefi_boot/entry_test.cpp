// The PE entry point's check of the system table: a table that is not one
// is refused before anything else happens.
#include <cstring>

#include "boot_fixture.h"
#include "uefi_stub/entry.h"
#include "uefi_stub/firmware.h"

namespace uefi_boot_test {
namespace {

using ::testing::IsEmpty;

class EntrySignature : public BootTest {};

struct SignatureCase {
  const char *name;
  uint64_t signature;
};

TEST_F(EntrySignature, AnythingButTheSystemTableSignatureIsRefusedUntouched) {
  const SignatureCase cases[] = {
      {"zero", 0},
      {"last byte changed (IBI SYSU)", 0x5553595320494249ull},
      {"byte-swapped", 0x4942492053595354ull},
      {"boot-services signature", EFI_BOOT_SERVICES_SIGNATURE},
  };
  for (const SignatureCase &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_SYSTEM_TABLE table = *firmware.system_table();
    table.Hdr.Signature = c.signature;
    firmware.calls.trace.clear();
    EXPECT_EQ(uefi_image_entry(image_handle, &table), EFI_INVALID_PARAMETER);
    EXPECT_EQ(firmware_system_table, &table) << "the table is saved before it is checked";
    EXPECT_THAT(firmware.calls.trace, IsEmpty()) << "no firmware call at all";
    EXPECT_THAT(firmware.console.chunks, IsEmpty());
    EXPECT_THAT(firmware.memory.ledger, IsEmpty());
  }
}

}  // namespace
}  // namespace uefi_boot_test
