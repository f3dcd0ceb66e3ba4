/* The test firmware's header: the first bytes of its file, which the test
 * fills in before the run (where it placed the boot image, what the PE
 * header says of it, the load options). Plain #defines for the assembly,
 * one record for the compiled code. */
#ifndef ZARVO_TEST_FIRMWARE_HEADER_H
#define ZARVO_TEST_FIRMWARE_HEADER_H

#define FIRMWARE_MAGIC_OFFSET    0x04   /* "ZTF1" */
#define FIRMWARE_HEADER_SIZE     0x228
#define LOAD_OPTIONS_UNITS       256    /* UTF-16 units of room for the load options */

#ifndef __ASSEMBLER__
#include <stdint.h>

struct FirmwareHeader {
  uint32_t branch;              /* to the entry code */
  char magic[4];
  uint32_t image_address;       /* where the test placed the image file (4 KiB aligned) */
  uint32_t image_file_size;     /* bytes of the file */
  uint32_t image_size;          /* SizeOfImage: the file, then zeroed memory */
  uint32_t entry_offset;        /* AddressOfEntryPoint */
  uint32_t device_tree;         /* the machine's device tree, published as a configuration table */
  uint32_t ram_base;
  uint32_t ram_size;
  uint32_t load_options_size;   /* bytes, the terminating NUL included; 0: none */
  char16_t load_options[LOAD_OPTIONS_UNITS];
};
static_assert(sizeof(FirmwareHeader) == FIRMWARE_HEADER_SIZE);

extern "C" FirmwareHeader firmware_header;
#endif

#endif
