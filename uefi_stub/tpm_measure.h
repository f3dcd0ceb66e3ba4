/* Measurements into the TPM: a memory range hashed by the firmware's TCG2
 * protocol, extended into a PCR and logged as a TCG tagged event whose tag
 * and short text say what was measured. Best effort: callers decide what a
 * failure means to them. */
#ifndef ZARVO_UEFI_STUB_TPM_MEASURE_H
#define ZARVO_UEFI_STUB_TPM_MEASURE_H

#include <stdint.h>

#include "uefi/base.h"

constexpr uint32_t INITRD_MEASUREMENT_TAG = 0x8F3B22EC;
constexpr uint32_t OPTIONS_MEASUREMENT_TAG = 0x8F3B22ED;
constexpr uint32_t MEASUREMENT_PCR = 9;

/* Index into measured_event_kinds. */
enum MeasuredKind : uint32_t {
  MEASURED_INITRD = 0,
  MEASURED_LOAD_OPTIONS = 1,
  MEASURED_KIND_COUNT
};

constexpr uint32_t MEASURED_DESCRIPTION_BYTES = 52;

/* One kind of measurement: where it goes and what its event carries. */
struct MeasuredEventKind {
  uint32_t pcr;
  uint32_t tag_id;
  uint32_t description_size;        /* bytes of `description` logged, its NUL included */
  char description[MEASURED_DESCRIPTION_BYTES];
};
static_assert(sizeof(MeasuredEventKind) == 64);

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

extern const MeasuredEventKind measured_event_kinds[MEASURED_KIND_COUNT];

/* Measures [address, address + size) as an event of `kind`; address 0 is
 * a range like any other (page 0 is memory). EFI_SUCCESS when the firmware
 * measured and logged it; EFI_UNSUPPORTED without a TCG2 protocol (nothing
 * printed); otherwise the failing firmware call's status, after a warning.
 * EFI_INVALID_PARAMETER, with no firmware call, for an unknown kind. */
EFI_STATUS tpm_measure_tagged_data(uint32_t address, uint32_t size, uint32_t kind);

}
#pragma GCC visibility pop

#endif
