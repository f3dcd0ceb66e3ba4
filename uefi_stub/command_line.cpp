/* The command line from the load options (see command_line.h). */
#include "command_line.h"

#include "char_class.h"
#include "console.h"
#include "firmware.h"
#include "format_text.h"
#include "tpm_measure.h"

namespace {

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

/* One pass over the units. For each: NUL or line feed ends the text; a
 * double quote toggles the quote state; white space outside quotes records
 * the count before it as the cut; then the unit is counted in UTF-8 bytes
 * (a surrogate pair 4, a lone surrogate 3, as U+FFFD) and the limit tested. */
CommandLineLength measure_command_line(const CHAR16 *units, uint32_t unit_count) {
  uint32_t count = 0;
  uint32_t cut = 0;
  bool in_quotes = false;
  for (uint32_t i = 0; i < unit_count;) {
    const uint32_t unit = units[i];
    uint32_t consumed = 1;
    uint32_t next;
    if (unit <= 0x7F) {
      if (unit == 0 || unit == '\n') return {count, false};
      if (unit == '"') in_quotes = !in_quotes;
      else if (!in_quotes && char_has_class(static_cast<uint8_t>(unit), CHAR_SPACE)) cut = count;
      next = count + 1;
    } else if (unit <= 0x7FF) {
      next = count + 2;
    } else if (is_high_surrogate(unit)) {
      if (i + 1 == unit_count) return {count, false};   /* a high surrogate at the end is dropped */
      if (is_low_surrogate(units[i + 1])) {
        consumed = 2;
        next = count + 4;
      } else {
        next = count + 3;
      }
    } else {
      next = count + 3;
    }
    if (next >= COMMAND_LINE_LIMIT) return {cut, true};
    i += consumed;
    count = next;
  }
  return {count, false};
}

char *load_options_to_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *size) {
  const CHAR16 *const options = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
  const uint32_t options_size = loaded_image->LoadOptionsSize;

  /* Null options read as empty, whatever size the firmware gave; there is
   * then nothing to measure either. */
  if (options != nullptr && options_size != 0)
    tpm_measure_tagged_data(reinterpret_cast<uintptr_t>(options), options_size, MEASURED_LOAD_OPTIONS);

  const uint32_t unit_count = options == nullptr ? 0 : options_size / sizeof(CHAR16);
  const CommandLineLength measured = measure_command_line(options, unit_count);
  if (measured.truncated)
    log_message(LOG_ERROR "Command line is too long: truncated to %d bytes\n",
                static_cast<int>(measured.length));

  void *buffer = nullptr;
  if (firmware_system_table->BootServices->AllocatePool(EfiLoaderData, measured.length + 1, &buffer) !=
      EFI_SUCCESS)
    return nullptr;

  /* The precision counts output bytes: it stops the text at the cut or
   * before the NUL or line feed, so no unit beyond the counted ones is read. */
  char *const command_line = static_cast<char *>(buffer);
  format_text(command_line, measured.length + 1, "%.*ls", static_cast<int>(measured.length), options);
  *size = measured.length + 1;
  return command_line;
}

void adjust_load_options(void **, uint32_t *) {}
