// Writes the fuzzers' seed inputs from the test fixtures' trees:
//   write_seeds <ram_base dir> <kernel_fdt dir>
// The RAM-start seeds carry the guess in front of the tree.
#include <stdio.h>

#include <string>
#include <vector>

#include "device_trees/tree_fixtures.h"

namespace {

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose stands first so that the file is closed even after a short write. Its own result counts
  // too, because buffered data may fail to reach the disk only then.
  return fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s RAM_BASE_DIR KERNEL_FDT_DIR\n", argv[0]);
    return 2;
  }
  // The plain sound tree leads the list, followed by the unusual and the malformed ones; each
  // becomes one file per directory, named after its case.
  std::vector<tree_fixtures::TreeCase> trees = {{"sound_tree", tree_fixtures::sound_tree(), true}};
  for (const auto *set : {&tree_fixtures::unusual_sound_trees(), &tree_fixtures::malformed_trees()})
    trees.insert(trees.end(), set->begin(), set->end());
  const uint32_t guess = tree_fixtures::GUESS;
  for (const tree_fixtures::TreeCase &tree : trees) {
    // Least significant byte first, the order in which the RAM-start fuzzer reads its guess:
    // 0x48000000 would become 00 00 00 48.
    std::vector<uint8_t> with_guess = {static_cast<uint8_t>(guess), static_cast<uint8_t>(guess >> 8),
                                       static_cast<uint8_t>(guess >> 16), static_cast<uint8_t>(guess >> 24)};
    with_guess.insert(with_guess.end(), tree.bytes.begin(), tree.bytes.end());
    if (!write_file(std::string(argv[1]) + "/" + tree.name, with_guess) ||
        !write_file(std::string(argv[2]) + "/" + tree.name, tree.bytes)) {
      // The first failure ends the run with exit code 1; seeds written before it stay in place.
      perror(tree.name);
      return 1;
    }
  }
  return 0;
}
