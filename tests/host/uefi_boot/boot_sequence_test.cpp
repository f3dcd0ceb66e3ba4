// The boot sequence from the PE entry point to the hand-over: what each
// failure road prints, returns and gives back (in which order), what stays
// published for the kernel, and what the kernel is handed on success.
#include <algorithm>
#include <cstring>
#include <functional>

#include "boot_fixture.h"
#include "uefi_stub/boot_sequence.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/kernel_fdt.h"
#include "uefi_stub/options.h"

namespace uefi_boot_test {
namespace {

using fake_uefi::Allocation;
using fake_uefi::operator==;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::u16string OPTIONS = u"console=ttyAMA0 case=seq";
const char COMMAND_LINE[] = "console=ttyAMA0 case=seq";
constexpr uint32_t COMMAND_LINE_BYTES = sizeof COMMAND_LINE;   // 25: no other pool has it
constexpr uint32_t DESCRIPTOR_SIZE = 48;
constexpr uint32_t KERNEL_ALLOCATION_BYTES = 0x2200000;
constexpr uint32_t KERNEL_RESERVE_BYTES = 0x2000000;

class BootSequence : public BootTest {
 public:
  void SetUp() override {
    BootTest::SetUp();
    set_load_options(OPTIONS);
    Tree tree = make_tree();
    set_chosen_string(tree, "stdout-path", "/pl011@9000000");
    publish_firmware_tree(tree);
  }

  void add_display() {
    firmware.add_gop({fake_uefi::gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0,
                     true);
  }

  // Leaves 16 MiB of the page arena free: too little for the kernel.
  void fill_page_memory() {
    EFI_PHYSICAL_ADDRESS address;
    const uint32_t pages = (firmware.memory.arena_size() - (16u << 20)) / EFI_PAGE_SIZE;
    ASSERT_EQ(firmware.memory.allocate_pages(AllocateAnyPages, EfiBootServicesData, pages,
                                             &address, 0),
              EFI_SUCCESS);
  }

  // What a ledger entry is, as far as the boot sequence's releases go.
  std::string label(const Allocation &entry) const {
    if (entry.kind == Allocation::PAGES) {
      if (entry.size == KERNEL_ALLOCATION_BYTES) return "kernel reserve";
      if (entry.size == NEW_FDT_SIZE) return "kernel fdt";
      return "pages";
    }
    if (entry.memory_type == EfiRuntimeServicesData && entry.size == 64) return "display record";
    if (entry.memory_type == EfiACPIReclaimMemory) return "memory map";
    if (entry.memory_type == EfiLoaderData && entry.size == COMMAND_LINE_BYTES) {
      // The command line comes first, the option parser's working copy next.
      for (const Allocation &other : firmware.memory.ledger) {
        if (other.kind == Allocation::POOL && other.size == COMMAND_LINE_BYTES)
          return &other == &entry ? "command line" : "options copy";
      }
    }
    if (entry.memory_type == EfiLoaderData && entry.size % DESCRIPTOR_SIZE == 0)
      return "runtime map";
    if (entry.memory_type == EfiLoaderData && (entry.size - 24) % DESCRIPTOR_SIZE == 0)
      return "map snapshot";
    return "pool";
  }

  // The releases of the boot sequence's own resources, in order (the other
  // steps' working memory, such as the option parser's copy, the placement's
  // map snapshots or the graphics handle array, left out).
  std::vector<std::string> releases() const {
    std::vector<const Allocation *> freed;
    for (const Allocation &entry : firmware.memory.ledger) {
      if (entry.freed) freed.push_back(&entry);
    }
    std::sort(freed.begin(), freed.end(),
              [](const Allocation *a, const Allocation *b) { return a->freed_at < b->freed_at; });
    std::vector<std::string> labels;
    for (const Allocation *entry : freed) {
      const std::string name = label(*entry);
      if (name != "options copy" && name != "map snapshot" && name != "pool" && name != "pages")
        labels.push_back(name);
    }
    return labels;
  }

  std::vector<std::string> live_labels() const {
    std::vector<std::string> labels;
    for (const Allocation *entry : firmware.memory.live()) labels.push_back(label(*entry));
    std::sort(labels.begin(), labels.end());
    return labels;
  }

  bool installed(const EFI_GUID &guid) const { return firmware.tables.find(guid) != nullptr; }

  bool printed_in_order(const std::vector<std::string> &expected) const {
    const std::vector<std::string> lines = console_lines();
    auto at = lines.begin();
    for (const std::string &line : expected) {
      at = std::find(at, lines.end(), line);
      if (at == lines.end()) return false;
      ++at;
    }
    return true;
  }
};

// ---- Failure roads ----

struct FailureCase {
  const char *name;
  std::function<void(BootSequence &)> arrange;
  EFI_STATUS status;
  std::vector<std::string> messages;      // printed, in this order
  std::vector<std::string> released;      // given back, in this order
  std::vector<std::string> still_live;    // sorted
  bool cpu_state_installed;
};

void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }

class BootSequenceFailures : public BootSequence,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BootSequenceFailures, PrintReturnAndGiveBackInReverseOrder) {
  const FailureCase &c = GetParam();
  c.arrange(*this);
  ASSERT_FALSE(boot()) << "the boot wrapper must not be entered";
  EXPECT_EQ(status, c.status);
  EXPECT_TRUE(printed_in_order(c.messages)) << firmware.console.text();
  EXPECT_THAT(releases(), ElementsAreArray(c.released));
  EXPECT_THAT(live_labels(), ElementsAreArray(c.still_live));
  EXPECT_EQ(installed(CPU_STATE_CONFIG_TABLE_GUID), c.cpu_state_installed);
  EXPECT_FALSE(installed(DISPLAY_INFO_CONFIG_TABLE_GUID)) << "the display table is withdrawn";
  EXPECT_FALSE(firmware.exit.exited);
}

const FailureCase FAILURE_CASES[] = {
    {"processor_without_lpae",
     [](BootSequence &t) { t.firmware.processor.id_mmfr0 = 0x10201103; },
     EFI_UNSUPPORTED,
     {"EFI stub: ERROR: This LPAE kernel is not supported by your CPU"},
     {},
     {},
     false},
    {"no_loaded_image_protocol",
     [](BootSequence &t) { t.firmware.calls.fail_call("HandleProtocol", 1, EFI_UNSUPPORTED); },
     EFI_UNSUPPORTED,
     {"EFI stub: ERROR: Failed to get loaded image protocol"},
     {},
     {"pool"},   // the processor-state record stays published
     true},
    {"loaded_image_with_a_null_interface",
     [](BootSequence &t) {
       t.firmware.protocols.uninstall(t.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID);
       t.firmware.protocols.install(t.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr);
     },
     EFI_NOT_FOUND,
     {"EFI stub: ERROR: Failed to get loaded image protocol"},
     {},
     {"pool"},
     true},
    {"command_line_not_allocated",
     [](BootSequence &t) { t.fail_pool({COMMAND_LINE_BYTES, 1, EFI_DEVICE_ERROR}); },
     EFI_OUT_OF_RESOURCES,
     {"EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL"},
     {},
     {"pool"},
     true},
    {"options_rejected",
     [](BootSequence &t) { t.fail_pool({COMMAND_LINE_BYTES, 2, EFI_DEVICE_ERROR}); },
     EFI_DEVICE_ERROR,
     {"EFI stub: ERROR: Failed to parse options"},
     {"command line"},
     {"pool"},
     true},
    {"kernel_placement_fails_after_the_display_record",
     [](BootSequence &t) {
       t.add_display();
       t.fill_page_memory();
     },
     EFI_NOT_FOUND,
     {"EFI stub: Booting Zarvo Kernel...",
      "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.",
      "EFI stub: ERROR: Failed to relocate kernel"},
     {"display record", "command line"},
     {"pages", "pool"},
     true},
    {"hand_over_fails",
     [](BootSequence &t) {
       t.add_display();
       t.firmware.calls.fail_every_call("ExitBootServices", EFI_DEVICE_ERROR);
     },
     EFI_LOAD_ERROR,
     {"EFI stub: Booting Zarvo Kernel...", "EFI stub: Exiting boot services...",
      "EFI stub: ERROR: Exit boot services failed.",
      "EFI stub: ERROR: Failed to update FDT and exit boot services"},
     {"kernel fdt", "runtime map", "kernel reserve", "display record", "command line"},
     // processor state and memory-reservation head; the final snapshot stays
     // installed after a refused exit
     {"memory map", "pool", "pool"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Roads, BootSequenceFailures, ::testing::ValuesIn(FAILURE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(BootSequence, FailedHandOverLeavesThePublishedTablesInstalled) {
  firmware.calls.fail_every_call("ExitBootServices", EFI_DEVICE_ERROR);
  ASSERT_FALSE(boot());
  EXPECT_TRUE(installed(CPU_STATE_CONFIG_TABLE_GUID));
  EXPECT_TRUE(installed(MEMRESERVE_CONFIG_TABLE_GUID));
  EXPECT_TRUE(installed(MEMORY_MAP_CONFIG_TABLE_GUID));
}

// ---- The success road ----

TEST_F(BootSequence, HandsTheKernelItsTreeAndReservationAfterTheExit) {
  add_display();
  add_runtime_region(EfiRuntimeServicesCode, 0x80000000ull, 512);
  add_runtime_region(EfiRuntimeServicesData, 0x80404000ull, 3);
  ASSERT_TRUE(boot()) << firmware.console.text();

  // The kernel destination lies 0x5000 into the 32 MiB reserve, whose
  // pages stay allocated, and the tree is the packed copy in its own pages.
  const uint32_t destination = handoff->kernel_destination;
  EXPECT_EQ(destination % 0x200000, 0x8000u);
  const Allocation *reserve = firmware.memory.live_at(destination - 0x5000);
  ASSERT_NE(reserve, nullptr);
  EXPECT_EQ(reserve->size - reserve->pages_freed * EFI_PAGE_SIZE, KERNEL_RESERVE_BYTES);
  const Allocation *tree_pages = firmware.memory.live_at(handoff->tree);
  ASSERT_NE(tree_pages, nullptr);
  EXPECT_EQ(tree_pages->address, handoff->tree);
  EXPECT_EQ(tree_pages->size, NEW_FDT_SIZE);
  EXPECT_EQ(handoff->tree_size, fdt_totalsize(handoff->tree_bytes.data()));
  EXPECT_LT(handoff->tree_size, NEW_FDT_SIZE) << "the size of the packed tree";
  EXPECT_EQ(fdt_check_header(handoff->tree_bytes.data()), 0);

  // After the exit only SetVirtualAddressMap, and nothing printed.
  EXPECT_THAT(firmware.exit.calls_after_exit(firmware.calls), ElementsAre("SetVirtualAddressMap"));
  EXPECT_TRUE(printed_in_order({"EFI stub: Booting Zarvo Kernel...",
                                "EFI stub: Using DTB from configuration table",
                                "EFI stub: Exiting boot services..."}))
      << firmware.console.text();

  // What stays for the kernel: processor state (completed at the hand-over),
  // display record, memory-reservation head, final memory map.
  EXPECT_TRUE(installed(DISPLAY_INFO_CONFIG_TABLE_GUID));
  EXPECT_TRUE(installed(MEMRESERVE_CONFIG_TABLE_GUID));
  ASSERT_TRUE(installed(CPU_STATE_CONFIG_TABLE_GUID));
  EXPECT_EQ(cpu_state_record->handover_cpsr, firmware.processor.cpsr);
  MemoryMapSnapshot *map = installed_memory_map();
  ASSERT_NE(map, nullptr);
  const auto chosen = chosen_properties(handoff->tree_bytes.data());
  EXPECT_EQ(chosen.at("zarvo,uefi-mmap-start"),
            be64(reinterpret_cast<uintptr_t>(snapshot_descriptor_area(map))));
  EXPECT_EQ(chosen.at("bootargs"), bytes_of(COMMAND_LINE));
}

TEST_F(BootSequence, MemoryReservationHeadIsPublishedEmpty) {
  ASSERT_TRUE(boot());
  const auto *head = static_cast<const uint8_t *>(firmware.tables.find(MEMRESERVE_CONFIG_TABLE_GUID));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(head, head + 16), std::vector<uint8_t>(16, 0));
  const Allocation *block = firmware.memory.live_at(reinterpret_cast<uintptr_t>(head));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->memory_type, EfiLoaderData);
  EXPECT_EQ(block->size, 16u);
}

TEST_F(BootSequence, MemoryReservationHeadThatCannotBeAllocatedOnlyPrints) {
  fail_pool({16, 2, EFI_OUT_OF_RESOURCES});   // the first 16 bytes are the processor state
  ASSERT_TRUE(boot());
  EXPECT_FALSE(installed(MEMRESERVE_CONFIG_TABLE_GUID));
  const auto lines = console_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) { return l.find("ERROR") != std::string::npos; }),
            1);
  EXPECT_TRUE(printed_in_order({"EFI stub: ERROR: Failed to allocate memreserve entry!"}));
}

TEST_F(BootSequence, MemoryReservationHeadThatCannotBeInstalledIsGivenBack) {
  // The processor state is the first table installed, the head the second.
  firmware.calls.fail_call("InstallConfigurationTable", 2, EFI_OUT_OF_RESOURCES);
  ASSERT_TRUE(boot());
  ASSERT_GE(firmware.calls.count("InstallConfigurationTable"), 2u);
  EXPECT_FALSE(installed(MEMRESERVE_CONFIG_TABLE_GUID));
  EXPECT_TRUE(printed_in_order({"EFI stub: ERROR: Failed to install memreserve config table!"}))
      << firmware.console.text();
  EXPECT_EQ(live(Allocation::POOL, EfiLoaderData, 16).size(), 1u) << "only the processor state";
}

TEST_F(BootSequence, EmptyLoadOptionsKeepTheFirmwareTreesBootargs) {
  set_load_options(u"");
  Tree tree = make_tree();
  set_chosen_string(tree, "bootargs", "from the firmware");
  publish_firmware_tree(tree);
  ASSERT_TRUE(boot());
  EXPECT_EQ(chosen_properties(handoff->tree_bytes.data()).at("bootargs"),
            bytes_of("from the firmware"));
}

TEST_F(BootSequence, NoGraphicsOutputMeansNoDisplayRecordAndNoMessage) {
  ASSERT_TRUE(boot());
  EXPECT_FALSE(installed(DISPLAY_INFO_CONFIG_TABLE_GUID));
  for (const std::string &line : console_lines())
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

// The highest address and the page count of every AllocateMaxAddress
// request, in call order.
std::vector<EFI_PHYSICAL_ADDRESS> max_address_requests;
std::vector<UINTN> max_address_pages;
EFI_STATUS (*firmware_allocate_pages)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                                      EFI_PHYSICAL_ADDRESS *) = nullptr;
EFI_STATUS record_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
  if (type == AllocateMaxAddress) {
    max_address_requests.push_back(*memory);
    max_address_pages.push_back(pages);
  }
  return firmware_allocate_pages(type, memory_type, pages, memory);
}

TEST_F(BootSequence, InitialRamDiskStaysInsideTheKernelsWindow) {
  fake_uefi::FakeLoadFile2 initrd(firmware, std::vector<uint8_t>(5000, 0x42));
  max_address_requests.clear();
  firmware_allocate_pages = firmware.boot_services.AllocatePages;
  firmware.boot_services.AllocatePages = record_allocate_pages;
  ASSERT_TRUE(boot());
  ASSERT_EQ(initrd.calls.size(), 2u) << "size probe and load";
  // The window starts at the kernel destination's 4 MiB block.
  const uint64_t window_end = (handoff->kernel_destination & ~0x3FFFFFull) + 0x20000000;
  ASSERT_FALSE(max_address_requests.empty());
  EXPECT_EQ(max_address_requests[0], window_end - 1);
}

// A kernel placed anywhere in the address space: the reserve lies in the
// map's one free block, at `high_block`, which the firmware hands out
// without backing memory (the stub never touches the reserve); the page
// arena serves every other allocation.
uint64_t high_block = 0;
constexpr uint64_t HIGH_BLOCK_PAGES = 0x4000;   // 64 MiB
EFI_STATUS (*firmware_free_pages)(EFI_PHYSICAL_ADDRESS, UINTN) = nullptr;
bool in_high_block(EFI_PHYSICAL_ADDRESS address) {
  return address >= high_block && address < high_block + HIGH_BLOCK_PAGES * EFI_PAGE_SIZE;
}
EFI_STATUS allocate_pages_high(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                               EFI_PHYSICAL_ADDRESS *memory) {
  if (type == AllocateAddress && in_high_block(*memory)) return EFI_SUCCESS;
  return record_allocate_pages(type, memory_type, pages, memory);
}
EFI_STATUS free_pages_high(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (in_high_block(memory)) return EFI_SUCCESS;
  return firmware_free_pages(memory, pages);
}

// The initial RAM disk's limit is the kernel destination's 4 MiB block +
// 512 MiB, but never past the last byte below 4 GiB: a kernel at or above
// 0xE0000000 must not wrap the limit round to nothing and lose the initrd.
struct InitrdLimitCase {
  uint64_t block;           // where the kernel's reserve is placed
  uint64_t highest;         // the initrd's AllocateMaxAddress request
};

void PrintTo(const InitrdLimitCase &c, std::ostream *out) { *out << std::hex << c.block; }

class InitrdLimit : public BootSequence, public ::testing::WithParamInterface<InitrdLimitCase> {};

TEST_P(InitrdLimit, StopsAtTheTopOfMemory) {
  const InitrdLimitCase &c = GetParam();
  fake_uefi::FakeLoadFile2 initrd(firmware, std::vector<uint8_t>(5000, 0x42));
  const uint64_t arena = firmware.memory.arena_base();
  ASSERT_TRUE(arena + firmware.memory.arena_size() <= c.block ||
              arena >= c.block + HIGH_BLOCK_PAGES * EFI_PAGE_SIZE)
      << "the page arena lies at 0x" << std::hex << arena;
  high_block = c.block;
  firmware.memory_map.fixed = {
      fake_uefi::memory_descriptor(EfiConventionalMemory, c.block, HIGH_BLOCK_PAGES)};
  max_address_requests.clear();
  max_address_pages.clear();
  firmware_allocate_pages = firmware.boot_services.AllocatePages;
  firmware_free_pages = firmware.boot_services.FreePages;
  firmware.boot_services.AllocatePages = allocate_pages_high;
  firmware.boot_services.FreePages = free_pages_high;

  ASSERT_TRUE(boot()) << firmware.console.text();
  EXPECT_EQ(handoff->kernel_destination, c.block + 0x8000);
  // The initrd's request is the one for its two pages.
  const auto initrd_request = std::find(max_address_pages.begin(), max_address_pages.end(), 2u);
  ASSERT_NE(initrd_request, max_address_pages.end()) << "no pages asked for the initrd";
  EXPECT_EQ(max_address_requests[initrd_request - max_address_pages.begin()], c.highest);
  if (c.highest == 0xFFFFFFFF)   // all of the arena lies below it
    EXPECT_TRUE(installed(ZARVO_EFI_INITRD_MEDIA_GUID)) << "the initrd is loaded";
}

INSTANTIATE_TEST_SUITE_P(KernelAt, InitrdLimit,
                         ::testing::Values(InitrdLimitCase{0x40000000, 0x5FFFFFFF},
                                           InitrdLimitCase{0xDFC00000, 0xFFBFFFFF},
                                           InitrdLimitCase{0xE0000000, 0xFFFFFFFF},
                                           InitrdLimitCase{0xFC000000, 0xFFFFFFFF}));

// ---- Leaving boot services, seen from the whole boot ----

// The PCI bus-master stop belongs before the first ExitBootServices: after
// a stale key only the map is read again, and nothing after the exit but
// SetVirtualAddressMap.
TEST_F(BootSequence, PciDmaStopsBeforeTheFirstExitAndNotAgainOnTheRetry) {
  set_load_options(u"efi=disable_early_pci_dma");
  fake_uefi::FakePciBus pci(firmware);
  fake_uefi::FakePciBus::Device &bridge = pci.add_device(1, 1, 0x0604, 0x0007);
  firmware.exit.before_exit = [this](unsigned call) {
    if (call == 1) firmware.memory_map.touch();
  };
  ASSERT_TRUE(boot()) << firmware.console.text();
  EXPECT_EQ(bridge.config_word(0x04), 0x0003) << "bus mastering stopped";
  EXPECT_EQ(bridge.disconnects, 1u);
  EXPECT_THAT(calls_from_the_first_exit(),
              ElementsAre("ExitBootServices", "GetMemoryMap", "ExitBootServices",
                          "SetVirtualAddressMap"));
}

// The final map grows twice: between its size probe and its reading (into
// the spare room), and again before the first exit, whose key it makes
// stale. The retry reads the whole descriptor area once more, so the
// kernel gets every descriptor of the grown map.
TEST_F(BootSequence, AMapThatKeepsGrowingIsReadWholeOnTheRetry) {
  const auto grow = [this](uint64_t start, unsigned count) {
    for (unsigned i = 0; i < count; i++)
      firmware.memory_map.extra.push_back(fake_uefi::memory_descriptor(
          EfiBootServicesData, start + i * 0x10000, 1));
  };
  bool grown_before_reading = false;
  firmware.memory_map.before_call = [&](unsigned) {
    // The final snapshot's reading is the first one after its table is installed.
    if (!grown_before_reading && installed_memory_map() != nullptr) {
      grown_before_reading = true;
      grow(0xF0000000, 2);
    }
  };
  uint32_t first_reading = 0;
  firmware.exit.before_exit = [&](unsigned call) {
    if (call != 1) return;
    first_reading = installed_memory_map()->memory_map_size;
    grow(0xF1000000, 3);
    firmware.memory_map.touch();
  };

  ASSERT_TRUE(boot()) << firmware.console.text();
  ASSERT_TRUE(grown_before_reading);
  EXPECT_EQ(firmware.exit.exit_calls.size(), 2u);
  MemoryMapSnapshot *map = installed_memory_map();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->memory_map_size, first_reading + 3 * DESCRIPTOR_SIZE);
  EXPECT_LE(map->memory_map_size, map->buffer_size);
  const auto handed = fake_uefi::read_memory_map(map->descriptors, map->memory_map_size,
                                                 map->descriptor_size);
  for (uint64_t start : {0xF0000000ull, 0xF0010000ull, 0xF1000000ull, 0xF1010000ull,
                         0xF1020000ull}) {
    EXPECT_TRUE(std::any_of(handed.begin(), handed.end(),
                            [start](const auto &d) { return d.PhysicalStart == start; }))
        << std::hex << start;
  }
  EXPECT_EQ(chosen_properties(handoff->tree_bytes.data()).at("zarvo,uefi-mmap-size"),
            be32(map->memory_map_size));
}

// ---- Graphics that cannot be used ----

// A GOP handle exists, so the display record is made, but no GOP has a
// usable current mode: the record is withdrawn and freed, nothing is
// printed, and the boot goes on without it.
struct UnusableGraphicsCase {
  const char *name;
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
};

void PrintTo(const UnusableGraphicsCase &c, std::ostream *out) { *out << c.name; }

class UnusableGraphics : public BootSequence,
                         public ::testing::WithParamInterface<UnusableGraphicsCase> {};

TEST_P(UnusableGraphics, WithdrawTheDisplayRecordAndBootOn) {
  firmware.add_gop(GetParam().modes, 0, true);
  ASSERT_TRUE(boot()) << firmware.console.text();
  EXPECT_FALSE(installed(DISPLAY_INFO_CONFIG_TABLE_GUID));
  std::vector<void *> display_changes;
  for (const auto &change : firmware.tables.history)
    if (change.guid == DISPLAY_INFO_CONFIG_TABLE_GUID) display_changes.push_back(change.table);
  ASSERT_EQ(display_changes.size(), 2u) << "installed, then withdrawn";
  EXPECT_NE(display_changes[0], nullptr);
  EXPECT_EQ(display_changes[1], nullptr);
  const Allocation *record = firmware.memory.live_at(reinterpret_cast<uintptr_t>(display_changes[0]));
  EXPECT_EQ(record, nullptr) << "the record is freed";
  EXPECT_TRUE(live(Allocation::POOL, EfiRuntimeServicesData, 64).empty());
  for (const std::string &line : console_lines())
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Gop, UnusableGraphics,
    ::testing::Values(
        UnusableGraphicsCase{"every_mode_blt_only",
                             {fake_uefi::gop_mode(800, 600, PixelBltOnly),
                              fake_uefi::gop_mode(1024, 768, PixelBltOnly)}},
        UnusableGraphicsCase{"no_mode_of_a_defined_format",
                             {fake_uefi::gop_mode(800, 600, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(-1)),
                              fake_uefi::gop_mode(1024, 768, PixelFormatMax)}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The firmware's properties tables ----

struct PropertiesCase {
  const char *name;
  bool rt_table;
  uint32_t runtime_services_supported;
  bool properties_table;
  uint32_t memory_protection_low;
  std::u16string options;
  bool virtual_map_called;
  bool identity;          // the runtime map keeps VirtualStart = PhysicalStart
};

void PrintTo(const PropertiesCase &c, std::ostream *out) { *out << c.name; }

class PropertiesTables : public BootSequence,
                         public ::testing::WithParamInterface<PropertiesCase> {};

TEST_P(PropertiesTables, DecideTheVirtualMap) {
  const PropertiesCase &c = GetParam();
  set_load_options(c.options);
  add_runtime_region(EfiRuntimeServicesCode, 0x80000000ull, 16);
  EFI_RT_PROPERTIES_TABLE rt{1, sizeof rt, c.runtime_services_supported};
  if (c.rt_table) firmware.tables.add(EFI_RT_PROPERTIES_TABLE_GUID, &rt);
  EFI_PROPERTIES_TABLE properties{0x10000, sizeof properties, c.memory_protection_low};
  if (c.properties_table) firmware.tables.add(EFI_PROPERTIES_TABLE_GUID, &properties);

  ASSERT_TRUE(boot()) << firmware.console.text();
  ASSERT_EQ(firmware.exit.virtual_map_calls.size(), c.virtual_map_called ? 1u : 0u);
  MemoryMapSnapshot *map = installed_memory_map();
  ASSERT_NE(map, nullptr);
  const auto handed = fake_uefi::read_memory_map(map->descriptors, map->memory_map_size,
                                                 map->descriptor_size);
  const auto runtime = std::find_if(handed.begin(), handed.end(), [](const auto &d) {
    return (d.Attribute & EFI_MEMORY_RUNTIME) != 0;
  });
  ASSERT_NE(runtime, handed.end());
  const uint64_t expected = c.identity || !c.virtual_map_called ? 0x80000000ull : 0x20000000ull;
  EXPECT_EQ(runtime->VirtualStart, expected) << "the kernel's map";
  if (c.virtual_map_called) {
    const auto &call = firmware.exit.virtual_map_calls[0];
    ASSERT_EQ(call.descriptors.size(), 1u);
    EXPECT_EQ(call.descriptors[0].VirtualStart, expected) << "the firmware's map";
  }
}

const PropertiesCase PROPERTIES_CASES[] = {
    {"no_tables", false, 0, false, 0, u"", true, false},
    {"runtime_services_all_listed", true, 0xffffffff, false, 0, u"", true, false},
    {"set_virtual_address_map_not_listed", true, 0xffffff7f, false, 0, u"", false, false},
    {"nothing_listed", true, 0, false, 0, u"", false, false},
    {"listed_but_novamap_given", true, 0x80, false, 0, u"efi=novamap", false, false},
    {"non_executable_pe_data", false, 0, true, 1, u"", true, true},
    {"protection_bit_clear", false, 0, true, 2, u"", true, false},
};

INSTANTIATE_TEST_SUITE_P(Firmware, PropertiesTables, ::testing::ValuesIn(PROPERTIES_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uefi_boot_test
