/* The initial RAM disk handed over by a boot loader: Load File 2 on the
 * handle whose device path is one vendor media node with the initrd media
 * GUID, loaded into pages below a limit, measured into the TPM and
 * published for the kernel as an InitrdLocation configuration table. */
#ifndef ZARVO_UEFI_STUB_INITRD_H
#define ZARVO_UEFI_STUB_INITRD_H

#include <stdint.h>

#include "uefi/base.h"

/* The device path a boot loader puts its initial RAM disk behind. */
struct InitrdMediaDevicePath {
  EFI_DEVICE_PATH_PROTOCOL vendor;          /* MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20 */
  EFI_GUID vendor_guid;                     /* ZARVO_EFI_INITRD_MEDIA_GUID */
  EFI_DEVICE_PATH_PROTOCOL end;             /* END_DEVICE_PATH_TYPE, END_ENTIRE, 4 */
};
static_assert(sizeof(InitrdMediaDevicePath) == 24);

/* Handed to the kernel under ZARVO_EFI_INITRD_MEDIA_GUID. */
struct InitrdLocation {
  uint32_t base;                            /* physical address of the first byte */
  uint32_t size;                            /* bytes, as the load reported them */
};
static_assert(sizeof(InitrdLocation) == 8);

/* Added to the kernel's 4 MiB-aligned destination for the limit. */
constexpr uint32_t INITRD_WINDOW_SIZE = 0x20000000;

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

extern const InitrdMediaDevicePath initrd_media_device_path;

/* Loads the initial RAM disk into pages whose last byte lies at or below
 * `limit` and installs its InitrdLocation; `location`, when not null,
 * receives the installed record. EFI_SUCCESS also when "noinitrd" was given,
 * when no boot loader offers one, or when no pages below the limit are
 * free (EFI_NOT_FOUND); nothing is installed then. Any other failure is
 * printed and returned, with everything taken given back; a size probe
 * above 0xFFFFF000 bytes (more than whole pages can hold) and a load that
 * reports more bytes than the probe are load failures (EFI_LOAD_ERROR). */
EFI_STATUS load_initrd_via_media_path(uint32_t limit, InitrdLocation **location);

}
#pragma GCC visibility pop

#endif
