// RAM start from the device tree: each case builds a small tree with
// libfdt's sequential-write calls and checks the answer for one guess.

#include <gtest/gtest.h>

#include <libfdt.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device_trees/tree_fixtures.h"
#include "ram_base.h"

namespace {

constexpr uint32_t MiB = 0x100000;
constexpr uint32_t GiB = 0x40000000;

struct Property {
    std::string name;
    std::vector<uint8_t> value;
};

// A property of big-endian cells, cut to `bytes` bytes when that is given.
Property cells(const char *name, std::vector<uint32_t> words, size_t bytes = SIZE_MAX)
{
    Property property{name, {}};
    for (uint32_t word : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            property.value.push_back(static_cast<uint8_t>(word >> shift));
    if (bytes < property.value.size())
        property.value.resize(bytes);
    return property;
}

Property text(const char *name, const char *value)
{
    return {name, std::vector<uint8_t>(value, value + strlen(value) + 1)};
}

// A text property without its NUL.
Property unterminated(const char *name, const char *value)
{
    return {name, std::vector<uint8_t>(value, value + strlen(value))};
}

struct Node {
    std::vector<std::string> parents; // enclosing nodes below the root, outermost first
    std::string name;
    std::vector<Property> properties;
};

// A memory node; more properties (or a different device_type) can follow.
Node memory(std::vector<uint32_t> reg, std::vector<std::string> parents = {})
{
    return {parents, "memory", {text("device_type", "memory"), cells("reg", reg)}};
}

struct TreeLayout {
    std::vector<Property> root = {};   // root properties, usually the cell counts
    std::vector<Property> chosen = {}; // /chosen exists only when this is not empty
    std::vector<Node> nodes = {};      // emitted in order, behind /chosen
};

std::vector<Property> root_cells(uint32_t ac, uint32_t sc)
{
    return {cells("#address-cells", {ac}), cells("#size-cells", {sc})};
}

std::vector<Property> usable_range(std::vector<uint32_t> entry)
{
    return {cells("zarvo,usable-memory-range", entry)};
}

void add_properties(void *blob, const std::vector<Property> &properties)
{
    for (const Property &property : properties)
        ASSERT_EQ(fdt_property(blob, property.name.c_str(), property.value.data(),
                               static_cast<int>(property.value.size())), 0);
}

// The blob lives in 64-bit words, so it is 8-byte aligned as a loader leaves it.
std::vector<uint64_t> build_tree(const TreeLayout &layout)
{
    std::vector<uint64_t> storage(1024);
    void *blob = storage.data();
    const int size = static_cast<int>(storage.size() * sizeof(uint64_t));
    EXPECT_EQ(fdt_create(blob, size), 0);
    EXPECT_EQ(fdt_finish_reservemap(blob), 0);
    EXPECT_EQ(fdt_begin_node(blob, ""), 0);
    add_properties(blob, layout.root);
    if (!layout.chosen.empty()) {
        EXPECT_EQ(fdt_begin_node(blob, "chosen"), 0);
        add_properties(blob, layout.chosen);
        EXPECT_EQ(fdt_end_node(blob), 0);
    }
    for (const Node &node : layout.nodes) {
        for (const std::string &parent : node.parents)
            EXPECT_EQ(fdt_begin_node(blob, parent.c_str()), 0);
        EXPECT_EQ(fdt_begin_node(blob, node.name.c_str()), 0);
        add_properties(blob, node.properties);
        EXPECT_EQ(fdt_end_node(blob), 0);
        for (size_t i = 0; i < node.parents.size(); ++i)
            EXPECT_EQ(fdt_end_node(blob), 0);
    }
    EXPECT_EQ(fdt_end_node(blob), 0);
    EXPECT_EQ(fdt_finish(blob), 0);
    EXPECT_EQ(fdt_check_header(blob), 0);
    return storage;
}

struct Case {
    const char *name;
    uint32_t guess;
    TreeLayout tree;
    uint32_t expected;
};

// Guesses that lie in no bank below, where the guess must not matter. Rows
// with zero cell counts use the high one: entries read with such counts
// would hold the low one by accident.
constexpr uint32_t OUTSIDE = 0x10000000;
constexpr uint32_t OUTSIDE_HIGH = 0xF0000000;

const Case cases[] = {
    // Cell counts.
    {"missing_cell_counts_count_as_one", OUTSIDE,
     {.nodes = {memory({0x60000000, 0x10000000})}}, 0x60000000},
    {"size_cells_of_three_bytes_counts_as_one", OUTSIDE,
     {.root = {cells("#address-cells", {1}), cells("#size-cells", {2}, 3)},
      .nodes = {memory({0x60000000, 0x10000000})}},
     0x60000000},
    {"address_cells_three_gives_guess", OUTSIDE,
     {.root = root_cells(3, 1), .nodes = {memory({0, 0, 0x60000000, 0x10000000})}}, OUTSIDE},
    {"address_cells_zero_gives_guess", OUTSIDE_HIGH,
     {.root = root_cells(0, 1), .nodes = {memory({0x60000000, 0x10000000})}}, OUTSIDE_HIGH},
    {"size_cells_zero_gives_guess", OUTSIDE_HIGH,
     {.root = root_cells(1, 0), .nodes = {memory({0x60000000, 0x10000000})}}, OUTSIDE_HIGH},
    {"both_cell_counts_zero_gives_guess", OUTSIDE_HIGH,
     {.root = root_cells(0, 0), .nodes = {memory({0x60000000, 0x10000000})}}, OUTSIDE_HIGH},

    // Without a usable range.
    {"bank_holding_guess_beats_lower_bank", 2 * GiB,
     {.root = root_cells(1, 1),
      .nodes = {memory({0x60000000, 256 * MiB}), memory({2 * GiB, 512 * MiB})}},
     2 * GiB},
    {"lowest_bank_start_rounded_up", 2 * GiB,
     {.root = root_cells(1, 1),
      .nodes = {memory({GiB + MiB, 2 * MiB}), memory({0x60000000, 256 * MiB})}},
     GiB + 2 * MiB},
    {"bank_too_small_for_rounded_start_is_skipped", 2 * GiB,
     {.root = root_cells(1, 1),
      .nodes = {memory({GiB + MiB, MiB}), memory({0x60000000, 256 * MiB})}},
     0x60000000},
    {"lowest_start_one_byte_past_boundary", OUTSIDE,
     {.root = root_cells(1, 1), .nodes = {memory({2 * GiB + 1, 256 * MiB})}}, 2 * GiB + 2 * MiB},
    {"aligned_lowest_start_unchanged", OUTSIDE,
     {.root = root_cells(1, 1), .nodes = {memory({2 * GiB + 2 * MiB, 256 * MiB})}},
     2 * GiB + 2 * MiB},
    {"bank_at_zero_gives_zero", OUTSIDE,
     {.root = root_cells(1, 1), .nodes = {memory({0, 256 * MiB})}}, 0},
    {"top_aligned_start_kept", OUTSIDE,
     {.root = root_cells(1, 1), .nodes = {memory({0xFFE00000, 2 * MiB})}}, 0xFFE00000},
    {"start_that_rounds_past_4g_gives_guess", OUTSIDE,
     {.root = root_cells(1, 1), .nodes = {memory({0xFFF00000, 0xFFFFFFFF})}}, OUTSIDE},
    {"zero_sized_entry_skipped_next_entry_used", OUTSIDE,
     {.root = root_cells(1, 1), .nodes = {memory({0x40000000, 0, 0x60000000, 256 * MiB})}},
     0x60000000},
    {"no_memory_nodes_gives_guess", OUTSIDE, {.root = root_cells(1, 1)}, OUTSIDE},

    // Two cells.
    {"bank_with_high_address_cell_ignored", OUTSIDE,
     {.root = root_cells(2, 1),
      .nodes = {memory({1, 0x40000000, 256 * MiB}), memory({0, 0x60000000, 256 * MiB})}},
     0x60000000},
    {"bank_reaching_past_4g_holds_guess", 2 * GiB,
     {.root = root_cells(2, 2),
      .nodes = {memory({0, GiB, 0, 256 * MiB}), memory({0, 2 * GiB, 1, 0})}},
     2 * GiB},

    // Which property, which nodes.
    {"short_usable_memory_hides_reg", OUTSIDE,
     {.root = root_cells(1, 1),
      .nodes = {{{}, "memory", {text("device_type", "memory"), cells("zarvo,usable-memory", {0x70000000}),
                                cells("reg", {0x60000000, 256 * MiB})}}}},
     OUTSIDE},
    {"usable_memory_preferred_over_reg", OUTSIDE,
     {.root = root_cells(1, 1),
      .nodes = {{{}, "memory", {text("device_type", "memory"),
                                cells("zarvo,usable-memory", {0x70000000, 256 * MiB}),
                                cells("reg", {0x60000000, 256 * MiB})}}}},
     0x70000000},
    {"partial_trailing_entry_ignored", OUTSIDE,
     {.root = root_cells(1, 1),
      .nodes = {{{}, "memory", {text("device_type", "memory"),
                                cells("reg", {0x70000000, 256 * MiB, 0x60000000, 256 * MiB}, 15)}}}},
     0x70000000},
    {"reg_of_nine_bytes_reads_one_entry", OUTSIDE,
     {.root = root_cells(1, 1),
      .nodes = {{{}, "memory", {text("device_type", "memory"),
                                cells("reg", {0x70000000, 256 * MiB, 0}, 9)}}}},
     0x70000000},
    {"memory_node_deep_in_tree_found", OUTSIDE,
     {.root = root_cells(1, 1), .nodes = {memory({0x60000000, 256 * MiB}, {"soc", "bus@0"})}},
     0x60000000},
    {"node_of_other_device_type_skipped", OUTSIDE,
     {.root = root_cells(1, 1),
      .nodes = {{{}, "sram", {text("device_type", "memoryx"), cells("reg", {0x20000000, 256 * MiB})}},
                {{}, "rom", {cells("reg", {0x30000000, 256 * MiB})}},
                memory({0x60000000, 256 * MiB})}},
     0x60000000},
    {"device_type_without_nul_is_not_memory", OUTSIDE,
     {.root = root_cells(1, 1),
      .nodes = {{{}, "memory", {unterminated("device_type", "memory"),
                                cells("reg", {0x20000000, 256 * MiB})}},
                memory({0x60000000, 256 * MiB})}},
     0x60000000},
    {"memory_node_without_reg_skipped", OUTSIDE,
     {.root = root_cells(1, 1),
      .nodes = {{{}, "memory", {text("device_type", "memory")}}, memory({0x60000000, 256 * MiB})}},
     0x60000000},

    // With a usable range.
    {"overlap_start_with_range_wins", OUTSIDE,
     {.root = root_cells(1, 1), .chosen = usable_range({2 * GiB + 16 * MiB, 16 * MiB}),
      .nodes = {memory({GiB, 3 * GiB})}},
     2 * GiB + 16 * MiB},
    {"range_overrides_bank_holding_guess", GiB + 16 * MiB,
     {.root = root_cells(1, 1), .chosen = usable_range({2 * GiB, 256 * MiB}),
      .nodes = {memory({GiB, 2 * GiB})}},
     2 * GiB},
    {"bank_ending_where_range_starts_gives_guess", OUTSIDE,
     {.root = root_cells(1, 1), .chosen = usable_range({2 * GiB, 256 * MiB}),
      .nodes = {memory({GiB, GiB})}},
     OUTSIDE},
    {"overlap_too_small_for_rounded_start_is_skipped", OUTSIDE,
     {.root = root_cells(1, 1), .chosen = usable_range({2 * GiB + MiB, 64 * MiB}),
      .nodes = {memory({2 * GiB, 3 * MiB / 2}), memory({2 * GiB + 8 * MiB, GiB})}},
     2 * GiB + 8 * MiB},
    {"range_of_size_zero_gives_guess", OUTSIDE,
     {.root = root_cells(1, 1), .chosen = usable_range({2 * GiB, 0}),
      .nodes = {memory({0x60000000, 256 * MiB})}},
     OUTSIDE},
    {"range_above_4g_gives_guess", OUTSIDE,
     {.root = root_cells(2, 1), .chosen = usable_range({1, 0, 256 * MiB}),
      .nodes = {memory({0, 0x60000000, 256 * MiB})}},
     OUTSIDE},
    {"only_first_range_entry_counts", OUTSIDE,
     {.root = root_cells(1, 1), .chosen = usable_range({2 * GiB, 256 * MiB, GiB, 256 * MiB}),
      .nodes = {memory({0x20000000, 0xE0000000})}},
     2 * GiB},
    {"range_shorter_than_an_entry_ignored", 2 * GiB,
     {.root = root_cells(1, 1), .chosen = {cells("zarvo,usable-memory-range", {GiB})},
      .nodes = {memory({GiB, 256 * MiB}), memory({2 * GiB, 256 * MiB})}},
     2 * GiB},
    {"chosen_without_range_has_no_effect", OUTSIDE,
     {.root = root_cells(1, 1), .chosen = {text("bootargs", "console=ttyAMA0")},
      .nodes = {memory({0x60000000, 256 * MiB})}},
     0x60000000},
};

// Failing rows print by name, not as bytes.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class RamBaseFromTree : public testing::TestWithParam<Case> {};

TEST_P(RamBaseFromTree, GivesExpectedRamStart)
{
    const Case &c = GetParam();
    std::vector<uint64_t> tree = build_tree(c.tree);
    const std::vector<uint64_t> before = tree;
    EXPECT_EQ(ram_base_from_device_tree(c.guess, tree.data()), c.expected)
        << std::hex << "guess 0x" << c.guess << ", expected 0x" << c.expected;
    EXPECT_EQ(tree, before) << "the tree was written to";
}

INSTANTIATE_TEST_SUITE_P(Cases, RamBaseFromTree, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// Things in r2 that are not a usable tree.
TEST(RamBaseFromTree, NotADeviceTreeGivesGuess)
{
    EXPECT_EQ(ram_base_from_device_tree(0x40000000, nullptr), 0x40000000u);

    // A tag list: ATAG_CORE of five words, then ATAG_NONE.
    const uint32_t tag_list[] = {5, 0x54410001, 0, 4096, 0, 0, 0};
    EXPECT_EQ(ram_base_from_device_tree(0x40000000, tag_list), 0x40000000u);

    // The magic and nothing else: no node can be found.
    alignas(8) uint8_t magic_only[64] = {0xD0, 0x0D, 0xFE, 0xED};
    EXPECT_EQ(ram_base_from_device_tree(0x40000000, magic_only), 0x40000000u);
}

// A sound tree at an address libfdt does not take (not 8-byte aligned):
// nothing but the guess, and no word is loaded from a misaligned address.
TEST(RamBaseFromTree, MisalignedTreeGivesGuess)
{
    const std::vector<uint8_t> tree = tree_fixtures::sound_tree();
    for (size_t skew : {1, 2, 4}) {
        std::vector<uint64_t> storage(tree.size() / 8 + 2);
        uint8_t *at = reinterpret_cast<uint8_t *>(storage.data()) + skew;
        memcpy(at, tree.data(), tree.size());
        EXPECT_EQ(ram_base_from_device_tree(tree_fixtures::GUESS, at), tree_fixtures::GUESS)
            << "skew " << skew;
    }
}

// The sound tree as each version lays it out, down to version 2, whose
// header has no size of the strings block.
TEST(RamBaseFromTree, TreesOfOlderVersionsAreUsed)
{
    for (uint32_t version : {2u, 3u, 16u, 17u}) {
        tree_fixtures::GuardedBytes tree(tree_fixtures::sound_tree_of_version(version));
        EXPECT_EQ(ram_base_from_device_tree(tree_fixtures::GUESS, tree.data()),
                  tree_fixtures::MEMORY_BANK)
            << "version " << version;
    }
}

// A page above 2 GiB, or null: only there can a tree reach 4 GiB, since
// libfdt takes no totalsize above INT_MAX.
void *map_page_above_2g(size_t page)
{
    for (uintptr_t hint = 0xF0000000; hint >= 0x90000000; hint -= 0x10000000) {
        void *at = mmap(reinterpret_cast<void *>(hint), page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED && reinterpret_cast<uintptr_t>(at) > 0x80000000u)
            return at;
        if (at != MAP_FAILED)
            munmap(at, page);
    }
    return nullptr;
}

// The sound tree at the start of a page high up, its totalsize raised so
// that it ends just below 4 GiB, at 4 GiB (its end address wraps to 0) or
// past it: only the first one is used.
TEST(RamBaseFromTree, TreeReachingTo4GiBGivesGuess)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *at = map_page_above_2g(page);
    ASSERT_NE(at, nullptr) << "no page above 2 GiB";
    const std::vector<uint8_t> sound = tree_fixtures::sound_tree();
    memcpy(at, sound.data(), sound.size());
    const uint32_t to_4g = 0u - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at));
    const struct {
        const char *name;
        uint32_t totalsize;
        uint32_t expected;
    } rows[] = {{"ends_below_4g", to_4g - 8, tree_fixtures::MEMORY_BANK},
                {"ends_at_4g", to_4g, tree_fixtures::GUESS},
                {"passes_4g", to_4g + 8, tree_fixtures::GUESS}};
    for (const auto &row : rows) {
        fdt_set_totalsize(at, row.totalsize);
        EXPECT_EQ(ram_base_from_device_tree(tree_fixtures::GUESS, at), row.expected) << row.name;
    }
    munmap(at, page);
}

// Trees from outside that must not be walked: the guess, the tree untouched
// and no byte read past its end (it ends right before an unreadable page).
class RamBaseFromBrokenTree : public testing::TestWithParam<tree_fixtures::TreeCase> {};

TEST_P(RamBaseFromBrokenTree, GivesGuess)
{
    const tree_fixtures::TreeCase &c = GetParam();
    tree_fixtures::GuardedBytes tree(c.bytes);
    {
        // fdt_check_header reads up to a version-17 header, whatever totalsize says.
        std::vector<uint8_t> with_header = c.bytes;
        with_header.resize(std::max<size_t>(with_header.size(), FDT_V17_SIZE));
        tree_fixtures::GuardedBytes header(with_header);
        EXPECT_EQ(fdt_check_header(header.data()) == 0, c.passes_header_check)
            << "the fixture no longer breaks the tree where it means to";
    }
    {
        tree_fixtures::ReturnWatch watch(c.name);
        EXPECT_EQ(ram_base_from_device_tree(tree_fixtures::GUESS, tree.data()), tree_fixtures::GUESS);
    }
    EXPECT_EQ(memcmp(tree.data(), c.bytes.data(), c.bytes.size()), 0) << "the tree was written to";
}

INSTANTIATE_TEST_SUITE_P(Trees, RamBaseFromBrokenTree, testing::ValuesIn(tree_fixtures::malformed_trees()),
                         [](const testing::TestParamInfo<tree_fixtures::TreeCase> &info) {
                             return std::string(info.param.name);
                         });

// Sound trees in the layouts that libfdt reads and seldom writes are used.
class RamBaseFromUnusualTree : public testing::TestWithParam<tree_fixtures::TreeCase> {};

TEST_P(RamBaseFromUnusualTree, UsesItsBank)
{
    tree_fixtures::GuardedBytes tree(GetParam().bytes);
    EXPECT_EQ(ram_base_from_device_tree(tree_fixtures::GUESS, tree.data()), tree_fixtures::MEMORY_BANK);
}

INSTANTIATE_TEST_SUITE_P(Trees, RamBaseFromUnusualTree,
                         testing::ValuesIn(tree_fixtures::unusual_sound_trees()),
                         [](const testing::TestParamInfo<tree_fixtures::TreeCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
