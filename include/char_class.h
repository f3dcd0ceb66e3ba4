/* Character classes of ISO 8859-1 (Latin-1), one set of class bits per byte
 * value. White space (CHAR_SPACE) is 0x09 to 0x0D, 0x20 and 0xA0. */
#ifndef ZARVO_CHAR_CLASS_H
#define ZARVO_CHAR_CLASS_H

#include <stdint.h>

enum CharClass : uint8_t {
  CHAR_UPPER = 0x01,
  CHAR_LOWER = 0x02,
  CHAR_DIGIT = 0x04,
  CHAR_CONTROL = 0x08,
  CHAR_PUNCT = 0x10,
  CHAR_SPACE = 0x20,
  CHAR_HEX = 0x40,          /* the letters a-f and A-F; figures are CHAR_DIGIT only */
  CHAR_HARD_SPACE = 0x80,   /* 0x20 and the no-break space 0xA0 */
};

/* Hidden: position-independent code reaches it PC-relatively, not through
 * the global offset table. */
extern "C" __attribute__((visibility("hidden"))) const uint8_t char_class_table[256];

inline bool char_has_class(uint8_t byte, uint8_t classes) {
  return (char_class_table[byte] & classes) != 0;
}

#endif
