// Device trees as they may reach the image from outside: one small sound
// tree, taken apart and put together again in other layouts, and broken in
// the ways that made libfdt's walk stand still, read outside the tree or
// make misaligned loads. Shared by the tests of both consumers (the RAM-start
// check and the UEFI stub's tree choice) and by their fuzzers' seeds.
//
// Link with the libfdt sources: the fixtures build their trees with it.
#ifndef ZARVO_TESTS_DEVICE_TREES_TREE_FIXTURES_H
#define ZARVO_TESTS_DEVICE_TREES_TREE_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tree_fixtures {

// The sound tree: root with one address and one size cell, "/chosen" with
// "bootargs", and one memory node at MEMORY_BANK of 256 MiB. A RAM-start
// guess of GUESS lies in no bank, so only a tree that is used moves it.
constexpr uint32_t MEMORY_BANK = 0x60000000;
constexpr uint32_t GUESS = 0xF0000000;

std::vector<uint8_t> sound_tree();
// The sound tree with one more "/chosen" property, as a tree of `version`
// (2 to 17) lays it out: the value of "reg" lies 4 bytes past an 8-byte
// boundary, where trees older than version 16 pad it to the next one.
std::vector<uint8_t> sound_tree_of_version(uint32_t version);

// A tree's blocks as the bytes libfdt laid out.
struct TreeParts {
  std::vector<uint8_t> reserve_map;   // entries and the terminating one
  std::vector<uint8_t> structure;
  std::vector<uint8_t> strings;
  uint32_t version = 17;
};
TreeParts split(const std::vector<uint8_t> &tree);

// Where the blocks go: `order` names them front to back ('r' reserve map,
// 's' structure, 't' strings), each at the next offset its alignment allows
// plus its skew. The tree ends with its last block, padded before that block
// (never inside it) so that totalsize is a multiple of 8. The header is the
// one of the parts' version.
struct Layout {
  std::string order = "rst";
  uint32_t reserve_map_skew = 0;
  uint32_t structure_skew = 0;
};
std::vector<uint8_t> assemble(const TreeParts &parts, const Layout &layout = {});

// Offset, in the structure block, of the tag of property `name` of the node
// at `path`.
uint32_t property_offset(const std::vector<uint8_t> &tree, const char *path, const char *name);

struct TreeCase {
  const char *name;
  std::vector<uint8_t> bytes;
  bool passes_header_check;   // fdt_check_header alone lets it through
};

// Failing rows print by name, not as bytes.
inline void PrintTo(const TreeCase &c, std::ostream *out) { *out << c.name; }

// Trees that must not be walked: each one broken in one way.
const std::vector<TreeCase> &malformed_trees();
// Sound trees in layouts libfdt reads but rarely writes.
const std::vector<TreeCase> &unusual_sound_trees();

// A copy of some bytes that ends right before an unreadable page, starting
// 8-byte aligned: a read past a tree of a multiple of 8 bytes faults at once.
class GuardedBytes {
 public:
  explicit GuardedBytes(const std::vector<uint8_t> &bytes);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;
  void *data() const { return data_; }

 private:
  void *mapping_ = nullptr;
  size_t mapping_size_ = 0;
  void *data_ = nullptr;
};

// While it lives, a call that does not come back within `seconds` ends the
// test program with a message naming `what`: a walk that stands still is
// reported as such instead of holding up the run.
class ReturnWatch {
 public:
  explicit ReturnWatch(const char *what, unsigned seconds = 10);
  ~ReturnWatch();
  ReturnWatch(const ReturnWatch &) = delete;
  ReturnWatch &operator=(const ReturnWatch &) = delete;
};

}  // namespace tree_fixtures

#endif
