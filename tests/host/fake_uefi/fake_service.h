// Helpers for the service functions of the fake firmware; used only by the
// fake's own sources.
#ifndef ZARVO_TESTS_FAKE_UEFI_FAKE_SERVICE_H
#define ZARVO_TESTS_FAKE_UEFI_FAKE_SERVICE_H

#include <string>

#include "fake_uefi.h"

namespace fake_uefi {

// The firmware of the running test.
inline FakeFirmware &fw() { return FakeFirmware::active(); }

// Notes the call of a service the fake does not provide.
inline EFI_STATUS unimplemented(const char *name) {
  fw().errors.push_back(std::string("unimplemented service called: ") + name);
  return EFI_UNSUPPORTED;
}

}  // namespace fake_uefi

// Records the call of service `name`; returns from the calling service with
// the injected status when a fault is due.
#define FAKE_ENTER(name)                                    \
  do {                                                      \
    EFI_STATUS fault_status;                                \
    if (::fake_uefi::fw().calls.enter(name, &fault_status)) \
      return fault_status;                                  \
  } while (0)

// The whole body of a service the fake does not provide.
#define FAKE_UNIMPLEMENTED(name)             \
  do {                                       \
    FAKE_ENTER(name);                        \
    return ::fake_uefi::unimplemented(name); \
  } while (0)

#endif
