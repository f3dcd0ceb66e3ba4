/* Number parsing of the run time.
 *
 * parse_unsigned_number: digits in `base` (2 to 16), or with base 0 the base
 * found from the text: "0x" or "0X" followed by a hexadecimal digit is base
 * 16 (the prefix is skipped), another leading 0 is base 8, anything else
 * base 10. With base 16 given, a leading "0x" or "0X" is skipped. Reading
 * stops at the first byte that is no digit below the base; `end`, when not
 * null, receives its position. No white space and no sign are accepted; no
 * digit reads as 0. The value wraps modulo 2^64, without an overflow report.
 *
 * parse_signed_number: a leading '-' negates the low 32 bits of the
 * unsigned number that follows; otherwise the low 32 bits themselves. */
#ifndef ZARVO_NUMBER_PARSE_H
#define ZARVO_NUMBER_PARSE_H

#include <stdint.h>

extern "C" {
uint64_t parse_unsigned_number(const char *text, const char **end, unsigned int base);
int parse_signed_number(const char *text, const char **end, unsigned int base);
}

#endif
