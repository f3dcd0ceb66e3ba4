/* The UTF-8 command line made from the loaded image's UTF-16 load options:
 * up to the first NUL or line feed, below COMMAND_LINE_LIMIT bytes, and cut
 * at the last white space outside double quotes when it would reach it. */
#ifndef ZARVO_UEFI_STUB_COMMAND_LINE_H
#define ZARVO_UEFI_STUB_COMMAND_LINE_H

#include <stdint.h>

#include "uefi/base.h"
#include "uefi/loaded_image.h"

inline constexpr uint32_t COMMAND_LINE_LIMIT = 1024;   /* the text stays below this */

/* The UTF-8 length of the usable part of `unit_count` UTF-16 units; no unit
 * at or beyond `unit_count` is read. `truncated`: the limit was reached and
 * the length is the cut before the last white space outside quotes. */
struct CommandLineLength {
  uint32_t length;
  bool truncated;
};
CommandLineLength measure_command_line(const CHAR16 *units, uint32_t unit_count);

extern "C" {

/* Measures the raw load options into the TPM, then converts them into an
 * exactly sized NUL-terminated UTF-8 text in pool memory (EfiLoaderData),
 * which the caller frees. Writes the buffer's size (length + 1) to `size`
 * and returns the text; null, with `size` untouched, when the buffer cannot
 * be allocated. Null load options read as empty whatever their size. */
char *load_options_to_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *size);

/* Applied to copies of LoadOptions and LoadOptionsSize before they are
 * searched for file names; leaves both as they are. */
void adjust_load_options(void **load_options, uint32_t *load_options_size);

}

#endif
