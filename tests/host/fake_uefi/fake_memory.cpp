// Pool and page memory of the fake firmware, with its allocation ledger.
//
// Pool blocks come from the host heap (8-byte aligned, as firmware pool is)
// and are kept, refilled with FREED_FILL, until the fake goes away, so a use
// after release reads a recognisable pattern rather than reused memory.
// Pages come from one arena mapped at construction, aligned to 2 MiB; the
// search is top-down, as common firmware allocates.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "fake_uefi.h"

namespace fake_uefi {

namespace {

// The mapping is made larger by this amount, which leaves room to move the arena's start up to a 2
// MiB boundary.
constexpr uint32_t ARENA_ALIGNMENT = 2u << 20;
constexpr uint32_t POOL_ALIGNMENT = 8;

// Values between the standard types and 0x70000000 are refused. The callers separately reject
// conventional and persistent memory, which are valid types but cannot be requested.
bool valid_memory_type(EFI_MEMORY_TYPE type) {
  uint32_t value = static_cast<uint32_t>(type);
  return value < EfiMaxMemoryType || value >= 0x70000000u;   // OEM and OS ranges
}

}  // namespace

FakeMemory::FakeMemory(uint32_t arena_bytes) {
  // Rounds up to whole pages: 5000 bytes become 8192.
  arena_size_ = (arena_bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
  mapping_size_ = arena_size_ + ARENA_ALIGNMENT;
  mapping_ = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping_ == MAP_FAILED)
    std::abort();
  uintptr_t start = reinterpret_cast<uintptr_t>(mapping_);
  arena_ = reinterpret_cast<uint8_t *>((start + ARENA_ALIGNMENT - 1) & ~uintptr_t{ARENA_ALIGNMENT - 1});
  // One entry per page, holding either FREE_PAGE or the ledger index of its owner. Ledger entries
  // must therefore never be removed or reordered.
  page_owner_.assign(arena_size_ / EFI_PAGE_SIZE, FREE_PAGE);
}

FakeMemory::~FakeMemory() {
  for (const Allocation &entry : ledger) {
    // Freed pool blocks are skipped because free_pool has put them in quarantine_, which the next
    // loop releases; handling them here as well would free them twice.
    if (entry.kind == Allocation::POOL && !entry.freed)
      std::free(reinterpret_cast<void *>(entry.address));
  }
  for (void *block : quarantine_)
    std::free(block);
  munmap(mapping_, mapping_size_);
}

void FakeMemory::note_error(const std::string &text) {
  if (errors != nullptr)
    errors->push_back(text);
}

// The pointers refer into the ledger itself, so a later allocation may move the entries and
// invalidate them.
std::vector<const Allocation *> FakeMemory::live() const {
  std::vector<const Allocation *> found;
  for (const Allocation &entry : ledger) {
    if (entry.live())
      found.push_back(&entry);
  }
  return found;
}

std::vector<const Allocation *> FakeMemory::live_of(Allocation::Kind kind) const {
  std::vector<const Allocation *> found;
  for (const Allocation &entry : ledger) {
    if (entry.live() && entry.kind == kind)
      found.push_back(&entry);
  }
  return found;
}

const Allocation *FakeMemory::live_at(uintptr_t address) const {
  for (const Allocation &entry : ledger) {
    if (!entry.live())
      continue;
    if (entry.kind == Allocation::PAGES) {
      // Asks the page table instead of comparing addresses, because pages can be freed singly.
      // Once the third page of a four-page block is released, an address in it no longer belongs
      // to that block and may belong to a newer one.
      if (address >= arena_base() && address < arena_base() + arena_size_ &&
          page_owner_[page_index(address)] == &entry - ledger.data())
        return &entry;
    } else if (address >= entry.address && address < entry.address + entry.size) {
      return &entry;
    }
  }
  return nullptr;
}

// ---- Pool ----

EFI_STATUS FakeMemory::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer,
                                     uintptr_t caller) {
  if (buffer == nullptr || !valid_memory_type(type) || type == EfiConventionalMemory ||
      type == EfiPersistentMemory)
    return EFI_INVALID_PARAMETER;
  // A request for 13 bytes takes 16. A request for none still takes 8, so the caller gets a real
  // pointer.
  size_t rounded = (size + POOL_ALIGNMENT - 1) & ~size_t{POOL_ALIGNMENT - 1};
  void *block = std::aligned_alloc(POOL_ALIGNMENT, rounded == 0 ? POOL_ALIGNMENT : rounded);
  if (block == nullptr)
    return EFI_OUT_OF_RESOURCES;
  std::memset(block, NEW_POOL_FILL, rounded);

  Allocation entry{};
  entry.kind = Allocation::POOL;
  entry.memory_type = type;
  entry.address = reinterpret_cast<uintptr_t>(block);
  // Keeps the size asked for, not the rounded one, so range checks against the ledger catch a
  // write into the padding.
  entry.size = size;
  // Allocations and frees, of pool and pages alike, draw on one counter, so their order can be
  // compared.
  entry.allocated_at = next_event_++;
  entry.caller = caller;
  entry.owner = owner;
  ledger.push_back(entry);
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS FakeMemory::free_pool(void *buffer, uintptr_t caller) {
  uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
  // Only the exact start of a block matches. A pointer into its middle, or one already freed,
  // falls out of the loop and is noted as an error.
  for (Allocation &entry : ledger) {
    if (entry.kind != Allocation::POOL || entry.address != address)
      continue;
    if (entry.freed)
      continue;   // an earlier block at the same address; look for a live one
    std::memset(buffer, FREED_FILL, entry.size);
    entry.freed = true;
    entry.freed_at = next_event_++;
    quarantine_.push_back(buffer);
    return EFI_SUCCESS;
  }
  (void)caller;
  note_error(buffer == nullptr ? "FreePool of a null pointer"
                               : "FreePool of a pointer that is no live pool block");
  return EFI_INVALID_PARAMETER;
}

// ---- Pages ----

uint32_t FakeMemory::page_index(uintptr_t address) const {
  return static_cast<uint32_t>((address - arena_base()) / EFI_PAGE_SIZE);
}

bool FakeMemory::pages_free(uintptr_t address, uint32_t pages) const {
  // The page count is checked before the last comparison so that its subtraction cannot go below
  // zero.
  if (address % EFI_PAGE_SIZE != 0 || address < arena_base() ||
      pages > arena_size_ / EFI_PAGE_SIZE ||
      address - arena_base() > arena_size_ - uint64_t{pages} * EFI_PAGE_SIZE)
    return false;
  uint32_t first = page_index(address);
  for (uint32_t i = 0; i < pages; i++) {
    if (page_owner_[first + i] != FREE_PAGE)
      return false;
  }
  return true;
}

bool FakeMemory::find_pages_top_down(uint32_t pages, uint64_t last_byte_limit,
                                     uint32_t *first) const {
  uint32_t total = arena_size_ / EFI_PAGE_SIZE;
  uint32_t run = 0;
  // Walks from the top page down and counts adjacent free pages. With 8 pages, page 6 taken and 3
  // wanted, the count restarts below page 6 and the result is 3, covering pages 3 to 5.
  for (uint32_t index = total; index-- > 0;) {
    if (page_owner_[index] != FREE_PAGE) {
      run = 0;
      continue;
    }
    run++;
    if (run >= pages) {
      // The pages from `index` up: the highest place left in this run.
      uint64_t last_byte = arena_base() + uint64_t{index + pages} * EFI_PAGE_SIZE - 1;
      // The limit is inclusive and applies to the last byte. If the block lies too high, the run
      // is kept and the window slides down a page at a time.
      if (last_byte <= last_byte_limit) {
        *first = index;
        return true;
      }
    }
  }
  return false;
}

void FakeMemory::take_pages(uint32_t first, uint32_t pages, EFI_MEMORY_TYPE type,
                            uintptr_t caller) {
  Allocation entry{};
  entry.kind = Allocation::PAGES;
  entry.memory_type = type;
  entry.address = arena_base() + uintptr_t{first} * EFI_PAGE_SIZE;
  entry.size = pages * EFI_PAGE_SIZE;
  entry.pages = pages;
  entry.allocated_at = next_event_++;
  entry.caller = caller;
  entry.owner = owner;
  // Read before the push, so it is the position the new entry is about to take. The caller must
  // already have found these pages free, as their owners are overwritten unchecked.
  int32_t index = static_cast<int32_t>(ledger.size());
  ledger.push_back(entry);
  for (uint32_t i = 0; i < pages; i++)
    page_owner_[first + i] = index;
  if (fill_new_pages)
    std::memset(arena_ + uintptr_t{first} * EFI_PAGE_SIZE, NEW_POOL_FILL, entry.size);
}

EFI_STATUS FakeMemory::allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS *memory, uintptr_t caller) {
  if (memory == nullptr || how >= MaxAllocateType || !valid_memory_type(type) ||
      type == EfiConventionalMemory || type == EfiPersistentMemory || pages == 0)
    return EFI_INVALID_PARAMETER;
  // Also ensures that the count fits the 32-bit parameters of the helpers below.
  if (pages > arena_size_ / EFI_PAGE_SIZE)
    return EFI_OUT_OF_RESOURCES;

  uint32_t first;
  switch (how) {
    case AllocateAddress:
      if (*memory > UINTPTR_MAX || !pages_free(static_cast<uintptr_t>(*memory), pages))
        return EFI_NOT_FOUND;
      first = page_index(static_cast<uintptr_t>(*memory));
      break;
    case AllocateMaxAddress:
      // The second search, without a limit, only picks the error: not found if there is room above
      // the limit, out of resources if there is none anywhere.
      if (!find_pages_top_down(pages, *memory, &first))
        return find_pages_top_down(pages, UINT64_MAX, &first) ? EFI_NOT_FOUND
                                                              : EFI_OUT_OF_RESOURCES;
      break;
    default:
      if (!find_pages_top_down(pages, UINT64_MAX, &first))
        return EFI_OUT_OF_RESOURCES;
      break;
  }
  take_pages(first, pages, type, caller);
  *memory = arena_base() + uint64_t{first} * EFI_PAGE_SIZE;
  return EFI_SUCCESS;
}

EFI_STATUS FakeMemory::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages, uintptr_t caller) {
  (void)caller;
  uint64_t end = memory + uint64_t{pages} * EFI_PAGE_SIZE;
  if (memory % EFI_PAGE_SIZE != 0 || pages == 0 || memory < arena_base() ||
      end > arena_base() + uint64_t{arena_size_}) {
    note_error("FreePages of a range outside the page memory");
    return EFI_NOT_FOUND;
  }
  uint32_t first = page_index(static_cast<uintptr_t>(memory));
  // Checks the whole range before changing anything, so a refused call leaves every page as it
  // was.
  for (uint32_t i = 0; i < pages; i++) {
    if (page_owner_[first + i] == FREE_PAGE) {
      note_error("FreePages of pages that are not allocated");
      return EFI_NOT_FOUND;
    }
  }
  unsigned event = next_event_++;
  for (uint32_t i = 0; i < pages; i++) {
    // Looked up for each page, since a range may cover part of one allocation or several. A
    // four-page block freed in two halves counts as freed only after the second.
    Allocation &entry = ledger[page_owner_[first + i]];
    entry.pages_freed++;
    entry.freed_at = event;
    entry.freed = entry.pages_freed == entry.pages;
    page_owner_[first + i] = FREE_PAGE;
  }
  // Unlike pool blocks, these pages can be handed out again at once; without fill_new_pages the
  // next owner finds this pattern in them.
  std::memset(arena_ + uintptr_t{first} * EFI_PAGE_SIZE, FREED_FILL,
              uintptr_t{pages} * EFI_PAGE_SIZE);
  return EFI_SUCCESS;
}

}  // namespace fake_uefi
