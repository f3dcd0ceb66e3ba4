// The boot-option parser: the option table, parameter splitting and quotes,
// the "efi" word list, the "video" value handed on, and the list readers.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "uefi_stub/console.h"
#include "uefi_stub/options.h"

// The graphics words are parsed elsewhere; here each call is recorded.
std::vector<std::string> video_words_seen;
extern "C" void parse_video_words(const char *words) { video_words_seen.push_back(words); }

namespace {

struct OptionState {
  int32_t threshold;
  uint8_t kaslr, initrd, nochunk, novamap, pci, flag;

  bool operator==(const OptionState &) const = default;
};

std::ostream &operator<<(std::ostream &out, const OptionState &s) {
  return out << "{threshold " << s.threshold << ", kaslr_off " << +s.kaslr << ", initrd_suppressed "
             << +s.initrd << ", nochunk " << +s.nochunk << ", novamap " << +s.novamap << ", pci_dma_stop "
             << +s.pci << ", efi_option_flag " << +s.flag << "}";
}

// kaslr_off starts at 0 and efi_option_flag at 1 so that writes show.
constexpr OptionState START = {LOG_THRESHOLD_DEFAULT, 0, 0, 0, 0, 0, 1};

void load(const OptionState &s) {
  log_threshold = s.threshold;
  kaslr_off = s.kaslr;
  initrd_suppressed = s.initrd;
  nochunk_requested = s.nochunk;
  novamap_requested = s.novamap;
  pci_dma_stop_requested = s.pci;
  efi_option_flag = s.flag;
  video_words_seen.clear();
}

OptionState current() {
  return {log_threshold,     kaslr_off,         initrd_suppressed,     nochunk_requested,
          novamap_requested, pci_dma_stop_requested, efi_option_flag};
}

OptionState parsed(const std::string &command_line) {
  load(START);
  std::vector<char> text(command_line.begin(), command_line.end());
  text.push_back(0);
  apply_options_in_place(text.data());
  return current();
}

OptionState with(std::initializer_list<std::pair<char, int>> changes) {
  OptionState s = START;
  for (auto [field, value] : changes) {
    switch (field) {
      case 'T': s.threshold = value; break;
      case 'K': s.kaslr = value; break;
      case 'I': s.initrd = value; break;
      case 'C': s.nochunk = value; break;
      case 'V': s.novamap = value; break;
      case 'P': s.pci = value; break;
      case 'F': s.flag = value; break;
    }
  }
  return s;
}

struct OptionCase {
  const char *label;
  std::string command_line;
  OptionState expected;
  std::vector<std::string> video = {};
};

TEST(BootOptions, OptionTable) {
  const OptionCase cases[] = {
      {"empty", "", START},
      {"only white space", " \t ", START},
      {"nokaslr", "nokaslr", with({{'K', 1}})},
      {"value of nokaslr is not examined", "nokaslr=0", with({{'K', 1}})},
      {"quiet", "quiet", with({{'T', LOG_THRESHOLD_QUIET}})},
      {"names are case-sensitive", "Quiet NOKASLR", START},
      {"noinitrd", "noinitrd=1", with({{'I', 1}})},
      {"-- stops the parse", "quiet -- nokaslr", with({{'T', LOG_THRESHOLD_QUIET}})},
      {"--=1 is no stop", "--=1 nokaslr", with({{'K', 1}})},
      {"a quoted -- stops too", "\"--\" nokaslr", START},
      {"unknown names are ignored", "root=/dev/vda console=ttyAMA0 nokaslr", with({{'K', 1}})},
      {"efi without a value", "efi", START},
      {"efi with an empty value", "efi=", with({{'C', 0}, {'F', 0}})},
      {"nochunk", "efi=nochunk", with({{'C', 1}, {'F', 0}})},
      {"nochunk is assigned, not accumulated", "efi=nochunk efi=novamap", with({{'C', 0}, {'V', 1}, {'F', 0}})},
      {"novamap accumulates", "efi=novamap efi=debug", with({{'V', 1}, {'T', LOG_THRESHOLD_DEBUG}, {'F', 0}})},
      {"pci stop then its opposite", "efi=disable_early_pci_dma,no_disable_early_pci_dma", with({{'P', 0}, {'F', 0}})},
      {"the opposite wins in either order", "efi=no_disable_early_pci_dma,disable_early_pci_dma", with({{'P', 0}, {'F', 0}})},
      {"pci stop survives a later efi", "efi=disable_early_pci_dma efi=novamap", with({{'P', 1}, {'V', 1}, {'F', 0}})},
      {"quiet then efi=debug", "quiet efi=debug", with({{'T', LOG_THRESHOLD_DEBUG}, {'F', 0}})},
      {"efi=debug then quiet", "efi=debug quiet", with({{'T', LOG_THRESHOLD_QUIET}, {'F', 0}})},
      {"quiet inside the efi list is no option", "efi=debug,quiet", with({{'T', LOG_THRESHOLD_DEBUG}, {'F', 0}})},
      {"list items are not trimmed or folded", "efi=\"nochunkx,NOVAMAP, novamap\"", with({{'F', 0}})},
      {"all efi words", "efi=nochunk,novamap,disable_early_pci_dma,debug",
       with({{'C', 1}, {'V', 1}, {'P', 1}, {'T', LOG_THRESHOLD_DEBUG}, {'F', 0}})},
      {"quoted efi value", "efi=\"novamap,debug\"", with({{'V', 1}, {'T', LOG_THRESHOLD_DEBUG}, {'F', 0}})},
      {"-- after efi", "efi=debug -- quiet", with({{'T', LOG_THRESHOLD_DEBUG}, {'F', 0}})},
      {"quoted value with a space", "a=\"b c\" noinitrd", with({{'I', 1}})},
      {"quoted name", "\"nokaslr\"", with({{'K', 1}})},
      {"inner quotes join words", "x\"y z\"w noinitrd", with({{'I', 1}})},
      {"an open quote runs to the end", "x\"y noinitrd", START},
      {"0xA0 separates", "quiet\xA0noinitrd", with({{'T', LOG_THRESHOLD_QUIET}, {'I', 1}})},
      {"0xA0 inside a UTF-8 character separates", "\xC3\xA0noinitrd", with({{'I', 1}})},
      {"all white-space bytes separate", "\tquiet\nnoinitrd\vnokaslr\f\r efi=novamap",
       with({{'T', LOG_THRESHOLD_QUIET}, {'I', 1}, {'K', 1}, {'V', 1}, {'F', 0}})},
      {"video list", "video=efifb:list", START, {"list"}},
      {"video empty words", "video=efifb:", START, {""}},
      {"every video option in order", "video=efifb:auto video=efifb:1024x768", START, {"auto", "1024x768"}},
      {"video words in quotes", "video=\"efifb:mode=1\"", START, {"mode=1"}},
      {"video without colon", "video=efifb", START},
      {"video of another driver", "video=fb:list", START},
      {"bare video", "video", START},
  };
  for (const OptionCase &c : cases) {
    EXPECT_EQ(parsed(c.command_line), c.expected) << c.label;
    EXPECT_EQ(video_words_seen, c.video) << c.label;
  }
}

struct SplitCase {
  const char *text;
  const char *name;
  const char *value;      // null: none
  const char *rest;       // where the next parameter starts
};

TEST(BootOptions, SplitNextParameter) {
  const SplitCase cases[] = {
      {"a=\"b c\" noinitrd", "a", "b c", "noinitrd"},
      {"\"a=b c\" next", "a", "b c", "next"},
      {"x\"y z\"w tail", "x\"y z\"w", nullptr, "tail"},
      {"\"open quote runs on", "open quote runs on", nullptr, ""},
      {"=x", "=x", nullptr, ""},
      {"==x", "=", "x", ""},
      {"a=b=c", "a", "b=c", ""},
      {"a=", "a", "", ""},
      {"a=\"", "a", "", ""},
      {"a=\"b\"c d", "a", "b\"c", "d"},
      {"a=\"x y\"z q", "a", "x y\"z", "q"},
      {"\"a=b\"", "a", "b", ""},
      {"\"a\"", "a", nullptr, ""},
      {"\"", "", nullptr, ""},
      {"a\tb", "a", nullptr, "b"},
      {"a \t\n b", "a", nullptr, "b"},
      {"a\xA0" "b", "a", nullptr, "b"},
      {"k=\"v\"  ", "k", "v", ""},
  };
  for (const SplitCase &c : cases) {
    std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
    char *name = nullptr;
    char *value = reinterpret_cast<char *>(1);
    char *rest = split_next_parameter(text.data(), &name, &value);
    EXPECT_STREQ(name, c.name) << c.text;
    if (c.value == nullptr) EXPECT_EQ(value, nullptr) << c.text;
    else EXPECT_STREQ(value, c.value) << c.text;
    EXPECT_STREQ(rest, c.rest) << c.text;
    EXPECT_GE(rest, text.data());
    EXPECT_LT(rest, text.data() + text.size());
  }
}

TEST(BootOptions, ListContainsWord) {
  struct Case {
    const char *list, *word;
    int found;
  };
  const Case cases[] = {
      {"nochunk", "nochunk", 1},       {"a,nochunk", "nochunk", 1},  {"nochunk,a", "nochunk", 1},
      {"nochunkx", "nochunk", 0},      {"xnochunk", "nochunk", 0},   {"NOCHUNK", "nochunk", 0},
      {" nochunk", "nochunk", 0},      {"nochunk ", "nochunk", 0},   {"", "nochunk", 0},
      {",nochunk", "nochunk", 1},      {"a,,nochunk", "nochunk", 1}, {"noch", "nochunk", 0},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
      {"a,", "", 0},                   // an empty item is the end of the list
  };
  for (const Case &c : cases)
    EXPECT_EQ(list_contains_word(c.list, c.word), c.found) << '"' << c.list << "\" / \"" << c.word << '"';
}

TEST(BootOptions, SkipWhitespace) {
  const char text[] = "\t\n\v\f\r \xA0x";
  EXPECT_EQ(skip_whitespace(text), text + 7);
  const char none[] = "";
  EXPECT_EQ(skip_whitespace(none), none);
  const char other[] = "\x85\x1F";   // neither is white space
  EXPECT_EQ(skip_whitespace(other), other);
}

TEST(BootOptions, ReadListInteger) {
  struct Case {
    const char *text;
    int result;
    int value;            // what lands in the out-parameter (sentinel 777: untouched)
    int rest;             // offset of the cursor afterwards
  };
  const Case cases[] = {
      {"", 0, 777, 0},       {"12", 1, 12, 2},     {"12,3", 2, 12, 3},   {"12-3", 3, 12, 2},
      {"-5,", 2, -5, 3},     {"0x1f;", 1, 31, 4},  {"010", 1, 8, 3},     {"x", 0, 0, 0},
      {"-x", 0, 0, 1},       {"4294967297", 1, 1, 10}, {"7 8", 1, 7, 1},
  };
  for (const Case &c : cases) {
    const char *cursor = c.text;
    int value = 777;
    EXPECT_EQ(read_list_integer(&cursor, &value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(cursor - c.text, c.rest) << c.text;
  }
  const char *cursor = "5,";
  EXPECT_EQ(read_list_integer(&cursor, nullptr), 2);
  const char *null_cursor = nullptr;
  EXPECT_EQ(read_list_integer(&null_cursor, nullptr), 0);
}

TEST(BootOptions, ReadIntegerList) {
  struct Case {
    const char *text;
    int capacity;
    std::vector<int> values;   // elements 1.. as counted by element 0
    const char *rest;
  };
  const Case cases[] = {
      {"1-3,7", 10, {1, 2, 3, 7}, ""},
      {"5-5", 10, {5}, ""},
      {"1-100", 4, {1, 2, 3}, "100"},
      {"3-1", 10, {}, "1"},
      {"1,2,3", 3, {1, 2}, "3"},
      {"1,2", 1, {}, "1,2"},
      {"", 5, {}, ""},
      {"-3--1", 10, {-3, -2, -1}, ""},
      {"7,x", 10, {7}, "x"},
      {"0x10-0x12;", 10, {16, 17, 18}, ";"},
      {"1-2,4-6", 5, {1, 2, 4, 5}, "6"},
  };
  for (const Case &c : cases) {
    std::vector<int> ints(c.capacity + 8, 0x5A5A5A5A);
    const char *rest = read_integer_list(c.text, c.capacity, ints.data());
    EXPECT_STREQ(rest, c.rest) << c.text;
    ASSERT_EQ(ints[0], static_cast<int>(c.values.size())) << c.text;
    for (size_t i = 0; i < c.values.size(); i++) EXPECT_EQ(ints[1 + i], c.values[i]) << c.text << " #" << i;
    for (size_t i = c.capacity; i < ints.size(); i++)
      EXPECT_EQ(ints[i], 0x5A5A5A5A) << c.text << " wrote beyond the capacity at " << i;
  }
}

// With no capacity the list is only counted: every value, ranges included,
// goes to element 0 alone, which ends holding the count; nothing behind it
// is written.
TEST(BootOptions, ReadIntegerListWithoutCapacityCountsInElementZero) {
  struct Case {
    const char *text;
    int count;
    const char *rest;
  };
  const Case cases[] = {
      {"1-1000000,5,9-12", 1000005, ""},
      {"2-4,x", 3, "x"},
      {"7", 1, ""},
      {"3-1", 0, "1"},
      {"", 0, ""},
  };
  for (const Case &c : cases) {
    std::vector<int> ints(16, 0x5A5A5A5A);
    EXPECT_STREQ(read_integer_list(c.text, 0, ints.data()), c.rest) << c.text;
    EXPECT_EQ(ints[0], c.count) << c.text;
    for (size_t i = 1; i < ints.size(); i++) EXPECT_EQ(ints[i], 0x5A5A5A5A) << c.text << " " << i;
  }
}

TEST(BootOptions, ParseSizeWithSuffix) {
  struct Case {
    const char *text;
    uint64_t value;
    int end;
  };
  const Case cases[] = {
      {"4k", 4096, 2},            {"4K", 4096, 2},                {"2x", 2, 1},
      {"0x10M", 16u << 20, 5},    {"3g", 3ull << 30, 2},          {"1T", 1ull << 40, 2},
      {"1p", 1ull << 50, 2},      {"1E", 1ull << 60, 2},          {"16E", 0, 3},
      {"5", 5, 1},                {"k", 0, 1},                    {"0x1ffk", 0x1ffull << 10, 6},
  };
  for (const Case &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.end) << c.text;
  }
  EXPECT_EQ(parse_size_with_suffix("8M", nullptr), 8u << 20);
}

TEST(BootOptions, EfiOptionFlagUnset) {
  efi_option_flag = 0;
  EXPECT_EQ(efi_option_flag_unset(), 1);
  efi_option_flag = 1;
  EXPECT_EQ(efi_option_flag_unset(), 0);
}

// Read at start-up, before any test writes the variables.
const OptionState INITIAL = current();

TEST(BootOptions, InitialValues) {
  EXPECT_EQ(INITIAL, (OptionState{LOG_THRESHOLD_DEFAULT, 1, 0, 0, 0, 0, 0}));
}

}  // namespace
