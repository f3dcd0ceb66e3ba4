/* The test kernel's report: what the boot stage handed over, whether the
 * kernel's own bytes arrived intact, and what the device tree says. One line
 * per group, "ZK <group> key=value ...", between "ZK BEGIN" and "ZK END". */
#include "console.h"
#include "fdt_walk.h"
#include "kernel_cp15.h"
#include "layout.h"
#include "report.h"
#include "test_kernel.h"

namespace {

// Machine numbers compared with r1 as it stood at entry; a match fixes the UART without a look at
// the device tree.
constexpr uint32_t MACH_VERSATILE_PB = 0x183, MACH_VEXPRESS = 0x8e0, MACH_COLLIE = 0x208,
                   MACH_MAINSTONE = 0x196;
constexpr uint32_t ATAG_CORE = 0x54410001;

const uint8_t *kernel_bytes() { return reinterpret_cast<const uint8_t *>(kernel_start); }

// The word is loaded in one access, and with the MMU off an unaligned load faults, so offset must
// be a multiple of 4.
uint32_t header_word(uint32_t offset) {
  return *reinterpret_cast<const uint32_t *>(kernel_bytes() + offset);
}

uint32_t text_length(const char *text) {
  uint32_t n = 0;
  while (text[n]) ++n;
  return n;
}

// An empty prefix matches any text. A text that ends early fails, since its NUL differs from the
// prefix character still due.
bool starts_with(const char *text, const char *prefix) {
  while (*prefix && *text == *prefix) { ++text; ++prefix; }
  return *prefix == '\0';
}

bool same_bytes(const char *a, const char *b, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Searches a property that holds NUL-terminated strings back to back. With "arm,pl011",
// "arm,primecell" (24 bytes) and the second one wanted (n = 13), the entry at 0 has length 9, so
// at moves to 10; 10 + 13 is still below 24 and that entry matches. The loop bound leaves room for
// the wanted string and its NUL.
bool contains_string(const FdtProperty &list, const char *wanted) {
  const uint32_t n = text_length(wanted);
  for (uint32_t at = 0; at + n < list.length;) {
    const char *entry = reinterpret_cast<const char *>(list.value + at);
    const uint32_t length = text_length(entry);
    // Equal lengths turn the prefix test into a full comparison, so a longer name with the same
    // start does not match.
    if (length == n && starts_with(entry, wanted)) return true;
    at += length + 1;
  }
  return false;
}

/* The UART named by /chosen "stdout-path" (directly or through /aliases). */
Console console_from_tree(const FdtBlob &blob) {
  const Console none = {TK_UART_NONE, 0};
  const int chosen = fdt_node_at_path(blob, "/chosen", 7);
  FdtProperty stdout_path;
  if (chosen < 0 || !fdt_property(blob, chosen, "stdout-path", stdout_path)) return none;
  const char *path = reinterpret_cast<const char *>(stdout_path.value);
  // Options after a colon are not part of the path: "serial0:115200" gives length 7.
  uint32_t length = 0;
  while (length < stdout_path.length && path[length] && path[length] != ':') ++length;
  // Without a leading slash the text is an alias name. It may end at a colon instead of a NUL, so
  // it is compared by length with each property of /aliases.
  if (length && path[0] != '/') {
    const int aliases = fdt_node_at_path(blob, "/aliases", 8);
    FdtProperty alias;
    uint32_t cursor = 0;
    bool found = false;
    while (aliases >= 0 && fdt_next_property(blob, aliases, cursor, alias)) {
      if (text_length(alias.name) == length && same_bytes(alias.name, path, length)) {
        found = true;
        break;
      }
    }
    if (!found) return none;
    path = reinterpret_cast<const char *>(alias.value);
    length = text_length(path);
  }
  const int node = fdt_node_at_path(blob, path, length);
  if (node < 0) return none;
  // Cuts the path after its last slash, which stays in: "/soc/uart@9000000" becomes "/soc/", and
  // "/uart@9000000" becomes "/". The parent is needed because its #address-cells, not the node's
  // own, sets the layout of reg.
  uint32_t parent_length = length;
  while (parent_length > 1 && path[parent_length - 1] != '/') --parent_length;
  const int parent = fdt_node_at_path(blob, path, parent_length);
  const uint32_t address_cells = fdt_cells(blob, parent, "#address-cells", 2);
  FdtProperty reg, compatible;
  // The length test makes sure that the address words read below exist; zero cells would make the
  // index address_cells - 1 wrap.
  if (!fdt_property(blob, node, "reg", reg) || reg.length < 4 * address_cells ||
      !fdt_property(blob, node, "compatible", compatible) || address_cells == 0) {
    return none;
  }
  // Console bases are 32 bits wide, so every cell but the last must be zero: the cells 0x0,
  // 0x09000000 give base 0x09000000.
  for (uint32_t i = 0; i + 1 < address_cells; ++i) {
    if (fdt_be32(reg.value + 4 * i)) return none;  /* above 4 GiB */
  }
  const uint32_t base = fdt_be32(reg.value + 4 * (address_cells - 1));
  if (contains_string(compatible, "arm,pl011")) return {TK_UART_PL011, base};
  FdtProperty shift;
  // The only 16550 kind that the console knows has its registers 4 bytes apart, hence the demand
  // for a shift of exactly 2.
  if (contains_string(compatible, "ns16550a") && fdt_property(blob, node, "reg-shift", shift) &&
      shift.length == 4 && fdt_be32(shift.value) == 2) {
    return {TK_UART_16550_SHIFT2, base};
  }
  return none;
}

/* Where the console choice came from; printed as its name. */
enum ConsoleSource : uint32_t { SOURCE_CONFIG, SOURCE_MACHINE, SOURCE_TREE, SOURCE_DEFAULT };

const char *source_name(ConsoleSource source) {
  if (source == SOURCE_CONFIG) return "config";
  if (source == SOURCE_MACHINE) return "machine";
  if (source == SOURCE_TREE) return "tree";
  return "default";
}

// The first answer wins: header override, machine number, device tree, fixed default. Source is
// set before each attempt, so it is right at whichever return is taken.
Console choose_console(const EntryRecord &entry, const FdtBlob *blob, ConsoleSource &source) {
  const uint32_t configured = header_word(TK_UART_OFFSET);
  source = SOURCE_CONFIG;
  // One word carries both parts: 0x101f1001 splits into kind 1 (PL011) and base 0x101f1000.
  if (configured) return {configured & TK_UART_KIND_MASK, configured & ~TK_UART_KIND_MASK};
  source = SOURCE_MACHINE;
  switch (entry.r1) {
    case MACH_VERSATILE_PB: return {TK_UART_PL011, 0x101f1000};
    case MACH_VEXPRESS:
      /* The A9 tile's memory map has RAM at 0x60000000, the A15 tile's at 0x80000000. */
      return {TK_UART_PL011, entry.run_address < 0x80000000 ? 0x10009000u : 0x1c090000u};
    case MACH_COLLIE: return {TK_UART_SA1100, 0x80010000};
    case MACH_MAINSTONE: return {TK_UART_16550_SHIFT2, 0x40100000};
    default: break;
  }
  source = SOURCE_TREE;
  if (blob) {
    const Console console = console_from_tree(*blob);
    if (console.kind != TK_UART_NONE) return console;
  }
  source = SOURCE_DEFAULT;
  return {TK_UART_PL011, 0x09000000};
}

// Fills 256 words for the bit-reflected CRC32, one per byte value. For n = 128, seven shifts leave
// 1 and the eighth gives 0xedb88320. This must run before any crc32 call that uses the table.
void build_crc_table(uint32_t *table) {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
}

// A string needs its final NUL and printable ASCII before it. A list of several strings fails on
// its inner NUL and is printed as bytes; a lone NUL passes as the empty string.
bool printable_string(const FdtProperty &p) {
  if (p.length == 0 || p.value[p.length - 1] != 0) return false;
  for (uint32_t i = 0; i + 1 < p.length; ++i) {
    if (p.value[i] < 0x20 || p.value[i] >= 0x7f) return false;
  }
  return true;
}

void report_tree(const Line &out, const FdtBlob &blob) {
  const int root = fdt_root(blob);
  const uint32_t address_cells = fdt_cells(blob, root, "#address-cells", 2);
  const uint32_t size_cells = fdt_cells(blob, root, "#size-cells", 1);
  out.text("ZK fdt");
  out.hex("address", reinterpret_cast<uint32_t>(blob.base));
  out.hex("size", blob.total_size);
  out.hex("address_cells", address_cells);
  out.hex("size_cells", size_cells);
  out.text("\n");

  for (int node = fdt_first_child(blob, root); node >= 0; node = fdt_next_sibling(blob, node)) {
    FdtProperty reg;
    const char *name = fdt_node_name(blob, node);
    // Takes "memory" and "memory@40000000" but not "memory-controller"; the matched prefix
    // guarantees that name[6] is at least the NUL.
    if (!starts_with(name, "memory") || (name[6] != '\0' && name[6] != '@')) continue;
    if (!fdt_property(blob, node, "reg", reg)) continue;
    const uint32_t entry_size = 4 * (address_cells + size_cells);
    // With 2 address cells and 1 size cell an entry takes 12 bytes, so a 24-byte reg gives two
    // lines. A zero entry_size would never advance, so it skips the loop; a partial entry at the
    // end is ignored.
    for (uint32_t at = 0; entry_size && at + entry_size <= reg.length; at += entry_size) {
      out.text("ZK memory node=");
      out.text(name);
      out.cells("base", reg.value + at, address_cells);
      out.cells("size", reg.value + at + 4 * address_cells, size_cells);
      out.text("\n");
    }
  }

  const int chosen = fdt_node_at_path(blob, "/chosen", 7);
  FdtProperty property;
  uint32_t cursor = 0;
  while (chosen >= 0 && fdt_next_property(blob, chosen, cursor, property)) {
    if (!starts_with(property.name, "bootargs") && !starts_with(property.name, "zarvo,")) continue;
    out.text("ZK chosen name=");
    out.text(property.name);
    if (printable_string(property)) {
      out.text(" string=");
      console_quoted(out.console, property.value, property.length - 1);
    } else {
      out.text(" bytes=");
      for (uint32_t i = 0; i < property.length; ++i) console_hex(out.console, property.value[i], 2);
    }
    out.text("\n");
  }
}

}  // namespace

// The register starts as all ones and is inverted at the end, so zero bytes of input give 0.
uint32_t crc32(const uint32_t *table, const uint8_t *bytes, uint32_t length) {
  uint32_t c = 0xffffffffu;
  for (uint32_t i = 0; i < length; ++i) c = table[(c ^ bytes[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// The tree is opened first because the console choice may depend on it, and nothing can be printed
// before console_init.
extern "C" [[noreturn]] void kernel_main(EntryRecord *entry) {
  FdtBlob blob;
  const bool have_tree = fdt_open(blob, entry->r2);
  ConsoleSource source;
  const Console console = choose_console(*entry, have_tree ? &blob : nullptr, source);
  console_init(console);
  const Line out{console};

  const uint32_t length = header_word(TK_LENGTH_OFFSET);
  // The table lies in the workspace behind the kernel's bytes, so filling it does not disturb the
  // bytes about to be checksummed.
  build_crc_table(entry->crc_table);
  // The last word of the file is the CRC, which does not cover itself: a length of 0x2000 checks
  // 0x1ffc bytes against the word at 0x1ffc. The test keeps length - 4 from wrapping and that word
  // aligned.
  const bool length_ok = length >= 8 && (length & 3) == 0;
  const uint32_t computed = length_ok ? crc32(entry->crc_table, kernel_bytes(), length - 4) : 0;
  const uint32_t recorded = length_ok ? header_word(length - 4) : 0;
  const bool checksum_ok = length_ok && computed == recorded;

  out.text("\nZK BEGIN\n");
  out.text("ZK entry");
  out.hex("r0", entry->r0);
  out.hex("r1", entry->r1);
  out.hex("r2", entry->r2);
  out.hex("cpsr", entry->cpsr);
  out.text(" mode=");
  console_hex(console, entry->cpsr & PSR_MODE_MASK, 2);
  out.flag("a", entry->cpsr & PSR_A_BIT);
  out.flag("i", entry->cpsr & PSR_I_BIT);
  out.flag("f", entry->cpsr & PSR_F_BIT);
  out.flag("t", entry->cpsr & PSR_T_BIT);
  out.text("\n");

  // Registers that the entry code could not read have their bit in have clear; their keys are left
  // out instead of printed with a meaningless value.
  if (entry->have & TK_HAVE_CP15) {
    out.text("ZK cpu");
    out.hex("midr", entry->midr);
    if (entry->have & TK_HAVE_ID_PFR1) out.hex("id_pfr1", entry->id_pfr1);
    out.hex("sctlr", entry->sctlr);
    out.flag("mmu", entry->sctlr & SCTLR_M);
    out.flag("dcache", entry->sctlr & SCTLR_C);
    out.flag("icache", entry->sctlr & SCTLR_I);
    if (entry->have & TK_HAVE_HSCTLR) {
      out.hex("hsctlr", entry->hsctlr);
      out.flag("hmmu", entry->hsctlr & SCTLR_M);
      out.flag("hdcache", entry->hsctlr & SCTLR_C);
    }
    out.text("\n");
  }
  if (entry->have & TK_HAVE_HYP_REGISTERS) {
    out.text("ZK hyp");
    out.hex("hcr", entry->hcr);
    out.hex("hcptr", entry->hcptr);
    out.hex("hstr", entry->hstr);
    out.hex("hdcr", entry->hdcr);
    out.hex("vpidr", entry->vpidr);
    out.hex("vmpidr", entry->vmpidr);
    out.hex("mpidr", entry->mpidr);
    if (entry->have & TK_HAVE_ICC_HSRE) out.hex("icc_hsre", entry->icc_hsre);
    if (entry->have & TK_HAVE_ICH_HCR) out.hex("ich_hcr", entry->ich_hcr);
    out.text("\n");
  }
  if (entry->have & TK_HAVE_CNTPCT) {
    out.text("ZK timer cntpct=");
    console_hex(console, entry->cntpct_hi, 8);
    console_hex(console, entry->cntpct_lo, 8);
    out.text("\n");
  }

  out.text("ZK image");
  out.hex("run", entry->run_address);
  out.hex("length", length);
  out.hex("core", header_word(TK_CORE_LENGTH_OFFSET));
  out.hex("crc", computed);
  out.hex("recorded", recorded);
  out.text(checksum_ok ? " checksum=ok\n" : " checksum=bad\n");

  out.text("ZK uart kind=");
  out.text(console_kind_name(console.kind));
  out.hex("base", console.base);
  out.text(" source=");
  out.text(source_name(source));
  out.text("\n");

  if (have_tree) {
    report_tree(out, blob);
    report_uefi_tables(out, blob, entry->crc_table);
  } else if (entry->r2 && !(entry->r2 & 3) &&
             *reinterpret_cast<const uint32_t *>(entry->r2 + 4) == ATAG_CORE) {
    // Reached only when r2 is non-zero and word-aligned, which is tested before the load. An ATAG
    // starts with its size, so the tag to compare is the second word.
    out.text("ZK atags");
    out.hex("address", entry->r2);
    out.text("\n");
  } else {
    out.text("ZK fdt none\n");
  }

  // The status reflects the checksum alone; a missing tree or unreadable table shows only in its
  // own line. The exit code below repeats it.
  out.text(checksum_ok ? "ZK END status=0\n" : "ZK END status=1\n");
  if (header_word(TK_FLAGS_OFFSET) & TK_FLAG_NO_EXIT) spin_forever();
  semihosting_exit(checksum_ok ? 0 : 1);
}
