// The fake firmware's memory map: GetMemoryMap over the page arena or over
// a map set by the test, with a map key that follows every change.
#include <algorithm>
#include <cstring>

#include "fake_service.h"

namespace fake_uefi {

namespace {

// Keys start well away from 0, so that a key nobody wrote does not match.
constexpr UINTN MAP_KEY_BASE = 0x100;

EFI_STATUS GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                        UINTN *descriptor_size, UINT32 *version) {
  FAKE_ENTER("GetMemoryMap");
  return fw().memory_map.get(size, map, key, descriptor_size, version);
}

// The arena's pages, as runs of one memory type in address order.
void add_arena_runs(const FakeMemory &memory, std::vector<EFI_MEMORY_DESCRIPTOR> *runs) {
  const uint32_t pages = memory.arena_size() / EFI_PAGE_SIZE;
  const Allocation *owner = nullptr;   // of the page before, while allocated
  for (uint32_t i = 0; i < pages; i++) {
    uintptr_t address = memory.arena_base() + uintptr_t{i} * EFI_PAGE_SIZE;
    EFI_MEMORY_TYPE type = EfiConventionalMemory;
    if (!memory.pages_free(address, 1)) {
      // Pages of one allocation are contiguous: only a new one needs a search.
      if (owner == nullptr || address < owner->address || address >= owner->address + owner->size)
        owner = memory.live_at(address);
      type = owner != nullptr ? owner->memory_type : EfiReservedMemoryType;
    }
    if (!runs->empty()) {
      EFI_MEMORY_DESCRIPTOR &last = runs->back();
      if (last.Type == static_cast<UINT32>(type) &&
          last.PhysicalStart + last.NumberOfPages * EFI_PAGE_SIZE == address) {
        last.NumberOfPages++;
        continue;
      }
    }
    runs->push_back(memory_descriptor(type, address, 1));
  }
}

}  // namespace

EFI_MEMORY_DESCRIPTOR memory_descriptor(EFI_MEMORY_TYPE type, UINT64 start, UINT64 pages,
                                        UINT64 attribute) {
  EFI_MEMORY_DESCRIPTOR descriptor{};
  descriptor.Type = type;
  descriptor.PhysicalStart = start;
  descriptor.NumberOfPages = pages;
  descriptor.Attribute = attribute;
  return descriptor;
}

std::vector<EFI_MEMORY_DESCRIPTOR> read_memory_map(const void *buffer, UINTN size, UINTN stride) {
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
  for (UINTN offset = 0; stride != 0 && offset + stride <= size; offset += stride) {
    EFI_MEMORY_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, bytes + offset, sizeof descriptor);
    descriptors.push_back(descriptor);
  }
  return descriptors;
}

void FakeMemoryMap::answer_descriptor_size_from(unsigned first_call, UINTN size) {
  before_call = [this, first_call, size](unsigned call) {
    if (call < first_call)
      return;
    if (descriptor_size_usable(size))
      descriptor_size = size;
    else
      reported_descriptor_size = size;
  };
}

UINTN FakeMemoryMap::map_key() const {
  const FakeFirmware &firmware = fw();
  unsigned last_memory_event = 0;
  for (const Allocation &entry : firmware.memory.ledger)
    last_memory_event = std::max({last_memory_event, entry.allocated_at, entry.freed_at});
  unsigned table_changes = 0;
  for (const FakeConfigTables::Change &change : firmware.tables.history)
    table_changes += change.status == EFI_SUCCESS ? 1 : 0;
  return MAP_KEY_BASE + last_memory_event + table_changes + touches;
}

std::vector<EFI_MEMORY_DESCRIPTOR> FakeMemoryMap::descriptors() const {
  if (fixed)
    return *fixed;
  std::vector<EFI_MEMORY_DESCRIPTOR> all;
  add_arena_runs(fw().memory, &all);
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

UINTN FakeMemoryMap::map_size() const { return descriptors().size() * descriptor_size; }

EFI_STATUS FakeMemoryMap::get(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                              UINTN *descriptor_size_out, UINT32 *version) {
  FakeFirmware &firmware = fw();
  if (before_call)
    before_call(firmware.calls.count("GetMemoryMap"));
  if (size == nullptr)
    return EFI_INVALID_PARAMETER;
  if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    firmware.errors.push_back("FakeMemoryMap: descriptor_size below 40");
    return EFI_INVALID_PARAMETER;
  }

  const std::vector<EFI_MEMORY_DESCRIPTOR> all = descriptors();
  const UINTN needed = all.size() * descriptor_size;
  const UINTN room = *size;
  *size = needed;
  if (descriptor_size_out != nullptr)
    *descriptor_size_out = reported_descriptor_size.value_or(descriptor_size);
  if (version != nullptr)
    *version = descriptor_version;
  if (room < needed)
    return EFI_BUFFER_TOO_SMALL;
  if (map == nullptr)
    return EFI_INVALID_PARAMETER;

  // The firmware trusts the room it is told of: it must be the caller's.
  uintptr_t start = reinterpret_cast<uintptr_t>(map);
  if (const Allocation *holder = firmware.memory.live_at(start)) {
    if (start + uint64_t{room} > holder->address + uint64_t{holder->size}) {
      firmware.errors.push_back("GetMemoryMap: the buffer is shorter than the size it claims");
      return EFI_INVALID_PARAMETER;
    }
  }
  if (key == nullptr) {
    firmware.errors.push_back("GetMemoryMap: no place for the map key");
    return EFI_INVALID_PARAMETER;
  }

  uint8_t *out = reinterpret_cast<uint8_t *>(map);
  for (size_t i = 0; i < all.size(); i++) {
    std::memset(out + i * descriptor_size, DESCRIPTOR_PAD_FILL, descriptor_size);
    std::memcpy(out + i * descriptor_size, &all[i], sizeof all[i]);
  }
  if (stale_after_map && room - needed >= descriptor_size) {
    std::memset(out + needed, DESCRIPTOR_PAD_FILL, descriptor_size);
    std::memcpy(out + needed, &*stale_after_map, sizeof *stale_after_map);
  }
  *key = map_key();
  return EFI_SUCCESS;
}

void FakeFirmware::install_memory_map() { boot_services.GetMemoryMap = GetMemoryMap; }

}  // namespace fake_uefi
