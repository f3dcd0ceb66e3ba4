// A fake firmware with everything the boot sequence reaches (memory map,
// variables, exit from boot services, the image's loaded-image protocol),
// the boot wrapper's hand-off entry replaced by a catcher that keeps what it
// was given, and helpers that read device trees and the allocation ledger.
// Every test that leaves boot services is checked at its end: from the
// first ExitBootServices on, only the memory services that a refused exit
// still allows come before the exit that succeeds, and only
// SetVirtualAddressMap after it (the fake refuses anything else then).
#ifndef ZARVO_TESTS_UEFI_BOOT_FIXTURE_H
#define ZARVO_TESTS_UEFI_BOOT_FIXTURE_H

#include <libfdt.h>

#include <csetjmp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/memory_map.h"

namespace uefi_boot_test {

// What uefi_handoff_entry was called with; the tree is copied at the call.
struct Handoff {
  uint32_t kernel_destination;
  uintptr_t tree;
  uint32_t tree_size;
  std::vector<uint8_t> tree_bytes;
};

// The boot-wrapper entry of the host build: records the hand-over and jumps
// back into the test that armed it.
extern std::optional<Handoff> last_handoff;
extern std::jmp_buf *handoff_return;

// A device tree in 8-byte aligned storage.
struct Tree {
  std::vector<uint64_t> storage;
  void *data() { return storage.data(); }
  const void *data() const { return storage.data(); }
};
// An empty tree of `size` bytes' room with the root's cells at 2.
Tree make_tree(uint32_t size = 0x4000);
// Adds a property to "/chosen" (made when missing).
void set_chosen(Tree &tree, const char *name, const std::vector<uint8_t> &value);
void set_chosen_string(Tree &tree, const char *name, const char *value);
// "/chosen" properties: name -> bytes; empty without "/chosen".
std::map<std::string, std::vector<uint8_t>> chosen_properties(const void *tree);
std::vector<uint8_t> be32(uint32_t value);
std::vector<uint8_t> be64(uint64_t value);
std::vector<uint8_t> bytes_of(const char *text);   // with its NUL

// One AllocatePool rule: the nth call (from 1) asking for `size` bytes
// answers `status` and allocates nothing.
struct PoolFault {
  uint32_t size;
  unsigned nth;
  EFI_STATUS status;
};

// Public throughout, so that tables of cases can arrange a test.
class BootTest : public fake_uefi::FakeFirmwareTest {
 public:
  using fake_uefi::FakeFirmwareTest::firmware;

  void SetUp() override;
  void TearDown() override;

  // LoadOptions of the image (UTF-16, no NUL).
  void set_load_options(const std::u16string &options);
  // Publishes a copy of `tree` as the firmware's device tree
  // (EFI_DTB_TABLE_GUID), in place of any earlier one.
  void publish_firmware_tree(Tree &tree);
  // Runtime regions added to the memory map, behind the arena's runs.
  void add_runtime_region(EFI_MEMORY_TYPE type, uint64_t start, uint64_t pages);
  void fail_pool(PoolFault fault);

  // uefi_image_entry with the fake system table; true when it handed over
  // (then `handoff` is set), false when it returned (then `status` is).
  bool boot();
  // prepare_fdt_and_start_kernel alone, with this command line.
  bool hand_over(const char *command_line, uint32_t kernel_destination = 0x48008000);

  // Console text, one entry per message line.
  std::vector<std::string> console_lines() const;
  // The installed final snapshot, or null.
  MemoryMapSnapshot *installed_memory_map() const;
  // Live entries of the ledger of one kind, memory type and size.
  std::vector<const fake_uefi::Allocation *> live(fake_uefi::Allocation::Kind kind,
                                                  EFI_MEMORY_TYPE type, uint32_t size) const;
  // The calls from the first ExitBootServices on (empty without one).
  std::vector<std::string> calls_from_the_first_exit() const;

  EFI_HANDLE image_handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::u16string load_options;
  EFI_STATUS status = EFI_SUCCESS;
  std::optional<Handoff> handoff;
  std::vector<PoolFault> pool_faults;
  std::map<uint32_t, unsigned> pool_calls_by_size;

 private:
  void expect_only_runtime_services_after_the_exit() const;
  static EFI_STATUS allocate_pool_hook(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  static BootTest *active_;
  EFI_STATUS (*firmware_allocate_pool_)(EFI_MEMORY_TYPE, UINTN, void **) = nullptr;
  std::vector<Tree> kept_trees_;
};

}  // namespace uefi_boot_test

#endif
