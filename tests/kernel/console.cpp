/* UART drivers: PL011, the SA-1100 serial port and a 16550 with registers
 * 4 bytes apart. Transmit only, polled, no interrupts. */
#include "console.h"
#include "test_kernel.h"

namespace {

// volatile makes each polling loop read the register again instead of reusing the first value.
volatile uint32_t &reg(uint32_t base, uint32_t offset) {
  return *reinterpret_cast<volatile uint32_t *>(base + offset);
}

constexpr uint32_t PL011_DR = 0x00, PL011_FR = 0x18, PL011_FR_TXFF = 1u << 5;
constexpr uint32_t SA1100_UTCR0 = 0x00, SA1100_UTCR3 = 0x0c, SA1100_UTDR = 0x14,
                   SA1100_UTSR1 = 0x20;
constexpr uint32_t SA1100_UTCR0_8BIT = 1u << 3, SA1100_UTCR3_TXE = 1u << 1,
                   SA1100_UTSR1_TNF = 1u << 2;
// Offsets are the 16550 register numbers times 4: the line status register is number 5, hence
// 0x14.
constexpr uint32_t U16550_THR = 0x00, U16550_IER = 0x04, U16550_LCR = 0x0c, U16550_LSR = 0x14;
constexpr uint32_t U16550_LCR_8N1 = 0x03, U16550_IER_UUE = 1u << 6, U16550_LSR_THRE = 1u << 5;

}  // namespace

// A PL011 gets no setup here and is used in the state it is found in; like an unknown kind, it
// falls to the default.
void console_init(const Console &console) {
  switch (console.kind) {
    case TK_UART_SA1100:
      reg(console.base, SA1100_UTCR0) = SA1100_UTCR0_8BIT;
      reg(console.base, SA1100_UTCR3) = SA1100_UTCR3_TXE;
      break;
    case TK_UART_16550_SHIFT2:
      // Written first because this value also clears the divisor latch bit; while that bit is set,
      // offset 4 reaches the divisor and not the interrupt enable register.
      reg(console.base, U16550_LCR) = U16550_LCR_8N1;
      reg(console.base, U16550_IER) = U16550_IER_UUE;  /* PXA: unit enable */
      break;
    default:
      break;
  }
}

// Blocks until the transmitter has room, with no timeout. An unknown kind drops the character.
void console_char(const Console &console, char c) {
  // Going through uint8_t avoids sign extension where char is signed: 0xE9 stays 0xE9 and does not
  // become 0xFFFFFFE9.
  const uint32_t byte = static_cast<uint8_t>(c);
  switch (console.kind) {
    case TK_UART_PL011:
      while (reg(console.base, PL011_FR) & PL011_FR_TXFF) {}
      reg(console.base, PL011_DR) = byte;
      break;
    case TK_UART_SA1100:
      while (!(reg(console.base, SA1100_UTSR1) & SA1100_UTSR1_TNF)) {}
      reg(console.base, SA1100_UTDR) = byte;
      break;
    case TK_UART_16550_SHIFT2:
      while (!(reg(console.base, U16550_LSR) & U16550_LSR_THRE)) {}
      reg(console.base, U16550_THR) = byte;
      break;
    default:
      break;
  }
}

void console_text(const Console &console, const char *text) {
  for (; *text; ++text) {
    if (*text == '\n') console_char(console, '\r');
    console_char(console, *text);
  }
}

void console_hex(const Console &console, uint32_t value, unsigned digits) {
  // Highest digit first: 0x2f with two digits shifts by 4, then by 0. digits must not exceed 8, as
  // a shift by 32 or more is undefined.
  for (unsigned i = digits; i-- > 0;) {
    console_char(console, "0123456789abcdef"[(value >> (4 * i)) & 0xf]);
  }
}

void console_quoted(const Console &console, const uint8_t *bytes, uint32_t length) {
  console_char(console, '"');
  // length alone ends the loop, so a NUL inside the bytes is printed as \x00.
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      console_char(console, static_cast<char>(b));
    } else {
      console_text(console, "\\x");
      console_hex(console, b, 2);
    }
  }
  console_char(console, '"');
}

const char *console_kind_name(uint32_t kind) {
  switch (kind) {
    case TK_UART_PL011: return "pl011";
    case TK_UART_SA1100: return "sa1100";
    case TK_UART_16550_SHIFT2: return "16550";
    default: return "none";
  }
}
