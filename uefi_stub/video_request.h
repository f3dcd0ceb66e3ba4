/* The graphics request from the command line: the words after "efifb:" in
 * the value of a "video" option, turned into one VideoRequest that the
 * graphics-mode selection reads.
 *
 * The words are separated by ','. Accepted words, each ended by ',' or by
 * the end of the text:
 *   mode=N          a GOP mode number; N with base detection (0x.. hex,
 *                   0.. octal, else decimal; no digits read as 0)
 *   WxH[-S]         a resolution in decimal, lower-case 'x'; S is "rgb",
 *                   "bgr" or a decimal depth in bits per pixel
 *   auto            the largest mode
 *   list            print the modes and wait for a key
 * Any other word changes nothing. The last accepted word decides the kind;
 * fields that it does not write keep their values. */
#ifndef ZARVO_UEFI_STUB_VIDEO_REQUEST_H
#define ZARVO_UEFI_STUB_VIDEO_REQUEST_H

#include <stddef.h>
#include <stdint.h>

enum VideoRequestKind : uint32_t {
  VIDEO_REQUEST_NONE = 0,         /* no accepted word: keep the current mode */
  VIDEO_REQUEST_MODE = 1,         /* "mode=": mode_number */
  VIDEO_REQUEST_RESOLUTION = 2,   /* WxH[-S]: width, height, pixel_format, depth */
  VIDEO_REQUEST_AUTO = 3,         /* "auto" */
  VIDEO_REQUEST_LIST = 4,         /* "list" */
};

constexpr int32_t VIDEO_PIXEL_FORMAT_ANY = -1;
constexpr int32_t VIDEO_PIXEL_FORMAT_RGB = 0;   /* PixelRedGreenBlueReserved8BitPerColor */
constexpr int32_t VIDEO_PIXEL_FORMAT_BGR = 1;   /* PixelBlueGreenRedReserved8BitPerColor */
constexpr uint8_t VIDEO_DEPTH_ANY = 0;

struct VideoRequest {
  uint32_t kind;                  /* a VideoRequestKind */
  union {                         /* no kind reads both */
    uint32_t mode_number;         /* VIDEO_REQUEST_MODE */
    uint32_t width;               /* VIDEO_REQUEST_RESOLUTION: HorizontalResolution */
  };
  uint32_t height;                /* VerticalResolution */
  int32_t pixel_format;           /* VIDEO_PIXEL_FORMAT_* */
  uint8_t depth;                  /* bits per pixel; VIDEO_DEPTH_ANY */
};

static_assert(offsetof(VideoRequest, mode_number) == 4 && offsetof(VideoRequest, width) == 4);
static_assert(offsetof(VideoRequest, height) == 8 && offsetof(VideoRequest, pixel_format) == 12);
static_assert(offsetof(VideoRequest, depth) == 16 && sizeof(VideoRequest) == 20);

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* All zero (VIDEO_REQUEST_NONE) at load; written only by parse_video_words. */
extern VideoRequest video_request;

/* Applies the graphics words of one "video=efifb:" value to video_request.
 * Called once per such option, in command-line order. Cannot fail. */
void parse_video_words(const char *words);

}
#pragma GCC visibility pop

/* True when `text` begins with `prefix` (case-sensitive). */
bool option_prefix_matches(const char *text, const char *prefix);

#endif
