/* ISO 8859-1 (Latin-1) character classes, indexed by the byte value. */
#include "char_class.h"

namespace {
// Gives each byte value a set of class bits, so that classifying a character takes one load and
// one mask. The short names keep sixteen entries on a row, which makes the row label plus the
// column the byte value.
constexpr uint8_t C = CHAR_CONTROL;
constexpr uint8_t CS = CHAR_CONTROL | CHAR_SPACE;
constexpr uint8_t SH = CHAR_SPACE | CHAR_HARD_SPACE;
constexpr uint8_t P = CHAR_PUNCT;
constexpr uint8_t D = CHAR_DIGIT;
constexpr uint8_t U = CHAR_UPPER;
// Digits lack the hex bit, so a test for hexadecimal digits must ask for CHAR_DIGIT | CHAR_HEX.
constexpr uint8_t UX = CHAR_UPPER | CHAR_HEX;
constexpr uint8_t L = CHAR_LOWER;
constexpr uint8_t LX = CHAR_LOWER | CHAR_HEX;
}  // namespace

// Index with an unsigned byte, as a negative char would read before the table. The punctuation at
// 0xD7 and 0xF7 is the multiplication and division signs amid the letters.
extern "C" const uint8_t char_class_table[256] = {
    /* 0x00 */ C, C, C, C, C, C, C, C, C, CS, CS, CS, CS, CS, C, C,
    /* 0x10 */ C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C,
    /* 0x20 */ SH, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,
    /* 0x30 */ D, D, D, D, D, D, D, D, D, D, P, P, P, P, P, P,
    /* 0x40 */ P, UX, UX, UX, UX, UX, UX, U, U, U, U, U, U, U, U, U,
    /* 0x50 */ U, U, U, U, U, U, U, U, U, U, U, P, P, P, P, P,
    /* 0x60 */ P, LX, LX, LX, LX, LX, LX, L, L, L, L, L, L, L, L, L,
    /* 0x70 */ L, L, L, L, L, L, L, L, L, L, L, P, P, P, P, C,
    /* 0x80 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0x90 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0xA0 */ SH, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,
    /* 0xB0 */ P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,
    /* 0xC0 */ U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
    /* 0xD0 */ U, U, U, U, U, U, U, P, U, U, U, U, U, U, U, L,
    /* 0xE0 */ L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,
    /* 0xF0 */ L, L, L, L, L, L, L, P, L, L, L, L, L, L, L, L,
};
