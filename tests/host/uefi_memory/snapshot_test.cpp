// Memory-map snapshots: the block's size and header, the memory type and
// the configuration table, and what a failure leaves behind.
#include <cstring>

#include "memory_fixture.h"
#include "uefi_stub/memory_map.h"

namespace memory_test {
namespace {

using fake_uefi::FakeMemory;
using fake_uefi::memory_descriptor;
using fake_uefi::read_memory_map;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class Snapshot : public MemoryTest {
 protected:
  MemoryMapSnapshot *const untouched = reinterpret_cast<MemoryMapSnapshot *>(UNTOUCHED);
  MemoryMapSnapshot *snapshot = untouched;
};

// ---- Size and header ----

struct SizingCase {
  const char *name;
  UINTN stride;
  UINT32 version;
  unsigned extra_descriptors;   // beside the arena's one free block
  friend std::ostream &operator<<(std::ostream &out, const SizingCase &c) { return out << c.name; }
};

class SnapshotSizing : public Snapshot, public ::testing::WithParamInterface<SizingCase> {};

TEST_P(SnapshotSizing, BlockHoldsTheProbedMapAndEightDescriptorsMore) {
  const SizingCase &c = GetParam();
  firmware.memory_map.descriptor_size = c.stride;
  firmware.memory_map.descriptor_version = c.version;
  for (unsigned i = 0; i < c.extra_descriptors; i++)
    firmware.memory_map.extra.push_back(
        memory_descriptor(EfiMemoryMappedIO, 0x1000000ull * (i + 1), 16, 1));
  const UINTN probed = firmware.memory_map.map_size();

  ASSERT_EQ(snapshot_memory_map(&snapshot, 0), EFI_SUCCESS);
  ASSERT_THAT(live_pool(), ::testing::SizeIs(1));
  const fake_uefi::Allocation &block = *live_pool()[0];
  EXPECT_EQ(block.address, reinterpret_cast<uintptr_t>(snapshot));
  EXPECT_EQ(block.size, 24 + probed + 8 * c.stride);
  EXPECT_EQ(block.memory_type, EfiLoaderData);

  EXPECT_EQ(snapshot->buffer_size, probed + 8 * c.stride);
  EXPECT_EQ(snapshot->memory_map_size, probed);   // the valid part, after the reading
  EXPECT_EQ(snapshot->descriptor_size, c.stride);
  EXPECT_EQ(snapshot->descriptor_version, c.version);
  EXPECT_EQ(snapshot->map_key, firmware.memory_map.map_key());
  const uint8_t never_written[4] = {FakeMemory::NEW_POOL_FILL, FakeMemory::NEW_POOL_FILL,
                                    FakeMemory::NEW_POOL_FILL, FakeMemory::NEW_POOL_FILL};
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(snapshot) + 20, never_written, 4), 0);

  const auto expected = firmware.memory_map.descriptors();
  EXPECT_THAT(read_memory_map(reinterpret_cast<uint8_t *>(snapshot) + 24, snapshot->memory_map_size,
                              c.stride),
              ElementsAreArray(expected));
  ASSERT_EQ(snapshot_descriptor_count(snapshot), expected.size());
  for (uint32_t i = 0; i < expected.size(); i++)
    EXPECT_EQ(*snapshot_descriptor(snapshot, i), expected[i]) << "descriptor " << i;
  firmware_system_table->BootServices->FreePool(snapshot);
}

INSTANTIATE_TEST_SUITE_P(
    Strides, SnapshotSizing,
    ::testing::Values(SizingCase{"PlainDescriptors", 40, 1, 0},
                      SizingCase{"PaddedDescriptors", 48, 1, 3},
                      SizingCase{"WideDescriptorsOfALaterVersion", 64, 2, 5}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Memory type and configuration table ----

TEST_F(Snapshot, InstalledSnapshotIsPublishedBeforeTheMapIsRead) {
  ASSERT_EQ(snapshot_memory_map(&snapshot, 1), EFI_SUCCESS);
  EXPECT_EQ(firmware.tables.find(MEMORY_MAP_CONFIG_TABLE_GUID), snapshot);
  EXPECT_EQ(firmware.memory.live_at(reinterpret_cast<uintptr_t>(snapshot))->memory_type,
            EfiACPIReclaimMemory);
  EXPECT_THAT(firmware.calls.trace, ElementsAre("GetMemoryMap", "AllocatePool",
                                                "InstallConfigurationTable", "GetMemoryMap"));
  // The key of the reading already counts the installation.
  EXPECT_EQ(snapshot->map_key, firmware.memory_map.map_key());
}

TEST_F(Snapshot, PlainSnapshotInstallsNothing) {
  ASSERT_EQ(snapshot_memory_map(&snapshot, 0), EFI_SUCCESS);
  EXPECT_THAT(firmware.tables.history, IsEmpty());
  EXPECT_EQ(firmware.memory.live_at(reinterpret_cast<uintptr_t>(snapshot))->memory_type,
            EfiLoaderData);
  firmware_system_table->BootServices->FreePool(snapshot);
}

TEST_F(Snapshot, GrowthWithinTheSpareRoomIsRead) {
  const UINTN probed = firmware.memory_map.map_size();
  firmware.memory_map.before_call = [this](unsigned call) {
    if (call == 2)
      for (int i = 0; i < 8; i++)
        firmware.memory_map.extra.push_back(memory_descriptor(EfiBootServicesData, 0, 1));
  };
  ASSERT_EQ(snapshot_memory_map(&snapshot, 0), EFI_SUCCESS);
  EXPECT_EQ(snapshot->memory_map_size, probed + 8 * 48);
  EXPECT_EQ(snapshot->memory_map_size, snapshot->buffer_size);
  firmware_system_table->BootServices->FreePool(snapshot);
}

// ---- Failures ----

struct FailureCase {
  const char *name;
  const char *service;        // fault injected into its `nth` call ...
  unsigned nth;
  EFI_STATUS fault;
  unsigned grow_by;           // ... or the map grows by this many before the reading
  bool empty_map;             // ... or the map is empty
  EFI_STATUS expected;
  friend std::ostream &operator<<(std::ostream &out, const FailureCase &c) { return out << c.name; }
};

class SnapshotFailure : public Snapshot,
                        public ::testing::WithParamInterface<std::tuple<FailureCase, bool>> {};

TEST_P(SnapshotFailure, LeavesNothingAllocatedOrInstalled) {
  const auto &[c, install] = GetParam();
  if (c.service != nullptr)
    firmware.calls.fail_call(c.service, c.nth, c.fault);
  if (c.empty_map)
    use_map({});
  if (c.grow_by != 0)
    firmware.memory_map.before_call = [this, &c](unsigned call) {
      if (call == 2)
        for (unsigned i = 0; i < c.grow_by; i++)
          firmware.memory_map.extra.push_back(memory_descriptor(EfiBootServicesData, 0, 1));
    };

  EXPECT_EQ(snapshot_memory_map(&snapshot, install), c.expected);
  EXPECT_EQ(snapshot, untouched);
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
  EXPECT_EQ(firmware.tables.find(MEMORY_MAP_CONFIG_TABLE_GUID), nullptr);
  // A withdrawal comes before the block is freed: the table never names freed memory.
  const auto trace = firmware.calls.trace_without({"GetMemoryMap"});
  if (install && firmware.calls.count("InstallConfigurationTable") == 2) {
    EXPECT_THAT(trace, ElementsAre("AllocatePool", "InstallConfigurationTable",
                                   "InstallConfigurationTable", "FreePool"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SnapshotFailure,
    ::testing::Combine(
        ::testing::Values(
            FailureCase{"ProbeAnswersSuccess", "GetMemoryMap", 1, EFI_SUCCESS, 0, false,
                        EFI_LOAD_ERROR},
            FailureCase{"ProbeAnswersDeviceError", "GetMemoryMap", 1, EFI_DEVICE_ERROR, 0, false,
                        EFI_LOAD_ERROR},
            FailureCase{"EmptyMapProbe", nullptr, 0, 0, 0, true, EFI_LOAD_ERROR},
            FailureCase{"PoolRefused", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, 0, false,
                        EFI_OUT_OF_RESOURCES},
            FailureCase{"ReadingFails", "GetMemoryMap", 2, EFI_DEVICE_ERROR, 0, false,
                        EFI_DEVICE_ERROR},
            FailureCase{"MapOutgrewTheSpareRoom", nullptr, 0, 0, 9, false,
                        EFI_BUFFER_TOO_SMALL}),
        ::testing::Bool()),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_Installed" : "_Plain");
    });

// ---- Descriptor sizes ----

// A descriptor size below the 40 bytes of EFI_MEMORY_DESCRIPTOR (0 included)
// cannot step through the map: from the size probe, or from the reading into
// the block, it is a failed GetMemoryMap (EFI_LOAD_ERROR) that leaves nothing
// allocated or installed.
constexpr unsigned PROBE = 1, READING = 2;   // the GetMemoryMap call that reports the size

class SnapshotDescriptorSize
    : public Snapshot,
      public ::testing::WithParamInterface<std::tuple<UINTN, unsigned, bool>> {};

TEST_P(SnapshotDescriptorSize, BelowFortyBytesIsAFailedReading) {
  const auto &[size, from_call, install] = GetParam();
  firmware.memory_map.answer_descriptor_size_from(from_call, size);
  const EFI_STATUS status = snapshot_memory_map(&snapshot, install);
  if (fake_uefi::descriptor_size_usable(size)) {
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(snapshot->descriptor_size, size);
    EXPECT_EQ(snapshot_descriptor_count(snapshot), firmware.memory_map.descriptors().size());
    return;
  }
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  EXPECT_EQ(snapshot, untouched);
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
  EXPECT_EQ(firmware.tables.find(MEMORY_MAP_CONFIG_TABLE_GUID), nullptr);
  EXPECT_EQ(firmware.calls.count("AllocatePool"), from_call == PROBE ? 0u : 1u);
  if (install && from_call == READING)
    EXPECT_THAT(firmware.calls.trace_without({"GetMemoryMap"}),
                ElementsAre("AllocatePool", "InstallConfigurationTable",
                            "InstallConfigurationTable", "FreePool"));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SnapshotDescriptorSize,
    ::testing::Combine(::testing::ValuesIn(fake_uefi::REPORTED_DESCRIPTOR_SIZES),
                       ::testing::Values(PROBE, READING), ::testing::Bool()),
    [](const auto &info) {
      return std::string(std::get<1>(info.param) == PROBE ? "Probe" : "Reading") +
             fake_uefi::descriptor_size_name(std::get<0>(info.param)) +
             (std::get<2>(info.param) ? "_Installed" : "_Plain");
    });

TEST_F(Snapshot, RefusedInstallationFreesTheBlock) {
  firmware.calls.fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(snapshot_memory_map(&snapshot, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(snapshot, untouched);
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
  EXPECT_EQ(firmware.calls.count("GetMemoryMap"), 1u);   // the map is never read
}

}  // namespace
}  // namespace memory_test
