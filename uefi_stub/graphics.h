/* Graphics mode selection: choose one graphics output protocol (GOP),
 * apply the "video=efifb:" request to it, and describe the resulting
 * framebuffer in the display-information record.
 *
 * NOTE for the boot sequence: setup_framebuffer takes the protocol GUID by
 * address (pass &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), as LocateHandle does.
 *
 * The GOP chosen is the first, in handle order, whose current mode is
 * usable (PixelFormat one of the two 8-bit-per-colour formats or
 * PixelBitMask; PixelBltOnly and undefined values are not) and whose
 * handle also carries the console-out device marker; without such a handle,
 * the first usable one. A request that cannot be met is reported and the
 * current mode stays; only the lack of a usable GOP, or a failure to get the
 * handles, is a failure. */
#ifndef ZARVO_UEFI_STUB_GRAPHICS_H
#define ZARVO_UEFI_STUB_GRAPHICS_H

#include <stdint.h>

#include "display_info.h"
#include "uefi/uefi.h"

/* The wait for a key after the mode list, and the stall that replaces it
 * when the wait cannot be used. */
constexpr uint32_t MODE_LIST_WAIT_MICROSECONDS = 10000000;

/* Hidden: the stub reaches its code and data PC-relatively, never through
 * the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Finds the GOP among the handles carrying `protocol` (handle_buffer_size:
 * the bytes that a zero-size LocateHandle probe reported), applies
 * video_request and fills `record` from the mode that is current then.
 * EFI_SUCCESS whenever a GOP was found, whatever became of the request;
 * otherwise AllocatePool's or LocateHandle's status, or EFI_NOT_FOUND, and
 * the record is left unfilled. The handle array is freed on every road. */
EFI_STATUS setup_framebuffer(DisplayInfoRecord *record, const EFI_GUID *protocol,
                             UINTN handle_buffer_size);

/* Waits for a key stroke on ConIn, at most `microseconds`, and reads it into
 * `key`. EFI_SUCCESS when a key was read, EFI_TIMEOUT when the time ran out
 * first, EFI_UNSUPPORTED without ConIn, otherwise the status of the failing
 * CreateEvent, SetTimer, WaitForEvent or ReadKeyStroke. The timer event is
 * closed on every road after it was created. */
EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);

}
#pragma GCC visibility pop

#endif
