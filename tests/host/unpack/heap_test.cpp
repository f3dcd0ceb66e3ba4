// The boot heap's bump allocation and whole-heap reclaim.
#include <gtest/gtest.h>

#include "wrapper/heap.h"

namespace {

constexpr uintptr_t H = 0x40100000;

class Heap : public ::testing::Test {
protected:
	void SetUp() override { reset(H, H + 0x10000); }

	// A zero heap_next_free marks a heap not used yet; the first request then starts at
	// heap_start.
	static void reset(uintptr_t start, uintptr_t end)
	{
		heap_start = start;
		heap_end = end;
		heap_next_free = 0;
		heap_live_count = 0;
	}

	static uintptr_t alloc(int32_t size) { return reinterpret_cast<uintptr_t>(heap_alloc(size)); }
};

TEST_F(Heap, NegativeSizeChangesNothing)
{
	EXPECT_EQ(alloc(-1), 0u);
	EXPECT_EQ(heap_next_free, 0u);
	EXPECT_EQ(heap_live_count, 0);
}

// A block ending exactly at heap_end is refused: H + 0xFFFF is still below the end, H + 0x10000 is
// not. The reset between gives the second request an empty heap.
TEST_F(Heap, BlockMayEndOneByteBeforeTheEnd)
{
	EXPECT_EQ(alloc(0xFFFF), H);
	reset(H, H + 0x10000);
	EXPECT_EQ(alloc(0x10000), 0u);
}

TEST_F(Heap, FailedRequestExhaustsUntilEveryBlockIsReleased)
{
	void *first = heap_alloc(16);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(first), H);
	EXPECT_EQ(alloc(0x10000), 0u);
	EXPECT_EQ(alloc(4), 0u) << "the failed request is not rolled back";
	heap_release(first);
	EXPECT_EQ(alloc(4), H);
}

TEST_F(Heap, BlocksStayWordAligned)
{
	EXPECT_EQ(alloc(1), H);
	EXPECT_EQ(alloc(1), H + 4);
	EXPECT_EQ(alloc(0), H + 8) << "a zero-sized block still counts";
	EXPECT_EQ(heap_live_count, 3);
}

TEST_F(Heap, UnalignedHeapStartIsRoundedUp)
{
	reset(H + 1, H + 0x100);
	EXPECT_EQ(alloc(4), H + 4);
}

TEST_F(Heap, ReleasingTheLastBlockStartsOverAtTheHeapStart)
{
	void *a = heap_alloc(100);
	void *b = heap_alloc(200);
	heap_release(a);
	// 100 and 200 are multiples of four, so no padding is added and the next block starts at H +
	// 300.
	EXPECT_EQ(alloc(4), H + 300) << "one block still live: no reclaim";
	heap_release(b);
	// Stands for the 4-byte block whose address was not kept. Release counts blocks down and does
	// not need the pointer, so null counts too.
	heap_release(nullptr);
	EXPECT_EQ(heap_live_count, 0);
	EXPECT_EQ(heap_next_free, H);
	EXPECT_EQ(alloc(8), H);
}

// A request whose end would carry past 4 GiB fails and must not wrap
// heap_next_free back into low memory, where later requests would succeed
// outside the heap.
TEST_F(Heap, EndPastTheAddressSpaceFailsWithoutWrapping)
{
	// In 32 bits 0xFFFF0000 + 0x7FFFFFFF wraps to 0x7FFEFFFF, which a plain comparison with
	// heap_end would accept.
	const uintptr_t top_start = 0xFFFF0000;
	reset(top_start, 0xFFFFFFF0);
	EXPECT_EQ(alloc(0x7FFFFFFF), 0u);
	EXPECT_GE(heap_next_free, heap_end);
	for (int32_t size : {0, 4, 0x100}) {
		const uintptr_t block = alloc(size);
		EXPECT_EQ(block, 0u) << "request of " << size << " after the failure";
	}
}

TEST_F(Heap, HeapEndingAtTheTopStillHandsOutBlocks)
{
	reset(0xFFFFF000, 0xFFFFFFFF);
	// This block ends at 0xFFFFFFF0, just below the end; 0x20 more bytes would carry past 32 bits.
	EXPECT_EQ(alloc(0xFF0), 0xFFFFF000u);
	EXPECT_EQ(alloc(0x20), 0u);
}

} // namespace
