/* The memory map: RAM as a sorted run of regions, each of one memory type,
 * kept as 32-bit page numbers (all of -M virt's RAM below 4 GiB that the
 * tests use), and the page and pool services on top of it. Every change
 * of the map gives it a new key. */
#include "firmware.h"

namespace {

constexpr uint32_t PAGE_MASK = EFI_PAGE_SIZE - 1;
// 4 GiB counted in 4 KiB pages. As an exclusive end page this still fits in a uint32_t, which the
// byte address 0x100000000 would not.
constexpr uint32_t PAGES_IN_4GIB = 0x100000;
constexpr uint64_t EFI_MEMORY_WB = 0x8;

struct Region {
  uint32_t type;
  uint32_t first_page;
  uint32_t page_count;
};

constexpr uint32_t REGION_CAPACITY = 64;
// The first region_count rows are in address order and do not overlap. split_at, merge_neighbours
// and range_is all depend on that order, so a new row has to go in at its place and not at the
// end.
Region regions[REGION_CAPACITY];
uint32_t region_count;
// assign raises this after a completed change, so a key that get_memory_map handed out earlier no
// longer equals memory_map_key() afterwards.
UINTN map_key = 1;

/* In front of every pool block; 8 bytes keep the block 8-byte aligned. */
struct PoolHeader {
  uint32_t magic;
  uint32_t pages;
};
constexpr uint32_t POOL_MAGIC = 0x6c6f6f70;   /* "pool" */

uint32_t end_page(const Region &region) { return region.first_page + region.page_count; }

bool is_runtime_type(uint32_t type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

/* Makes `page` a region boundary; false when the table is full. */
bool split_at(uint32_t page) {
  for (uint32_t i = 0; i < region_count; i++) {
    // A page that already is a boundary, or lies outside RAM, falls inside no region: the loop
    // runs out, the table stays as it is and the answer is true.
    if (page <= regions[i].first_page || page >= end_page(regions[i]))
      continue;
    if (region_count == REGION_CAPACITY)
      return false;
    for (uint32_t j = region_count; j > i + 1; j--)
      regions[j] = regions[j - 1];
    // The upper half is written first because it needs the old end of regions[i], which the next
    // statement cuts. Splitting {first 0x40000, count 0x100} at 0x40010 gives counts 0x10 and
    // 0xF0.
    regions[i + 1] = {regions[i].type, page, end_page(regions[i]) - page};
    regions[i].page_count = page - regions[i].first_page;
    region_count++;
    return true;
  }
  return true;
}

// Compacts the table in place: `kept` never passes `i`, so no row is overwritten before it is
// read. Regions merge only when they touch and have the same type; a gap in the addresses keeps
// them apart.
void merge_neighbours() {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < region_count; i++) {
    Region *last = kept > 0 ? &regions[kept - 1] : nullptr;
    if (last != nullptr && last->type == regions[i].type &&
        end_page(*last) == regions[i].first_page)
      last->page_count += regions[i].page_count;
    else
      regions[kept++] = regions[i];
  }
  region_count = kept;
}

/* Do the pages [first, first + count) all lie in RAM, in free regions when
 * `free` is set, in allocated ones when not? */
bool range_is(uint32_t first, uint32_t count, bool free) {
  // Comparing with the room left below 4 GiB, rather than adding first, keeps first + count from
  // wrapping. Callers pass a `first` below PAGES_IN_4GIB, so the subtraction cannot wrap either.
  if (count == 0 || count > PAGES_IN_4GIB - first)
    return false;
  const uint32_t end = first + count;
  uint32_t next = first;
  for (uint32_t i = 0; i < region_count; i++) {
    const Region &region = regions[i];
    if (end_page(region) <= next)
      continue;
    // `next` is the first page not yet accounted for. A region that starts beyond it leaves a
    // hole, and one of the wrong kind breaks the run; either ends the search.
    if (region.first_page > next || (region.type == EfiConventionalMemory) != free)
      return false;
    next = end_page(region);
    if (next >= end)
      return true;
  }
  return false;
}

bool assign(uint32_t first, uint32_t count, uint32_t type) {
  // With a boundary at both ends, each region lies wholly inside or wholly outside the range, so
  // the loop below can retype whole rows. The two splits can take two more rows until the merge
  // gives some back.
  if (!split_at(first) || !split_at(first + count))
    return false;
  for (uint32_t i = 0; i < region_count; i++) {
    if (regions[i].first_page >= first && end_page(regions[i]) <= first + count)
      regions[i].type = type;
  }
  merge_neighbours();
  map_key++;
  return true;
}

/* The highest `count` free pages that end at or below `limit_page`. */
bool highest_free(uint32_t count, uint32_t limit_page, uint32_t *first) {
  for (uint32_t i = region_count; i-- > 0;) {
    const Region &region = regions[i];
    if (region.type != EfiConventionalMemory)
      continue;
    // The region is cut at the limit before its size is tested. With pages 0x40000 to 0x48000
    // free, a limit of 0x44000 and count 2, the result is 0x43FFE.
    const uint32_t top = end_page(region) < limit_page ? end_page(region) : limit_page;
    if (top > region.first_page && top - region.first_page >= count) {
      *first = top - count;
      return true;
    }
  }
  return false;
}

/* Whole pages at or below the highest address `max`. */
uint32_t page_limit(uint64_t max) {
  // `max` is the last usable address, so a page counts only when its final byte is included:
  // 0x4FFFFFFF gives 0x50000 pages, 0x4FFFFFFE gives 0x4FFFF.
  const uint64_t pages = (max >> EFI_PAGE_SHIFT) + ((max & PAGE_MASK) == PAGE_MASK ? 1 : 0);
  return pages < PAGES_IN_4GIB ? static_cast<uint32_t>(pages) : PAGES_IN_4GIB;
}

}  // namespace

void memory_map_init(uint32_t ram_base, uint32_t ram_size) {
  regions[0] = {EfiConventionalMemory, ram_base >> EFI_PAGE_SHIFT, ram_size >> EFI_PAGE_SHIFT};
  region_count = 1;
}

bool memory_map_claim(uint32_t start, uint32_t bytes, EFI_MEMORY_TYPE type) {
  const uint32_t first = start >> EFI_PAGE_SHIFT;
  // The end is rounded up and the start down, so partly used pages are claimed whole: 0x1000 bytes
  // at 0x48000100 take the two pages 0x48000 and 0x48001. A claim that meets an earlier one fails,
  // since only free pages qualify.
  const uint32_t end = (start + bytes + PAGE_MASK) >> EFI_PAGE_SHIFT;
  return range_is(first, end - first, true) && assign(first, end - first, type);
}

UINTN memory_map_key() { return map_key; }

EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || pages == 0 || memory_type >= EfiMaxMemoryType ||
      memory_type == EfiConventionalMemory)
    return EFI_INVALID_PARAMETER;
  uint32_t first;
  switch (type) {
    case AllocateAddress:
      // The range is tested on the 64-bit value, before the cast below would drop its upper bits.
      if ((*memory & PAGE_MASK) != 0 || (*memory >> EFI_PAGE_SHIFT) >= PAGES_IN_4GIB)
        return EFI_NOT_FOUND;
      first = static_cast<uint32_t>(*memory >> EFI_PAGE_SHIFT);
      if (!range_is(first, pages, true))
        return EFI_NOT_FOUND;
      break;
    case AllocateMaxAddress:
      if (!highest_free(pages, page_limit(*memory), &first))
        return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateAnyPages:
      if (!highest_free(pages, PAGES_IN_4GIB, &first))
        return EFI_OUT_OF_RESOURCES;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (!assign(first, pages, memory_type))
    return EFI_OUT_OF_RESOURCES;
  *memory = uint64_t{first} << EFI_PAGE_SHIFT;
  return EFI_SUCCESS;
}

EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if ((memory & PAGE_MASK) != 0 || (memory >> EFI_PAGE_SHIFT) >= PAGES_IN_4GIB)
    return EFI_INVALID_PARAMETER;
  const uint32_t first = static_cast<uint32_t>(memory >> EFI_PAGE_SHIFT);
  // Any run of allocated pages is accepted, even part of an allocation or several together. Zero
  // pages are refused by range_is and so answer EFI_NOT_FOUND.
  if (!range_is(first, pages, false))
    return EFI_NOT_FOUND;
  return assign(first, pages, EfiConventionalMemory) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                          UINTN *descriptor_size, UINT32 *descriptor_version) {
  if (size == nullptr)
    return EFI_INVALID_PARAMETER;
  // Stride and version are stored before the size is looked at, so a caller that only asks for the
  // size, with a null map and *size 0, still learns them.
  if (descriptor_size != nullptr)
    *descriptor_size = MEMORY_DESCRIPTOR_STRIDE;
  if (descriptor_version != nullptr)
    *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  const UINTN needed = region_count * MEMORY_DESCRIPTOR_STRIDE;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr || key == nullptr)
    return EFI_INVALID_PARAMETER;

  uint8_t *next = reinterpret_cast<uint8_t *>(map);
  for (uint32_t i = 0; i < region_count; i++, next += MEMORY_DESCRIPTOR_STRIDE) {
    // Clears the whole 48-byte slot, so the fields not set below and the padding behind the record
    // read as zero.
    for (uint32_t b = 0; b < MEMORY_DESCRIPTOR_STRIDE; b++)
      next[b] = 0;
    auto *descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(next);
    descriptor->Type = regions[i].type;
    descriptor->PhysicalStart = uint64_t{regions[i].first_page} << EFI_PAGE_SHIFT;
    descriptor->NumberOfPages = regions[i].page_count;
    descriptor->Attribute =
        EFI_MEMORY_WB | (is_runtime_type(regions[i].type) ? EFI_MEMORY_RUNTIME : 0);
  }
  *size = needed;
  *key = map_key;
  return EFI_SUCCESS;
}

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  if (size > PAGES_IN_4GIB * EFI_PAGE_SIZE - EFI_PAGE_SIZE)
    return EFI_OUT_OF_RESOURCES;
  // Room for the header is added before rounding up: 4088 bytes fit in one page, 4089 need two.
  // Each block thus has pages of its own.
  const uint32_t pages = (size + sizeof(PoolHeader) + PAGE_MASK) >> EFI_PAGE_SHIFT;
  EFI_PHYSICAL_ADDRESS memory = 0;
  const EFI_STATUS status = allocate_pages(AllocateAnyPages, type, pages, &memory);
  if (status != EFI_SUCCESS)
    return status;
  auto *header = reinterpret_cast<PoolHeader *>(static_cast<uintptr_t>(memory));
  header->magic = POOL_MAGIC;
  header->pages = pages;
  *buffer = header + 1;
  return EFI_SUCCESS;
}

EFI_STATUS free_pool(void *buffer) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
  // A block starts 8 bytes into its first page. Any other offset, null included, is refused before
  // the header in front of it is read.
  if ((address & PAGE_MASK) != sizeof(PoolHeader))
    return EFI_INVALID_PARAMETER;
  PoolHeader *header = static_cast<PoolHeader *>(buffer) - 1;
  if (header->magic != POOL_MAGIC)
    return EFI_INVALID_PARAMETER;
  // Freeing leaves the page's contents alone, so clearing the magic makes a second free of the
  // same pointer fail the check above while the page is not reused.
  header->magic = 0;
  return free_pages(address - sizeof(PoolHeader), header->pages);
}
