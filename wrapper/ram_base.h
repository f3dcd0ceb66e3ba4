/* RAM start from the boot loader's device tree.
 *
 * Runs before the global offset table is fixed up and before the
 * zero-initialised data are cleared: no global state, no GOT, only reads of
 * the tree in place. */
#ifndef ZARVO_WRAPPER_RAM_BASE_H
#define ZARVO_WRAPPER_RAM_BASE_H

#include <stdint.h>

extern "C" {

/* The RAM start for the kernel destination: the guess when the tree cannot
 * be used or names no usable bank (or, without a usable range, when a bank
 * holds the guess); otherwise the lowest usable bank start rounded up to
 * RAM_BASE_ALIGNMENT. `tree` may be null, a tag list or any other memory
 * (its first 8 bytes are read): only a tree that passes check_device_tree
 * is walked. */
uint32_t ram_base_from_device_tree(uint32_t ram_base_guess, const void *tree);

/* The root's cell count `name` ("#address-cells" or "#size-cells"); 1 when
 * the property is missing or shorter than one cell. */
uint32_t read_root_cell_count(const void *tree, const char *name);

/* A number of one (count <= 1) or two big-endian cells; cell 0 is always
 * read. */
uint64_t read_cell_number(const uint32_t *cells, uint32_t count);

}

#endif
