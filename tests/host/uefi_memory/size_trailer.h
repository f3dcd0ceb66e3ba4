// The image's size trailer for host builds of the kernel placement. In the
// image the linker puts payload_size_trailer right behind the XZ stream, at
// whatever address that ends; here it lies at an odd address too, holding
// the carried kernel's size until a test sets another.
#ifndef ZARVO_TESTS_UEFI_MEMORY_SIZE_TRAILER_H
#define ZARVO_TESTS_UEFI_MEMORY_SIZE_TRAILER_H

#include <cstdint>

namespace size_trailer {

constexpr uint32_t CARRIED_KERNEL_SIZE = 21587220;   // 0x01496514

// Stores `size` little-endian into the trailer's four bytes.
void set(uint32_t size);

}  // namespace size_trailer

#endif
