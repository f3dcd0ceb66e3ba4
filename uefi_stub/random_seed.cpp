/* The random-seed record (see random_seed.h). */
#include "random_seed.h"

#include <string.h>

#include "console.h"
#include "firmware.h"
#include "uefi/uefi.h"

namespace {

/* A lookup that answers success with a null interface finds no RNG either. */
EFI_STATUS locate_rng(EFI_RNG_PROTOCOL **rng) {
  *rng = nullptr;
  const EFI_STATUS status = firmware_system_table->BootServices->LocateProtocol(
      &EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(rng));
  if (status == EFI_SUCCESS && *rng == nullptr)
    return EFI_NOT_FOUND;
  return status;
}

/* The raw algorithm first; the default one when the raw one is unsupported. */
EFI_STATUS draw_fresh_seed(EFI_RNG_PROTOCOL *rng, uint8_t *bytes) {
  EFI_STATUS status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, RANDOM_SEED_BYTES, bytes);
  if (status == EFI_UNSUPPORTED)
    status = rng->GetRNG(rng, nullptr, RANDOM_SEED_BYTES, bytes);
  return status;
}

void warn_retaining_earlier_seed(const RandomSeedRecord *earlier) {
  if (earlier != nullptr)
    log_message(LOG_WARNING "Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS install_random_seed() {
  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS status = locate_rng(&rng);
  if (status != EFI_SUCCESS)
    return status;

  RandomSeedRecord *earlier =
      static_cast<RandomSeedRecord *>(find_configuration_table(RNG_SEED_CONFIG_TABLE_GUID));
  uint32_t kept = 0;
  if (earlier != nullptr && earlier->seed_size <= EARLIER_SEED_LIMIT)
    kept = earlier->seed_size;

  const uint32_t record_size = sizeof(RandomSeedRecord) + RANDOM_SEED_BYTES + kept;
  RandomSeedRecord *record = nullptr;
  status =
      services->AllocatePool(EfiACPIReclaimMemory, record_size, reinterpret_cast<void **>(&record));
  if (status != EFI_SUCCESS) {
    log_message(LOG_WARNING "Failed to allocate memory for RNG seed.\n");
    warn_retaining_earlier_seed(earlier);
    return status;
  }

  status = draw_fresh_seed(rng, record->seed_bytes);
  if (status == EFI_SUCCESS) {
    record->seed_size = RANDOM_SEED_BYTES + kept;
    if (kept > 0)
      memcpy(record->seed_bytes + RANDOM_SEED_BYTES, earlier->seed_bytes, kept);
    status = services->InstallConfigurationTable(&RNG_SEED_CONFIG_TABLE_GUID, record);
  }
  if (status != EFI_SUCCESS) {
    /* Nothing of the seed stays behind in memory given back. */
    memset(record, 0, record_size);
    services->FreePool(record);
    log_message(LOG_WARNING "Failed to obtain seed from EFI_RNG_PROTOCOL\n");
    warn_retaining_earlier_seed(earlier);
    return status;
  }

  /* The new record carries the earlier bytes now; the old copy goes. */
  if (kept > 0) {
    memset(earlier->seed_bytes, 0, kept);
    services->FreePool(earlier);
  }
  return EFI_SUCCESS;
}

EFI_STATUS read_rng_bytes(uint32_t size, void *buffer) {
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS status = locate_rng(&rng);
  if (status != EFI_SUCCESS)
    return status;
  return rng->GetRNG(rng, nullptr, size, static_cast<uint8_t *>(buffer));
}
