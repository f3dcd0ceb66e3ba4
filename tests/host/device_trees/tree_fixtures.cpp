// Device-tree fixtures (see tree_fixtures.h).
#include "tree_fixtures.h"

#include <libfdt.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tree_fixtures {

namespace {

constexpr uint32_t MiB = 0x100000;
// A property length that makes libfdt's next tag the property itself
// (tag, then 8 bytes of header, then -12), and one that points back into
// the property header (-8).
constexpr uint32_t LENGTH_STANDING_STILL = 0xFFFFFFF4;
constexpr uint32_t LENGTH_MINUS_8 = 0xFFFFFFF8;

void check(bool ok) {
  if (!ok) std::abort();
}

void put32(std::vector<uint8_t> &bytes, uint32_t offset, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint32_t get32(const std::vector<uint8_t> &bytes, uint32_t offset) {
  return fdt32_ld(reinterpret_cast<const fdt32_t *>(bytes.data() + offset));
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes(4 * values.size());
  uint32_t offset = 0;
  for (uint32_t value : values) {
    put32(bytes, offset, value);
    offset += 4;
  }
  return bytes;
}

// libfdt's sequential writer, into 8-byte aligned storage.
class Writer {
 public:
  Writer() : storage_(512) {
    check(fdt_create(blob(), size()) == 0);
    check(fdt_finish_reservemap(blob()) == 0);
  }
  void begin(const char *name) { check(fdt_begin_node(blob(), name) == 0); }
  void end() { check(fdt_end_node(blob()) == 0); }
  void cells(const char *name, std::initializer_list<uint32_t> values) {
    const std::vector<uint8_t> bytes = words(values);
    check(fdt_property(blob(), name, bytes.data(), static_cast<int>(bytes.size())) == 0);
  }
  void text(const char *name, const char *value) {
    check(fdt_property(blob(), name, value, static_cast<int>(strlen(value) + 1)) == 0);
  }
  std::vector<uint8_t> finish() {
    check(fdt_finish(blob()) == 0);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(blob());
    return std::vector<uint8_t>(bytes, bytes + fdt_totalsize(blob()));
  }

 private:
  void *blob() { return storage_.data(); }
  int size() const { return static_cast<int>(storage_.size() * sizeof(uint64_t)); }
  std::vector<uint64_t> storage_;
};

// The sound tree, with `root_extra` called inside the root behind its cells
// and `chosen_extra` inside "/chosen" behind "bootargs". Laid out again so
// that its size is a multiple of 8.
template <typename RootExtra, typename ChosenExtra>
std::vector<uint8_t> tree_with(RootExtra root_extra, ChosenExtra chosen_extra) {
  Writer w;
  w.begin("");
  w.cells("#address-cells", {1});
  w.cells("#size-cells", {1});
  root_extra(w);
  w.begin("chosen");
  w.text("bootargs", "console=ttyAMA0");
  chosen_extra(w);
  w.end();
  w.begin("memory");
  w.text("device_type", "memory");
  w.cells("reg", {MEMORY_BANK, 256 * MiB});
  w.end();
  w.end();
  return assemble(split(w.finish()));
}

void nothing(Writer &) {}

// The sound tree with the length of one of its properties replaced.
std::vector<uint8_t> with_property_length(std::vector<uint8_t> tree, const char *path,
                                          const char *name, uint32_t length) {
  const uint32_t tag = property_offset(tree, path, name);
  put32(tree, get32(tree, 8) + tag + 4, length);
  return tree;
}

// A tree whose structure block is `structure`, laid out last so that it
// ends the tree.
std::vector<uint8_t> with_structure_last(std::vector<uint8_t> structure) {
  TreeParts parts = split(sound_tree());
  parts.structure = std::move(structure);
  return assemble(parts, {.order = "rts"});
}

// The sound tree with one more "/chosen" property, which leaves the value
// of "reg" 4 bytes past an 8-byte boundary of the structure block.
std::vector<uint8_t> tree_with_reg_off_8_bytes() {
  const std::vector<uint8_t> tree =
      tree_with(nothing, [](Writer &w) { w.text("zarvo,note", "older"); });
  check((property_offset(tree, "/memory", "reg") + 12) % 8 == 4);
  return tree;
}

// The structure block of version-17 `tree` as a tree of `version` lays it
// out: before version 16 every node is named by its full path, and every
// value of 8 bytes or more starts 8-aligned in the block.
std::vector<uint8_t> structure_of_version(const std::vector<uint8_t> &tree, uint32_t version) {
  const void *blob = tree.data();
  const uint8_t *block = tree.data() + fdt_off_dt_struct(blob);
  const bool old = version < 16;
  std::vector<uint8_t> out;
  const auto append = [&out](const void *bytes, size_t size) {
    const uint8_t *from = static_cast<const uint8_t *>(bytes);
    out.insert(out.end(), from, from + size);
  };
  const auto pad_to = [&out](size_t alignment) {
    out.resize((out.size() + alignment - 1) / alignment * alignment);
  };
  std::vector<std::string> paths;   // of the open nodes
  for (int offset = 0, next;; offset = next) {
    const uint32_t tag = fdt_next_tag(blob, offset, &next);
    append(block + offset, 4);
    if (tag == FDT_END) return out;
    check(next > offset);
    if (tag == FDT_BEGIN_NODE) {
      const char *name = reinterpret_cast<const char *>(block + offset + 4);
      const std::string parent = paths.empty() || paths.back() == "/" ? "" : paths.back();
      paths.push_back(parent + "/" + name);
      const std::string &written = old ? paths.back() : std::string(name);
      append(written.c_str(), written.size() + 1);
      pad_to(4);
    } else if (tag == FDT_END_NODE) {
      paths.pop_back();
    } else if (tag == FDT_PROP) {
      const uint32_t length = get32(tree, fdt_off_dt_struct(blob) + offset + 4);
      append(block + offset + 4, 8);   // length and name offset
      if (old && length >= 8) pad_to(8);
      append(block + offset + 12, length);
      pad_to(4);
    }
  }
}

std::vector<TreeCase> make_malformed() {
  const std::vector<uint8_t> sound = sound_tree();
  const uint32_t struct_offset = get32(sound, 8);
  std::vector<TreeCase> cases;

  // A root property behind the cells whose length makes the walk stand still.
  cases.push_back({"property_length_stands_still",
                   with_property_length(
                       tree_with([](Writer &w) { w.cells("zarvo,spare", {0}); }, nothing), "/",
                       "zarvo,spare", LENGTH_STANDING_STILL),
                   true});
  cases.push_back({"reg_length_minus_8",
                   with_property_length(sound, "/memory", "reg", LENGTH_MINUS_8), true});
  cases.push_back(
      {"usable_range_length_minus_8",
       with_property_length(tree_with(nothing,
                                      [](Writer &w) {
                                        w.cells("zarvo,usable-memory-range",
                                                {MEMORY_BANK + 16 * MiB, 16 * MiB});
                                      }),
                            "/chosen", "zarvo,usable-memory-range", LENGTH_MINUS_8),
       true});
  {
    // The root's first property is cut after its length: its name offset
    // would lie behind the end of the tree.
    const TreeParts parts = split(sound);
    std::vector<uint8_t> structure(parts.structure.begin(), parts.structure.begin() + 8);
    const std::vector<uint8_t> cut = words({FDT_PROP, LENGTH_MINUS_8});
    structure.insert(structure.end(), cut.begin(), cut.end());
    cases.push_back({"structure_ends_inside_property_header", with_structure_last(structure), true});
  }
  {
    // libfdt finds the root at offset 0 only; behind a NOP its cells are
    // not found, and one cell each would read this bank above 4 GiB as
    // [0, 256 MiB).
    Writer w;
    w.begin("");
    w.cells("#address-cells", {2});
    w.cells("#size-cells", {2});
    w.begin("memory");
    w.text("device_type", "memory");
    w.cells("reg", {MEMORY_BANK, 0, 0, 256 * MiB});
    w.end();
    w.end();
    TreeParts parts = split(w.finish());
    const std::vector<uint8_t> nop = words({FDT_NOP});
    parts.structure.insert(parts.structure.begin(), nop.begin(), nop.end());
    cases.push_back({"root_behind_a_nop", assemble(parts), true});
  }
  {
    std::vector<uint8_t> tree = sound;
    put32(tree, 32, get32(tree, 32) + 64);   // size_dt_strings past totalsize
    cases.push_back({"strings_block_past_totalsize", tree, false});
  }
  // A version-2 header alone, every block empty at its end: fdt_check_header
  // reads size_dt_strings there, 4 bytes behind the tree.
  cases.push_back({"totalsize_below_a_version_17_header", words({FDT_MAGIC, 32, 32, 32, 32, 2, 1, 0}),
                   true});
  {
    TreeParts parts = split(sound);
    cases.push_back({"structure_block_misaligned", assemble(parts, {.structure_skew = 2}), true});
    cases.push_back({"reserve_map_misaligned", assemble(parts, {.reserve_map_skew = 4}), true});
    // Reservation entries up to the end of the tree, none of size 0.
    parts.reserve_map = std::vector<uint8_t>(64, 0x11);
    cases.push_back({"reserve_map_without_end", assemble(parts, {.order = "str"}), true});
  }
  {
    std::vector<uint8_t> tree = sound;
    const uint32_t reg = property_offset(tree, "/memory", "reg");
    put32(tree, struct_offset + reg + 4, get32(tree, 36));   // as long as the whole block
    cases.push_back({"property_value_past_block_end", tree, true});
  }
  {
    std::vector<uint8_t> tree = sound;
    const uint32_t reg = property_offset(tree, "/memory", "reg");
    put32(tree, struct_offset + reg + 8, get32(tree, 32));   // the strings block's size
    cases.push_back({"property_name_outside_strings", tree, true});
  }
  {
    // Before version 17 libfdt reads names up to totalsize, but copies only
    // size_dt_strings bytes of them: this name lies behind that, on the
    // NUL that starts the structure block.
    TreeParts parts = split(sound);
    parts.version = 16;
    std::vector<uint8_t> tree = assemble(parts, {.order = "rts"});
    const uint32_t reg = property_offset(tree, "/memory", "reg");
    put32(tree, get32(tree, 8) + reg + 8, get32(tree, 8) - get32(tree, 12));
    cases.push_back({"version_16_name_behind_its_strings_block", tree, true});
  }
  {
    // Before version 16 a value of 8 bytes or more starts 8-aligned in the
    // structure block. This version-3 tree keeps the layout of version 16,
    // "reg" 4 bytes short of that: libfdt reads the bank's size and the next
    // tag as the bank.
    TreeParts parts = split(tree_with_reg_off_8_bytes());
    parts.version = 3;
    cases.push_back({"version_3_value_not_8_aligned", assemble(parts), true});
  }
  {
    // The root closes, and a second one follows before FDT_END.
    TreeParts parts = split(sound);
    std::vector<uint8_t> second = words({FDT_BEGIN_NODE, 0, FDT_END_NODE});
    parts.structure.insert(parts.structure.end() - 4, second.begin(), second.end());
    cases.push_back({"second_root_node", assemble(parts), true});
  }
  {
    // The root closes, and a property (named by the first name) follows.
    TreeParts parts = split(sound);
    std::vector<uint8_t> property = words({FDT_PROP, 4, 0, 0});
    parts.structure.insert(parts.structure.end() - 4, property.begin(), property.end());
    cases.push_back({"property_after_the_root", assemble(parts), true});
  }
  {
    TreeParts parts = split(sound);
    parts.structure.resize(parts.structure.size() - 4);   // no FDT_END
    cases.push_back({"structure_without_end_tag", with_structure_last(parts.structure), true});
  }
  {
    // FDT_END where the root's FDT_END_NODE belongs.
    TreeParts parts = split(sound);
    parts.structure.erase(parts.structure.end() - 8, parts.structure.end() - 4);
    cases.push_back({"end_tag_inside_the_root", assemble(parts), true});
  }
  return cases;
}

std::vector<TreeCase> make_unusual() {
  const std::vector<uint8_t> sound = sound_tree();
  std::vector<TreeCase> cases;
  {
    TreeParts parts = split(sound);
    parts.version = 16;   // no size_dt_struct: the block reaches to totalsize
    cases.push_back({"version_16", assemble(parts, {.order = "rts"}), true});
  }
  cases.push_back({"strings_before_structure", assemble(split(sound), {.order = "rts"}), true});
  {
    std::vector<uint8_t> tree = tree_with([](Writer &w) { w.cells("zarvo,spare", {0}); }, nothing);
    check(fdt_nop_property(tree.data(), 0, "zarvo,spare") == 0);
    cases.push_back({"nop_among_properties", tree, true});
  }
  return cases;
}

}  // namespace

std::vector<uint8_t> sound_tree() { return tree_with(nothing, nothing); }

std::vector<uint8_t> sound_tree_of_version(uint32_t version) {
  const std::vector<uint8_t> tree = tree_with_reg_off_8_bytes();
  TreeParts parts = split(tree);
  parts.structure = structure_of_version(tree, version);
  parts.version = version;
  return assemble(parts);
}

TreeParts split(const std::vector<uint8_t> &tree) {
  const void *blob = tree.data();
  TreeParts parts;
  const uint8_t *bytes = tree.data();
  const uint32_t map = fdt_off_mem_rsvmap(blob);
  const uint32_t map_size = (fdt_num_mem_rsv(blob) + 1) * sizeof(fdt_reserve_entry);
  parts.reserve_map.assign(bytes + map, bytes + map + map_size);
  const uint32_t structure = fdt_off_dt_struct(blob);
  parts.structure.assign(bytes + structure, bytes + structure + fdt_size_dt_struct(blob));
  const uint32_t strings = fdt_off_dt_strings(blob);
  parts.strings.assign(bytes + strings, bytes + strings + fdt_size_dt_strings(blob));
  parts.version = fdt_version(blob);
  return parts;
}

std::vector<uint8_t> assemble(const TreeParts &parts, const Layout &layout) {
  struct Place {
    const std::vector<uint8_t> *bytes;
    uint32_t alignment;
    uint32_t skew;
    uint32_t offset;
  };
  Place reserve_map{&parts.reserve_map, 8, layout.reserve_map_skew, 0};
  Place structure{&parts.structure, 4, layout.structure_skew, 0};
  Place strings{&parts.strings, 1, 0, 0};
  std::vector<Place *> order;
  for (char c : layout.order) order.push_back(c == 'r' ? &reserve_map : c == 's' ? &structure : &strings);

  uint32_t offset = static_cast<uint32_t>(fdt_header_size_(parts.version));
  for (size_t i = 0; i < order.size(); i++) {
    Place &place = *order[i];
    offset = (offset + place.alignment - 1) / place.alignment * place.alignment;
    if (i + 1 == order.size()) {
      while ((offset + place.skew + place.bytes->size()) % 8 != 0) offset += place.alignment;
    }
    place.offset = offset + place.skew;
    offset = place.offset + static_cast<uint32_t>(place.bytes->size());
  }

  std::vector<uint8_t> tree(offset, 0);
  for (const Place *place : order)
    std::memcpy(tree.data() + place->offset, place->bytes->data(), place->bytes->size());
  put32(tree, 0, FDT_MAGIC);
  put32(tree, 4, offset);
  put32(tree, 8, structure.offset);
  put32(tree, 12, strings.offset);
  put32(tree, 16, reserve_map.offset);
  put32(tree, 20, parts.version);
  put32(tree, 24, parts.version < 16 ? 1 : 16);   // the last version it is compatible with
  if (parts.version >= 3) put32(tree, 32, static_cast<uint32_t>(parts.strings.size()));
  if (parts.version >= 17) put32(tree, 36, static_cast<uint32_t>(parts.structure.size()));
  return tree;
}

uint32_t property_offset(const std::vector<uint8_t> &tree, const char *path, const char *name) {
  const void *blob = tree.data();
  const int node = fdt_path_offset(blob, path);
  check(node >= 0);
  const struct fdt_property *property = fdt_get_property(blob, node, name, nullptr);
  check(property != nullptr);
  return static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(property) - tree.data() -
                               fdt_off_dt_struct(blob));
}

const std::vector<TreeCase> &malformed_trees() {
  static const std::vector<TreeCase> cases = make_malformed();
  return cases;
}

const std::vector<TreeCase> &unusual_sound_trees() {
  static const std::vector<TreeCase> cases = make_unusual();
  return cases;
}

GuardedBytes::GuardedBytes(const std::vector<uint8_t> &bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t room = (bytes.size() + 7) / 8 * 8;
  mapping_size_ = (room + page - 1) / page * page + page;
  mapping_ = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  check(mapping_ != MAP_FAILED);
  uint8_t *guard = static_cast<uint8_t *>(mapping_) + mapping_size_ - page;
  check(mprotect(guard, page, PROT_NONE) == 0);
  data_ = guard - room;
  std::memcpy(data_, bytes.data(), bytes.size());
}

GuardedBytes::~GuardedBytes() { munmap(mapping_, mapping_size_); }

namespace {

const char *watched = nullptr;

void report_no_return(int) {
  static const char prefix[] = "\n*** did not return: ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, watched, strlen(watched));
  (void)!write(2, "\n", 1);
  _exit(3);
}

}  // namespace

ReturnWatch::ReturnWatch(const char *what, unsigned seconds) {
  watched = what;
  signal(SIGALRM, report_no_return);
  alarm(seconds);
}

ReturnWatch::~ReturnWatch() {
  alarm(0);
  signal(SIGALRM, SIG_DFL);
  watched = nullptr;
}

}  // namespace tree_fixtures
