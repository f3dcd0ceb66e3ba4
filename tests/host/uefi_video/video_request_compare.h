// Comparing and printing VideoRequest records in test expectations.
#ifndef ZARVO_TESTS_UEFI_VIDEO_REQUEST_COMPARE_H
#define ZARVO_TESTS_UEFI_VIDEO_REQUEST_COMPARE_H

#include <ostream>

#include "uefi_stub/video_request.h"

// width shares its storage with mode_number, so this one comparison covers mode requests as well
// as resolutions.
inline bool operator==(const VideoRequest &a, const VideoRequest &b) {
  return a.kind == b.kind && a.width == b.width && a.height == b.height &&
         a.pixel_format == b.pixel_format && a.depth == b.depth;
}

// The unary plus promotes the 8-bit depth to int; without it the stream would print a character.
inline std::ostream &operator<<(std::ostream &out, const VideoRequest &r) {
  return out << "{kind " << r.kind << ", mode_number/width " << r.width << ", height " << r.height
             << ", pixel_format " << r.pixel_format << ", depth " << +r.depth << "}";
}

#endif
