// Kernel placement: the request (34 MiB for a kernel that fits 32 MiB), the
// choice of the 2 MiB-aligned kernel base, the reserve that is kept (larger
// for a larger kernel) and the parts given back.
#include <cstdio>

#include "memory_fixture.h"
#include "size_trailer.h"
#include "uefi_stub/kernel_placement.h"

namespace memory_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class KernelPlacement : public MemoryTest {
 protected:
  void TearDown() override {
    size_trailer::set(size_trailer::CARRIED_KERNEL_SIZE);
    MemoryTest::TearDown();
  }
  EFI_STATUS place() {
    return place_uncompressed_kernel(&image_addr, &image_size, &reserve_addr, &reserve_size);
  }
  void expect_out_values_untouched() {
    EXPECT_EQ(image_addr, UNTOUCHED);
    EXPECT_EQ(image_size, UNTOUCHED);
    EXPECT_EQ(reserve_addr, UNTOUCHED);
    EXPECT_EQ(reserve_size, UNTOUCHED);
  }
  static std::string hex_message(const char *format, uint32_t a, uint32_t b) {
    char text[160];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(a), static_cast<unsigned>(b));
    return text;
  }

  uint32_t image_addr = UNTOUCHED, image_size = UNTOUCHED;
  uint32_t reserve_addr = UNTOUCHED, reserve_size = UNTOUCHED;
};

// ---- Worked placements ----

struct PlacementCase {
  const char *name;
  uint32_t start_offset;      // free memory starts this far into a 2 MiB block
  uint32_t base_offset;       // kernel base above that block's start
  UINTN pages_below;          // given back below the reserve (0: no call)
  UINTN pages_above;          // given back above it
  bool announced;             // the information line about the moved base
  friend std::ostream &operator<<(std::ostream &out, const PlacementCase &c) {
    return out << c.name;
  }
};

class Placement : public KernelPlacement, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, KeepsTheReserveAtBasePlus0x3000AndGivesTheRestBack) {
  const PlacementCase &c = GetParam();
  const uint32_t block = base();   // the arena starts on a 2 MiB boundary
  if (c.start_offset != 0)
    occupy(block, c.start_offset);
  const uint32_t start = block + c.start_offset;
  const uint32_t kernel_base = block + c.base_offset;

  ASSERT_EQ(place(), EFI_SUCCESS);

  // The request: 34 MiB of EfiLoaderData at the start of the free block.
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].how, AllocateAddress);
  EXPECT_EQ(allocations[0].type, EfiLoaderData);
  EXPECT_EQ(allocations[0].pages, 0x2200u);
  EXPECT_EQ(allocations[0].requested, start);

  EXPECT_EQ(image_addr, kernel_base + 0x8000);
  EXPECT_EQ(image_size, 0u);
  EXPECT_EQ(reserve_addr, kernel_base + 0x3000);
  EXPECT_EQ(reserve_size, 32 * MiB);

  std::vector<FreeCall> expected_frees;
  if (c.pages_below != 0)
    expected_frees.push_back({start, c.pages_below});
  expected_frees.push_back({reserve_addr + 32 * MiB, c.pages_above});
  EXPECT_THAT(frees, ElementsAreArray(expected_frees));

  // What stays taken is the reserve, exactly.
  std::vector<EFI_MEMORY_DESCRIPTOR> loader_data;
  for (const EFI_MEMORY_DESCRIPTOR &d : firmware.memory_map.descriptors())
    if (d.Type == EfiLoaderData)
      loader_data.push_back(d);
  EXPECT_THAT(loader_data, ElementsAre(fake_uefi::memory_descriptor(
                               EfiLoaderData, reserve_addr, 32 * MiB / PAGE)));

  // The boot wrapper's page directory and the kernel lie inside the reserve,
  // and the reserve inside the allocation.
  EXPECT_EQ(image_addr - reserve_addr, 0x5000u);
  EXPECT_GE(image_addr - BOOT_PAGE_DIRECTORY_SIZE, reserve_addr);
  EXPECT_GE(reserve_addr, start);
  EXPECT_LE(reserve_addr + reserve_size, start + 34 * MiB);
  EXPECT_EQ(kernel_base % (2 * MiB), 0u);

  if (c.announced)
    EXPECT_EQ(text(), hex_message("EFI stub: Free memory starts at 0x%x, setting kernel_base to "
                                  "0x%x\r\n",
                                  start, kernel_base));
  else
    EXPECT_EQ(text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    StartsInTheBlock, Placement,
    ::testing::Values(PlacementCase{"OnTheBoundary", 0, 0, 3, 509, false},
                      PlacementCase{"OnePageIn", 0x1000, 0, 2, 510, false},
                      PlacementCase{"TwoPagesIn", 0x2000, 0, 1, 511, false},
                      PlacementCase{"AtTheReserveOffset", 0x3000, 0, 0, 512, false},
                      PlacementCase{"OnePagePastTheReserveOffset", 0x4000, 2 * MiB, 511, 1, true},
                      PlacementCase{"LastPageOfTheBlock", 2 * MiB - 0x1000, 2 * MiB, 4, 508,
                                    true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Kernels larger than 32 MiB ----

// The reserve holds the whole unpacked kernel, whose size the image's
// trailer gives: 32 MiB as long as the kernel fits 0x5000 into it, else the
// kernel's end rounded up to a page, with the same 2 MiB rule for the base.
struct KernelSizeCase {
  const char *name;
  uint32_t kernel_size;
  uint32_t start_offset;      // free memory starts this far into a 2 MiB block
  uint32_t reserve_size;
  friend std::ostream &operator<<(std::ostream &out, const KernelSizeCase &c) {
    return out << c.name;
  }
};

class ReserveForTheKernel : public KernelPlacement,
                            public ::testing::WithParamInterface<KernelSizeCase> {};

TEST_P(ReserveForTheKernel, HoldsTheWholeUnpackedKernel) {
  const KernelSizeCase &c = GetParam();
  size_trailer::set(c.kernel_size);
  EXPECT_EQ(unpacked_kernel_size(), c.kernel_size);
  const uint32_t block = base();
  if (c.start_offset != 0)
    occupy(block, c.start_offset);
  const uint32_t start = block + c.start_offset;

  ASSERT_EQ(place(), EFI_SUCCESS);

  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].pages, (c.reserve_size + 2 * MiB) / PAGE);
  EXPECT_EQ(allocations[0].requested, start);
  EXPECT_EQ(reserve_size, c.reserve_size);
  EXPECT_EQ(image_addr - reserve_addr, 0x5000u);
  EXPECT_EQ(image_addr % (2 * MiB), 0x8000u);
  EXPECT_LE(uint64_t{image_addr} + c.kernel_size, uint64_t{reserve_addr} + reserve_size);

  // What stays taken is the reserve, exactly; the rest went back.
  std::vector<EFI_MEMORY_DESCRIPTOR> loader_data;
  for (const EFI_MEMORY_DESCRIPTOR &d : firmware.memory_map.descriptors())
    if (d.Type == EfiLoaderData)
      loader_data.push_back(d);
  EXPECT_THAT(loader_data, ElementsAre(fake_uefi::memory_descriptor(
                               EfiLoaderData, reserve_addr, c.reserve_size / PAGE)));
  EXPECT_GE(reserve_addr, start);
  ASSERT_FALSE(frees.empty());
  EXPECT_EQ(frees.back().address + frees.back().pages * PAGE, start + c.reserve_size + 2 * MiB);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReserveForTheKernel,
    ::testing::Values(
        KernelSizeCase{"Empty", 0, 0, 32 * MiB},
        KernelSizeCase{"TheCarriedKernel", size_trailer::CARRIED_KERNEL_SIZE, 0, 32 * MiB},
        KernelSizeCase{"FillsThe32MiB", 32 * MiB - 0x5000, 0, 32 * MiB},
        KernelSizeCase{"OneByteMore", 32 * MiB - 0x5000 + 1, 0, 32 * MiB + PAGE},
        KernelSizeCase{"FortyMiB", 40 * MiB, 0, 40 * MiB + 0x5000},
        KernelSizeCase{"FortyMiBAndOneByte", 40 * MiB + 1, 0, 40 * MiB + 0x6000},
        KernelSizeCase{"FortyMiBAtTheReserveOffset", 40 * MiB, 0x3000, 40 * MiB + 0x5000},
        KernelSizeCase{"FortyMiBPastTheReserveOffset", 40 * MiB, 0x4000, 40 * MiB + 0x5000}),
    [](const auto &info) { return std::string(info.param.name); });

// A reserve that cannot be had fails like any placement: its message, the
// search's status, nothing taken. One that no 32-bit range could hold is
// not even looked for.
TEST_F(KernelPlacement, ReserveForAKernelThatDoesNotFitIsNotFound) {
  struct Case {
    const char *label;
    uint32_t kernel_size;
    bool searched;
  };
  const Case cases[] = {
      {"larger than the free memory", 62 * MiB, true},
      {"the largest the search could take", 0xFFFFF000 - 2 * MiB - 0x5000, true},
      {"its reserve plus 2 MiB passes 4 GiB - 4 KiB", 0xFFFFF000 - 2 * MiB - 0x5000 + 1, false},
      {"the largest trailer", 0xFFFFFFFF, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    firmware.console.clear();
    const unsigned map_readings = firmware.calls.count("GetMemoryMap");
    size_trailer::set(c.kernel_size);
    EXPECT_EQ(place(), EFI_NOT_FOUND);
    EXPECT_EQ(text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    expect_out_values_untouched();
    EXPECT_THAT(allocations, IsEmpty());
    EXPECT_EQ(firmware.calls.count("GetMemoryMap") != map_readings, c.searched);
    EXPECT_THAT(firmware.memory.live(), IsEmpty());
  }
}

TEST_F(KernelPlacement, DebugLineNamesImageAndReserve) {
  log_threshold = LOG_THRESHOLD_DEBUG;
  ASSERT_EQ(place(), EFI_SUCCESS);
  EXPECT_EQ(text(), hex_message("EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\r\n",
                                base() + 0x8000, base() + 0x3000));
}

// ---- Failures ----

TEST_F(KernelPlacement, NoBlockOf34MiBLeavesEverythingAsItWas) {
  occupy(base() + 32 * MiB, PAGE);   // two free blocks of just under 32 MiB
  EXPECT_EQ(place(), EFI_NOT_FOUND);
  EXPECT_EQ(text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
  expect_out_values_untouched();
  EXPECT_THAT(allocations, IsEmpty());
  EXPECT_THAT(frees, IsEmpty());
  EXPECT_EQ(firmware.memory.live().size(), 1u);   // only what the test took
}

struct RefusalCase {
  const char *name;
  const char *service;
  unsigned nth;               // 0: every call
  EFI_STATUS fault;
  EFI_STATUS expected;
  friend std::ostream &operator<<(std::ostream &out, const RefusalCase &c) { return out << c.name; }
};

class PlacementRefused : public KernelPlacement,
                         public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PlacementRefused, ReportsAndPassesTheStatusOn) {
  const RefusalCase &c = GetParam();
  firmware.calls.fail_call(c.service, c.nth, c.fault);
  EXPECT_EQ(place(), c.expected);
  EXPECT_EQ(text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
  expect_out_values_untouched();
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, PlacementRefused,
    ::testing::Values(
        RefusalCase{"MapProbeFails", "GetMemoryMap", 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        RefusalCase{"MapReadingFails", "GetMemoryMap", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
        RefusalCase{"SnapshotPoolRefused", "AllocatePool", 1, EFI_OUT_OF_RESOURCES,
                    EFI_OUT_OF_RESOURCES},
        RefusalCase{"EveryAllocationRefused", "AllocatePages", 0, EFI_OUT_OF_RESOURCES,
                    EFI_NOT_FOUND}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KernelPlacement, RefusedReleasesAreIgnored) {
  occupy(base(), 0x1000);
  firmware.calls.fail_every_call("FreePages", EFI_DEVICE_ERROR);
  ASSERT_EQ(place(), EFI_SUCCESS);
  EXPECT_EQ(frees.size(), 2u);
  EXPECT_EQ(reserve_addr, base() + 0x3000);
  EXPECT_EQ(image_addr, base() + 0x8000);
  EXPECT_EQ(reserve_size, 32 * MiB);
}

}  // namespace
}  // namespace memory_test
