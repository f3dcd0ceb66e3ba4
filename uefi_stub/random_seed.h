/* The random seed handed to the kernel: 32 fresh bytes from the firmware's
 * EFI_RNG_PROTOCOL followed by the seed an earlier boot stage published
 * under the same GUID, as a RandomSeedRecord under RNG_SEED_CONFIG_TABLE_GUID.
 * Every copy of seed bytes that the stub gives back is wiped first. */
#ifndef ZARVO_UEFI_STUB_RANDOM_SEED_H
#define ZARVO_UEFI_STUB_RANDOM_SEED_H

#include <stdint.h>

#include "uefi/base.h"

constexpr uint32_t RANDOM_SEED_BYTES = 32;   /* drawn from the firmware */
constexpr uint32_t EARLIER_SEED_LIMIT = 512; /* largest earlier seed carried over */

/* Pool memory (EfiACPIReclaimMemory) of exactly 4 + seed_size bytes: the new
 * bytes first, then the earlier record's bytes, unchanged. */
struct RandomSeedRecord {
  uint32_t seed_size;
  uint8_t seed_bytes[];
};
static_assert(sizeof(RandomSeedRecord) == 4);

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Installs a new seed record. EFI_SUCCESS; without an RNG protocol its
 * lookup's status (EFI_NOT_FOUND for a lookup that hands out a null
 * interface), silently; otherwise the failing call's status after the
 * warnings. An earlier record stays installed and untouched on every
 * failure; after a success its carried-over bytes are wiped and it is freed. */
EFI_STATUS install_random_seed();

/* Fills `buffer` with `size` bytes from the firmware's default algorithm:
 * without an RNG protocol the lookup's status as above, else GetRNG's.
 * Silent. */
EFI_STATUS read_rng_bytes(uint32_t size, void *buffer);
}
#pragma GCC visibility pop

#endif
