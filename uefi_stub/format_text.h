/* Bounded text formatter of the UEFI stub: a subset of the printf format
 * language written into a caller's buffer of a given size.
 *
 * Conversions d i u o x X p c s and "%%"; flags - + space # 0; width and
 * precision as digits or "*"; qualifiers hh h l ll. "%ls" and "%lc" take
 * UTF-16 arguments and write UTF-8; the precision of "%ls" counts output
 * bytes. An unrecognised conversion ends the output.
 *
 * Never stores at or beyond `size`, always NUL-terminates when `size` is not
 * 0, and returns the length of the complete output (NUL not counted), so a
 * result of `size` or more means that the text was cut. A length above
 * INT_MAX is returned as INT_MAX. No division is used: decimal digits come
 * from multiply-and-shift reciprocals. */
#ifndef ZARVO_UEFI_STUB_FORMAT_TEXT_H
#define ZARVO_UEFI_STUB_FORMAT_TEXT_H

#include <stdarg.h>
#include <stdint.h>

extern "C" {
int format_text_va(char *buffer, uint32_t size, const char *format, va_list arguments);
/* No printf format attribute: "%ls" takes UTF-16 text, not wchar_t. */
int format_text(char *buffer, uint32_t size, const char *format, ...);
}

/* Decimal digit helpers of the formatter, visible for their tests.
 * `field_end` points just behind a 4-byte field that receives four decimal
 * digits, leading zeros included. */
void emit_four_digits(char *field_end, uint32_t value);            /* value < 10000 */
uint32_t emit_low_four_digits(char *field_end, uint32_t value);    /* returns value / 10000 */

#endif
