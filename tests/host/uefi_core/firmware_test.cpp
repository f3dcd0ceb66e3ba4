// The configuration-table lookup.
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

}  // namespace
