// Fixture of the memory tests: the fake firmware with its memory map
// installed, and a record of every AllocatePages and FreePages call that
// the code under test makes (the fake still serves them, faults included).
#ifndef ZARVO_TESTS_UEFI_MEMORY_FIXTURE_H
#define ZARVO_TESTS_UEFI_MEMORY_FIXTURE_H

#include <optional>
#include <ostream>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"

inline bool operator==(const EFI_MEMORY_DESCRIPTOR &a, const EFI_MEMORY_DESCRIPTOR &b) {
  return a.Type == b.Type && a.PhysicalStart == b.PhysicalStart &&
         a.VirtualStart == b.VirtualStart && a.NumberOfPages == b.NumberOfPages &&
         a.Attribute == b.Attribute;
}

inline void PrintTo(const EFI_MEMORY_DESCRIPTOR &d, std::ostream *out) {
  *out << "{type " << d.Type << ", 0x" << std::hex << d.PhysicalStart << ", " << std::dec
       << d.NumberOfPages << " pages}";
}

namespace memory_test {

constexpr uint32_t MiB = 1u << 20;
constexpr uint32_t PAGE = 4096;
// Written into out-values before a call, to see that failures leave them.
constexpr uint32_t UNTOUCHED = 0xC0FFEE00;

struct PageCall {
  EFI_ALLOCATE_TYPE how;
  EFI_MEMORY_TYPE type;
  UINTN pages;
  EFI_PHYSICAL_ADDRESS requested;   // *Memory on entry
  EFI_STATUS status;
};

struct FreeCall {
  EFI_PHYSICAL_ADDRESS address;
  UINTN pages;
  bool operator==(const FreeCall &) const = default;
  friend std::ostream &operator<<(std::ostream &out, const FreeCall &c) {
    return out << "{0x" << std::hex << c.address << ", " << std::dec << c.pages << " pages}";
  }
};

class MemoryTest : public fake_uefi::FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    firmware.install_memory_map();
    log_threshold = LOG_THRESHOLD_DEFAULT;
    recorder_ = this;
    forward_allocate_ = firmware.boot_services.AllocatePages;
    forward_free_ = firmware.boot_services.FreePages;
    firmware.boot_services.AllocatePages = record_allocate;
    firmware.boot_services.FreePages = record_free;
  }
  void TearDown() override {
    recorder_ = nullptr;
    log_threshold = LOG_THRESHOLD_DEFAULT;
    FakeFirmwareTest::TearDown();
  }

  uint32_t base() const { return static_cast<uint32_t>(firmware.memory.arena_base()); }
  // Takes pages straight from the fake (no trace, no record).
  void occupy(uint32_t address, uint32_t bytes, EFI_MEMORY_TYPE type = EfiLoaderCode) {
    EFI_PHYSICAL_ADDRESS at = address;
    ASSERT_EQ(firmware.memory.allocate_pages(AllocateAddress, type, bytes / PAGE, &at, 0),
              EFI_SUCCESS);
  }
  // A map set by the test, descriptors `stride` bytes apart.
  void use_map(std::vector<EFI_MEMORY_DESCRIPTOR> map, UINTN stride = 48) {
    firmware.memory_map.fixed = std::move(map);
    firmware.memory_map.descriptor_size = stride;
  }
  std::vector<const fake_uefi::Allocation *> live_pool() const {
    return firmware.memory.live_of(fake_uefi::Allocation::POOL);
  }
  std::string text() const { return firmware.console.text(); }

  std::vector<PageCall> allocations;
  std::vector<FreeCall> frees;
  // When set, AllocatePages answers EFI_SUCCESS with this address itself.
  std::optional<EFI_PHYSICAL_ADDRESS> canned_address;

 private:
  static EFI_STATUS record_allocate(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS *memory) {
    PageCall call{how, type, pages, *memory, EFI_SUCCESS};
    if (recorder_->canned_address)
      *memory = *recorder_->canned_address;
    else
      call.status = recorder_->forward_allocate_(how, type, pages, memory);
    recorder_->allocations.push_back(call);
    return call.status;
  }
  static EFI_STATUS record_free(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    recorder_->frees.push_back({memory, pages});
    return recorder_->forward_free_(memory, pages);
  }

  inline static MemoryTest *recorder_ = nullptr;
  EFI_STATUS (*forward_allocate_)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                                  EFI_PHYSICAL_ADDRESS *) = nullptr;
  EFI_STATUS (*forward_free_)(EFI_PHYSICAL_ADDRESS, UINTN) = nullptr;
};

}  // namespace memory_test

#endif
