// Whole-tree check of a device tree from outside the image (see
// device_tree_check.h). Every read goes through byte loads, so the check
// itself never makes a misaligned access, whatever the tree holds; offsets
// are unsigned and every bound is tested before the addition it guards.
#include "device_tree_check.h"

#include <stdint.h>

#include <libfdt.h>

namespace {

constexpr uint32_t TAG_SIZE = 4;
constexpr uint32_t PROPERTY_HEADER_SIZE = 8;        // length and name offset, behind the tag
constexpr uint32_t RESERVE_ENTRY_SIZE = 16;
constexpr uint32_t RESERVE_MAP_ALIGNMENT = 8;
constexpr uint32_t STRUCTURE_ALIGNMENT = 4;
constexpr uint32_t FIRST_SIZED_STRINGS_VERSION = 3;      // size_dt_strings in the header
constexpr uint32_t FIRST_SIZED_STRUCTURE_VERSION = 17;   // size_dt_struct in the header
constexpr uint32_t FIRST_UNPADDED_VALUE_VERSION = 16;   // older trees 8-align long values

uint32_t load32(const uint8_t *p) { return fdt32_ld(reinterpret_cast<const fdt32_t *>(p)); }

uint32_t align_up(uint32_t offset, uint32_t alignment) { return (offset + alignment - 1) & ~(alignment - 1); }

// One block of the tree: its first byte and how many bytes libfdt may read.
struct Block {
	const uint8_t *start;
	uint32_t size;
};

// The reservation map ends, inside totalsize, with an entry of size 0.
int check_reserve_map(const uint8_t *tree, uint32_t totalsize)
{
	const uint32_t map = fdt_off_mem_rsvmap(tree);
	if (map % RESERVE_MAP_ALIGNMENT != 0)
		return -FDT_ERR_ALIGNMENT;
	for (uint32_t entry = map; totalsize - entry >= RESERVE_ENTRY_SIZE; entry += RESERVE_ENTRY_SIZE) {
		const uint8_t *size = tree + entry + 8;
		if ((load32(size) | load32(size + 4)) == 0)
			return 0;
	}
	return -FDT_ERR_TRUNCATED;
}

// The offset one past the last NUL of the strings block (0 when it has none):
// a name offset below it has a NUL behind it inside the block.
uint32_t end_of_last_string(const Block &strings)
{
	for (uint32_t end = strings.size; end > 0; end--) {
		if (strings.start[end - 1] == 0)
			return end;
	}
	return 0;
}

// The offset behind the NUL-terminated node name at `offset`, 4-aligned; 0
// when the name runs to the end of the block.
uint32_t skip_node_name(const Block &structure, uint32_t offset)
{
	for (; offset < structure.size; offset++) {
		if (structure.start[offset] == 0)
			return align_up(offset + 1, TAG_SIZE);
	}
	return 0;
}

int check_structure(const Block &structure, const Block &strings, uint32_t version)
{
	const uint32_t names_end = end_of_last_string(strings);
	uint32_t offset = 0;
	uint32_t depth = 0;
	bool root_closed = false;
	for (;;) {
		// Offsets only grow, but an aligned step may pass the block's end.
		if (offset > structure.size || structure.size - offset < TAG_SIZE)
			return -FDT_ERR_TRUNCATED;
		const uint32_t tag = load32(structure.start + offset);
		if (offset == 0 && tag != FDT_BEGIN_NODE)
			return -FDT_ERR_BADSTRUCTURE;
		offset += TAG_SIZE;

		switch (tag) {
		case FDT_BEGIN_NODE:
			if (root_closed)
				return -FDT_ERR_BADSTRUCTURE;
			offset = skip_node_name(structure, offset);
			if (offset == 0)
				return -FDT_ERR_TRUNCATED;
			depth++;
			break;

		case FDT_END_NODE:
			if (depth == 0)
				return -FDT_ERR_BADSTRUCTURE;
			if (--depth == 0)
				root_closed = true;
			break;

		case FDT_PROP: {
			if (root_closed)
				return -FDT_ERR_BADSTRUCTURE;
			if (structure.size - offset < PROPERTY_HEADER_SIZE)
				return -FDT_ERR_TRUNCATED;
			const uint32_t length = load32(structure.start + offset);
			const uint32_t name = load32(structure.start + offset + 4);
			offset += PROPERTY_HEADER_SIZE;
			if (version < FIRST_UNPADDED_VALUE_VERSION && length >= 8 && offset % 8 != 0)
				offset += 4;
			// Unsigned: a "negative" length is far too long.
			if (offset > structure.size || length > structure.size - offset)
				return -FDT_ERR_TRUNCATED;
			if (name >= names_end)
				return -FDT_ERR_BADOFFSET;
			offset = align_up(offset + length, TAG_SIZE);
			break;
		}

		case FDT_NOP:
			break;

		case FDT_END:
			return root_closed ? 0 : -FDT_ERR_BADSTRUCTURE;

		default:
			return -FDT_ERR_BADSTRUCTURE;
		}
	}
}

} // namespace

extern "C" int check_device_tree(const void *tree)
{
	const auto *bytes = static_cast<const uint8_t *>(tree);
	if (reinterpret_cast<uintptr_t>(tree) % 8 != 0)
		return -FDT_ERR_ALIGNMENT;
	if (fdt_magic(tree) != FDT_MAGIC)
		return -FDT_ERR_BADMAGIC;
	// fdt_check_header reads up to a version-17 header before it has
	// compared totalsize with the header size of the tree's version.
	const uint32_t totalsize = fdt_totalsize(tree);
	if (totalsize < FDT_V17_SIZE)
		return -FDT_ERR_TRUNCATED;
	// libfdt adds offsets inside the tree to its address: the tree must end
	// below 4 GiB, where that sum would wrap.
	if (totalsize > UINTPTR_MAX - reinterpret_cast<uintptr_t>(tree))
		return -FDT_ERR_TRUNCATED;
	const int header = fdt_check_header(tree);
	if (header != 0)
		return header;

	const int reserve_map = check_reserve_map(bytes, totalsize);
	if (reserve_map != 0)
		return reserve_map;

	const uint32_t version = fdt_version(tree);
	const uint32_t structure_offset = fdt_off_dt_struct(tree);
	const uint32_t strings_offset = fdt_off_dt_strings(tree);
	if (structure_offset % STRUCTURE_ALIGNMENT != 0)
		return -FDT_ERR_ALIGNMENT;
	// Older trees give no structure size: their block ends with FDT_END.
	// The strings block is the header's size from version 3 on, as
	// fdt_check_header and fdt_open_into take it (libfdt reads the names of
	// older trees up to totalsize, but copies only this much); a version-2
	// header has no such field, and its names reach to totalsize.
	const bool sized = version >= FIRST_SIZED_STRUCTURE_VERSION;
	const Block structure = {bytes + structure_offset,
	                         sized ? fdt_size_dt_struct(tree) : totalsize - structure_offset};
	const bool strings_sized = version >= FIRST_SIZED_STRINGS_VERSION;
	const Block strings = {bytes + strings_offset,
	                       strings_sized ? fdt_size_dt_strings(tree) : totalsize - strings_offset};
	return check_structure(structure, strings, version);
}
