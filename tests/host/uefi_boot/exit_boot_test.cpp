// The exit from boot services: the virtual-address rule of the runtime
// regions, the exit callback's in-place writes into the kernel's tree, and
// ExitBootServices with its one retry.
#include <cstring>
#include <vector>

#include "boot_fixture.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/options.h"

namespace uefi_boot_test {
namespace {

using fake_uefi::memory_descriptor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr uint32_t STRIDE = 48;
constexpr uint64_t RUNTIME = EFI_MEMORY_RUNTIME | 0xF;
constexpr uint64_t V = 0x20000000;
constexpr uint64_t GIB = 1ull << 30, MIB = 1ull << 20, KIB = 1ull << 10;
constexpr uint64_t UNTOUCHED = 0x5A5A5A5A5A5A5A5Aull;
constexpr uint8_t GUARD = 0xC3;

// A memory map at the firmware's stride, with room for the runtime copies
// and a guard area behind the runtime map.
struct MapBuffer {
  std::vector<uint8_t> map;
  std::vector<uint8_t> runtime_map;
  uint32_t runtime_capacity = 0;

  explicit MapBuffer(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors,
                     uint32_t runtime_capacity_bytes = 0)
      : map(descriptors.size() * STRIDE, 0xEE) {
    for (size_t i = 0; i < descriptors.size(); i++) {
      EFI_MEMORY_DESCRIPTOR d = descriptors[i];
      d.VirtualStart = UNTOUCHED;
      std::memcpy(map.data() + i * STRIDE, &d, sizeof d);
    }
    runtime_capacity = runtime_capacity_bytes ? runtime_capacity_bytes : map.size();
    runtime_map.assign(runtime_capacity + 64, GUARD);
  }
  EFI_MEMORY_DESCRIPTOR *first() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()); }
  EFI_MEMORY_DESCRIPTOR *runtime() {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime_map.data());
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> read() const {
    return fake_uefi::read_memory_map(map.data(), map.size(), STRIDE);
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> copies(uint32_t count) const {
    return fake_uefi::read_memory_map(runtime_map.data(), count * STRIDE, STRIDE);
  }
  bool guard_intact() const {
    for (size_t i = runtime_capacity; i < runtime_map.size(); i++)
      if (runtime_map[i] != GUARD) return false;
    return true;
  }
};

EFI_MEMORY_DESCRIPTOR runtime_region(uint64_t start, uint64_t pages) {
  return memory_descriptor(EfiRuntimeServicesData, start, pages, RUNTIME);
}

std::vector<uint64_t> virtual_starts(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors) {
  std::vector<uint64_t> starts;
  for (const EFI_MEMORY_DESCRIPTOR &d : descriptors) starts.push_back(d.VirtualStart);
  return starts;
}

class ExitTest : public BootTest {};

// ---- The virtual-address rule ----

struct RuleCase {
  const char *name;
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  std::vector<uint64_t> virtual_starts;   // per descriptor, after the pass
};

TEST_F(ExitTest, RuntimeRegionsAreLaidOutUpwardFromTheVirtualBase) {
  const RuleCase cases[] = {
      {"the four regions of the layout example",
       {runtime_region(2 * GIB, 512), runtime_region(2 * GIB + 4 * MIB + 20 * KIB, 3),
        runtime_region(2 * GIB + 256 * MIB, 1), runtime_region(2 * GIB + 512 * MIB - 2 * MIB, 1024)},
       {V, V + 2 * MIB + 20 * KIB, V + 2 * MIB + 64 * KIB, V + 4 * MIB}},
      {"just under 2 MiB takes the 64 KiB rounding",
       {runtime_region(2 * GIB + 64 * KIB, 1), runtime_region(2 * GIB + 2 * MIB, 511),
        runtime_region(2 * GIB + 8 * MIB, 1)},
       {V, V + 64 * KIB, V + 64 * KIB + 2 * MIB}},
      {"2 MiB long, 64 KiB past a 2 MiB boundary",
       {runtime_region(2 * GIB, 1), runtime_region(2 * GIB + 2 * MIB + 64 * KIB, 512)},
       {V, V + 64 * KIB}},
      {"2 MiB aligned and 2 MiB long after a small region",
       {runtime_region(2 * GIB, 1), runtime_region(2 * GIB + 2 * MIB, 512)},
       {V, V + 2 * MIB}},
      {"descriptors without the runtime attribute are left alone",
       {memory_descriptor(EfiConventionalMemory, 0x40000000, 100),
        runtime_region(2 * GIB + 0x1234000, 2),
        memory_descriptor(EfiBootServicesData, 0x50000000, 4)},
       {UNTOUCHED, V + 0x4000, UNTOUCHED}},
      {"no runtime region", {memory_descriptor(EfiConventionalMemory, 0x40000000, 100)},
       {UNTOUCHED}},
  };
  for (const RuleCase &c : cases) {
    SCOPED_TRACE(c.name);
    MapBuffer buffer(c.map);
    uint32_t count = 0xdead;
    assign_runtime_virtual_addresses(buffer.first(), buffer.map.size(), STRIDE, buffer.runtime(),
                                     &count);
    const auto after = buffer.read();
    EXPECT_THAT(virtual_starts(after), ElementsAreArray(c.virtual_starts));

    // The runtime map holds the runtime descriptors, whole, in map order.
    std::vector<EFI_MEMORY_DESCRIPTOR> runtime_ones;
    for (const auto &d : after)
      if (d.Attribute & EFI_MEMORY_RUNTIME) runtime_ones.push_back(d);
    ASSERT_EQ(count, runtime_ones.size());
    const auto copies = buffer.copies(count);
    for (size_t i = 0; i < copies.size(); i++) {
      EXPECT_EQ(copies[i].PhysicalStart, runtime_ones[i].PhysicalStart);
      EXPECT_EQ(copies[i].VirtualStart, runtime_ones[i].VirtualStart);
      EXPECT_EQ(copies[i].NumberOfPages, runtime_ones[i].NumberOfPages);
    }
    EXPECT_TRUE(buffer.guard_intact());

    // A second pass over the same map (the retry) gives the same addresses.
    uint32_t again = 0;
    assign_runtime_virtual_addresses(buffer.first(), buffer.map.size(), STRIDE, buffer.runtime(),
                                     &again);
    EXPECT_EQ(again, count);
    EXPECT_THAT(virtual_starts(buffer.read()), ElementsAreArray(c.virtual_starts));
  }
}

TEST_F(ExitTest, CopiesKeepTheFirmwaresStrideBytes) {
  MapBuffer buffer({runtime_region(2 * GIB, 1)});
  std::memset(buffer.map.data() + 40, 0x77, STRIDE - 40);   // bytes behind the 40 of the record
  uint32_t count;
  assign_runtime_virtual_addresses(buffer.first(), buffer.map.size(), STRIDE, buffer.runtime(),
                                   &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::memcmp(buffer.runtime_map.data(), buffer.map.data(), STRIDE), 0);
}

TEST_F(ExitTest, NovamapOnlyMakesRuntimeRegionsIdentityMapped) {
  novamap_requested = 1;
  MapBuffer buffer({runtime_region(2 * GIB, 512), memory_descriptor(EfiLoaderData, 0x40000000, 1),
                    runtime_region(3 * GIB, 1)});
  uint32_t count = 0xdead;
  assign_runtime_virtual_addresses(buffer.first(), buffer.map.size(), STRIDE, buffer.runtime(),
                                   &count);
  EXPECT_EQ(count, 0u);
  EXPECT_THAT(virtual_starts(buffer.read()), ElementsAre(2 * GIB, UNTOUCHED, 3 * GIB));
  EXPECT_EQ(buffer.runtime_map, std::vector<uint8_t>(buffer.runtime_map.size(), GUARD))
      << "nothing copied";
}

TEST_F(ExitTest, IdentityMappingCopiesWithPhysicalAddresses) {
  identity_runtime_mapping = 1;
  MapBuffer buffer({runtime_region(2 * GIB + 0x3000, 5), runtime_region(3 * GIB, 512)});
  uint32_t count;
  assign_runtime_virtual_addresses(buffer.first(), buffer.map.size(), STRIDE, buffer.runtime(),
                                   &count);
  EXPECT_EQ(count, 2u);
  EXPECT_THAT(virtual_starts(buffer.read()), ElementsAre(2 * GIB + 0x3000, 3 * GIB));
  EXPECT_THAT(virtual_starts(buffer.copies(2)), ElementsAre(2 * GIB + 0x3000, 3 * GIB));
}

// ---- The exit callback ----

class ExitCallback : public ExitTest {
 public:
  // A packed tree with the four placeholders, as the hand-over builds it.
  Tree tree_with_placeholders(uint32_t size_length = 4) {
    Tree tree = make_tree();
    set_chosen(tree, "zarvo,uefi-mmap-start", std::vector<uint8_t>(8, 0xFF));
    set_chosen(tree, "zarvo,uefi-mmap-size", std::vector<uint8_t>(size_length, 0xFF));
    set_chosen(tree, "zarvo,uefi-mmap-desc-size", std::vector<uint8_t>(4, 0xFF));
    set_chosen(tree, "zarvo,uefi-mmap-desc-ver", std::vector<uint8_t>(4, 0xFF));
    fdt_pack(tree.data());
    return tree;
  }

  // A snapshot record around `map`.
  std::vector<uint64_t> snapshot_of(const MapBuffer &map, uint32_t version = 1) {
    std::vector<uint64_t> block((24 + map.map.size() + 7) / 8);
    auto *snapshot = reinterpret_cast<MemoryMapSnapshot *>(block.data());
    snapshot->memory_map_size = map.map.size();
    snapshot->descriptor_size = STRIDE;
    snapshot->descriptor_version = version;
    snapshot->map_key = 0x1234;
    snapshot->buffer_size = map.map.size();
    std::memcpy(snapshot->descriptors, map.map.data(), map.map.size());
    return block;
  }
};

TEST_F(ExitCallback, WritesTheSnapshotsShapeBigEndianInPlace) {
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  for (int i = 0; i < 65; i++)   // 65 * 48 = 0xC30 bytes
    descriptors.push_back(memory_descriptor(EfiConventionalMemory, 0x40000000 + i * 0x10000, 1));
  descriptors[3] = runtime_region(2 * GIB, 1);
  MapBuffer map(descriptors);
  std::vector<uint64_t> block = snapshot_of(map, 0x01020304);
  auto *snapshot = reinterpret_cast<MemoryMapSnapshot *>(block.data());
  Tree tree = tree_with_placeholders();
  const uint32_t size_before = fdt_totalsize(tree.data());

  ExitCallbackContext context{};
  context.runtime_descriptors = map.runtime();
  context.runtime_map_capacity = map.runtime_capacity;
  context.kernel_fdt = tree.data();
  ASSERT_EQ(fill_fdt_memory_map(snapshot, &context), EFI_SUCCESS);

  EXPECT_EQ(context.snapshot, snapshot);
  EXPECT_EQ(context.runtime_descriptor_count, 1u);
  const auto chosen = chosen_properties(tree.data());
  EXPECT_EQ(chosen.at("zarvo,uefi-mmap-start"),
            be64(reinterpret_cast<uintptr_t>(snapshot->descriptors)));
  EXPECT_THAT(chosen.at("zarvo,uefi-mmap-size"), ElementsAre(0x00, 0x00, 0x0C, 0x30));
  EXPECT_THAT(chosen.at("zarvo,uefi-mmap-desc-size"), ElementsAre(0, 0, 0, 48));
  EXPECT_THAT(chosen.at("zarvo,uefi-mmap-desc-ver"), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(fdt_totalsize(tree.data()), size_before) << "the tree keeps its size";
  EXPECT_EQ(snapshot_descriptor(snapshot, 3)->VirtualStart, V);
  EXPECT_THAT(firmware.calls.trace, IsEmpty()) << "no firmware call inside the callback";
}

TEST_F(ExitCallback, MissingChosenOrPlaceholderOfAnotherLengthFails) {
  MapBuffer map({runtime_region(2 * GIB, 1)});
  std::vector<uint64_t> block = snapshot_of(map);
  auto *snapshot = reinterpret_cast<MemoryMapSnapshot *>(block.data());
  ExitCallbackContext context{};
  context.runtime_descriptors = map.runtime();
  context.runtime_map_capacity = map.runtime_capacity;

  Tree no_chosen = make_tree();
  context.kernel_fdt = no_chosen.data();
  EXPECT_EQ(fill_fdt_memory_map(snapshot, &context), EFI_LOAD_ERROR);

  // An 8-byte size property: the start is already written, the rest not.
  Tree wrong_length = tree_with_placeholders(8);
  context.kernel_fdt = wrong_length.data();
  EXPECT_EQ(fill_fdt_memory_map(snapshot, &context), EFI_LOAD_ERROR);
  const auto chosen = chosen_properties(wrong_length.data());
  EXPECT_EQ(chosen.at("zarvo,uefi-mmap-start"),
            be64(reinterpret_cast<uintptr_t>(snapshot->descriptors)));
  EXPECT_EQ(chosen.at("zarvo,uefi-mmap-size"), std::vector<uint8_t>(8, 0xFF));
  EXPECT_EQ(chosen.at("zarvo,uefi-mmap-desc-size"), std::vector<uint8_t>(4, 0xFF));
}

TEST_F(ExitCallback, RuntimeRegionsBeyondTheRuntimeMapAreRefusedNotWritten) {
  // The runtime map was sized for one descriptor; the final map has three
  // runtime regions.
  MapBuffer map({runtime_region(2 * GIB, 1), runtime_region(2 * GIB + MIB, 1),
                 runtime_region(3 * GIB, 1)},
                STRIDE);
  std::vector<uint64_t> block = snapshot_of(map);
  auto *snapshot = reinterpret_cast<MemoryMapSnapshot *>(block.data());
  Tree tree = tree_with_placeholders();
  ExitCallbackContext context{};
  context.runtime_descriptors = map.runtime();
  context.runtime_map_capacity = map.runtime_capacity;
  context.kernel_fdt = tree.data();
  EXPECT_EQ(fill_fdt_memory_map(snapshot, &context), EFI_LOAD_ERROR);
  EXPECT_TRUE(map.guard_intact());
}

// ---- The runtime map's size probe ----

// A probe that reports a descriptor size below the 40 bytes of
// EFI_MEMORY_DESCRIPTOR (0 included) is a failed probe: nothing allocated.
class RuntimeMapProbe : public ExitTest, public ::testing::WithParamInterface<UINTN> {};

TEST_P(RuntimeMapProbe, DescriptorSizeBelowFortyBytesIsRefused) {
  const UINTN size = GetParam();
  firmware.memory_map.answer_descriptor_size_from(1, size);
  EFI_MEMORY_DESCRIPTOR *runtime_map = nullptr;
  UINTN descriptor_size = 0;
  uint32_t descriptor_version = 0, capacity = 0;
  const EFI_STATUS status =
      allocate_runtime_map_buffer(&runtime_map, &descriptor_size, &descriptor_version, &capacity);
  if (!fake_uefi::descriptor_size_usable(size)) {
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(runtime_map, nullptr);
    EXPECT_EQ(firmware.calls.count("AllocatePool"), 0u);
    return;
  }
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(descriptor_size, size);
  EXPECT_EQ(capacity, firmware.memory_map.map_size());
  ASSERT_NE(firmware.memory.live_at(reinterpret_cast<uintptr_t>(runtime_map)), nullptr);
  firmware_system_table->BootServices->FreePool(runtime_map);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RuntimeMapProbe,
                         ::testing::ValuesIn(fake_uefi::REPORTED_DESCRIPTOR_SIZES),
                         [](const auto &info) { return fake_uefi::descriptor_size_name(info.param); });

// ---- ExitBootServices and its retry ----

class LeaveBootServices : public ExitTest {
 public:
  struct Counter {
    unsigned runs = 0;
    std::vector<MemoryMapSnapshot *> snapshots;
    EFI_STATUS answer = EFI_SUCCESS;
    unsigned fail_on_run = 0;
  };
  static EFI_STATUS count_callback(MemoryMapSnapshot *snapshot, void *context) {
    Counter &counter = *static_cast<Counter *>(context);
    counter.runs++;
    counter.snapshots.push_back(snapshot);
    return counter.runs == counter.fail_on_run ? counter.answer : EFI_SUCCESS;
  }

  EFI_STATUS leave() { return leave_boot_services(image_handle, &counter, count_callback); }
  // Every ExitBootServices call from the nth on sees a map that has changed.
  void stale_from(unsigned nth) {
    firmware.exit.before_exit = [this, nth](unsigned call) {
      if (call >= nth) firmware.memory_map.touch();
    };
  }

  Counter counter;
};

TEST_F(LeaveBootServices, FirstKeyGoodExitsOnce) {
  ASSERT_EQ(leave(), EFI_SUCCESS);
  EXPECT_EQ(counter.runs, 1u);
  EXPECT_EQ(firmware.calls.count("ExitBootServices"), 1u);
  EXPECT_TRUE(firmware.exit.exited);
  ASSERT_EQ(counter.snapshots.size(), 1u);
  EXPECT_EQ(installed_memory_map(), counter.snapshots[0]) << "installed before the map was read";
  EXPECT_NE(firmware.memory.live_at(reinterpret_cast<uintptr_t>(counter.snapshots[0])), nullptr);
}

TEST_F(LeaveBootServices, StaleKeyIsRetriedOnceWithAFreshMapInTheSameRecord) {
  firmware.exit.before_exit = [this](unsigned call) {
    if (call == 1) firmware.memory_map.touch();
  };
  ASSERT_EQ(leave(), EFI_SUCCESS);
  EXPECT_EQ(counter.runs, 2u);
  EXPECT_EQ(counter.snapshots[0], counter.snapshots[1]);
  EXPECT_EQ(firmware.calls.count("ExitBootServices"), 2u);
  ASSERT_EQ(firmware.exit.exit_calls.size(), 2u);
  EXPECT_EQ(firmware.exit.exit_calls[1].status, EFI_SUCCESS);
  EXPECT_EQ(counter.snapshots[0]->map_key, firmware.exit.exit_calls[1].map_key);
  // The snapshot's size probe and reading, then the one extra reading.
  EXPECT_EQ(firmware.calls.count("GetMemoryMap"), 3u);
  EXPECT_EQ(installed_memory_map(), counter.snapshots[0]);
}

TEST_F(LeaveBootServices, StaleTwiceGivesInvalidParameterAfterTwoExits) {
  stale_from(1);
  EXPECT_EQ(leave(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(firmware.calls.count("ExitBootServices"), 2u);
  EXPECT_EQ(firmware.calls.count("GetMemoryMap"), 3u);
  EXPECT_EQ(counter.runs, 2u);
  EXPECT_NE(installed_memory_map(), nullptr) << "stays installed, no further retry";
}

struct RetryFailure {
  const char *name;
  std::function<void(LeaveBootServices &)> arrange;
  EFI_STATUS status;
  unsigned exits;
  unsigned callback_runs;
  bool snapshot_installed;
};

void PrintTo(const RetryFailure &c, std::ostream *out) { *out << c.name; }

class LeaveBootServicesFailures : public LeaveBootServices,
                                  public ::testing::WithParamInterface<RetryFailure> {};

TEST_P(LeaveBootServicesFailures, PassTheFailingStepsStatusBack) {
  const RetryFailure &c = GetParam();
  c.arrange(*this);
  EXPECT_EQ(leave(), c.status);
  EXPECT_EQ(firmware.calls.count("ExitBootServices"), c.exits);
  EXPECT_EQ(counter.runs, c.callback_runs);
  EXPECT_EQ(installed_memory_map() != nullptr, c.snapshot_installed);
  EXPECT_EQ(firmware.memory.live_of(fake_uefi::Allocation::POOL).size(),
            c.snapshot_installed ? 1u : 0u);
  EXPECT_THAT(firmware.console.chunks, IsEmpty()) << "nothing printed";
}

const RetryFailure RETRY_FAILURES[] = {
    {"snapshot_not_taken",
     [](LeaveBootServices &t) { t.firmware.calls.fail_call("GetMemoryMap", 1, EFI_SUCCESS); },
     EFI_LOAD_ERROR, 0, 0, false},
    {"first_callback_fails",
     [](LeaveBootServices &t) {
       t.counter.fail_on_run = 1;
       t.counter.answer = EFI_LOAD_ERROR;
     },
     EFI_LOAD_ERROR, 0, 1, false},
    {"exit_refused_otherwise",
     [](LeaveBootServices &t) {
       t.firmware.calls.fail_every_call("ExitBootServices", EFI_DEVICE_ERROR);
     },
     EFI_DEVICE_ERROR, 1, 1, true},
    {"fresh_map_does_not_fit",
     [](LeaveBootServices &t) {
       t.firmware.calls.fail_call("GetMemoryMap", 3, EFI_BUFFER_TOO_SMALL);
       t.stale_from(1);
     },
     EFI_BUFFER_TOO_SMALL, 1, 1, true},
    {"second_callback_fails",
     [](LeaveBootServices &t) {
       t.counter.fail_on_run = 2;
       t.counter.answer = EFI_LOAD_ERROR;
       t.stale_from(1);
     },
     EFI_LOAD_ERROR, 1, 2, true},
};

INSTANTIATE_TEST_SUITE_P(Roads, LeaveBootServicesFailures, ::testing::ValuesIn(RETRY_FAILURES),
                         [](const auto &info) { return std::string(info.param.name); });

// The retry's fresh reading with a descriptor size below 40 bytes is a
// failed reading of that road: EFI_LOAD_ERROR, no second callback run and no
// second exit, the snapshot staying allocated and installed.
class RetryReadingDescriptorSize : public LeaveBootServices,
                                   public ::testing::WithParamInterface<UINTN> {};

TEST_P(RetryReadingDescriptorSize, BelowFortyBytesIsAFailedReading) {
  const UINTN size = GetParam();
  const bool usable = fake_uefi::descriptor_size_usable(size);
  firmware.exit.before_exit = [this](unsigned call) {
    if (call == 1) firmware.memory_map.touch();
  };
  firmware.memory_map.answer_descriptor_size_from(3, size);   // probe, reading, retry
  EXPECT_EQ(leave(), usable ? EFI_SUCCESS : EFI_LOAD_ERROR);
  const unsigned runs = usable ? 2 : 1;   // the refused reading ends the road
  EXPECT_EQ(firmware.calls.count("GetMemoryMap"), 3u);
  EXPECT_EQ(firmware.calls.count("ExitBootServices"), runs);
  EXPECT_EQ(counter.runs, runs);
  ASSERT_EQ(counter.snapshots.size(), runs);
  EXPECT_EQ(installed_memory_map(), counter.snapshots[0]);
  EXPECT_EQ(firmware.memory.live_of(fake_uefi::Allocation::POOL).size(), 1u);
  if (usable) EXPECT_EQ(counter.snapshots[1]->descriptor_size, size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RetryReadingDescriptorSize,
                         ::testing::ValuesIn(fake_uefi::REPORTED_DESCRIPTOR_SIZES),
                         [](const auto &info) { return fake_uefi::descriptor_size_name(info.param); });

TEST_F(LeaveBootServices, FailedFirstCallbackWithdrawsTheTableBeforeFreeing) {
  counter.fail_on_run = 1;
  counter.answer = EFI_LOAD_ERROR;
  ASSERT_EQ(leave(), EFI_LOAD_ERROR);
  EXPECT_THAT(firmware.calls.trace_without({"GetMemoryMap", "AllocatePool"}),
              ElementsAre("InstallConfigurationTable", "InstallConfigurationTable", "FreePool"));
  ASSERT_EQ(firmware.tables.history.size(), 2u);
  EXPECT_EQ(firmware.tables.history[1].table, nullptr);
}

// The PCI stop begins with a LocateHandle for the PCI I/O handles.
TEST_F(LeaveBootServices, PciDmaIsStoppedWhenAskedAndNotAgainOnTheRetry) {
  pci_dma_stop_requested = 1;
  firmware.exit.before_exit = [this](unsigned call) {
    if (call == 1) firmware.memory_map.touch();
  };
  ASSERT_EQ(leave(), EFI_SUCCESS);
  EXPECT_EQ(firmware.calls.count("LocateHandle"), 1u);
  EXPECT_EQ(firmware.calls.count("ExitBootServices"), 2u);
}

TEST_F(LeaveBootServices, PciDmaIsLeftAloneUnlessAsked) {
  ASSERT_EQ(leave(), EFI_SUCCESS);
  EXPECT_EQ(firmware.calls.count("LocateHandle"), 0u);
}

}  // namespace
}  // namespace uefi_boot_test
