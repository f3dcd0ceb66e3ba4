/* Pieces of the test kernel's report that more than one report file uses:
 * the line writer bound to the console, the CRC32 and the UEFI table walk. */
#ifndef ZARVO_TEST_KERNEL_REPORT_H
#define ZARVO_TEST_KERNEL_REPORT_H
#include <stdint.h>

#include "console.h"
#include "fdt_walk.h"

/* Small output helpers bound to one console; numbers print in hex. */
struct Line {
  const Console &console;
  void text(const char *t) const { console_text(console, t); }
  void hex(const char *key, uint32_t value, unsigned digits = 8) const {
    text(" "); text(key); text("="); console_hex(console, value, digits);
  }
  void hex64(const char *key, uint32_t high, uint32_t low) const {
    text(" "); text(key); text("="); console_hex(console, high, 8); console_hex(console, low, 8);
  }
  void flag(const char *key, bool value) const { text(" "); text(key); text(value ? "=1" : "=0"); }
  /* cells big-endian words as one hex number */
  void cells(const char *key, const uint8_t *value, uint32_t count) const {
    text(" "); text(key); text("=");
    for (uint32_t i = 0; i < count; ++i) console_hex(console, fdt_be32(value + 4 * i), 8);
  }
};

/* CRC32 (IEEE, as zlib) over bytes, with the table that build_crc_table made. */
uint32_t crc32(const uint32_t *table, const uint8_t *bytes, uint32_t length);

/* When /chosen names an EFI system table: one "ZK systab" line, one
 * "ZK mmap" line per descriptor of the memory map that /chosen hands over,
 * then one "ZK cfgtable" line per configuration-table entry, with the
 * fields of the records that the boot stage installs for the kernel. */
void report_uefi_tables(const Line &out, const FdtBlob &blob, const uint32_t *crc_table);
#endif
