/* Whole-tree check of a device tree that comes from outside the image (the
 * boot loader's r2, the firmware's configuration table, a "dtb=" file),
 * made once before anything walks it.
 *
 * A tree that passes can be walked with libfdt without any read outside
 * [tree, tree + totalsize) and without a walk that fails to end:
 *   - the header passes fdt_check_header (tree 8-byte aligned, versions,
 *     blocks inside totalsize), totalsize covers a version-17 header and
 *     the tree ends below 4 GiB;
 *   - the reservation map is 8-byte aligned and its terminating entry
 *     (size 0) lies inside totalsize;
 *   - the structure block is 4-byte aligned and holds exactly one root
 *     node, at offset 0, where libfdt looks for it; every tag, node name
 *     (with its NUL), property header and property value lies inside the
 *     block; nodes nest and close; the block ends with FDT_END;
 *   - every property name offset lies inside the strings block (the
 *     header's size_dt_strings from version 3 on; up to totalsize in a
 *     version-2 tree, whose header has no such field) with a NUL behind it
 *     there.
 * The structure block of a tree older than version 17 reaches to totalsize
 * at most and ends with its FDT_END, as libfdt reads and copies it.
 *
 * Runs before the boot wrapper's GOT fix-up: no global state, reads only.
 * It reads the tree's first 8 bytes before it knows totalsize; nothing
 * else outside [tree, tree + totalsize). */
#ifndef ZARVO_DEVICE_TREE_CHECK_H
#define ZARVO_DEVICE_TREE_CHECK_H

extern "C" {

/* 0 for a tree that passes, else a negative FDT_ERR_* code. */
int check_device_tree(const void *tree);

}

#endif
