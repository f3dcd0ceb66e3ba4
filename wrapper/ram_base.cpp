// RAM start from the boot loader's device tree.
//
// Called by the entry code with the MMU and caches off, before the global
// offset table is fixed up: built position-independent, keeps no global
// state, and only reads the tree in place (the cells directly, everything
// else through libfdt). The tree comes from the boot loader: it is checked
// whole before it is walked, and one that fails the check is not used.

#include "ram_base.h"

#include <libfdt.h>
#include <string.h>

#include "device_tree_check.h"
#include "layout.h"

namespace {

constexpr uint32_t NO_CANDIDATE = 0xFFFFFFFF;
constexpr uint32_t ALIGNMENT_MASK = RAM_BASE_ALIGNMENT - 1;
// The highest start that rounds up to the alignment without passing 4 GiB.
constexpr uint32_t HIGHEST_ROUNDABLE_START = 0u - RAM_BASE_ALIGNMENT;

constexpr char MEMORY_TYPE[] = "memory";

// One cell: a big-endian word at an aligned address, read with one load.
// Swapped with shifts so that no library helper is needed on any ARCH.
inline uint32_t read_cell(const uint32_t *cell)
{
    const uint32_t word = *cell;
    return (word >> 24) | ((word >> 8) & 0xFF00) | ((word << 8) & 0xFF0000) | (word << 24);
}

// An address range below 4 GiB; the end may lie beyond it.
struct MemoryRange {
    uint32_t start;
    uint64_t end;
};

// Decodes the entry of `ac` address and `sc` size cells at `cells`. False
// when its size is 0 or, with two address cells, it starts above 4 GiB.
bool read_entry(const uint32_t *cells, uint32_t ac, uint32_t sc, MemoryRange *range)
{
    const uint64_t size = read_cell_number(cells + ac, sc);
    if (size == 0)
        return false;
    if (ac == 2 && read_cell(cells) != 0)
        return false;
    range->start = read_cell(cells + ac - 1);
    range->end = range->start + size;
    return true;
}

// A "device_type" of "memory": the text and its NUL inside the value's
// length, so that the comparison never reads past the property.
bool is_memory_type(const void *value, int len)
{
    return value != nullptr && len >= static_cast<int>(sizeof MEMORY_TYPE) &&
           memcmp(value, MEMORY_TYPE, sizeof MEMORY_TYPE) == 0;
}

uint64_t round_up_to_alignment(uint32_t start)
{
    return (uint64_t{start} + ALIGNMENT_MASK) & ~uint64_t{ALIGNMENT_MASK};
}

} // namespace

extern "C" uint64_t read_cell_number(const uint32_t *cells, uint32_t count)
{
    const uint64_t first = read_cell(cells);
    if (count > 1)
        return (first << 32) | read_cell(cells + 1);
    return first;
}

extern "C" uint32_t read_root_cell_count(const void *tree, const char *name)
{
    const int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int len;
    const void *value = fdt_getprop(tree, root, name, &len);
    if (value == nullptr || len <= 3)
        return 1;
    return read_cell(static_cast<const uint32_t *>(value));
}

extern "C" uint32_t ram_base_from_device_tree(uint32_t ram_base_guess, const void *tree)
{
    // Null, not a device tree (a tag list, for example), or a tree that
    // cannot be walked safely.
    if (tree == nullptr || check_device_tree(tree) != 0)
        return ram_base_guess;

    // A count of 0 would make an entry borrow its neighbours' cells (or,
    // with both 0, never advance); more than 2 cannot be read in 32 bits.
    const uint32_t ac = read_root_cell_count(tree, "#address-cells");
    const uint32_t sc = read_root_cell_count(tree, "#size-cells");
    if (ac == 0 || ac > 2 || sc == 0 || sc > 2)
        return ram_base_guess;
    const uint32_t entry_words = ac + sc;

    // The first entry of /chosen's usable range, when it has a whole one.
    MemoryRange usable;
    bool has_usable_range = false;
    const int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        int len;
        const void *value = fdt_getprop(tree, chosen, "zarvo,usable-memory-range", &len);
        if (value != nullptr && len >= 0 && static_cast<uint32_t>(len) >= 4 * entry_words) {
            if (!read_entry(static_cast<const uint32_t *>(value), ac, sc, &usable))
                return ram_base_guess;
            has_usable_range = true;
        }
    }

    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return ram_base_guess;

    uint32_t lowest = NO_CANDIDATE;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        int type_len;
        const void *type = fdt_getprop(tree, node, "device_type", &type_len);
        if (!is_memory_type(type, type_len))
            continue;

        // A usable-memory property replaces "reg" even when it is too short.
        int len;
        const void *value = fdt_getprop(tree, node, "zarvo,usable-memory", &len);
        if (value == nullptr)
            value = fdt_getprop(tree, node, "reg", &len);
        if (value == nullptr || len < 0)
            continue;

        const uint32_t *entry = static_cast<const uint32_t *>(value);
        for (uint32_t words_left = static_cast<uint32_t>(len) / 4; words_left >= entry_words;
             words_left -= entry_words, entry += entry_words) {
            MemoryRange bank;
            if (!read_entry(entry, ac, sc, &bank))
                continue;

            MemoryRange candidate;
            if (has_usable_range) {
                candidate.start = bank.start > usable.start ? bank.start : usable.start;
                candidate.end = bank.end < usable.end ? bank.end : usable.end;
            } else {
                // A bank that holds the guess confirms it.
                if (bank.start <= ram_base_guess && ram_base_guess < bank.end)
                    return ram_base_guess;
                candidate = bank;
            }

            // Only a start that still lies inside its bank (or overlap) once
            // rounded up can become the RAM start.
            if (round_up_to_alignment(candidate.start) < candidate.end && candidate.start < lowest)
                lowest = candidate.start;
        }
    }

    // No usable bank, or the lowest start cannot be rounded up below 4 GiB.
    if (lowest == NO_CANDIDATE || lowest > HIGHEST_ROUNDABLE_START)
        return ram_base_guess;
    return static_cast<uint32_t>(round_up_to_alignment(lowest));
}
