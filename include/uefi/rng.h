/* The random number generator protocol. */
#ifndef ZARVO_UEFI_RNG_H
#define ZARVO_UEFI_RNG_H

#include "uefi/base.h"

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
  EFI_STATUS (*GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                        EFI_RNG_ALGORITHM *RNGAlgorithmList);
  /* A null algorithm selects the firmware's default one. */
  EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
                       UINTN RNGValueLength, UINT8 *RNGValue);
};

#endif
