/* Big-endian stores of numbers, the byte order of device-tree values. */
#ifndef ZARVO_UEFI_STUB_BIG_ENDIAN_H
#define ZARVO_UEFI_STUB_BIG_ENDIAN_H

#include <stdint.h>

/* A big-endian copy of `value` in `bytes` (4 or 8) bytes. */
static inline void store_big_endian(uint8_t *out, uint64_t value, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; i++)
    out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

#endif
