// The kernel's device tree and the hand-over: which tree is copied, the
// "/chosen" properties byte for byte, the runtime virtual map, and what
// every failure prints and gives back.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "boot_fixture.h"
#include "device_trees/tree_fixtures.h"
#include "uefi_stub/kernel_fdt.h"
#include "uefi_stub/options.h"

namespace uefi_boot_test {
namespace {

using fake_uefi::Allocation;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Runs the stub's hand-over against a fake firmware and compares what the kernel would receive
// with values worked out here. A test first arranges the firmware's variables, configuration
// tables, files or failing calls, then calls hand_over_with once, then reads the handed tree, the
// status, the console lines and the allocation ledger. Whatever is arranged after that call has no
// effect on the result. The parameterised suites draw their rows from tables or tree lists, and
// the table rows that need arranging carry a function that gets the running fixture.
constexpr uint32_t DESTINATION = 0x48008000;
const char FINAL_LINE[] = "EFI stub: ERROR: Failed to update FDT and exit boot services";

// Widens byte by byte and decodes nothing, so it suits ASCII text only. The step through unsigned
// char stops sign extension where char is signed: byte 0xE9 becomes 0x00E9, not 0xFFE9.
std::u16string utf16(const char *text) {
  std::u16string units;
  for (; *text; text++) units += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return units;
}

// The length comes from the tree's own header, so the header must be valid, and any slack counted
// in its total size is copied too.
std::vector<uint8_t> tree_bytes(const Tree &tree) {
  const uint8_t *bytes = static_cast<const uint8_t *>(tree.data());
  return std::vector<uint8_t>(bytes, bytes + fdt_totalsize(tree.data()));
}

// The helpers are public because the case tables call them from lambdas outside the class.
class KernelFdt : public BootTest {
 public:
  // The image's volume with these files (the loaded image's device).
  fake_uefi::FakeVolume &volume() {
    // Built on first use. Until then the loaded image keeps the device handle the base fixture
    // gave it, so a test that needs files must call this before the hand-over. Later calls return
    // the same volume, with its record of opened files.
    if (!volume_) {
      volume_ = std::make_unique<fake_uefi::FakeVolume>(firmware);
      loaded_image.DeviceHandle = volume_->handle;
    }
    return *volume_;
  }
  // Load options and command line alike, as the boot sequence makes them.
  bool hand_over_with(const char *command_line) {
    set_load_options(utf16(command_line));
    return hand_over(command_line, DESTINATION);
  }
  // Both variables are needed: by the UEFI specification SecureBoot 1 means enforcement is on, and
  // SetupMode 0 means a platform key is enrolled.
  void secure_boot_on() {
    firmware.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    firmware.variables.set(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
  }

  // Recognises the kernel's tree by its size alone, as loader-data pages of NEW_FDT_SIZE. Gives
  // null when there are none, and the first match when there are several.
  const Allocation *live_tree_pages() const {
    const auto pages = live(Allocation::PAGES, EfiLoaderData, NEW_FDT_SIZE);
    return pages.empty() ? nullptr : pages[0];
  }
  // Pool of the runtime map: the only loader-data pool of whole descriptors.
  unsigned runtime_maps_allocated() const {
    // Walks the whole ledger, so a map that was taken and freed again still counts. With 48-byte
    // descriptors a pool of 96 bytes matches and one of 100 does not. The descriptor size is read
    // at the time of this call, so a test that changes it in between changes what matches.
    unsigned count = 0;
    for (const Allocation &entry : firmware.memory.ledger)
      count += entry.kind == Allocation::POOL && entry.memory_type == EfiLoaderData &&
               entry.size % firmware.memory_map.descriptor_size == 0;
    return count;
  }
  // The same match over live pools only. Read together with the count above, it tells a map that
  // was given back (1 and 0) from one never taken (0 and 0).
  unsigned runtime_maps_live() const {
    unsigned count = 0;
    for (const Allocation *entry : firmware.memory.live_of(Allocation::POOL))
      count += entry->memory_type == EfiLoaderData &&
               entry->size % firmware.memory_map.descriptor_size == 0;
    return count;
  }

  // Null until volume() is first called. As a member of the derived class it is destroyed before
  // the base fixture's members, and so before the firmware it was built on.
  std::unique_ptr<fake_uefi::FakeVolume> volume_;
};

// ---- "/chosen", byte for byte ----

struct ChosenCase {
  const char *name;
  std::function<void(KernelFdt &)> firmware_tree;   // null: the firmware has none
  const char *command_line;
  const char *bootargs;                            // null: no "bootargs" expected
  std::vector<std::string> other_properties;       // besides the stub's five
};

// GoogleTest finds this by its name and argument type, and prints the case name in failures
// instead of a dump of the struct's bytes.
void PrintTo(const ChosenCase &c, std::ostream *out) { *out << c.name; }

// KernelFdt is already a test fixture, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class ChosenProperties : public KernelFdt, public ::testing::WithParamInterface<ChosenCase> {};

TEST_P(ChosenProperties, AreWrittenWithTheirFinalValues) {
  const ChosenCase &c = GetParam();
  if (c.firmware_tree) c.firmware_tree(*this);
  // Ends the test on failure, because the lines below read the handed tree without checking that
  // there is one.
  ASSERT_TRUE(hand_over_with(c.command_line)) << firmware.console.text();
  const void *tree = handoff->tree_bytes.data();
  MemoryMapSnapshot *map = installed_memory_map();
  ASSERT_NE(map, nullptr);

  // The two addresses are eight bytes and the three other values four, all big-endian as device
  // trees require, so a descriptor size of 48 is {0, 0, 0, 48}. The addresses and the map size are
  // taken from this run's firmware and installed map, since they differ from run to run.
  std::map<std::string, std::vector<uint8_t>> expected = {
      {"zarvo,uefi-system-table", be64(reinterpret_cast<uintptr_t>(firmware.system_table()))},
      {"zarvo,uefi-mmap-start", be64(reinterpret_cast<uintptr_t>(snapshot_descriptor_area(map)))},
      {"zarvo,uefi-mmap-size", be32(map->memory_map_size)},
      {"zarvo,uefi-mmap-desc-size", {0, 0, 0, 48}},
      {"zarvo,uefi-mmap-desc-ver", {0, 0, 0, 1}},
  };
  // With a null value the key stays out of the expected map, so the comparison below fails if the
  // stub writes a "bootargs" at all.
  if (c.bootargs) expected["bootargs"] = bytes_of(c.bootargs);
  auto chosen = chosen_properties(tree);
  // These properties are taken out before the comparison, so their values are not compared.
  for (const std::string &other : c.other_properties) chosen.erase(other);
  // Comparing whole maps catches a missing property, an extra one and a stale value alike.
  EXPECT_EQ(chosen, expected);
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  EXPECT_EQ(handoff->kernel_destination, DESTINATION);
  EXPECT_EQ(handoff->tree_size, fdt_totalsize(tree));
}

const ChosenCase CHOSEN_CASES[] = {
    {"empty_tree_with_command_line", nullptr, "console=ttyAMA0 root=/dev/vda",
     "console=ttyAMA0 root=/dev/vda", {}},
    {"empty_tree_without_command_line", nullptr, "", nullptr, {}},
    {"firmware_tree_with_stale_values",
     [](KernelFdt &t) {
       Tree tree = make_tree();
       set_chosen_string(tree, "bootargs", "from the firmware");
       // The old values also have the wrong lengths: the system table has four bytes and must end
       // with eight, the map size below has eight and must end with four. Overwriting them in
       // place would not do; the properties must be resized.
       set_chosen(tree, "zarvo,uefi-system-table", {0x12, 0x34, 0x56, 0x78});
       set_chosen(tree, "zarvo,uefi-mmap-size", std::vector<uint8_t>(8, 0x11));
       set_chosen_string(tree, "stdout-path", "/pl011@9000000");
       t.publish_firmware_tree(tree);
     },
     "quiet", "quiet", {"stdout-path"}},
    {"firmware_bootargs_kept_without_command_line",
     [](KernelFdt &t) {
       // An empty command line must not wipe the firmware's "bootargs", while in the case above
       // "quiet" replaces the same text.
       Tree tree = make_tree();
       set_chosen_string(tree, "bootargs", "from the firmware");
       t.publish_firmware_tree(tree);
     },
     "", "from the firmware", {}},
    {"firmware_tree_without_chosen",
     [](KernelFdt &t) {
       Tree tree = make_tree();
       t.publish_firmware_tree(tree);
     },
     "a=b", "a=b", {}},
};

// The case name becomes the end of the test's name, so it must be unique in its table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Trees, ChosenProperties, ::testing::ValuesIn(CHOSEN_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KernelFdt, EmptyTreeHasTwoCellRootAndOnlyChosen) {
  ASSERT_TRUE(hand_over_with("x"));
  const void *tree = handoff->tree_bytes.data();
  int length;
  // Offset 0 is the root node.
  const void *cells = fdt_getprop(tree, 0, "#address-cells", &length);
  // fdt_getprop returns null and a negative length when the property is absent, so this check also
  // keeps memcmp from reading through null.
  ASSERT_EQ(length, 4);
  EXPECT_EQ(std::memcmp(cells, be32(2).data(), 4), 0);
  cells = fdt_getprop(tree, 0, "#size-cells", &length);
  ASSERT_EQ(length, 4);
  EXPECT_EQ(std::memcmp(cells, be32(2).data(), 4), 0);
  std::vector<std::string> nodes;
  // Visits the direct children of the root only. libfdt ends the walk with a negative offset.
  for (int node = fdt_first_subnode(tree, 0); node >= 0; node = fdt_next_subnode(tree, node))
    nodes.push_back(fdt_get_name(tree, node, nullptr));
  EXPECT_THAT(nodes, ElementsAre("chosen"));
  EXPECT_THAT(console_lines(), ::testing::Contains("EFI stub: Generating empty DTB"));
}

TEST_F(KernelFdt, FirmwareTreeLosesItsMemoryReservationsAndIsLeftUnchanged) {
  Tree tree = make_tree();
  // Deleting a reservation moves the later ones down, so a loop that deleted index 0 and then
  // index 1 would leave one of these three behind. The count of 0 below rules that out.
  fdt_add_mem_rsv(tree.data(), 0x40000000, 0x1000);
  fdt_add_mem_rsv(tree.data(), 0x41000000, 0x2000);
  fdt_add_mem_rsv(tree.data(), 0x42000000, 0x3000);
  publish_firmware_tree(tree);
  const void *published = firmware.tables.find(EFI_DTB_TABLE_GUID);
  // Copied before the hand-over, as this is the state the published tree is held against
  // afterwards.
  const std::vector<uint8_t> before(static_cast<const uint8_t *>(published),
                                    static_cast<const uint8_t *>(published) +
                                        fdt_totalsize(published));
  ASSERT_TRUE(hand_over_with("x"));
  EXPECT_EQ(fdt_num_mem_rsv(handoff->tree_bytes.data()), 0);
  // The length is that of the earlier copy, not the header's present total size, so a changed
  // header shows up as a difference instead of altering the range compared.
  EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t *>(published),
                                 static_cast<const uint8_t *>(published) + before.size()),
            before);
  EXPECT_THAT(console_lines(),
              ::testing::Contains("EFI stub: Using DTB from configuration table"));
}

TEST_F(KernelFdt, InvalidFirmwareTreeIsIgnoredForAnEmptyOne) {
  // Static, so the address in the configuration table stays valid for the whole run. The first
  // four bytes are not the device-tree magic in either byte order.
  static uint64_t garbage[8] = {0x1122334455667788ull};
  firmware.tables.add(EFI_DTB_TABLE_GUID, garbage);
  ASSERT_TRUE(hand_over_with("x"));
  EXPECT_THAT(console_lines(),
              ::testing::Contains(
                  "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ..."));
  EXPECT_THAT(console_lines(), ::testing::Contains("EFI stub: Generating empty DTB"));
}

// ---- Trees that fail the whole-tree check ----

// Each broken tree lies right before an unreadable page as the firmware's
// tree, and comes as a "dtb=" file: neither road walks it.
class BrokenTrees : public KernelFdt,
                    public ::testing::WithParamInterface<tree_fixtures::TreeCase> {};

TEST_P(BrokenTrees, FirmwareTreeCountsAsNone) {
  const tree_fixtures::TreeCase &c = GetParam();
  tree_fixtures::GuardedBytes tree(c.bytes);
  firmware.tables.add(EFI_DTB_TABLE_GUID, tree.data());
  bool handed_over;
  {
    // The inner block ends the watch as soon as the hand-over returns, so it covers that call and
    // none of the checks.
    tree_fixtures::ReturnWatch watch(c.name);
    handed_over = hand_over_with("x");
  }
  ASSERT_TRUE(handed_over) << firmware.console.text();
  EXPECT_THAT(console_lines(),
              ::testing::IsSupersetOf(
                  {"EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
                   "EFI stub: Generating empty DTB"}));
  // A negative offset means the node was not found. The generated tree holds only "/chosen", so a
  // "/memory" node could only have come from the firmware's tree.
  EXPECT_LT(fdt_path_offset(handoff->tree_bytes.data(), "/memory"), 0) << "not the broken tree";
  EXPECT_EQ(std::memcmp(tree.data(), c.bytes.data(), c.bytes.size()), 0) << "the firmware's tree was written to";
}

// A broken firmware tree is replaced by an empty one, but a broken file that the command line
// asked for ends the hand-over with an error.
TEST_P(BrokenTrees, DtbFileIsRefused) {
  const tree_fixtures::TreeCase &c = GetParam();
  volume().add_file(u"broken.dtb", c.bytes);
  bool handed_over;
  {
    tree_fixtures::ReturnWatch watch(c.name);
    handed_over = hand_over_with("dtb=broken.dtb");
  }
  ASSERT_FALSE(handed_over);
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  const auto lines = console_lines();
  // Without three lines the iterator arithmetic below would step before the start of the vector.
  ASSERT_GE(lines.size(), 3u) << firmware.console.text();
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ElementsAre("EFI stub: ERROR: Device Tree header not valid!",
                          "EFI stub: ERROR: Unable to construct new device tree.", FINAL_LINE));
  EXPECT_THAT(firmware.memory.live_of(Allocation::PAGES), IsEmpty()) << "file and tree pages given back";
}

INSTANTIATE_TEST_SUITE_P(Trees, BrokenTrees, ::testing::ValuesIn(tree_fixtures::malformed_trees()),
                         [](const auto &info) { return std::string(info.param.name); });

// Sound trees in layouts that libfdt reads and seldom writes reach the
// kernel, memory node and all.
class UnusualTrees : public KernelFdt,
                     public ::testing::WithParamInterface<tree_fixtures::TreeCase> {};

TEST_P(UnusualTrees, AreCopiedForTheKernel) {
  tree_fixtures::GuardedBytes tree(GetParam().bytes);
  firmware.tables.add(EFI_DTB_TABLE_GUID, tree.data());
  ASSERT_TRUE(hand_over_with("x")) << firmware.console.text();
  EXPECT_THAT(console_lines(), ::testing::Contains("EFI stub: Using DTB from configuration table"));
  const void *kernel_tree = handoff->tree_bytes.data();
  const int memory = fdt_path_offset(kernel_tree, "/memory");
  ASSERT_GE(memory, 0);
  int length;
  const void *reg = fdt_getprop(kernel_tree, memory, "reg", &length);
  ASSERT_EQ(length, 8);
  // Only the first of the two cells is compared, as a big-endian value.
  EXPECT_EQ(std::memcmp(reg, be32(tree_fixtures::MEMORY_BANK).data(), 4), 0);
  // Shows that the copy was not only readable but could also take new properties.
  EXPECT_EQ(chosen_properties(kernel_tree).at("bootargs"), bytes_of("x"));
}

INSTANTIATE_TEST_SUITE_P(Trees, UnusualTrees,
                         ::testing::ValuesIn(tree_fixtures::unusual_sound_trees()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Device-tree files and secure boot ----

TEST_F(KernelFdt, FilesNamedByDtbAreUsedWhileSecureBootIsOff) {
  Tree file_tree = make_tree();
  // Only the file's tree has this marker. If the firmware's tree were used, the at() below would
  // throw and fail the test.
  set_chosen_string(file_tree, "from", "file");
  volume().add_file(u"board.dtb", tree_bytes(file_tree));
  Tree firmware_tree = make_tree();
  publish_firmware_tree(firmware_tree);

  ASSERT_TRUE(hand_over_with("dtb=board.dtb"));
  EXPECT_EQ(chosen_properties(handoff->tree_bytes.data()).at("from"), bytes_of("file"));
  EXPECT_THAT(console_lines(), ::testing::Contains("EFI stub: Using DTB from command line"));
  // The file's pages stay allocated for the kernel.
  const uint32_t file_bytes = fdt_totalsize(file_tree.data());
  EXPECT_EQ(live(Allocation::PAGES, EfiLoaderData, file_bytes).size(), 1u);
}

struct SecureCase {
  const char *name;
  // Called without a null check, so each row must supply a function.
  std::function<void(KernelFdt &)> arrange;
  const char *command_line;
  bool ignored_message;
};

void PrintTo(const SecureCase &c, std::ostream *out) { *out << c.name; }

class SecureBootFiles : public KernelFdt, public ::testing::WithParamInterface<SecureCase> {};

TEST_P(SecureBootFiles, NoFileIsReadUnlessSecureBootIsOff) {
  const SecureCase &c = GetParam();
  c.arrange(*this);
  // The file does exist, so an attempt to load it would show in the volume's list of opened files.
  volume().add_file(u"board.dtb", tree_bytes(make_tree()));
  Tree firmware_tree = make_tree();
  set_chosen_string(firmware_tree, "from", "firmware");
  publish_firmware_tree(firmware_tree);

  ASSERT_TRUE(hand_over_with(c.command_line));
  // Not even an open is allowed, whatever would have been done with the contents.
  EXPECT_THAT(volume().opened, IsEmpty());
  EXPECT_EQ(chosen_properties(handoff->tree_bytes.data()).at("from"), bytes_of("firmware"));
  const auto lines = console_lines();
  const bool ignored = std::find(lines.begin(), lines.end(),
                                 "EFI stub: ERROR: Ignoring DTB from command line.") != lines.end();
  EXPECT_EQ(ignored, c.ignored_message);
}

const SecureCase SECURE_CASES[] = {
    {"enabled_with_dtb", [](KernelFdt &t) { t.secure_boot_on(); }, "dtb=board.dtb", true},
    {"enabled_dtb_inside_a_word", [](KernelFdt &t) { t.secure_boot_on(); }, "xdtb=board.dtb",
     true},
    {"enabled_without_dtb", [](KernelFdt &t) { t.secure_boot_on(); }, "quiet", false},
    {"unknown_with_dtb",
     [](KernelFdt &t) { t.firmware.variables.faults[u"SecureBoot"] = EFI_DEVICE_ERROR; },
     "dtb=board.dtb", true},
};

INSTANTIATE_TEST_SUITE_P(States, SecureBootFiles, ::testing::ValuesIn(SECURE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Failure roads ----

struct FdtFailure {
  const char *name;
  std::function<void(KernelFdt &)> arrange;
  const char *command_line;
  EFI_STATUS status;
  std::vector<std::string> messages;   // the last lines printed, in order
  // Whether the map was ever allocated, even if it was freed again before the return.
  bool runtime_map_taken;
};

void PrintTo(const FdtFailure &c, std::ostream *out) { *out << c.name; }

class HandOverFailures : public KernelFdt, public ::testing::WithParamInterface<FdtFailure> {};

TEST_P(HandOverFailures, PrintReleaseAndReturn) {
  const FdtFailure &c = GetParam();
  c.arrange(*this);
  ASSERT_FALSE(hand_over_with(c.command_line));
  EXPECT_EQ(status, c.status);
  const auto lines = console_lines();
  // Guards the subtraction from lines.end() below. Only the tail is compared, so a row need not
  // list what was printed earlier.
  ASSERT_GE(lines.size(), c.messages.size()) << firmware.console.text();
  EXPECT_THAT(std::vector<std::string>(lines.end() - c.messages.size(), lines.end()),
              ElementsAreArray(c.messages));
  EXPECT_EQ(runtime_maps_allocated(), c.runtime_map_taken ? 1u : 0u);
  EXPECT_EQ(runtime_maps_live(), 0u) << "the runtime map is given back";
  EXPECT_EQ(live_tree_pages(), nullptr) << "the kernel's tree is given back";
  EXPECT_THAT(firmware.memory.live_of(Allocation::PAGES), IsEmpty()) << "file pages too";
  // Holds for the row where ExitBootServices is refused too: on each of these roads boot services
  // are still running on return.
  EXPECT_FALSE(firmware.exit.exited);
}

// The filler alone fills NEW_FDT_SIZE, so the tree cannot fit in the kernel's buffer of that size.
// The extra 0x1000 bytes leave room for the header, the nodes and the names.
Tree oversized_tree() {
  Tree tree = make_tree(NEW_FDT_SIZE + 0x1000);
  set_chosen(tree, "filler", std::vector<uint8_t>(NEW_FDT_SIZE, 0x42));
  return tree;
}

const FdtFailure FDT_FAILURES[] = {
    {"size_probe_not_too_small",
     [](KernelFdt &t) { t.firmware.calls.fail_call("GetMemoryMap", 1, EFI_SUCCESS); },
     "x", EFI_LOAD_ERROR,
     {"EFI stub: ERROR: Unable to retrieve UEFI memory map.", FINAL_LINE}, false},
    {"runtime_map_not_allocated",
     // the first pool is the processor-state record of the entry
     [](KernelFdt &t) { t.firmware.calls.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES); },
     "x", EFI_OUT_OF_RESOURCES,
     {"EFI stub: ERROR: Unable to retrieve UEFI memory map.", FINAL_LINE}, false},
    {"dtb_file_missing",
     [](KernelFdt &t) { t.volume(); },
     "dtb=missing.dtb", EFI_LOAD_ERROR,
     {"EFI stub: ERROR: Failed to load device tree!", FINAL_LINE}, true},
    {"no_pages_for_the_tree",
     [](KernelFdt &t) {
       // Every call is refused, so the result does not depend on which page allocation is the
       // tree's or on a second try.
       t.firmware.calls.fail_every_call("AllocatePages", EFI_OUT_OF_RESOURCES);
     },
     "x", EFI_LOAD_ERROR,
     {"EFI stub: Exiting boot services...",
      "EFI stub: ERROR: Unable to allocate memory for new device tree.", FINAL_LINE},
     true},
    {"file_header_invalid",
     [](KernelFdt &t) { t.volume().add_file(u"bad.dtb", std::vector<uint8_t>(64, 0x5A)); },
     "dtb=bad.dtb", EFI_LOAD_ERROR,
     {"EFI stub: ERROR: Device Tree header not valid!",
      "EFI stub: ERROR: Unable to construct new device tree.", FINAL_LINE},
     true},
    {"file_tree_truncated",
     [](KernelFdt &t) {
       Tree tree = make_tree();
       // Makes the tree longer than 600 bytes, so cutting off 100 leaves at least 500 with the
       // header whole. Its total size then claims more bytes than the file has, which is what
       // gives the truncation message and not the invalid-header one.
       set_chosen(tree, "filler", std::vector<uint8_t>(600, 1));
       std::vector<uint8_t> bytes = tree_bytes(tree);
       bytes.resize(bytes.size() - 100);
       t.volume().add_file(u"short.dtb", bytes);
     },
     "dtb=short.dtb", EFI_LOAD_ERROR,
     {"EFI stub: ERROR: Truncated device tree! foo!",
      "EFI stub: ERROR: Unable to construct new device tree.", FINAL_LINE},
     true},
    {"firmware_tree_too_big",
     [](KernelFdt &t) {
       Tree tree = oversized_tree();
       t.publish_firmware_tree(tree);
     },
     "x", EFI_LOAD_ERROR,
     {"EFI stub: ERROR: Unable to construct new device tree.", FINAL_LINE}, true},
    {"exit_refused",
     [](KernelFdt &t) {
       // Refused on every call, so a retry with a fresh memory map cannot succeed either.
       t.firmware.calls.fail_every_call("ExitBootServices", EFI_DEVICE_ERROR);
     },
     "x", EFI_LOAD_ERROR,
     {"EFI stub: ERROR: Exit boot services failed.", FINAL_LINE}, true},
};

INSTANTIATE_TEST_SUITE_P(Roads, HandOverFailures, ::testing::ValuesIn(FDT_FAILURES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KernelFdt, NothingButTheFinalLineWhenTheRuntimeMapIsRefused) {
  firmware.calls.fail_call("GetMemoryMap", 1, EFI_SUCCESS);
  ASSERT_FALSE(hand_over_with("x"));
  EXPECT_THAT(firmware.memory.live(), ::testing::SizeIs(1)) << "only the processor state";
  // The stub gives up before it asks for any pages, so there is no tree to give back.
  EXPECT_EQ(firmware.calls.count("AllocatePages"), 0u);
}

// ---- The runtime virtual map ----

class VirtualMap : public KernelFdt {
 public:
  void SetUp() override {
    // The base fixture comes first; the regions are then added to the firmware it has set up.
    KernelFdt::SetUp();
    add_runtime_region(EfiRuntimeServicesCode, 0x80000000ull, 512);
    add_runtime_region(EfiRuntimeServicesData, 0x80400000ull, 16);
  }
  // Steps by the descriptor size stored in the map, which can be larger than the C struct: 48 or
  // 56 bytes in these tests, against 40 for the struct. The installed map is not checked for null,
  // so call this only after a successful hand-over.
  std::vector<EFI_MEMORY_DESCRIPTOR> handed_map() const {
    MemoryMapSnapshot *map = installed_memory_map();
    return fake_uefi::read_memory_map(map->descriptors, map->memory_map_size,
                                      map->descriptor_size);
  }
  // Keeps the order of the map, which the ElementsAre checks below rely on.
  std::vector<uint64_t> runtime_virtual_starts() const {
    std::vector<uint64_t> starts;
    for (const EFI_MEMORY_DESCRIPTOR &d : handed_map())
      if (d.Attribute & EFI_MEMORY_RUNTIME) starts.push_back(d.VirtualStart);
    return starts;
  }
};

TEST_F(VirtualMap, FirmwareGetsTheRuntimeCopiesAfterTheExit) {
  ASSERT_TRUE(hand_over_with("x"));
  EXPECT_THAT(firmware.exit.calls_after_exit(firmware.calls), ElementsAre("SetVirtualAddressMap"));
  ASSERT_EQ(firmware.exit.virtual_map_calls.size(), 1u);
  const auto &call = firmware.exit.virtual_map_calls[0];
  // Two runtime regions at 48 bytes each make 96. The ordinary memory in the map is not passed to
  // the firmware.
  EXPECT_EQ(call.memory_map_size, 2u * 48);
  EXPECT_EQ(call.descriptor_size, 48u);
  EXPECT_EQ(call.descriptor_version, 1u);
  ASSERT_EQ(call.descriptors.size(), 2u);
  EXPECT_EQ(call.descriptors[0].PhysicalStart, 0x80000000ull);
  EXPECT_EQ(call.descriptors[0].VirtualStart, 0x20000000ull);
  // Virtual regions are packed, not spaced like the physical ones: the first has 512 pages of 4
  // KiB, or 0x200000 bytes, so the second starts at 0x20000000 + 0x200000, although the physical
  // starts lie 0x400000 apart.
  EXPECT_EQ(call.descriptors[1].VirtualStart, 0x20200000ull);
  // The kernel's map must carry the same addresses as the firmware was given, or the two would
  // disagree about where the runtime services are.
  EXPECT_THAT(runtime_virtual_starts(), ElementsAre(0x20000000ull, 0x20200000ull));
  // The runtime map stays allocated for the firmware.
  EXPECT_NE(firmware.memory.live_at(call.virtual_map), nullptr);
}

TEST_F(VirtualMap, FailedCallLeavesEveryRuntimeRegionAllOnesAndGoesOn) {
  firmware.calls.fail_call("SetVirtualAddressMap", 1, EFI_UNSUPPORTED);
  ASSERT_TRUE(hand_over_with("x"));
  // After a successful call these would be 0x20000000 and 0x20200000. The firmware refused those
  // addresses, so neither may reach the kernel, yet the hand-over itself still succeeds.
  EXPECT_THAT(runtime_virtual_starts(), ElementsAre(~0ull, ~0ull));
  for (const EFI_MEMORY_DESCRIPTOR &d : handed_map()) {
    // Only runtime regions are overwritten; the others keep a virtual start of 0.
    if (!(d.Attribute & EFI_MEMORY_RUNTIME)) {
      EXPECT_EQ(d.VirtualStart, 0u);
    }
  }
  EXPECT_THAT(firmware.exit.calls_after_exit(firmware.calls), ElementsAre("SetVirtualAddressMap"))
      << "nothing printed after the exit";
}

TEST_F(VirtualMap, NovamapTakesNoRuntimeMapAndMakesNoCall) {
  // Set directly, without going through the command line, and before the hand-over that reads it.
  novamap_requested = 1;
  ASSERT_TRUE(hand_over_with("x"));
  EXPECT_THAT(firmware.exit.calls_after_exit(firmware.calls), IsEmpty());
  EXPECT_EQ(runtime_maps_allocated(), 0u);
  // With no new map, each region's virtual start equals its physical start.
  EXPECT_THAT(runtime_virtual_starts(), ElementsAre(0x80000000ull, 0x80400000ull));
}

TEST_F(VirtualMap, FirmwareChangingItsDescriptorShapeGetsNoCall) {
  // The early probe reports 48-byte descriptors, every later reading 56.
  firmware.memory_map.before_call = [this](unsigned call) {
    // Calls count from 1, so only the first sees 48. The runtime map is sized from that reading
    // and no longer matches the final map, so the stub skips the call and leaves the same all-ones
    // values as after a refused one.
    if (call > 1) firmware.memory_map.descriptor_size = 56;
  };
  ASSERT_TRUE(hand_over_with("x"));
  EXPECT_THAT(firmware.exit.virtual_map_calls, IsEmpty());
  EXPECT_THAT(runtime_virtual_starts(), ElementsAre(~0ull, ~0ull));
}

}  // namespace
}  // namespace uefi_boot_test
