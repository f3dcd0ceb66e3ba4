/* The stub's boot options (see options.h). */
#include "options.h"

#include <string.h>

#include "char_class.h"
#include "console.h"
#include "firmware.h"
#include "number_parse.h"

/* The graphics words after "efifb:", handed to the graphics-mode code. */
extern "C" void parse_video_words(const char *words);

/* Initialised data, like all of the stub's variables: the zero-initialised
 * region belongs to the boot wrapper. */
[[gnu::section(".data.kaslr_off")]] uint8_t kaslr_off = 1;
[[gnu::section(".data.initrd_suppressed")]] uint8_t initrd_suppressed = 0;
[[gnu::section(".data.nochunk_requested")]] uint8_t nochunk_requested = 0;
[[gnu::section(".data.novamap_requested")]] uint8_t novamap_requested = 0;
[[gnu::section(".data.pci_dma_stop_requested")]] uint8_t pci_dma_stop_requested = 0;
[[gnu::section(".data.efi_option_flag")]] uint8_t efi_option_flag = 0;

namespace {

constexpr uint32_t OPTIONS_PARSE_LIMIT = 1023;   /* bytes of the command line that are parsed */
constexpr char VIDEO_DRIVER_PREFIX[] = "efifb:";
constexpr uint32_t VIDEO_DRIVER_PREFIX_LENGTH = sizeof(VIDEO_DRIVER_PREFIX) - 1;

bool is_space(char c) { return char_has_class(static_cast<uint8_t>(c), CHAR_SPACE); }

/* The words of an "efi" value, applied in this order. */
void apply_efi_words(const char *words) {
  nochunk_requested = static_cast<uint8_t>(list_contains_word(words, "nochunk"));
  novamap_requested |= static_cast<uint8_t>(list_contains_word(words, "novamap"));
  efi_option_flag = 0;
  if (list_contains_word(words, "disable_early_pci_dma")) pci_dma_stop_requested = 1;
  if (list_contains_word(words, "no_disable_early_pci_dma")) pci_dma_stop_requested = 0;
  if (list_contains_word(words, "debug")) log_threshold = LOG_THRESHOLD_DEBUG;
}

}  // namespace

char *skip_whitespace(const char *text) {
  while (is_space(*text)) text++;
  return const_cast<char *>(text);
}

char *split_next_parameter(char *text, char **name, char **value) {
  const bool quoted = *text == '"';
  bool in_quotes = quoted;
  char *const start = quoted ? text + 1 : text;

  uint32_t split = 0;            /* index of the '=' that ends the name; 0: none */
  uint32_t end = 0;
  for (; start[end] != 0; end++) {
    const char c = start[end];
    if (!in_quotes && is_space(c)) break;
    if (c == '=' && split == 0) split = end;   /* a '=' at index 0 records nothing */
    if (c == '"') in_quotes = !in_quotes;
  }

  *name = start;
  *value = nullptr;
  if (split != 0) {
    start[split] = 0;
    *value = start + split + 1;
    if (**value == '"') {
      (*value)++;
      if (start[end - 1] == '"') start[end - 1] = 0;
    }
  }
  if (quoted && end > 0 && start[end - 1] == '"') start[end - 1] = 0;

  char *next = start + end;
  if (*next != 0) *next++ = 0;
  return skip_whitespace(next);
}

int list_contains_word(const char *list, const char *word) {
  const size_t length = strlen(word);
  for (const char *item = list; *item != 0;) {
    if (strncmp(item, word, length) == 0 && (item[length] == ',' || item[length] == 0)) return 1;
    while (*item != 0 && *item != ',') item++;
    if (*item == ',') item++;
  }
  return 0;
}

void apply_options_in_place(char *text) {
  for (char *p = skip_whitespace(text); *p != 0;) {
    char *name;
    char *value;
    p = split_next_parameter(p, &name, &value);
    if (strcmp(name, "--") == 0 && value == nullptr) break;
    if (strcmp(name, "nokaslr") == 0) {
      kaslr_off = 1;
    } else if (strcmp(name, "quiet") == 0) {
      log_threshold = LOG_THRESHOLD_QUIET;
    } else if (strcmp(name, "noinitrd") == 0) {
      initrd_suppressed = 1;
    } else if (strcmp(name, "efi") == 0 && value != nullptr) {
      apply_efi_words(value);
    } else if (strcmp(name, "video") == 0 && value != nullptr &&
               strncmp(value, VIDEO_DRIVER_PREFIX, VIDEO_DRIVER_PREFIX_LENGTH) == 0) {
      parse_video_words(value + VIDEO_DRIVER_PREFIX_LENGTH);
    }
  }
}

EFI_STATUS apply_command_line_options(const char *command_line) {
  if (command_line == nullptr) return EFI_SUCCESS;

  const size_t length = strnlen(command_line, OPTIONS_PARSE_LIMIT);
  EFI_BOOT_SERVICES *const boot = firmware_system_table->BootServices;
  void *copy = nullptr;
  const EFI_STATUS status = boot->AllocatePool(EfiLoaderData, length + 1, &copy);
  if (status != EFI_SUCCESS) return status;

  char *const text = static_cast<char *>(copy);
  memcpy(text, command_line, length);
  text[length] = 0;
  apply_options_in_place(text);
  boot->FreePool(copy);
  return EFI_SUCCESS;
}

int read_list_integer(const char **cursor, int *value) {
  const char *p = *cursor;
  if (p == nullptr || *p == 0) return 0;
  const bool negative = *p == '-';
  if (negative) p++;

  const char *digits_end;
  const uint32_t magnitude = static_cast<uint32_t>(parse_unsigned_number(p, &digits_end, 0));
  if (value != nullptr) *value = static_cast<int>(negative ? 0u - magnitude : magnitude);
  if (digits_end == p) {
    *cursor = p;   /* past a '-' that no digit follows */
    return 0;
  }

  *cursor = digits_end;
  if (*digits_end == ',') {
    *cursor = digits_end + 1;
    return 2;
  }
  return *digits_end == '-' ? 3 : 1;
}

const char *read_integer_list(const char *text, int capacity, int *ints) {
  const char *cursor = text;
  int64_t next = 1;                 /* the element that the next value goes to */
  while (capacity == 0 || next < capacity) {
    /* Counting (no capacity): every value lands in element 0 alone. */
    int *const slot = capacity > 0 ? &ints[next] : &ints[0];
    const int result = read_list_integer(&cursor, slot);
    if (result == 0) break;
    const int value = *slot;
    if (result == 1) {
      next++;
      break;
    }
    if (result == 2) {
      next++;
      continue;
    }
    /* A range: value up to last - 1 here; the next pass reads last itself. */
    cursor++;
    const int last = parse_signed_number(cursor, nullptr, 0);
    if (last < value) break;
    const int64_t span = static_cast<int64_t>(last) - value;
    for (int64_t i = 0; i < span && next + i < capacity; i++)
      ints[next + i] = static_cast<int>(value + i);
    next += span;
  }
  /* The count: of the values stored, or of every value read when counting. */
  if (capacity == 0) ints[0] = static_cast<int>(next - 1);
  else if (capacity > 0) ints[0] = static_cast<int>((next < capacity ? next : capacity) - 1);
  return cursor;
}

uint64_t parse_size_with_suffix(const char *text, const char **end) {
  const char *after;
  uint64_t value = parse_unsigned_number(text, &after, 0);
  unsigned int shift = 0;
  switch (*after | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
  }
  if (shift != 0) {
    value <<= shift;
    after++;
  }
  if (end != nullptr) *end = after;
  return value;
}

uint8_t efi_option_flag_unset() { return efi_option_flag ^ 1; }
