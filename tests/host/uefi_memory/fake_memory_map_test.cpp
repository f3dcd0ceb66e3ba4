// The fake firmware's memory map, as far as the tests above rely on it.
#include <cstring>

#include "memory_fixture.h"

namespace memory_test {
namespace {

using fake_uefi::FakeMemoryMap;
using fake_uefi::memory_descriptor;
using fake_uefi::read_memory_map;
using ::testing::ElementsAre;

// Asks for the memory map through the boot services table and compares the answers with the fake's
// own state. The page arena supplies the first descriptors and extra the last, while
// descriptor_size sets their distance in a reading. Further tests cover the map key, which a
// change to memory or to the configuration tables must move, and the refusal of a buffer smaller
// than its stated size.
class FakeMap : public MemoryTest {
 protected:
  EFI_BOOT_SERVICES *bs() { return firmware_system_table->BootServices; }
};

TEST_F(FakeMap, FollowsTheArenaAndAppendsTheExtras) {
  const uint32_t pages = firmware.memory.arena_size() / PAGE;
  EXPECT_THAT(firmware.memory_map.descriptors(),
              ElementsAre(memory_descriptor(EfiConventionalMemory, base(), pages)));

  // MiB / PAGE is 256, so the three pages taken here split the arena into 256 free pages, 3 taken
  // ones and pages - 259 free ones.
  occupy(base() + MiB, 2 * PAGE, EfiLoaderData);
  occupy(base() + MiB + 2 * PAGE, PAGE, EfiLoaderData);   // merged with the one before
  const EFI_MEMORY_DESCRIPTOR mmio = memory_descriptor(EfiMemoryMappedIO, 0x9000000, 1, 1);
  firmware.memory_map.extra.push_back(mmio);
  EXPECT_THAT(firmware.memory_map.descriptors(),
              ElementsAre(memory_descriptor(EfiConventionalMemory, base(), MiB / PAGE),
                          memory_descriptor(EfiLoaderData, base() + MiB, 3),
                          memory_descriptor(EfiConventionalMemory, base() + MiB + 3 * PAGE,
                                            pages - MiB / PAGE - 3),
                          mmio));
}

TEST_F(FakeMap, ProbeReportsSizeAndStrideThenTheReadingFillsTheMap) {
  // 16 more than the 40 bytes of a descriptor, so bytes 40 to 55 of each entry are padding.
  firmware.memory_map.descriptor_size = 56;
  firmware.memory_map.extra.push_back(memory_descriptor(EfiRuntimeServicesCode, 0x100000, 4));
  UINTN size = 0, key = 7, stride = 0;
  UINT32 version = 0;
  // A size of 0 makes this a probe: one arena descriptor and one extra need 2 * 56 = 112 bytes.
  EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &stride, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * 56u);
  EXPECT_EQ(stride, 56u);
  EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(key, 7u);   // no key without a reading

  alignas(8) uint8_t buffer[3 * 56];
  // Room for three entries, so the call has to lower size from 168 to the 112 bytes it filled.
  size = sizeof buffer;
  ASSERT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key,
                               &stride, &version),
            EFI_SUCCESS);
  EXPECT_EQ(size, 2 * 56u);
  EXPECT_EQ(key, firmware.memory_map.map_key());
  EXPECT_EQ(read_memory_map(buffer, size, 56), firmware.memory_map.descriptors());
  // The first pad byte of the first entry, then the last one of the second (index 111).
  EXPECT_EQ(buffer[40], FakeMemoryMap::DESCRIPTOR_PAD_FILL);
  EXPECT_EQ(buffer[56 + 55], FakeMemoryMap::DESCRIPTOR_PAD_FILL);

  // This size would do, so the null buffer is an error here and not a probe.
  size = 2 * 56;
  EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &stride, &version), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->GetMemoryMap(nullptr, nullptr, &key, &stride, &version), EFI_INVALID_PARAMETER);
}

TEST_F(FakeMap, KeyMovesWithEveryChangeOfMemoryOrTables) {
  UINTN key = firmware.memory_map.map_key();
  // Stores the key it has just seen, so each call answers only for the time since the previous
  // one.
  auto moved = [&] {
    UINTN now = firmware.memory_map.map_key();
    bool changed = now != key;
    key = now;
    return changed;
  };
  void *pool = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 16, &pool), EFI_SUCCESS);
  EXPECT_TRUE(moved());
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &pages), EFI_SUCCESS);
  EXPECT_TRUE(moved());
  ASSERT_EQ(bs()->InstallConfigurationTable(&MEMORY_MAP_CONFIG_TABLE_GUID, pool), EFI_SUCCESS);
  EXPECT_TRUE(moved());
  UINTN size = 0, stride;
  UINT32 version;
  bs()->GetMemoryMap(&size, nullptr, &key, &stride, &version);
  EXPECT_FALSE(moved());   // reading changes nothing
  firmware.memory_map.touch();
  EXPECT_TRUE(moved());
  // A null table removes the entry, so nothing refers to pool any more when it is freed below.
  ASSERT_EQ(bs()->InstallConfigurationTable(&MEMORY_MAP_CONFIG_TABLE_GUID, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(moved());
  ASSERT_EQ(bs()->FreePages(pages, 1), EFI_SUCCESS);
  EXPECT_TRUE(moved());
  ASSERT_EQ(bs()->FreePool(pool), EFI_SUCCESS);
  EXPECT_TRUE(moved());
}

TEST_F(FakeMap, BufferShorterThanItsClaimIsMisuse) {
  void *pool = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 48, &pool), EFI_SUCCESS);
  // Claims twice the 48 bytes that the pool block has.
  UINTN size = 96, key, stride;
  UINT32 version;
  EXPECT_EQ(bs()->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR *>(pool), &key, &stride,
                               &version),
            EFI_INVALID_PARAMETER);
  EXPECT_THAT(firmware.errors,
              ElementsAre("GetMemoryMap: the buffer is shorter than the size it claims"));
  firmware.errors.clear();
  bs()->FreePool(pool);
}

}  // namespace
}  // namespace memory_test
