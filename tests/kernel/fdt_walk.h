/* A small read-only walker over a flattened device tree: enough to find a
 * node by path, list a node's children and read its properties. Every read
 * stays inside the blob's structure and strings blocks. */
#ifndef ZARVO_TEST_KERNEL_FDT_WALK_H
#define ZARVO_TEST_KERNEL_FDT_WALK_H
#include <stdint.h>

struct FdtBlob {
  const uint8_t *base;
  uint32_t total_size;
  const uint8_t *structure;
  uint32_t structure_size;
  const char *strings;
  uint32_t strings_size;
};

struct FdtProperty {
  const char *name;
  const uint8_t *value;
  uint32_t length;
};

uint32_t fdt_be32(const uint8_t *bytes);
/* True when address holds a device tree header that makes sense. */
bool fdt_open(FdtBlob &blob, uint32_t address);
/* Nodes are offsets into the structure block (of their BEGIN_NODE token); -1 = none. */
int fdt_root(const FdtBlob &blob);
int fdt_node_at_path(const FdtBlob &blob, const char *path, uint32_t path_length);
int fdt_first_child(const FdtBlob &blob, int node);
int fdt_next_sibling(const FdtBlob &blob, int node);
const char *fdt_node_name(const FdtBlob &blob, int node);
/* Iterate a node's own properties: cursor starts at 0; false when done. */
bool fdt_next_property(const FdtBlob &blob, int node, uint32_t &cursor, FdtProperty &property);
bool fdt_property(const FdtBlob &blob, int node, const char *name, FdtProperty &property);
/* A cell-count property ("#address-cells", "#size-cells") or fallback. */
uint32_t fdt_cells(const FdtBlob &blob, int node, const char *name, uint32_t fallback);
#endif
