/* The EFI configuration tables that reached the kernel: the system table
 * named by /chosen "zarvo,uefi-system-table", the memory map that /chosen
 * hands over (descriptor by descriptor), the system table's array of
 * configuration tables, and the fields of the records that the boot stage
 * installs.
 *
 * The kernel runs with the MMU off, so every address read here must be
 * physical. After SetVirtualAddressMap the firmware may have converted the
 * system table's ConfigurationTable pointer to its virtual address; such a
 * pointer is turned back through the runtime descriptors of the memory map
 * that /chosen hands over, and the line says so (converted=1). The table
 * pointers inside the array are taken as physical: the firmwares leave them
 * so (a converted one would show as unreadable).
 *
 * Apart from the memory map itself, nothing is read unless that map lists
 * the bytes as memory (not MMIO); every read is byte-wise: with the MMU off
 * all memory is Device memory, where an unaligned word access faults. */
#include "report.h"

namespace {

/* EFI_SYSTEM_TABLE */
constexpr uint32_t SYSTAB_SIGNATURE_LOW = 0x20494249;   /* "IBI " */
constexpr uint32_t SYSTAB_SIGNATURE_HIGH = 0x54535953;  /* "SYST" */
constexpr uint32_t SYSTAB_ENTRY_COUNT = 0x40;           /* NumberOfTableEntries */
constexpr uint32_t SYSTAB_TABLES = 0x44;                /* ConfigurationTable */
constexpr uint32_t SYSTAB_READ_SIZE = 0x48;
/* EFI_CONFIGURATION_TABLE: VendorGuid, then VendorTable */
constexpr uint32_t CONFIG_ENTRY_SIZE = 20, CONFIG_ENTRY_TABLE = 16;
constexpr uint32_t CONFIG_ENTRIES_LIMIT = 256;          /* beyond this the count is garbage */
/* EFI_MEMORY_DESCRIPTOR */
constexpr uint32_t DESC_TYPE = 0, DESC_PHYSICAL = 8, DESC_VIRTUAL = 16, DESC_PAGES = 24,
                   DESC_ATTRIBUTE_HIGH = 36, DESC_MIN_SIZE = 40;
constexpr uint32_t EFI_MEMORY_MAPPED_IO = 11, EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12;
constexpr uint32_t EFI_MEMORY_RUNTIME_HIGH = 0x80000000;  /* bit 63 of Attribute */
constexpr uint32_t EFI_PAGE_SHIFT = 12;

uint32_t le16(const uint8_t *p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t le32(const uint8_t *p) { return le16(p) | (le16(p + 2) << 16); }
uint64_t le64(const uint8_t *p) { return le32(p) | (uint64_t{le32(p + 4)} << 32); }
const uint8_t *at(uint32_t address) { return reinterpret_cast<const uint8_t *>(address); }

/* A GUID in the EFI byte layout, made from its text form's groups: the
 * first three little-endian, the last two (d4) in their written order. */
struct Guid {
  uint8_t bytes[16];
};

constexpr Guid make_guid(uint32_t d1, uint32_t d2, uint32_t d3, uint64_t d4) {
  Guid g{};
  for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  for (int i = 0; i < 8; ++i) g.bytes[8 + i] = static_cast<uint8_t>(d4 >> (8 * (7 - i)));
  return g;
}

/* The tables that the boot stage installs, and the firmware's TPM final events. */
constexpr Guid MEMRESERVE_GUID = make_guid(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8f09aee5cb977c2);
constexpr Guid CPU_STATE_GUID = make_guid(0xef79e4aa, 0x3c3d, 0x4989, 0xb90207a943e550d2);
constexpr Guid MEMORY_MAP_GUID = make_guid(0x800f683f, 0xd08b, 0x423a, 0xa293965c3c6fe2b4);
constexpr Guid DISPLAY_INFO_GUID = make_guid(0xe03fc20a, 0x85dc, 0x406e, 0xb90e4ab502371d95);
constexpr Guid RANDOM_SEED_GUID = make_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81e58aadf180f57b);
constexpr Guid EVENT_LOG_GUID = make_guid(0xb7799cb0, 0xeca2, 0x4943, 0x96671fae07b747fa);
constexpr Guid INITRD_GUID = make_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac74ca555231cc68);
constexpr Guid TCG2_FINAL_EVENTS_GUID = make_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd89863bbef82325);

bool same_guid(const uint8_t *bytes, const Guid &guid) {
  for (uint32_t i = 0; i < sizeof guid.bytes; ++i) {
    if (bytes[i] != guid.bytes[i]) return false;
  }
  return true;
}

/* The memory map that /chosen points at. */
struct HandedMap {
  const uint8_t *descriptors;
  uint32_t size;
  uint32_t stride;
};

bool chosen_word(const FdtBlob &blob, int chosen, const char *name, uint32_t &value) {
  FdtProperty property;
  if (!fdt_property(blob, chosen, name, property) || property.length != 4) return false;
  value = fdt_be32(property.value);
  return true;
}

/* A 64-bit /chosen address that fits in 32 bits. */
bool chosen_address(const FdtBlob &blob, int chosen, const char *name, uint32_t &value) {
  FdtProperty property;
  if (!fdt_property(blob, chosen, name, property) || property.length != 8 ||
      fdt_be32(property.value) != 0) {
    return false;
  }
  value = fdt_be32(property.value + 4);
  return true;
}

bool handed_map(const FdtBlob &blob, int chosen, HandedMap &map) {
  uint32_t start, size, stride;
  if (!chosen_address(blob, chosen, "zarvo,uefi-mmap-start", start) || start == 0 ||
      !chosen_word(blob, chosen, "zarvo,uefi-mmap-size", size) ||
      !chosen_word(blob, chosen, "zarvo,uefi-mmap-desc-size", stride) || stride < DESC_MIN_SIZE) {
    return false;
  }
  map = {at(start), size, stride};
  return true;
}

uint64_t region_bytes(const uint8_t *descriptor) {
  return le64(descriptor + DESC_PAGES) << EFI_PAGE_SHIFT;
}

/* Do length bytes at address lie inside one memory (not MMIO) region? */
bool readable(const HandedMap &map, uint32_t address, uint64_t length) {
  const uint64_t first = address, end = first + length;
  for (uint32_t offset = 0; offset + map.stride <= map.size; offset += map.stride) {
    const uint8_t *d = map.descriptors + offset;
    const uint32_t type = le32(d + DESC_TYPE);
    if (type == EFI_MEMORY_MAPPED_IO || type == EFI_MEMORY_MAPPED_IO_PORT_SPACE) continue;
    const uint64_t start = le64(d + DESC_PHYSICAL);
    if (start <= first && end <= start + region_bytes(d)) return true;
  }
  return false;
}

/* One line per descriptor of the handed map: type, physical start, pages,
 * the runtime attribute. */
void report_memory_descriptors(const Line &out, const HandedMap &map) {
  for (uint32_t offset = 0; offset + map.stride <= map.size; offset += map.stride) {
    const uint8_t *d = map.descriptors + offset;
    out.text("ZK mmap");
    out.hex("type", le32(d + DESC_TYPE), 2);
    out.hex64("start", le32(d + DESC_PHYSICAL + 4), le32(d + DESC_PHYSICAL));
    out.hex64("pages", le32(d + DESC_PAGES + 4), le32(d + DESC_PAGES));
    out.flag("runtime", le32(d + DESC_ATTRIBUTE_HIGH) & EFI_MEMORY_RUNTIME_HIGH);
    out.text("\n");
  }
}

/* Memory type of the region that holds address, or NO_REGION. */
constexpr uint32_t NO_REGION = 0xffffffff;

uint32_t region_type(const HandedMap &map, uint32_t address) {
  for (uint32_t offset = 0; offset + map.stride <= map.size; offset += map.stride) {
    const uint8_t *d = map.descriptors + offset;
    const uint64_t start = le64(d + DESC_PHYSICAL);
    if (start <= address && address - start < region_bytes(d)) return le32(d + DESC_TYPE);
  }
  return NO_REGION;
}

/* The physical address of a pointer that the firmware may have converted:
 * inside a runtime region's virtual range it is moved to the physical one. */
uint32_t physical_address(const HandedMap &map, uint32_t address, bool &converted) {
  converted = false;
  for (uint32_t offset = 0; offset + map.stride <= map.size; offset += map.stride) {
    const uint8_t *d = map.descriptors + offset;
    if (!(le32(d + DESC_ATTRIBUTE_HIGH) & EFI_MEMORY_RUNTIME_HIGH)) continue;
    const uint64_t physical = le64(d + DESC_PHYSICAL), virt = le64(d + DESC_VIRTUAL);
    if (virt == physical || address < virt || address - virt >= region_bytes(d)) continue;
    converted = true;
    return static_cast<uint32_t>(physical + (address - virt));
  }
  return address;
}

void guid_text(const Line &out, const uint8_t *g) {
  const Console &c = out.console;
  console_hex(c, le32(g), 8);
  console_char(c, '-');
  console_hex(c, le16(g + 4), 4);
  console_char(c, '-');
  console_hex(c, le16(g + 6), 4);
  console_char(c, '-');
  for (uint32_t i = 8; i < 16; ++i) {
    if (i == 10) console_char(c, '-');
    console_hex(c, g[i], 2);
  }
}

/* ---- The records, each printed as its fields ---- */

/* MemreserveHead: u32, u32, u64 */
void report_memreserve(const Line &out, const uint8_t *r) {
  out.hex("size", le32(r));
  out.hex("count", le32(r + 4));
  out.hex64("next", le32(r + 12), le32(r + 8));
}

/* CpuStateRecord: four words */
void report_cpu_state(const Line &out, const uint8_t *r) {
  out.hex("entry_cpsr", le32(r));
  out.hex("entry_control", le32(r + 4));
  out.hex("handover_cpsr", le32(r + 8));
  out.hex("handover_control", le32(r + 12));
}

/* MemoryMapSnapshot header: five words, a pad word, the descriptors; also
 * how many runtime descriptors it holds. */
void report_memory_map(const Line &out, const HandedMap &map, uint32_t address) {
  const uint8_t *r = at(address);
  const uint32_t map_size = le32(r), stride = le32(r + 4), buffer_size = le32(r + 16);
  out.hex("map_size", map_size);
  out.hex("desc_size", stride);
  out.hex("desc_version", le32(r + 8));
  out.hex("map_key", le32(r + 12));
  out.hex("buffer_size", buffer_size);
  if (stride < DESC_MIN_SIZE || map_size > buffer_size ||
      !readable(map, address, uint64_t{buffer_size} + 24)) {
    out.text(" descriptors=unreadable");
    return;
  }
  uint32_t runtime = 0;
  for (uint32_t offset = 0; offset + stride <= map_size; offset += stride) {
    if (le32(r + 24 + offset + DESC_ATTRIBUTE_HIGH) & EFI_MEMORY_RUNTIME_HIGH) ++runtime;
  }
  out.hex("runtime", runtime);
}

/* DisplayInfoRecord: 64 packed bytes; stray counts the non-zero bytes that
 * lie outside every field. */
void report_display(const Line &out, const uint8_t *r) {
  out.hex("type", r[0x0f], 2);
  out.hex("width", le16(r + 0x12), 4);
  out.hex("height", le16(r + 0x14), 4);
  out.hex("depth", le16(r + 0x16), 4);
  out.hex("base", le32(r + 0x18));
  out.hex("fb_size", le32(r + 0x1c));
  out.hex("line_length", le16(r + 0x24), 4);
  out.hex("red_bits", r[0x26], 2);
  out.hex("red_shift", r[0x27], 2);
  out.hex("green_bits", r[0x28], 2);
  out.hex("green_shift", r[0x29], 2);
  out.hex("blue_bits", r[0x2a], 2);
  out.hex("blue_shift", r[0x2b], 2);
  out.hex("reserved_bits", r[0x2c], 2);
  out.hex("reserved_shift", r[0x2d], 2);
  out.hex("one", le16(r + 0x32), 4);
  out.hex("flags", le32(r + 0x36));
  out.hex("base_high", le32(r + 0x3a));
  /* [first, end) byte ranges that no field covers */
  static constexpr uint8_t gaps[][2] = {{0x00, 0x0f}, {0x10, 0x12}, {0x20, 0x24},
                                        {0x2e, 0x32}, {0x34, 0x36}, {0x3e, 0x40}};
  uint32_t stray = 0;
  for (const auto &gap : gaps) {
    for (uint32_t i = gap[0]; i < gap[1]; ++i) stray += r[i] != 0;
  }
  out.hex("stray", stray, 2);
}

/* RandomSeedRecord: u32 size, then the seed bytes. */
void report_seed(const Line &out, const HandedMap &map, uint32_t address,
                 const uint32_t *crc_table) {
  const uint32_t size = le32(at(address));
  out.hex("seed_size", size);
  if (!readable(map, address, uint64_t{size} + 4)) {
    out.text(" seed=unreadable");
    return;
  }
  uint32_t nonzero = 0;
  for (uint32_t i = 0; i < size; ++i) nonzero += at(address)[4 + i] != 0;
  out.hex("nonzero", nonzero);
  out.hex("crc", crc32(crc_table, at(address) + 4, size));
}

/* InitrdLocation: base, size; the bytes' CRC when they are readable. */
void report_initrd(const Line &out, const HandedMap &map, const uint8_t *r,
                   const uint32_t *crc_table) {
  const uint32_t base = le32(r), size = le32(r + 4);
  out.hex("base", base);
  out.hex("size", size);
  if (readable(map, base, size)) out.hex("crc", crc32(crc_table, at(base), size));
  else out.text(" crc=unreadable");
}

/* Walks a copied TPM event log to its recorded end: format 1 is a run of
 * TCG_PCR_EVENT (32 bytes + EventSize), format 2 a TCG_PCR_EVENT header
 * whose TCG identification body lists the digest sizes, then TCG_PCR_EVENT2
 * events. Gives the number of events and whether the last one ends exactly
 * at the log's size. */
constexpr uint32_t TCG_EVENT_SIZE_OFFSET = 0x1c, TCG_EVENT_BODY = 0x20;
constexpr uint32_t SPEC_ID_ALGORITHM_COUNT = 0x38, SPEC_ID_DIGEST_SIZES = 0x3c;
constexpr uint32_t SPEC_ID_ALGORITHMS_LIMIT = 8;

bool spec_id_signature(const uint8_t *event) {
  static constexpr char expected[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                        'E', 'v', 'e', 'n', 't', '0', '3', '\0'};
  for (uint32_t i = 0; i < 16; ++i) {
    if (event[TCG_EVENT_BODY + i] != static_cast<uint8_t>(expected[i])) return false;
  }
  return true;
}

/* Size of the TCG_PCR_EVENT2 at offset, or 0 when it does not fit in limit. */
uint32_t event2_size(const uint8_t *log, uint32_t offset, uint32_t limit, const uint8_t *header,
                     uint32_t algorithms) {
  if (limit - offset < 12) return 0;
  const uint32_t digests = le32(log + offset + 8);
  if (digests != algorithms) return 0;
  uint32_t at_byte = offset + 12;
  for (uint32_t n = 0; n < digests; ++n) {
    if (limit - at_byte < 2) return 0;
    const uint32_t id = le16(log + at_byte);
    uint32_t size = 0xffffffff;
    for (uint32_t a = 0; a < algorithms; ++a) {
      const uint8_t *entry = header + SPEC_ID_DIGEST_SIZES + 4 * a;
      if (le16(entry) == id) { size = le16(entry + 2); break; }
    }
    if (size == 0xffffffff || limit - at_byte - 2 < size) return 0;
    at_byte += 2 + size;
  }
  if (limit - at_byte < 4) return 0;
  const uint32_t event_size = le32(log + at_byte);
  if (limit - at_byte - 4 < event_size) return 0;
  return at_byte + 4 + event_size - offset;
}

void report_event_log(const Line &out, const HandedMap &map, uint32_t address) {
  const uint8_t *r = at(address);
  const uint32_t log_size = le32(r), format = r[8];
  out.hex("log_size", log_size);
  out.hex("final_events_size", le32(r + 4));
  out.hex("format", format, 2);
  if (!readable(map, address, uint64_t{log_size} + 12)) {
    out.text(" walk=unreadable");
    return;
  }
  const uint8_t *log = r + 9;
  uint32_t events = 0, offset = 0;
  bool broken = false;
  if (format == 2) {
    /* the header event, then TCG_PCR_EVENT2 */
    uint32_t algorithms = 0;
    if (log_size < SPEC_ID_DIGEST_SIZES || !spec_id_signature(log) ||
        le32(log + TCG_EVENT_SIZE_OFFSET) > log_size - TCG_EVENT_BODY) {
      broken = true;
    } else {
      algorithms = le32(log + SPEC_ID_ALGORITHM_COUNT);
      offset = TCG_EVENT_BODY + le32(log + TCG_EVENT_SIZE_OFFSET);
      events = 1;
      broken = algorithms == 0 || algorithms > SPEC_ID_ALGORITHMS_LIMIT ||
               SPEC_ID_DIGEST_SIZES + 4 * algorithms > offset;
    }
    out.flag("spec_id", !broken);
    while (!broken && offset < log_size) {
      const uint32_t size = event2_size(log, offset, log_size, log, algorithms);
      if (size == 0) broken = true;
      offset += size;
      events += size != 0;
    }
  } else if (format == 1) {
    while (!broken && offset < log_size) {
      if (log_size - offset < TCG_EVENT_BODY ||
          log_size - offset - TCG_EVENT_BODY < le32(log + offset + TCG_EVENT_SIZE_OFFSET)) {
        broken = true;
      } else {
        offset += TCG_EVENT_BODY + le32(log + offset + TCG_EVENT_SIZE_OFFSET);
        ++events;
      }
    }
  } else {
    out.text(" walk=unknown");
    return;
  }
  out.hex("events", events);
  out.text(broken ? " walk=bad" : " walk=exact");
}

/* EFI_TCG2_FINAL_EVENTS_TABLE: Version u64, NumberOfEvents u64 */
void report_final_events(const Line &out, const uint8_t *r) {
  out.hex64("version", le32(r + 4), le32(r));
  out.hex64("number_of_events", le32(r + 12), le32(r + 8));
}

/* Bytes that a record's fixed part takes, for the readability check. */
uint32_t fixed_part(const uint8_t *guid) {
  if (same_guid(guid, MEMRESERVE_GUID)) return 16;
  if (same_guid(guid, CPU_STATE_GUID)) return 16;
  if (same_guid(guid, MEMORY_MAP_GUID)) return 24;
  if (same_guid(guid, DISPLAY_INFO_GUID)) return 64;
  if (same_guid(guid, RANDOM_SEED_GUID)) return 4;
  if (same_guid(guid, EVENT_LOG_GUID)) return 12;
  if (same_guid(guid, INITRD_GUID)) return 8;
  if (same_guid(guid, TCG2_FINAL_EVENTS_GUID)) return 16;
  return 0;
}

/* One configuration-table entry: its GUID, the table's address and the
 * memory type of the region that holds it, then the record's fields. */
void report_entry(const Line &out, const HandedMap &map, const uint8_t *entry,
                  const uint32_t *crc_table) {
  const uint32_t table = le32(entry + CONFIG_ENTRY_TABLE);
  out.text("ZK cfgtable guid=");
  guid_text(out, entry);
  out.hex("address", table);
  const uint32_t region = region_type(map, table);
  if (region == NO_REGION) out.text(" region=none");
  else out.hex("region", region, 2);
  const uint32_t fixed = fixed_part(entry);
  if (fixed && !readable(map, table, fixed)) {
    out.text(" record=unreadable");
  } else if (same_guid(entry, MEMRESERVE_GUID)) {
    report_memreserve(out, at(table));
  } else if (same_guid(entry, CPU_STATE_GUID)) {
    report_cpu_state(out, at(table));
  } else if (same_guid(entry, MEMORY_MAP_GUID)) {
    report_memory_map(out, map, table);
  } else if (same_guid(entry, DISPLAY_INFO_GUID)) {
    report_display(out, at(table));
  } else if (same_guid(entry, RANDOM_SEED_GUID)) {
    report_seed(out, map, table, crc_table);
  } else if (same_guid(entry, EVENT_LOG_GUID)) {
    report_event_log(out, map, table);
  } else if (same_guid(entry, INITRD_GUID)) {
    report_initrd(out, map, at(table), crc_table);
  } else if (same_guid(entry, TCG2_FINAL_EVENTS_GUID)) {
    report_final_events(out, at(table));
  }
  out.text("\n");
}

}  // namespace

void report_uefi_tables(const Line &out, const FdtBlob &blob, const uint32_t *crc_table) {
  const int chosen = fdt_node_at_path(blob, "/chosen", 7);
  uint32_t system_table;
  if (chosen < 0 || !chosen_address(blob, chosen, "zarvo,uefi-system-table", system_table)) return;
  out.text("ZK systab");
  out.hex("address", system_table);
  HandedMap map;
  if (!handed_map(blob, chosen, map)) {
    out.text(" map=none\n");
    return;
  }
  if (!readable(map, system_table, SYSTAB_READ_SIZE)) {
    out.text(" header=unreadable\n");
    report_memory_descriptors(out, map);
    return;
  }
  const uint8_t *header = at(system_table);
  const bool signature_ok =
      le32(header) == SYSTAB_SIGNATURE_LOW && le32(header + 4) == SYSTAB_SIGNATURE_HIGH;
  const uint32_t count = le32(header + SYSTAB_ENTRY_COUNT), tables = le32(header + SYSTAB_TABLES);
  bool converted;
  const uint32_t physical = physical_address(map, tables, converted);
  out.text(signature_ok ? " signature=ok" : " signature=bad");
  out.hex("entries", count);
  out.hex("tables", tables);
  out.hex("tables_physical", physical);
  out.flag("converted", converted);
  if (count > CONFIG_ENTRIES_LIMIT || !readable(map, physical, count * CONFIG_ENTRY_SIZE)) {
    out.text(" array=unreadable\n");
    report_memory_descriptors(out, map);
    return;
  }
  out.text("\n");
  report_memory_descriptors(out, map);
  for (uint32_t i = 0; i < count; ++i) {
    report_entry(out, map, at(physical + i * CONFIG_ENTRY_SIZE), crc_table);
  }
}
