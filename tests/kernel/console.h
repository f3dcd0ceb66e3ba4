/* Polled serial output of the test kernel: one UART, chosen at start. */
#ifndef ZARVO_TEST_KERNEL_CONSOLE_H
#define ZARVO_TEST_KERNEL_CONSOLE_H
#include <stdint.h>

struct Console {
  uint32_t kind;  /* TK_UART_* */
  uint32_t base;
};

void console_init(const Console &console);
void console_char(const Console &console, char c);
void console_text(const Console &console, const char *text);
/* value in hex, digits wide, leading zeros kept. */
void console_hex(const Console &console, uint32_t value, unsigned digits);
/* bytes as a double-quoted string; '"', '\' and unprintable bytes escaped as \xNN. */
void console_quoted(const Console &console, const uint8_t *bytes, uint32_t length);
const char *console_kind_name(uint32_t kind);
#endif
