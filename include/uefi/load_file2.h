/* The Load File 2 protocol: a file handed over by whoever installed it. */
#ifndef ZARVO_UEFI_LOAD_FILE2_H
#define ZARVO_UEFI_LOAD_FILE2_H

#include "uefi/base.h"

struct EFI_LOAD_FILE2_PROTOCOL {
  /* With *BufferSize too small (0 for a size probe): EFI_BUFFER_TOO_SMALL
   * and the size needed. BootPolicy is always FALSE for Load File 2. */
  EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                         BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);
};

#endif
