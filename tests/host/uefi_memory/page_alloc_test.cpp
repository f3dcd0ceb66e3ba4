// Page allocation below a limit, release by byte size, the first-fit
// search of the memory map and the image move.
#include <cstring>

#include "memory_fixture.h"
#include "uefi_stub/page_alloc.h"

namespace memory_test {
namespace {

using fake_uefi::memory_descriptor;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the page helpers by the firmware calls they make, the out-values they leave and the
// memory still taken afterwards. Requests pass through the fixture's recorder, which forwards them
// to the fake or answers with a canned address. For most of the search tests use_map decides which
// blocks the search sees, while the arena and the injected faults decide which requests succeed.
// The image tests build on both earlier parts: a move first tries a preferred address and then
// falls back to the search.
class PageAllocation : public MemoryTest {
 protected:
  // The out-value of the calls under test. It starts as UNTOUCHED so that a failing call which
  // writes to it is noticed.
  uint32_t address = UNTOUCHED;
};

// ---- allocate_pages_below ----

struct LimitCase {
  const char *name;
  uint32_t size;
  // The last byte that may be used, not the first one beyond it.
  uint32_t max_address;
  UINTN pages;
  // Equals max_address if a page ends there, else the end of the last page that lies wholly below
  // it.
  EFI_PHYSICAL_ADDRESS highest;   // what the firmware is asked for
  friend std::ostream &operator<<(std::ostream &out, const LimitCase &c) { return out << c.name; }
};

class AllocateBelow : public PageAllocation, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(AllocateBelow, AsksForWholePagesUnderTheLastWholePageOfTheLimit) {
  const LimitCase &c = GetParam();
  // With a canned address the recorder does not forward the request, so the result does not depend
  // on where the arena lies.
  canned_address = 0x100005000ull;   // the firmware's answer, taken as its low 32 bits
  ASSERT_EQ(allocate_pages_below(c.size, &address, c.max_address), EFI_SUCCESS);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].how, AllocateMaxAddress);
  EXPECT_EQ(allocations[0].type, EfiLoaderData);
  EXPECT_EQ(allocations[0].pages, c.pages);
  EXPECT_EQ(allocations[0].requested, c.highest);
  EXPECT_EQ(address, 0x5000u);
}

// LimitInsideAPage: 4097 bytes take 2 pages, and the limit 0x10000800 cuts the page at 0x10000000
// in two, so the highest usable byte is 0x0fffffff. In LimitOnAPageEnd the limit 0x10000fff
// completes that page and is passed on as it is.
INSTANTIATE_TEST_SUITE_P(
    Limits, AllocateBelow,
    ::testing::Values(
        LimitCase{"WholeAddressSpace", 0x200000, 0xffffffff, 512, 0xffffffff},
        LimitCase{"HalfAGigabyte", 1, 512 * MiB - 1, 1, 512 * MiB - 1},
        LimitCase{"LimitInsideAPage", 4097, 256 * MiB + 2048, 2, 256 * MiB - 1},
        LimitCase{"LimitOnAPageEnd", 4096, 256 * MiB + 0xfff, 1, 256 * MiB + 0xfff},
        LimitCase{"LowestWholePage", 1, 0xfff, 1, 0xfff}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PageAllocation, BelowTakesPagesOfTheFirmware) {
  const uint32_t limit = base() + 16 * MiB - 1;
  ASSERT_EQ(allocate_pages_below(3 * PAGE, &address, limit), EFI_SUCCESS);
  const fake_uefi::Allocation *taken = firmware.memory.live_at(address);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->address, address);
  EXPECT_EQ(taken->pages, 3u);
  EXPECT_EQ(taken->memory_type, EfiLoaderData);
  // The limit is inclusive, so the last byte of the three pages may fall on it but not beyond.
  EXPECT_LE(address + 3 * PAGE - 1, limit);
}

TEST_F(PageAllocation, BelowLeavesTheAddressWhenRefused) {
  firmware.calls.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  // The firmware's status comes back unchanged here, whereas the map search below turns refusals
  // into EFI_NOT_FOUND.
  EXPECT_EQ(allocate_pages_below(PAGE, &address, 0xffffffff), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, UNTOUCHED);
}

// Under a limit below 0xfff no whole page fits; rounding it down would wrap
// round to 4 GiB - 1 and lift the limit instead.
TEST_F(PageAllocation, BelowALimitUnderOnePageFindsNothing) {
  // A request that did reach the firmware would succeed with this address, so EFI_NOT_FOUND can
  // only come from the helper's own check of the limit.
  canned_address = 0x40000000;
  // 0xffe is the largest limit that still leaves the first page incomplete; 0xfff is covered by
  // LowestWholePage above.
  for (uint32_t limit : {0u, 0x7ffu, 0xffeu}) {
    EXPECT_EQ(allocate_pages_below(PAGE, &address, limit), EFI_NOT_FOUND) << limit;
    EXPECT_EQ(address, UNTOUCHED);
  }
  EXPECT_THAT(allocations, IsEmpty());
}

// ---- free_page_allocation ----

struct FreeCase {
  const char *name;
  uint32_t size;
  UINTN pages;   // 0: no call
  friend std::ostream &operator<<(std::ostream &out, const FreeCase &c) { return out << c.name; }
};

class FreeBySize : public PageAllocation, public ::testing::WithParamInterface<FreeCase> {};

TEST_P(FreeBySize, GivesBackThePagesThatSizeTook) {
  const FreeCase &c = GetParam();
  // Takes as many pages as the largest case gives back (32 MiB / 4 KiB = 8192), so in the smaller
  // cases the page after the released run is still taken and shows a release that goes too far.
  occupy(base(), 8192 * PAGE, EfiLoaderData);
  free_page_allocation(c.size, base());
  if (c.pages == 0) {
    EXPECT_THAT(frees, IsEmpty());
    EXPECT_THAT(firmware.calls.trace, IsEmpty());
  } else {
    EXPECT_THAT(frees, ElementsAre(FreeCall{base(), c.pages}));
    EXPECT_TRUE(firmware.memory.pages_free(base(), c.pages));
  }
  // With 8192 pages released, the next page was not taken by this test, so there is nothing to
  // check.
  if (c.pages < 8192) {
    EXPECT_FALSE(firmware.memory.pages_free(base() + c.pages * PAGE, 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FreeBySize,
                         ::testing::Values(FreeCase{"Nothing", 0, 0}, FreeCase{"OneByte", 1, 1},
                                           FreeCase{"OnePage", 4096, 1},
                                           FreeCase{"OneByteMore", 4097, 2},
                                           FreeCase{"KernelReserve", 32 * MiB, 8192}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PageAllocation, RefusedReleaseIsNotReported) {
  occupy(base(), PAGE, EfiLoaderData);
  firmware.calls.fail_every_call("FreePages", EFI_NOT_FOUND);
  free_page_allocation(PAGE, base());
  // One attempt is made and not repeated; a refusal leaves no text on the console.
  EXPECT_EQ(frees.size(), 1u);
  EXPECT_EQ(text(), "");
}

// ---- allocate_lowest_pages_above ----

// A descriptor at an offset into the fake's page arena.
struct Block {
  EFI_MEMORY_TYPE type;
  // In bytes from base(), while the next field counts pages.
  uint32_t offset;
  uint32_t pages;
};

struct SearchCase {
  const char *name;
  std::vector<Block> map;     // in map order
  // Distance in bytes between descriptors in the reading; the search has to step by this and not
  // by the 40 bytes of the structure.
  UINTN stride;
  uint32_t size;
  // In bytes; 0 and values below a page act like PAGE.
  uint32_t alignment;
  uint32_t min_offset;        // min_address = arena base + this
  std::optional<uint32_t> found_offset;   // none: EFI_NOT_FOUND
  std::optional<Block> stale = std::nullopt;   // left behind the valid descriptors
  friend std::ostream &operator<<(std::ostream &out, const SearchCase &c) { return out << c.name; }
};

class LowestAbove : public PageAllocation, public ::testing::WithParamInterface<SearchCase> {
 protected:
  // The cases are built before a fixture exists, so they hold offsets, and the arena's base is
  // added only here.
  EFI_MEMORY_DESCRIPTOR in_arena(const Block &b) {
    return memory_descriptor(b.type, base() + b.offset, b.pages);
  }
};

TEST_P(LowestAbove, TakesTheLowestFitInTheFirstBlockThatHoldsIt) {
  const SearchCase &c = GetParam();
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  for (const Block &b : c.map)
    map.push_back(in_arena(b));
  // The set map replaces the one derived from the arena. The arena itself stays free, so a request
  // at the expected address can be served whatever type the map gives that memory.
  use_map(map, c.stride);
  // Lies in the buffer behind the bytes that the reading reports as filled. A search that went by
  // the buffer's size would take this free block.
  if (c.stale)
    firmware.memory_map.stale_after_map = in_arena(*c.stale);

  EFI_STATUS status = allocate_lowest_pages_above(c.size, c.alignment, &address,
                                                  base() + c.min_offset);
  if (!c.found_offset) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(address, UNTOUCHED);
    // A search without a fit ends before the firmware is asked for pages.
    EXPECT_THAT(allocations, IsEmpty());
  } else {
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(address, base() + *c.found_offset);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].how, AllocateAddress);
    EXPECT_EQ(allocations[0].type, EfiLoaderData);
    // The request covers the size alone, rounded up to pages; alignment moves the start but adds
    // no pages.
    EXPECT_EQ(allocations[0].pages, (c.size + PAGE - 1) / PAGE);
    EXPECT_EQ(allocations[0].requested, address);
  }
  // The snapshot it searched was a plain one, and it is gone.
  EXPECT_THAT(live_pool(), IsEmpty());
  // No configuration table was touched on the way, so the snapshot was not published as one.
  EXPECT_THAT(firmware.tables.history, IsEmpty());
}

const Block free_block(uint32_t offset, uint32_t pages) {
  return {EfiConventionalMemory, offset, pages};
}

// BlockBelowTheMinimumIsUsedFromTheMinimum rounds 0x5800 up to the page at 0x6000.
// RestAboveTheMinimumTooSmall has a 2 MiB block with only 512 KiB left above 0x180000, too little
// for 1 MiB. In AlignedRunMustStillEndInTheBlock the first block ends at 0x1000 + 520 * 0x1000 =
// 0x209000; the aligned run would go from 0x200000 to 0x210000, so the block at 8 MiB is taken.
// The 2 MiB cases need an arena that starts on a 2 MiB boundary, because the search aligns
// addresses and not offsets.
INSTANTIATE_TEST_SUITE_P(
    Maps, LowestAbove,
    ::testing::Values(
        SearchCase{"FirstBlockInMapOrderWinsOverALowerOne",
                   {free_block(16 * MiB, 256), free_block(0, 256)}, 48, 0x10000, PAGE, 0,
                   16 * MiB},
        SearchCase{"OnlyConventionalMemoryCounts",
                   {{EfiBootServicesData, 0, 1024}, {EfiLoaderData, 4 * MiB, 1024},
                    {EfiRuntimeServicesData, 6 * MiB, 1024}, free_block(8 * MiB, 16)},
                   48, 0x10000, PAGE, 0, 8 * MiB},
        SearchCase{"TooFewPagesArePassedOver", {free_block(0, 15), free_block(MiB, 16)}, 48,
                   0x10000, PAGE, 0, MiB},
        SearchCase{"SizeIsRoundedUpToPages", {free_block(0, 1), free_block(MiB, 2)}, 48, 4097, PAGE,
                   0, MiB},
        SearchCase{"OneByteTakesAPage", {free_block(MiB, 1)}, 48, 1, PAGE, 0, MiB},
        SearchCase{"BlockBelowTheMinimumIsUsedFromTheMinimum", {free_block(0, 512)}, 48, 0x10000,
                   PAGE, 0x5800, 0x6000},
        SearchCase{"RestAboveTheMinimumTooSmall", {free_block(0, 512), free_block(4 * MiB, 512)},
                   48, MiB, PAGE, 0x180000, 4 * MiB},
        SearchCase{"MinimumBelowTheBlock", {free_block(MiB, 16)}, 48, PAGE, PAGE, 0, MiB},
        SearchCase{"StartIsRoundedUpToTheAlignment", {free_block(0x1000, 1024)}, 48, PAGE,
                   2 * MiB, 0, 2 * MiB},
        SearchCase{"AlignedRunMustStillEndInTheBlock",
                   {free_block(0x1000, 520), free_block(8 * MiB, 16)}, 48, 0x10000, 2 * MiB, 0,
                   8 * MiB},
        SearchCase{"AlignmentBelowAPageCountsAsAPage", {free_block(0, 16)}, 48, PAGE, 16, 0x10,
                   0x1000},
        SearchCase{"NoAlignmentCountsAsAPage", {free_block(0, 16)}, 48, PAGE, 0, 0x10, 0x1000},
        SearchCase{"NothingFits", {free_block(0, 8), {EfiLoaderData, MiB, 64}}, 48, 0x10000, PAGE,
                   0, std::nullopt},
        SearchCase{"PlainStride", {{EfiLoaderData, 0, 16}, free_block(MiB, 16)}, 40, PAGE, PAGE, 0,
                   MiB},
        SearchCase{"WideStride",
                   {{EfiLoaderData, 0, 16}, {EfiBootServicesCode, 2 * MiB, 16},
                    free_block(MiB, 16)},
                   64, PAGE, PAGE, 0, MiB},
        SearchCase{"OnlyTheValidDescriptorsAreRead", {{EfiLoaderData, 0, 16}}, 48, PAGE, PAGE, 0,
                   std::nullopt, free_block(MiB, 16)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PageAllocation, RefusedBlockIsPassedOver) {
  use_map({memory_descriptor(EfiConventionalMemory, base(), 16),
           memory_descriptor(EfiConventionalMemory, base() + MiB, 16)});
  // Only the first request is refused, so the search has to go on to the next block of the same
  // map.
  firmware.calls.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(allocate_lowest_pages_above(PAGE, PAGE, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, base() + MiB);
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[0].requested, base());
}

TEST_F(PageAllocation, EveryRefusalEndsInNotFound) {
  use_map({memory_descriptor(EfiConventionalMemory, base(), 16),
           memory_descriptor(EfiConventionalMemory, base() + MiB, 16)});
  firmware.calls.fail_every_call("AllocatePages", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocate_lowest_pages_above(PAGE, PAGE, &address, 0), EFI_NOT_FOUND);
  EXPECT_EQ(address, UNTOUCHED);
  // One request for each block: although 16 pages leave room for another try higher up, a refused
  // block is given up at once.
  EXPECT_EQ(allocations.size(), 2u);
  EXPECT_THAT(live_pool(), IsEmpty());
}

TEST_F(PageAllocation, UnreadableMapGivesTheSnapshotsStatus) {
  // Success is the wrong answer to the size probe, which should end in EFI_BUFFER_TOO_SMALL; the
  // snapshot reports this as EFI_LOAD_ERROR.
  firmware.calls.fail_call("GetMemoryMap", 1, EFI_SUCCESS);
  EXPECT_EQ(allocate_lowest_pages_above(PAGE, PAGE, &address, 0), EFI_LOAD_ERROR);
  // The refused pool request, in contrast, keeps its own status.
  firmware.calls.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocate_lowest_pages_above(PAGE, PAGE, &address, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_THAT(allocations, IsEmpty());
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
}

// A reading of the map whose descriptor size is below 40 bytes is a failed
// snapshot: the search neither divides by that size nor steps by it, and
// asks for no pages.
class SearchDescriptorSize : public PageAllocation,
                             public ::testing::WithParamInterface<UINTN> {};

TEST_P(SearchDescriptorSize, BelowFortyBytesIsAnUnreadableMap) {
  const UINTN size = GetParam();
  const bool usable = fake_uefi::descriptor_size_usable(size);
  use_map({memory_descriptor(EfiConventionalMemory, base() + MiB, 16)});
  // Call 1 is the probe and still reports the usual size; the tested size appears from call 2, the
  // reading. By then the snapshot has its pool buffer, so the check of live_pool() below also
  // covers the release on this failure path.
  firmware.memory_map.answer_descriptor_size_from(2, size);   // the probe is sound
  EXPECT_EQ(allocate_lowest_pages_above(PAGE, PAGE, &address, 0),
            usable ? EFI_SUCCESS : EFI_LOAD_ERROR);
  EXPECT_EQ(allocations.size(), usable ? 1u : 0u);
  EXPECT_THAT(live_pool(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SearchDescriptorSize,
                         ::testing::ValuesIn(fake_uefi::REPORTED_DESCRIPTOR_SIZES),
                         [](const auto &info) { return fake_uefi::descriptor_size_name(info.param); });

// Addresses are 32 bits wide: a run that would end above 4 GiB is passed
// over without asking the firmware; one that ends exactly there is asked for.
TEST_F(PageAllocation, RunsBeyondFourGigabytesArePassedOver) {
  // For 0x20000 bytes the second block would be used from 0xffff0000 to 0x100010000, past 4 GiB,
  // and the first lies wholly above it. Only the third is asked for, and its 32 pages fit exactly.
  use_map({memory_descriptor(EfiConventionalMemory, 0x100000000ull, 4096),
           memory_descriptor(EfiConventionalMemory, 0xffff0000ull, 32),
           memory_descriptor(EfiConventionalMemory, base(), 32)});
  ASSERT_EQ(allocate_lowest_pages_above(0x20000, PAGE, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, base());
  ASSERT_EQ(allocations.size(), 1u);

  free_page_allocation(0x20000, address);   // the set map does not follow allocations
  // Drops the record of the first search, so the indices below count the second one alone.
  allocations.clear();
  // 0xffff0000 + 0x10000 is exactly 0x100000000, so the last byte still has a 32-bit address and
  // the block is tried.
  ASSERT_EQ(allocate_lowest_pages_above(0x10000, PAGE, &address, 0), EFI_SUCCESS);
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[0].requested, 0xffff0000ull);   // refused: not the fake's memory
  EXPECT_EQ(allocations[1].requested, base());
}

// ---- move_image_to_allocation ----

struct BadMoveCase {
  const char *name;
  bool null_address;
  uint32_t image_size;
  uint32_t alloc_size;
  friend std::ostream &operator<<(std::ostream &out, const BadMoveCase &c) { return out << c.name; }
};

class MoveRefused : public PageAllocation, public ::testing::WithParamInterface<BadMoveCase> {};

TEST_P(MoveRefused, DoesNothing) {
  const BadMoveCase &c = GetParam();
  uint32_t image = base();
  EXPECT_EQ(move_image_to_allocation(c.null_address ? nullptr : &image, c.image_size, c.alloc_size,
                                     base() + MiB, PAGE, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(image, base());
  // Not even the preferred address was requested: the arguments are checked before the first
  // firmware call.
  EXPECT_THAT(firmware.calls.trace, IsEmpty());
}

// ImageLargerThanAllocation is one byte over, 4097 bytes for an allocation of 4096.
INSTANTIATE_TEST_SUITE_P(Arguments, MoveRefused,
                         ::testing::Values(BadMoveCase{"NoImageAddress", true, PAGE, PAGE},
                                           BadMoveCase{"EmptyImage", false, 0, PAGE},
                                           BadMoveCase{"EmptyAllocation", false, PAGE, 0},
                                           BadMoveCase{"ImageLargerThanAllocation", false,
                                                       PAGE + 1, PAGE}),
                         [](const auto &info) { return std::string(info.param.name); });

class ImageMove : public PageAllocation {
 protected:
  void SetUp() override {
    PageAllocation::SetUp();
    // Two pages, 8192 bytes, hold the 5000 bytes of the image. They are taken without a record, so
    // allocations starts empty in each test.
    occupy(base(), 2 * PAGE, EfiLoaderCode);
    image = base();
    // As 7 is odd, the pattern repeats only after 256 bytes, so a copy shifted by less than that
    // does not compare equal. The 32-bit address is used directly as a pointer, which needs an
    // arena below 4 GiB.
    for (uint32_t i = 0; i < 5000; i++)
      reinterpret_cast<uint8_t *>(image)[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  // Compares with base() and not with image, which holds the new address after a move. This relies
  // on the old bytes staying in place.
  bool copied_to(uint32_t to) const {
    return std::memcmp(reinterpret_cast<const void *>(to), reinterpret_cast<const void *>(base()),
                       5000) == 0;
  }
  uint32_t image = 0;
};

TEST_F(ImageMove, GoesToThePreferredAddressWhenItIsFree) {
  ASSERT_EQ(move_image_to_allocation(&image, 5000, 3 * PAGE, base() + MiB, PAGE, 0), EFI_SUCCESS);
  EXPECT_EQ(image, base() + MiB);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].how, AllocateAddress);
  // The count follows the allocation size; the 5000 bytes of the image alone would need only 2
  // pages.
  EXPECT_EQ(allocations[0].pages, 3u);
  EXPECT_TRUE(copied_to(image));
  EXPECT_NE(firmware.memory.live_at(base()), nullptr);   // the old image is kept
}

TEST_F(ImageMove, OtherwiseGoesToTheLowestFitAboveTheMinimum) {
  // One taken page at the preferred address is enough to refuse the run of three there.
  occupy(base() + MiB, PAGE);
  ASSERT_EQ(move_image_to_allocation(&image, 5000, 3 * PAGE, base() + MiB, 0x10000,
                                     base() + 2 * MiB + 0x800),
            EFI_SUCCESS);
  // The minimum, 2 MiB + 0x800 into the arena, is rounded up to the next multiple of 0x10000.
  EXPECT_EQ(image, base() + 2 * MiB + 0x10000);
  EXPECT_TRUE(copied_to(image));
  // The failed first attempt is not announced, since the move as a whole succeeds.
  EXPECT_EQ(text(), "");
}

TEST_F(ImageMove, ReportsWhenNoMemoryIsFound) {
  // Refuses the preferred address as well as the blocks of the search, so the status is the
  // search's EFI_NOT_FOUND and not the injected one.
  firmware.calls.fail_every_call("AllocatePages", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(move_image_to_allocation(&image, 5000, 3 * PAGE, base() + MiB, PAGE, 0),
            EFI_NOT_FOUND);
  // The caller's address still names the old image after the failure.
  EXPECT_EQ(image, base());
  EXPECT_EQ(text(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
}

}  // namespace
}  // namespace memory_test
