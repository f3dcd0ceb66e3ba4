// The configuration-table lookup and the protocol lookup of a handle.
#include "fake_uefi/firmware_fixture.h"

namespace {

using fake_uefi::FakeFirmwareTest;

class ConfigurationTableLookup : public FakeFirmwareTest {};

TEST_F(ConfigurationTableLookup, EmptyArrayGivesNull) {
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);
}

TEST_F(ConfigurationTableLookup, FirstEntryWithTheGuidWins) {
  int other, first, second;
  firmware.tables.add(EFI_RT_PROPERTIES_TABLE_GUID, &other);
  firmware.tables.add(EFI_DTB_TABLE_GUID, &first);
  firmware.tables.add(EFI_DTB_TABLE_GUID, &second);
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), &first);
  EXPECT_EQ(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID), &other);
  EXPECT_TRUE(firmware.calls.trace.empty());   // a pure lookup
}

TEST_F(ConfigurationTableLookup, AllSixteenBytesMustMatch) {
  int table;
  EFI_GUID near_miss = EFI_DTB_TABLE_GUID;
  near_miss.Data4[7] ^= 1;
  firmware.tables.add(near_miss, &table);
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);
  EXPECT_EQ(find_configuration_table(near_miss), &table);
}

TEST_F(ConfigurationTableLookup, LooksOnlyAtTheAnnouncedEntries) {
  int table;
  firmware.tables.add(EFI_DTB_TABLE_GUID, &table);
  firmware.system_table()->NumberOfTableEntries = 0;
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);
}

// A protocol installed with a null interface counts as absent; any other
// answer of HandleProtocol is passed on as it is.
class ProtocolLookup : public FakeFirmwareTest {};

TEST_F(ProtocolLookup, NullInterfaceIsAbsent) {
  int interface_data;
  const EFI_HANDLE real = firmware.protocols.install(nullptr, EFI_RNG_PROTOCOL_GUID, &interface_data);
  const EFI_HANDLE null = firmware.protocols.install(nullptr, EFI_RNG_PROTOCOL_GUID, nullptr);
  const EFI_HANDLE other = firmware.protocols.install(nullptr, EFI_TCG2_PROTOCOL_GUID, &interface_data);
  struct Row {
    const char *label;
    EFI_HANDLE handle;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"an interface", real, EFI_SUCCESS},
      {"a null interface", null, EFI_NOT_FOUND},
      {"no such protocol", other, EFI_UNSUPPORTED},
  };
  for (const Row &row : rows) {
    void *interface = nullptr;
    EXPECT_EQ(handle_protocol_interface(row.handle, &EFI_RNG_PROTOCOL_GUID, &interface), row.status)
        << row.label;
    if (row.status == EFI_SUCCESS) EXPECT_EQ(interface, &interface_data) << row.label;
  }
}

}  // namespace
