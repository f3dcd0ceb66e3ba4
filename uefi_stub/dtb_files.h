/* Files named on the command line by an option word ("dtb="): found in the
 * raw UTF-16 load options, opened on the volume the image was loaded from,
 * and read back to back, in command-line order, into one block of pages. */
#ifndef ZARVO_UEFI_STUB_DTB_FILES_H
#define ZARVO_UEFI_STUB_DTB_FILES_H

#include <stdint.h>

#include "uefi/base.h"
#include "uefi/file.h"
#include "uefi/loaded_image.h"

constexpr uint32_t OPTION_FILE_NAME_UNITS = 256;   /* 255 units of name and a NUL */

/* GetInfo's record for one file, with the name buffer behind it: the name
 * is built here and opened, then GetInfo overwrites it with its own. */
struct OptionFileRecord {
  EFI_FILE_INFO info;
  CHAR16 name[OPTION_FILE_NAME_UNITS];
};
static_assert(sizeof(OptionFileRecord) == 592);

/* The largest running total accepted: the last whole-page size below
 * 4 GiB, so that the block's rounded size still fits 32 bits. */
constexpr uint32_t OPTION_FILES_MAX_TOTAL = 0xFFFFF000u;

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Loads every file named after `word` (`word_size` bytes, its '=' included)
 * in the loaded image's load options. The pages (EfiLoaderData) are taken
 * below `soft_limit` first when it is below `hard_limit` (again below
 * `hard_limit` only after EFI_OUT_OF_RESOURCES), else below `hard_limit`.
 *   EFI_SUCCESS:   at least one byte loaded; the block's address and the
 *                  bytes loaded go to `load_address` and `load_size`, and
 *                  the caller owns the block.
 *   EFI_NOT_READY: nothing named, or only empty files; both set to 0.
 *   an error:      printed; every page released, out-parameters untouched.
 * EFI_INVALID_PARAMETER, with nothing done, when an out-parameter or the
 * word is null or the word is shorter than one unit. */
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *word,
                             int word_size, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t *load_address, uint32_t *load_size);

}
#pragma GCC visibility pop

#endif
