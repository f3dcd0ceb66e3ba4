// libFuzzer target: the RAM-start check on any bytes as the boot loader's r2.
//
// Input: a little-endian 32-bit guess, then the tree. The tree gets a heap
// block of its own, 8-byte aligned and exactly as long as the memory the
// loader hands over: at least the 8 bytes read before totalsize is known,
// and totalsize when the tree claims more than the input holds (the field is
// then cut to what is there). A read outside that block is a finding, and so
// is an answer that is neither the guess nor 2 MiB aligned.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libfdt.h>

#include "ram_base.h"

namespace {

constexpr size_t GUESS_BYTES = 4;
constexpr size_t HEAD_BYTES = 8;   // magic and totalsize
constexpr uint32_t RAM_BASE_ALIGNMENT = 0x200000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < GUESS_BYTES) return 0;
  uint32_t guess;
  memcpy(&guess, data, sizeof guess);
  guess &= 0xF8000000;   // as the entry code makes it
  data += GUESS_BYTES;
  size -= GUESS_BYTES;

  const size_t room = size < HEAD_BYTES ? HEAD_BYTES : size;
  // ASan's malloc is 8-byte aligned and bounds the block at exactly `room`.
  uint8_t *tree = static_cast<uint8_t *>(malloc(room));
  memset(tree, 0, room);
  memcpy(tree, data, size);
  if (fdt_totalsize(tree) > room) fdt_set_totalsize(tree, static_cast<uint32_t>(room));

  const uint32_t base = ram_base_from_device_tree(guess, tree);
  if (base != guess && base % RAM_BASE_ALIGNMENT != 0) abort();
  free(tree);
  return 0;
}
