// Boot heap. Its only client is the XZ decoder, for its working state.
#include "wrapper/heap.h"

uintptr_t heap_start;
uintptr_t heap_end;
uintptr_t heap_next_free;
int32_t heap_live_count;

namespace {

constexpr uint64_t address_space_top = 0xFFFFFFFFu;

} // namespace

extern "C" void *heap_alloc(int32_t size)
{
	if (size < 0)
		return nullptr;

	// Worked out in 64 bits: neither the rounding nor the end may wrap
	// around the top of the address space.
	const uint64_t from = heap_next_free ? heap_next_free : heap_start;
	const uint64_t start = (from + 3) & ~uint64_t{3};
	const uint64_t end = start + static_cast<uint32_t>(size);

	// The next request starts where this one would end, even if it fails;
	// an end past the top of the address space leaves the heap exhausted.
	heap_next_free = static_cast<uintptr_t>(end < address_space_top ? end : address_space_top);

	if (end >= heap_end)
		return nullptr;
	++heap_live_count;
	return reinterpret_cast<void *>(static_cast<uintptr_t>(start));
}

extern "C" void heap_release(void *)
{
	if (--heap_live_count == 0)
		heap_next_free = heap_start;
}
