/* The graphics request from the command line (see video_request.h). */
#include "video_request.h"

#include <string.h>

#include "char_class.h"
#include "number_parse.h"

/* Initialised data, like all of the stub's variables: the zero-initialised
 * region belongs to the boot wrapper. */
[[gnu::section(".data.video_request")]] VideoRequest video_request = {};

namespace {

constexpr char WORD_SEPARATOR = ',';
constexpr char RESOLUTION_SEPARATOR = 'x';
constexpr char SUFFIX_SEPARATOR = '-';

constexpr char MODE_PREFIX[] = "mode=";
constexpr char AUTO_WORD[] = "auto";
constexpr char LIST_WORD[] = "list";
constexpr char RGB_SUFFIX[] = "rgb";
constexpr char BGR_SUFFIX[] = "bgr";

template <size_t N>
constexpr uint32_t length_of(const char (&)[N]) { return N - 1; }

bool is_decimal_digit(char c) { return char_has_class(static_cast<uint8_t>(c), CHAR_DIGIT); }

bool ends_word(const char *position) { return *position == WORD_SEPARATOR || *position == 0; }

/* WxH, optionally followed by "-rgb", "-bgr" or "-<depth>", at `word`.
 * Writes all fields of `request` and returns the end of what was read, or
 * returns null and writes nothing when the word has no such form. */
const char *read_resolution(const char *word, VideoRequest *request) {
  if (!is_decimal_digit(*word)) return nullptr;
  const char *end;
  const uint32_t width = static_cast<uint32_t>(parse_unsigned_number(word, &end, 10));
  if (end[0] != RESOLUTION_SEPARATOR || !is_decimal_digit(end[1])) return nullptr;
  const uint32_t height = static_cast<uint32_t>(parse_unsigned_number(end + 1, &end, 10));

  int32_t pixel_format = VIDEO_PIXEL_FORMAT_ANY;
  uint8_t depth = VIDEO_DEPTH_ANY;
  if (*end == SUFFIX_SEPARATOR) {
    const char *const suffix = end + 1;
    if (option_prefix_matches(suffix, RGB_SUFFIX)) {
      pixel_format = VIDEO_PIXEL_FORMAT_RGB;
      end = suffix + length_of(RGB_SUFFIX);
    } else if (option_prefix_matches(suffix, BGR_SUFFIX)) {
      pixel_format = VIDEO_PIXEL_FORMAT_BGR;
      end = suffix + length_of(BGR_SUFFIX);
    } else if (is_decimal_digit(*suffix)) {
      depth = static_cast<uint8_t>(parse_unsigned_number(suffix, &end, 10));
    } else {
      return nullptr;
    }
  }

  request->kind = VIDEO_REQUEST_RESOLUTION;
  request->width = width;
  request->height = height;
  request->pixel_format = pixel_format;
  request->depth = depth;
  return end;
}

/* Reads the word at `word` into `request`; returns the end of what was
 * read, or null when the word has none of the accepted forms. Whether the
 * word ends there is the caller's test. */
const char *read_video_word(const char *word, VideoRequest *request) {
  if (option_prefix_matches(word, MODE_PREFIX)) {
    const char *end;
    request->mode_number =
        static_cast<uint32_t>(parse_unsigned_number(word + length_of(MODE_PREFIX), &end, 0));
    request->kind = VIDEO_REQUEST_MODE;
    return end;
  }
  if (option_prefix_matches(word, AUTO_WORD)) {
    request->kind = VIDEO_REQUEST_AUTO;
    return word + length_of(AUTO_WORD);
  }
  if (option_prefix_matches(word, LIST_WORD)) {
    request->kind = VIDEO_REQUEST_LIST;
    return word + length_of(LIST_WORD);
  }
  return read_resolution(word, request);
}

}  // namespace

bool option_prefix_matches(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

void parse_video_words(const char *words) {
  for (const char *word = words; *word != 0;) {
    /* A word counts only as a whole: read it into a copy, keep the copy
     * when the word ends right after what was read. */
    VideoRequest next = video_request;
    const char *const end = read_video_word(word, &next);
    if (end != nullptr && ends_word(end)) video_request = next;

    while (*word != 0 && *word != WORD_SEPARATOR) word++;
    if (*word == WORD_SEPARATOR) word++;
  }
}
