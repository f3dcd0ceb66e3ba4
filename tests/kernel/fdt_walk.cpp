/*
 * Walks a flattened device tree in place, without copying or allocating. fdt_open checks the
 * header and fills an FdtBlob with pointers into the tree, which the other calls then need. A node
 * is the offset of its BEGIN_NODE token in the structure block, with -1 for none; the internal
 * offset helpers return 0 for failure, and node_or_none turns that into -1. Names and values
 * handed out point into the tree, so they last only as long as its memory does.
 */
#include "fdt_walk.h"

namespace {

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4;

uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

// Stops at the first difference or at the end of a, so a string that is only a prefix of the other
// compares unequal.
bool equal(const char *a, const char *b) {
  while (*a && *a == *b) { ++a; ++b; }
  return *a == *b;
}

/* Token at offset, or 0 when the offset leaves the structure block. */
uint32_t token_at(const FdtBlob &blob, uint32_t offset) {
  if (offset + 4 > blob.structure_size || (offset & 3)) return 0;
  return fdt_be32(blob.structure + offset);
}

/* Offset of the first token behind a BEGIN_NODE and its name, or 0. */
uint32_t node_body(const FdtBlob &blob, int node) {
  // The sign is tested first, because -1 would turn into a huge unsigned offset.
  if (node < 0 || token_at(blob, node) != FDT_BEGIN_NODE) return 0;
  uint32_t end = node + 4;
  while (end < blob.structure_size && blob.structure[end]) ++end;
  if (end >= blob.structure_size) return 0;
  // Steps over the name's NUL and its padding. For a root at 0 with an empty name, end is 4 and
  // the result is 8.
  return align4(end + 1);
}

/* Offset behind a PROP token and its value, or 0. */
uint32_t skip_property(const FdtBlob &blob, uint32_t offset) {
  if (offset + 12 > blob.structure_size) return 0;
  const uint32_t length = fdt_be32(blob.structure + offset + 4);
  // Comparing with the space left avoids a sum that a huge length could wrap. The 12 bytes are
  // token, length and name offset; a 5-byte value takes 8 more, so the next token is 20 bytes on.
  if (length > blob.structure_size - offset - 12) return 0;
  return offset + 12 + align4(length);
}

/* Offset of the first token of the node's subnodes (past its properties), or 0. */
uint32_t past_properties(const FdtBlob &blob, int node) {
  uint32_t offset = node_body(blob, node);
  while (offset) {
    const uint32_t token = token_at(blob, offset);
    if (token == FDT_NOP) offset += 4;
    else if (token == FDT_PROP) offset = skip_property(blob, offset);
    else return offset;
  }
  return 0;
}

/* Offset behind the node's END_NODE, or 0. */
uint32_t node_end(const FdtBlob &blob, int node) {
  uint32_t offset = node_body(blob, node);
  // Counts the node itself as open, so its subnodes' END_NODE tokens bring depth back to 1 and
  // only its own reaches 0.
  unsigned depth = 1;
  while (offset) {
    switch (token_at(blob, offset)) {
      case FDT_BEGIN_NODE: ++depth; offset = node_body(blob, offset); break;
      case FDT_END_NODE:
        offset += 4;
        if (--depth == 0) return offset;
        break;
      case FDT_PROP: offset = skip_property(blob, offset); break;
      case FDT_NOP: offset += 4; break;
      default: return 0;
    }
  }
  return 0;
}

/* The node starting at offset (NOPs skipped); offset 0 here means "none",
 * never the root, which no helper returns. */
int node_or_none(const FdtBlob &blob, uint32_t offset) {
  while (offset && token_at(blob, offset) == FDT_NOP) offset += 4;
  // Behind the last child comes the parent's END_NODE, which is how a chain of siblings ends in
  // -1.
  return offset && token_at(blob, offset) == FDT_BEGIN_NODE ? static_cast<int>(offset) : -1;
}

/* Does a node name match one path component? Without a unit address in the
 * component, "memory" matches "memory@40000000". */
bool name_matches(const char *name, const char *component, uint32_t length) {
  bool has_unit = false;
  for (uint32_t i = 0; i < length; ++i) {
    if (name[i] != component[i]) return false;
    if (component[i] == '@') has_unit = true;
  }
  // The name must end where the component does, or go on with a unit address the component left
  // out: "cpu" matches "cpu@0", but "cpu@0" does not match "cpu@01".
  return name[length] == '\0' || (!has_unit && name[length] == '@');
}

}  // namespace

uint32_t fdt_be32(const uint8_t *b) {
  // Built from single bytes, so neither alignment nor the processor's byte order matters.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

bool fdt_open(FdtBlob &blob, uint32_t address) {
  if (address == 0 || (address & 3)) return false;
  const uint8_t *base = reinterpret_cast<const uint8_t *>(address);
  if (fdt_be32(base) != FDT_MAGIC) return false;
  const uint32_t total = fdt_be32(base + 4), off_struct = fdt_be32(base + 8),
                 off_strings = fdt_be32(base + 12), version = fdt_be32(base + 20);
  // Version 17 is the first whose header holds the structure block's size, read below at offset
  // 36; 40 bytes is that header's full length.
  if (version < 17 || total < 40 || total > 0x4000000) return false;
  const uint32_t size_strings = fdt_be32(base + 32), size_struct = fdt_be32(base + 36);
  // The offset is checked first so that the subtraction cannot wrap. With total 100 and offset 90,
  // a size of 20 exceeds the 10 left and is refused.
  if (off_struct > total || size_struct > total - off_struct) return false;
  if (off_strings > total || size_strings > total - off_strings) return false;
  blob = {base, total, base + off_struct, size_struct,
          reinterpret_cast<const char *>(base + off_strings), size_strings};
  return true;
}

int fdt_root(const FdtBlob &blob) { return token_at(blob, 0) == FDT_BEGIN_NODE ? 0 : -1; }

const char *fdt_node_name(const FdtBlob &blob, int node) {
  return reinterpret_cast<const char *>(blob.structure + node + 4);
}

int fdt_first_child(const FdtBlob &blob, int node) {
  return node_or_none(blob, past_properties(blob, node));
}

int fdt_next_sibling(const FdtBlob &blob, int node) {
  return node_or_none(blob, node_end(blob, node));
}

// path needs no NUL, since length bounds it. Empty components are skipped, so "/" gives the root
// and "//soc/" the same node as "/soc". Among several matching children the first in the tree
// wins.
int fdt_node_at_path(const FdtBlob &blob, const char *path, uint32_t length) {
  if (length == 0 || path[0] != '/') return -1;
  int node = fdt_root(blob);
  uint32_t at = 1;
  while (node >= 0 && at < length) {
    uint32_t end = at;
    while (end < length && path[end] != '/') ++end;
    if (end > at) {
      int child = fdt_first_child(blob, node);
      while (child >= 0 && !name_matches(fdt_node_name(blob, child), path + at, end - at)) {
        child = fdt_next_sibling(blob, child);
      }
      node = child;
    }
    at = end + 1;
  }
  return node;
}

// Start with cursor 0 and pass it back unchanged; it then holds the offset of the next token. It
// is 0 again when the properties end or one is malformed, so a call after false starts over.
bool fdt_next_property(const FdtBlob &blob, int node, uint32_t &cursor, FdtProperty &property) {
  if (cursor == 0) cursor = node_body(blob, node);
  while (cursor) {
    const uint32_t token = token_at(blob, cursor);
    if (token == FDT_NOP) { cursor += 4; continue; }
    if (token != FDT_PROP) { cursor = 0; return false; }
    const uint32_t next = skip_property(blob, cursor);
    if (!next) { cursor = 0; return false; }
    const uint32_t name_offset = fdt_be32(blob.structure + cursor + 8);
    if (name_offset >= blob.strings_size) { cursor = 0; return false; }
    property = {blob.strings + name_offset, blob.structure + cursor + 12,
                fdt_be32(blob.structure + cursor + 4)};
    cursor = next;
    return true;
  }
  return false;
}

// property is overwritten at each step, so after false it may hold the last one examined.
bool fdt_property(const FdtBlob &blob, int node, const char *name, FdtProperty &property) {
  uint32_t cursor = 0;
  while (fdt_next_property(blob, node, cursor, property)) {
    if (equal(property.name, name)) return true;
  }
  return false;
}

uint32_t fdt_cells(const FdtBlob &blob, int node, const char *name, uint32_t fallback) {
  FdtProperty property;
  // A property of any length but 4 counts as absent, so exactly one cell is read.
  if (!fdt_property(blob, node, name, property) || property.length != 4) return fallback;
  return fdt_be32(property.value);
}
