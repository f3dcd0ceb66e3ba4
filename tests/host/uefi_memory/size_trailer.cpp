// The size trailer of the host builds (see size_trailer.h).
#include "size_trailer.h"

extern "C" {
// Byte 1 of this storage is payload_size_trailer.
alignas(4) uint8_t host_size_trailer_storage[8] = {0, 0x14, 0x65, 0x49, 0x01, 0, 0, 0};
}
asm(".globl payload_size_trailer\n"
    ".set payload_size_trailer, host_size_trailer_storage + 1");

namespace size_trailer {

void set(uint32_t size) {
  for (int i = 0; i < 4; i++)
    host_size_trailer_storage[1 + i] = static_cast<uint8_t>(size >> (8 * i));
}

}  // namespace size_trailer
