/* The stub's own boot options, read from the UTF-8 command line, and the
 * small text tools the parser is built from.
 *
 * Parameters are separated by white space (CHAR_SPACE); a parameter is a
 * name, optionally followed by '=' and a value. Double quotes group white
 * space into a parameter; an opening quote of the parameter or of its value
 * and a closing quote at the parameter's end are removed. */
#ifndef ZARVO_UEFI_STUB_OPTIONS_H
#define ZARVO_UEFI_STUB_OPTIONS_H

#include <stdint.h>

#include "uefi/base.h"

/* Option variables: bytes holding 0 or 1, in initialised data, written once
 * by apply_command_line_options (the boot sequence may also set
 * novamap_requested). The log threshold lives with the console. */
extern "C" {
/* Hidden: the stub reaches them PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern uint8_t kaslr_off;               /* "nokaslr" */
extern uint8_t initrd_suppressed;       /* "noinitrd" */
extern uint8_t nochunk_requested;       /* "nochunk" in the last "efi" value */
extern uint8_t novamap_requested;       /* "novamap" in any "efi" value */
extern uint8_t pci_dma_stop_requested;  /* "disable_early_pci_dma" */
extern uint8_t efi_option_flag;         /* cleared by every "efi" value */
#pragma GCC visibility pop

/* Parses a private copy of the command line (its first 1023 bytes) and sets
 * the option variables and the log threshold. A null command line changes
 * nothing. Returns EFI_SUCCESS, or AllocatePool's status when the copy cannot
 * be made. Prints nothing. */
EFI_STATUS apply_command_line_options(const char *command_line);
}

/* The option table applied to a writable text, in place (the working copy). */
void apply_options_in_place(char *text);

/* Splits the parameter at `text` (not white space, not NUL): writes NULs into
 * the text, sets `name` and `value` (null when there is no '='), and returns
 * where the next parameter starts. */
char *split_next_parameter(char *text, char **name, char **value);

/* 1 when the comma-separated `list` has an item equal to `word`, else 0. */
int list_contains_word(const char *list, const char *word);

/* The first byte at or after `text` that is not white space. */
char *skip_whitespace(const char *text);

/* One item of an integer list at *cursor (advanced): 0 no number (the cursor
 * passes a leading '-' all the same), 1 a number that ends the list, 2 a
 * number and a comma (passed), 3 a number and '-' (left in place). The
 * number's low 32 bits go to `value` when given. */
int read_list_integer(const char **cursor, int *value);

/* Reads a list of integers and ranges ("1-3,7") into ints[1..capacity-1] and
 * its count into ints[0]; returns where reading stopped. With a capacity of
 * 0 the list is only counted: every value goes to ints[0] alone, which ends
 * holding the number of values read. */
const char *read_integer_list(const char *text, int capacity, int *ints);

/* A number with an optional multiplier letter K M G T P E (either case,
 * powers of 1024); `end`, when given, receives the end. */
uint64_t parse_size_with_suffix(const char *text, const char **end);

/* 1 when efi_option_flag is 0, 0 when it is 1. */
uint8_t efi_option_flag_unset();

#endif
