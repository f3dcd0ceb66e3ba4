// The boot fixture (see boot_fixture.h).
#include "boot_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "uefi_stub/boot_sequence.h"
#include "uefi_stub/console.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/entry.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/kernel_fdt.h"
#include "uefi_stub/options.h"
#include "uefi_stub/video_request.h"

namespace uefi_boot_test {

// Namespace scope keeps the record readable after the longjmp, which makes non-volatile locals
// changed since setjmp indeterminate.
std::optional<Handoff> last_handoff;
// Non-null only while boot() or hand_over() has a live setjmp frame to return to.
std::jmp_buf *handoff_return = nullptr;

}  // namespace uefi_boot_test

extern "C" [[noreturn]] void uefi_handoff_entry(uint32_t kernel_destination, const void *tree,
                                                uint32_t tree_size) {
  using namespace uefi_boot_test;
  const uint8_t *bytes = static_cast<const uint8_t *>(tree);
  // The temporaries built here are destroyed before the longjmp below, which would not run their
  // destructors.
  last_handoff = Handoff{kernel_destination, reinterpret_cast<uintptr_t>(tree), tree_size,
                         std::vector<uint8_t>(bytes, bytes + tree_size)};
  // With no armed frame there is nowhere to go, and a noreturn function may not return, so the
  // process stops.
  if (handoff_return == nullptr)
    std::abort();
  std::longjmp(*handoff_return, 1);
}

namespace uefi_boot_test {

using fake_uefi::Allocation;
using fake_uefi::operator==;

// AllocatePool is a plain function pointer without a context argument, so the hook finds its
// fixture here. It is set from SetUp to TearDown, for one fixture at a time.
BootTest *BootTest::active_ = nullptr;

// ---- Trees ----

Tree make_tree(uint32_t size) {
  Tree tree;
  // Rounds up to whole 64-bit words, which gives the alignment: 13 bytes take 2 words, 0x4000
  // bytes take 0x800.
  tree.storage.assign((size + 7) / 8, 0);
  // libfdt records the full size in the header, which leaves room to add properties in place
  // later.
  fdt_create_empty_tree(tree.data(), static_cast<int>(size));
  fdt_setprop_u32(tree.data(), 0, "#address-cells", 2);
  fdt_setprop_u32(tree.data(), 0, "#size-cells", 2);
  return tree;
}

// The node is looked up on each call because edits to a tree can shift its offsets. A property
// that already exists is replaced.
void set_chosen(Tree &tree, const char *name, const std::vector<uint8_t> &value) {
  int chosen = fdt_subnode_offset(tree.data(), 0, "chosen");
  if (chosen < 0)
    chosen = fdt_add_subnode(tree.data(), 0, "chosen");
  fdt_setprop(tree.data(), chosen, name, value.data(), static_cast<int>(value.size()));
}

void set_chosen_string(Tree &tree, const char *name, const char *value) {
  set_chosen(tree, name, bytes_of(value));
}

// Names and values are copied out, since libfdt returns pointers into the tree itself; the result
// stays valid after the tree changes or goes away.
std::map<std::string, std::vector<uint8_t>> chosen_properties(const void *tree) {
  std::map<std::string, std::vector<uint8_t>> found;
  const int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0)
    return found;
  int property;
  fdt_for_each_property_offset(property, tree, chosen) {
    const char *name;
    int length;
    const uint8_t *value =
        static_cast<const uint8_t *>(fdt_getprop_by_offset(tree, property, &name, &length));
    found[name] = std::vector<uint8_t>(value, value + length);
  }
  return found;
}

// Device tree cells are big-endian, so 0x48008000 becomes 48 00 80 00 on any host.
std::vector<uint8_t> be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The high word comes first: 0x140000000 becomes 00 00 00 01 40 00 00 00.
std::vector<uint8_t> be64(uint64_t value) {
  std::vector<uint8_t> bytes = be32(static_cast<uint32_t>(value >> 32));
  const std::vector<uint8_t> low = be32(static_cast<uint32_t>(value));
  bytes.insert(bytes.end(), low.begin(), low.end());
  return bytes;
}

std::vector<uint8_t> bytes_of(const char *text) {
  return std::vector<uint8_t>(text, text + std::strlen(text) + 1);
}

// ---- The fixture ----

void BootTest::SetUp() {
  FakeFirmwareTest::SetUp();
  // These globals outlive a single test in the same process, so they are put back here; otherwise
  // a value left by one boot would carry over into the next.
  log_threshold = LOG_THRESHOLD_DEFAULT;
  kaslr_off = 1;
  initrd_suppressed = 0;
  nochunk_requested = 0;
  novamap_requested = 0;
  pci_dma_stop_requested = 0;
  efi_option_flag = 0;
  identity_runtime_mapping = 0;
  cpu_state_record = nullptr;
  video_request = VideoRequest{};

  firmware.install_memory_map();
  firmware.install_variables();
  firmware.install_events();
  firmware.install_exit();
  loaded_image.Revision = 0x1000;
  loaded_image.SystemTable = firmware.system_table();
  image_handle = firmware.protocols.install(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
  // The fake exit is given the same handle that boot() and hand_over() pass to the stub.
  firmware.exit.image_handle = image_handle;

  active_ = this;
  // The original pointer must be saved before the hook replaces it, or the hook would forward to
  // itself without end.
  firmware_allocate_pool_ = firmware.boot_services.AllocatePool;
  firmware.boot_services.AllocatePool = allocate_pool_hook;
}

void BootTest::TearDown() {
  // Runs first, while this test's call trace and exit state are still in place.
  expect_only_runtime_services_after_the_exit();
  cpu_state_record = nullptr;
  handoff_return = nullptr;
  active_ = nullptr;
  FakeFirmwareTest::TearDown();
}

std::vector<std::string> BootTest::calls_from_the_first_exit() const {
  const std::vector<std::string> &trace = firmware.calls.trace;
  return std::vector<std::string>(std::find(trace.begin(), trace.end(), "ExitBootServices"),
                                  trace.end());
}

// A refused exit may have shut boot services down in part: up to the exit
// that succeeds, only the memory services may be used (the stub reads the
// map once more); after it, only the runtime services.
void BootTest::expect_only_runtime_services_after_the_exit() const {
  if (!firmware.exit.exited)
    return;   // the exit failed for good: the failure road reports and releases
  // The suffix length is turned back into an index: with 10 calls traced and 4 from the first exit
  // on, that exit is at 10 - 4 = 6.
  const size_t first_exit = firmware.calls.trace.size() - calls_from_the_first_exit().size();
  // With the first exit at 6 and exit_trace_index at 8, only entry 7 is checked. When the first
  // attempt succeeds, the range is empty.
  for (size_t i = first_exit + 1; i < firmware.exit.exit_trace_index; i++) {
    const std::string &call = firmware.calls.trace[i];
    EXPECT_TRUE(call == "GetMemoryMap" || call == "ExitBootServices" || call == "AllocatePool" ||
                call == "FreePool" || call == "AllocatePages" || call == "FreePages")
        << call << " between a refused ExitBootServices and the exit";
  }
  for (const std::string &call : firmware.exit.calls_after_exit(firmware.calls))
    EXPECT_EQ(call, "SetVirtualAddressMap") << "called after ExitBootServices";
}

// Each request is counted under its exact size before the rules are consulted, so a rule of {16,
// 2, status} lets the first 16-byte request through and refuses the second. Requests that match no
// rule go on to the saved firmware function.
EFI_STATUS BootTest::allocate_pool_hook(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  BootTest &test = *active_;
  const unsigned call = ++test.pool_calls_by_size[size];
  for (const PoolFault &fault : test.pool_faults) {
    if (fault.size == size && fault.nth == call) {
      // A refused request never reaches the firmware's function, so its trace entry is added here;
      // the buffer pointer is left untouched.
      test.firmware.calls.trace.push_back("AllocatePool");
      return fault.status;
    }
  }
  return test.firmware_allocate_pool_(type, size, buffer);
}

void BootTest::fail_pool(PoolFault fault) { pool_faults.push_back(fault); }

void BootTest::set_load_options(const std::u16string &options) {
  // The image keeps a raw pointer to the text, so it must point into this member and not into the
  // argument, which may be a temporary. The size is in bytes: "efi=novamap" has 11 characters and
  // gives 22.
  load_options = options;
  loaded_image.LoadOptions = load_options.empty() ? nullptr : load_options.data();
  loaded_image.LoadOptionsSize = static_cast<uint32_t>(load_options.size() * sizeof(char16_t));
}

void BootTest::publish_firmware_tree(Tree &tree) {
  // The firmware table holds the address of the tree's heap storage. If this vector grows, its
  // trees are moved, which keeps that storage where it is.
  kept_trees_.push_back(tree);
  auto &entries = firmware.tables.entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const EFI_CONFIGURATION_TABLE &entry) {
                                 return entry.VendorGuid == EFI_DTB_TABLE_GUID;
                               }),
                entries.end());
  firmware.tables.add(EFI_DTB_TABLE_GUID, kept_trees_.back().data());
}

// The length is in 4 KiB pages: 512 pages from 0x80000000 end at 0x80200000.
void BootTest::add_runtime_region(EFI_MEMORY_TYPE type, uint64_t start, uint64_t pages) {
  firmware.memory_map.extra.push_back(fake_uefi::memory_descriptor(
      type, start, pages, fake_uefi::FakeMemoryMap::RAM_ATTRIBUTES | EFI_MEMORY_RUNTIME));
}

bool BootTest::boot() {
  std::jmp_buf jump;
  handoff_return = &jump;
  last_handoff.reset();
  // setjmp returns 0 when arming, and 1 when uefi_handoff_entry jumps back. Both ways out clear
  // handoff_return, because it points to a local of this call. `status` is written only if the
  // entry returns.
  if (setjmp(jump) == 0) {
    status = uefi_image_entry(image_handle, firmware.system_table());
    handoff_return = nullptr;
    return false;
  }
  handoff_return = nullptr;
  handoff = last_handoff;
  return true;
}

bool BootTest::hand_over(const char *command_line, uint32_t kernel_destination) {
  // The hand-over completes the processor-state record of the entry.
  if (cpu_state_record == nullptr) {
    EXPECT_EQ(record_entry_cpu_state(), EFI_SUCCESS);
    // Drops whatever the recording printed, so that console_lines() shows the hand-over alone.
    firmware.console.clear();
  }
  std::jmp_buf jump;
  handoff_return = &jump;
  last_handoff.reset();
  if (setjmp(jump) == 0) {
    status = prepare_fdt_and_start_kernel(image_handle, &loaded_image, kernel_destination,
                                          command_line);
    handoff_return = nullptr;
    return false;
  }
  handoff_return = nullptr;
  handoff = last_handoff;
  return true;
}

// Carriage returns are dropped and newlines end a line: "a\r\n\r\nb" gives "a", "" and "b", the
// last one kept although it is unterminated.
std::vector<std::string> BootTest::console_lines() const {
  std::vector<std::string> lines;
  std::string line;
  for (char c : firmware.console.text()) {
    if (c == '\r')
      continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty())
    lines.push_back(line);
  return lines;
}

MemoryMapSnapshot *BootTest::installed_memory_map() const {
  return static_cast<MemoryMapSnapshot *>(firmware.tables.find(MEMORY_MAP_CONFIG_TABLE_GUID));
}

// The size must match exactly, and the pointers refer to the firmware's own ledger entries, not to
// copies.
std::vector<const Allocation *> BootTest::live(Allocation::Kind kind, EFI_MEMORY_TYPE type,
                                               uint32_t size) const {
  std::vector<const Allocation *> found;
  for (const Allocation *entry : firmware.memory.live_of(kind)) {
    if (entry->memory_type == type && entry->size == size)
      found.push_back(entry);
  }
  return found;
}

}  // namespace uefi_boot_test
