/* Small helpers, and the memory routines that compiled code may call. */
#include "firmware.h"

// Ignores whatever arguments a slot's caller passes; in the ARM calling convention the callee has
// nothing to clean up for them.
EFI_STATUS service_unsupported() { return EFI_UNSUPPORTED; }

void fill_unsupported(void *first_slot, uint32_t slot_bytes) {
  void **slots = static_cast<void **>(first_slot);
  // The byte count becomes a slot count, 24 bytes being 6 slots of 4-byte pointers. A range that
  // included a data field would overwrite it with a function address.
  for (uint32_t i = 0; i < slot_bytes / sizeof(void *); i++)
    slots[i] = reinterpret_cast<void *>(&service_unsupported);
}

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) {
  const uint8_t *x = reinterpret_cast<const uint8_t *>(&a);
  const uint8_t *y = reinterpret_cast<const uint8_t *>(&b);
  // Compares bytes, so neither alignment nor field layout matters.
  for (uint32_t i = 0; i < sizeof(EFI_GUID); i++) {
    if (x[i] != y[i])
      return false;
  }
  return true;
}

extern "C" void *memset(void *destination, int value, size_t length) {
  uint8_t *d = static_cast<uint8_t *>(destination);
  while (length-- > 0)
    *d++ = static_cast<uint8_t>(value);
  return destination;
}

extern "C" void *memcpy(void *destination, const void *source, size_t length) {
  uint8_t *d = static_cast<uint8_t *>(destination);
  const uint8_t *s = static_cast<const uint8_t *>(source);
  while (length-- > 0)
    *d++ = *s++;
  return destination;
}
