/* Everything the stub declares of the UEFI firmware interface. */
#ifndef ZARVO_UEFI_UEFI_H
#define ZARVO_UEFI_UEFI_H

#include "uefi/base.h"
#include "uefi/file.h"
#include "uefi/graphics.h"
#include "uefi/guids.h"
#include "uefi/load_file2.h"
#include "uefi/loaded_image.h"
#include "uefi/pci_io.h"
#include "uefi/rng.h"
#include "uefi/system_table.h"
#include "uefi/tcg2.h"
#include "uefi/text.h"

#endif
