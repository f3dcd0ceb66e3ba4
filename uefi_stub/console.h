/* Console output and levelled logging.
 *
 * A message text may begin with a level marker: LEVEL_MARKER (0x01) and an
 * ASCII digit '0' to '7'; lower is more important. A marked message prints
 * only when its level is below `log_threshold`, and then behind the prefix
 * "EFI stub: ". LEVEL_MARKER followed by 'c' marks a continuation, printed
 * without prefix and without its two marker bytes. Any other text prints
 * as it stands. The words "ERROR: ", "WARNING: " and "DEBUG: " belong to
 * the message texts; LOG_ERROR and its kin spell marker and word together.
 *
 * Nothing here allocates: the buffers are on the stack, so a failed
 * allocation can be reported at any time while boot services run. */
#ifndef ZARVO_UEFI_STUB_CONSOLE_H
#define ZARVO_UEFI_STUB_CONSOLE_H

#include <stdint.h>

#include "uefi/base.h"

constexpr char LEVEL_MARKER = 0x01;
constexpr char CONTINUATION_MARK = 'c';

constexpr int MESSAGE_LEVEL_ERROR = 3;
constexpr int MESSAGE_LEVEL_WARNING = 4;
constexpr int MESSAGE_LEVEL_INFO = 6;
constexpr int MESSAGE_LEVEL_DEBUG = 7;

/* Marker and words at the start of a message text. Kept apart from the
 * digit ("\x01" "3"), since "\x013" would read as the one byte 0x13. */
#define LOG_ERROR "\x01" "3ERROR: "
#define LOG_WARNING "\x01" "4WARNING: "
#define LOG_INFO "\x01" "6"
#define LOG_DEBUG "\x01" "7DEBUG: "
#define LOG_CONTINUATION "\x01" "c"

constexpr int32_t LOG_THRESHOLD_DEFAULT = 7;    /* levels 0 to 6 */
constexpr int32_t LOG_THRESHOLD_QUIET = 4;      /* errors only */
constexpr int32_t LOG_THRESHOLD_DEBUG = 10;     /* everything */

constexpr uint32_t MESSAGE_BUFFER_SIZE = 256;   /* 255 bytes of text and a NUL */
constexpr uint32_t CONSOLE_CHUNK_UNITS = 128;   /* 127 UTF-16 units and a 0 */

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Messages print when their level is below this; set by the boot options. */
extern int32_t log_threshold;

/* Formats one message (format_text_va into MESSAGE_BUFFER_SIZE bytes) and
 * prints it unless its level is filtered out. Returns the text's length
 * when printed whole, 0 when filtered out, -1 when cut (then it is followed
 * by "[Message truncated]\n"). */
int log_message(const char *format, ...);

/* Writes NUL-terminated UTF-8 text to the console as UTF-16, a carriage
 * return before every line feed. A byte that starts no valid sequence shows
 * as the character of its own value. Firmware answers are not looked at. */
void console_write_text(const char *text);

/* Hands one NUL-terminated UTF-16 string to ConOut's OutputString and
 * returns its status. */
EFI_STATUS console_write_utf16(const CHAR16 *text);

}
#pragma GCC visibility pop

#endif
