/* The secure-boot state (see secure_boot.h). */
#include "secure_boot.h"

#include "console.h"
#include "firmware.h"
#include "uefi/uefi.h"

namespace {

constexpr uint8_t SETUP_MODE_ON = 1;
constexpr uint8_t MOK_VERIFICATION_OFF = 1;

/* One byte of a variable; `attributes` may be null. */
EFI_STATUS read_variable_byte(const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes,
                              uint8_t *byte) {
  UINTN size = sizeof *byte;
  return firmware_system_table->RuntimeServices->GetVariable(name, vendor, attributes, &size, byte);
}

/* A volatile "MokSBStateRT" of 1 switches image verification off; a
 * non-volatile one does not count. */
bool verification_switched_off() {
  uint32_t attributes = 0;
  uint8_t state = 0;
  EFI_STATUS status =
      read_variable_byte(u"MokSBStateRT", &MOK_STATE_VENDOR_GUID, &attributes, &state);
  return status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 &&
         state == MOK_VERIFICATION_OFF;
}

}  // namespace

SecureBootState query_secure_boot_state() {
  uint8_t secure_boot = 0;
  EFI_STATUS status =
      read_variable_byte(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND)
    return SECURE_BOOT_DISABLED;
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNKNOWN;
  }

  /* A failed read leaves 0: user mode. */
  uint8_t setup_mode = 0;
  read_variable_byte(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == SETUP_MODE_ON)
    return SECURE_BOOT_DISABLED;

  if (verification_switched_off())
    return SECURE_BOOT_DISABLED;

  log_message(LOG_INFO "UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}
