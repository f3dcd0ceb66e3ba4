/* Whether the firmware enforces UEFI Secure Boot, from its variables
 * "SecureBoot", "SetupMode" and the volatile "MokSBStateRT". */
#ifndef ZARVO_UEFI_STUB_SECURE_BOOT_H
#define ZARVO_UEFI_STUB_SECURE_BOOT_H

#include <stdint.h>

#include "uefi/base.h"

enum SecureBootState : int32_t {
  SECURE_BOOT_UNKNOWN = 1,  /* "SecureBoot" unreadable for a reason other than its absence */
  SECURE_BOOT_DISABLED = 2, /* off, absent, setup mode, or verification switched off */
  SECURE_BOOT_ENABLED = 3,
};

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Reads up to three one-byte variables through GetVariable, prints at most
 * one message, allocates and changes nothing. Call while boot services run. */
SecureBootState query_secure_boot_state();
}
#pragma GCC visibility pop

#endif
