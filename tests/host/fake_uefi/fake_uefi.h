// A fake UEFI firmware for host tests of the UEFI stub.
//
// One FakeFirmware object is a complete firmware: a system table whose boot-
// and runtime-services tables hold plain functions with the firmware's
// signatures, backed by one service family each:
//   calls     - the call trace (service names in call order) and fault
//               injection ("the n-th call of X answers status Y");
//   memory    - pool (heap blocks) and pages (a 2 MiB-aligned arena of real
//               memory), with a ledger of every allocation and release;
//   tables    - the configuration-table array (install, replace, remove);
//   protocols - handles and the protocols installed on them;
//   console   - ConOut (records every OutputString chunk) and ConIn (a queue
//               of key strokes);
//   tcg2      - a TCG2 protocol recording every HashLogExtendEvent.
// Trace names are the services' UEFI names ("AllocatePool"); protocol
// members are named "<Protocol>.<Member>" ("ConOut.OutputString",
// "Tcg2.HashLogExtendEvent").
//
// Services without a fake behind them yet (memory map, events, exit from
// boot services, variables, ...) answer EFI_UNSUPPORTED and note the call
// in `errors`. To extend the fake, give a family its own struct here and
// point the service slot at it; a test may also point any slot of
// `boot_services`, `runtime_services` or a protocol at its own function.
//
// Only one FakeFirmware may exist at a time: the service functions reach it
// through FakeFirmware::active(). The host test build is 32-bit ARM, so
// every address the fake hands out fits the stub's 32-bit arithmetic.
#ifndef ZARVO_TESTS_FAKE_UEFI_H
#define ZARVO_TESTS_FAKE_UEFI_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace fake_uefi {

bool operator==(const EFI_GUID &a, const EFI_GUID &b);
std::string guid_text(const EFI_GUID &guid);
// UTF-16 units as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_from_utf16(const std::u16string &units);

// Call trace and fault injection.
struct CallLog {
  struct Fault {
    std::string service;
    unsigned nth;             // 1 = the first call; 0 = every call
    EFI_STATUS status;
  };

  std::vector<std::string> trace;
  std::map<std::string, unsigned> counts;
  std::vector<Fault> faults;

  // The n-th call (from 1) of `service` does nothing and answers `status`.
  void fail_call(const std::string &service, unsigned nth, EFI_STATUS status);
  // Every call of `service` does nothing and answers `status`.
  void fail_every_call(const std::string &service, EFI_STATUS status);
  unsigned count(const std::string &service) const;
  // The trace without the entries of these services.
  std::vector<std::string> trace_without(const std::vector<std::string> &services) const;

  // Called first by every service: records the call and returns true with
  // the status to answer when a fault is due.
  bool enter(const char *service, EFI_STATUS *fault_status);
};

// One entry of the allocation ledger.
struct Allocation {
  enum Kind { POOL, PAGES };
  Kind kind;
  EFI_MEMORY_TYPE memory_type;
  uintptr_t address;
  uint32_t size;              // bytes asked for (pool) or pages * 4096
  uint32_t pages;             // pages only
  uint32_t pages_freed;       // pages only: FreePages may give back parts
  bool freed;                 // pool freed, or every page given back
  unsigned allocated_at;      // order of the memory events, from 1
  unsigned freed_at;          // 0 while live; pages: the last release
  uintptr_t caller;           // return address into the code that asked
  std::string owner;          // FakeMemory::owner when it was made

  bool live() const { return !freed; }
};

// Pool and pages backed by real memory.
struct FakeMemory {
  static constexpr uint8_t NEW_POOL_FILL = 0xA5;   // bytes the caller never wrote
  static constexpr uint8_t FREED_FILL = 0xDD;      // bytes given back

  explicit FakeMemory(uint32_t arena_bytes);
  ~FakeMemory();
  FakeMemory(const FakeMemory &) = delete;
  FakeMemory &operator=(const FakeMemory &) = delete;

  // The page arena: [arena_base, arena_base + arena_size), 2 MiB aligned.
  uintptr_t arena_base() const { return reinterpret_cast<uintptr_t>(arena_); }
  uint32_t arena_size() const { return arena_size_; }
  // Whether every page of [address, address + pages * 4096) is free.
  bool pages_free(uintptr_t address, uint32_t pages) const;

  std::vector<Allocation> ledger;
  std::string owner;          // tag written into new ledger entries
  bool fill_new_pages = true; // fill fresh pages with NEW_POOL_FILL too

  std::vector<const Allocation *> live() const;
  std::vector<const Allocation *> live_of(Allocation::Kind kind) const;
  // The live allocation that contains `address`, or null.
  const Allocation *live_at(uintptr_t address) const;

  // The services, with the caller's return address for the ledger.
  EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer, uintptr_t caller);
  EFI_STATUS free_pool(void *buffer, uintptr_t caller);
  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                            EFI_PHYSICAL_ADDRESS *memory, uintptr_t caller);
  EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages, uintptr_t caller);

  std::vector<std::string> *errors = nullptr;

 private:
  static constexpr int32_t FREE_PAGE = -1;
  uint8_t *arena_ = nullptr;
  uint32_t arena_size_ = 0;
  void *mapping_ = nullptr;
  uint32_t mapping_size_ = 0;
  std::vector<int32_t> page_owner_;   // ledger index per arena page
  unsigned next_event_ = 1;
  std::vector<void *> quarantine_;    // freed pool blocks, kept until the end

  uint32_t page_index(uintptr_t address) const;
  bool find_pages_top_down(uint32_t pages, uint64_t last_byte_limit, uint32_t *first) const;
  void take_pages(uint32_t first, uint32_t pages, EFI_MEMORY_TYPE type, uintptr_t caller);
  void note_error(const std::string &text);
};

// The configuration-table array of the system table.
struct FakeConfigTables {
  struct Change {
    EFI_GUID guid;
    void *table;              // null: a removal
    EFI_STATUS status;
  };

  std::vector<EFI_CONFIGURATION_TABLE> entries;
  std::vector<Change> history;        // every InstallConfigurationTable call

  // The table under `guid`, or null.
  void *find(const EFI_GUID &guid) const;
  // Test set-up: add an entry without a service call (duplicates allowed).
  void add(const EFI_GUID &guid, void *table);
  EFI_STATUS install(const EFI_GUID *guid, void *table);

  EFI_SYSTEM_TABLE *system_table = nullptr;   // kept in step with `entries`
  void publish();
};

// Handles and their protocols.
struct FakeProtocols {
  struct Handle {
    std::vector<std::pair<EFI_GUID, void *>> protocols;   // in install order
  };

  // Handles in creation order; an EFI_HANDLE is the address of its Handle.
  std::vector<std::unique_ptr<Handle>> handles;

  EFI_HANDLE create_handle();
  // Installs `interface` on `handle` (a new handle when null); returns it.
  EFI_HANDLE install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  bool uninstall(EFI_HANDLE handle, const EFI_GUID &guid);
  Handle *find(EFI_HANDLE handle) const;
  // The interface of `guid` on `handle`; false when it has none.
  bool lookup(EFI_HANDLE handle, const EFI_GUID &guid, void **interface) const;
  std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid) const;

  EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface);
  EFI_STATUS open_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface,
                           UINT32 attributes);
  EFI_STATUS close_protocol(EFI_HANDLE handle, const EFI_GUID *guid);
  EFI_STATUS locate_protocol(const EFI_GUID *guid, void **interface);
  EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, UINTN *size,
                           EFI_HANDLE *buffer);
  EFI_STATUS locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid,
                                  UINTN *count, EFI_HANDLE **buffer, FakeMemory &memory,
                                  uintptr_t caller);
  EFI_STATUS locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                EFI_HANDLE *device);

 private:
  std::vector<EFI_HANDLE> search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid) const;
};

// ConOut and ConIn.
struct FakeConsole {
  struct Output {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
    SIMPLE_TEXT_OUTPUT_MODE mode;
    FakeConsole *console;
  };
  struct Input {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
    FakeConsole *console;
  };

  Output output{};
  Input input{};
  std::vector<std::u16string> chunks;   // one per OutputString call, as written
  std::deque<EFI_INPUT_KEY> keys;       // what ReadKeyStroke hands out

  std::u16string units() const;         // all chunks, joined
  std::string text() const;             // the same as UTF-8
  void clear() { chunks.clear(); }
};

// A TCG2 protocol (TPM present) once install() has put it on a handle.
struct FakeTcg2 {
  struct Instance {
    EFI_TCG2_PROTOCOL protocol;
    FakeTcg2 *tcg2;
  };
  struct Measurement {
    UINT64 flags;
    EFI_PHYSICAL_ADDRESS data_address;
    UINT64 data_length;
    std::vector<uint8_t> data;          // the bytes that were hashed (none read from page 0)
    std::vector<uint8_t> event;         // the whole event record, Size bytes
    uint32_t pcr;
    uint32_t event_type;
  };
  struct EventLog {
    EFI_STATUS status;
    EFI_PHYSICAL_ADDRESS location;
    EFI_PHYSICAL_ADDRESS last_entry;
    BOOLEAN truncated;
  };

  Instance instance{};
  EFI_HANDLE handle = nullptr;
  std::vector<Measurement> measurements;
  std::map<EFI_TCG2_EVENT_LOG_FORMAT, EventLog> event_logs;   // GetEventLog answers

  EFI_TCG2_PROTOCOL *protocol() { return &instance.protocol; }
};

// ---- Events, timers and graphics output (fake_events.cpp, fake_graphics.cpp) ----

// Events and timers on a simulated clock: nothing really waits. WaitForEvent
// moves the clock on to the first moment one of its events is signalled
// (a timer falling due, a key stroke arriving), Stall by its microseconds.
// ConIn's WaitForKey is signalled while FakeConsole::keys is not empty; keys
// scheduled with press_key_at join that queue when the clock reaches them.
// FakeFirmware::install_events() puts these services into the tables.
struct FakeEvents {
  struct Event {
    uint32_t type;
    EFI_TPL notify_tpl;
    EFI_EVENT_NOTIFY notify;
    void *context;
    bool key_event;           // ConIn's WaitForKey: the firmware's own
    bool closed;
    bool armed;               // a timer set and not fallen due yet
    bool signalled;           // a timer that fell due, until waited for
    uint64_t due;             // clock value at which an armed timer falls due
    uint64_t period;          // periodic timers: the re-arm interval
  };
  struct TimerSetting {
    EFI_EVENT event;
    EFI_TIMER_DELAY type;
    UINT64 trigger_time;      // 100 ns units
  };
  struct ScheduledKey {
    uint64_t at;              // clock value
    EFI_INPUT_KEY key;
  };

  uint64_t now = 0;                               // the clock, in 100 ns units
  std::vector<std::unique_ptr<Event>> events;     // in creation order
  std::vector<TimerSetting> timer_settings;       // every SetTimer call
  std::vector<UINTN> stalls;                      // microseconds of every Stall call
  std::vector<ScheduledKey> scheduled_keys;       // not arrived yet, in time order
  EFI_EVENT key_event = nullptr;

  // A key stroke that arrives `microseconds` after clock 0.
  void press_key_at(uint64_t microseconds, EFI_INPUT_KEY key);
  uint64_t now_microseconds() const { return now / 10; }
  // Events made by CreateEvent and not closed yet.
  unsigned open_events() const;
  Event *find(EFI_EVENT event) const;
};

// One graphics output protocol on its own handle. Mode.Info points at
// `current_info`, the firmware's own copy of the current mode (not pool
// memory: freeing it is misuse). QueryMode hands out a pool copy
// (EfiBootServicesData, in the ledger) that the caller must free; SetMode
// copies the mode into `current_info`. Fault injection by trace name
// ("Gop.QueryMode", "Gop.SetMode") or per mode number below.
struct FakeGop {
  struct Instance {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
    FakeGop *gop;
  };

  Instance instance{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info{};
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
  std::vector<uint32_t> unqueryable;      // QueryMode answers EFI_DEVICE_ERROR
  std::vector<uint32_t> unsettable;       // SetMode answers EFI_DEVICE_ERROR
  std::vector<uint32_t> query_mode_calls; // mode numbers, in call order
  std::vector<uint32_t> set_mode_calls;
  EFI_HANDLE handle = nullptr;

  EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol() { return &instance.protocol; }
};

// Mode information as a firmware reports it; PixelsPerScanLine defaults to
// the width.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(uint32_t width, uint32_t height,
                                              EFI_GRAPHICS_PIXEL_FORMAT format,
                                              EFI_PIXEL_BITMASK masks = {},
                                              uint32_t pixels_per_scan_line = 0);

// ---- Variables, random numbers, TPM event logs, processor (fake_facts.cpp) ----

// The variable store behind GetVariable, once FakeFirmware::install_variables()
// has put it into the runtime services. Answers as UEFI firmware does:
// EFI_NOT_FOUND for an unknown name and vendor, EFI_BUFFER_TOO_SMALL with the
// size needed, the attributes (when asked for) and data on success.
struct FakeVariables {
  struct Variable {
    std::u16string name;
    EFI_GUID vendor;
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  struct Read {
    std::u16string name;
    EFI_GUID vendor;
    bool attributes_asked;
    UINTN size_in;            // *DataSize when called
    EFI_STATUS status;
  };

  std::vector<Variable> variables;
  std::vector<Read> reads;                       // every GetVariable call, in order
  std::map<std::u16string, EFI_STATUS> faults;   // reads of this name answer this

  // Adds the variable, or replaces the one of the same name and vendor.
  void set(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
           std::vector<uint8_t> data);
};

// EFI_RNG_PROTOCOL once FakeFirmware::install_rng() has put it on a handle.
// GetRNG ("Rng.GetRNG") writes bytes counting up from `next_byte` (going
// on from call to call); it answers EFI_UNSUPPORTED for an algorithm it does
// not offer (the raw one unless `raw_supported`; the default, null, always
// works). A buffer that runs past its pool allocation is misuse.
struct FakeRng {
  struct Instance {
    EFI_RNG_PROTOCOL protocol;
    FakeRng *rng;
  };
  struct Request {
    bool default_algorithm;   // null algorithm
    EFI_GUID algorithm;       // when not the default
    UINTN length;
    uintptr_t buffer;
    EFI_STATUS status;
  };

  Instance instance{};
  EFI_HANDLE handle = nullptr;
  bool raw_supported = true;
  uint8_t next_byte = 1;
  std::vector<Request> requests;

  EFI_RNG_PROTOCOL *protocol() { return &instance.protocol; }
};

// TPM event-log records in the TCG layouts (little-endian, packed), for
// FakeFirmware::publish_event_log and publish_final_events.
struct TcgDigestSize {
  uint16_t algorithm;
  uint16_t size;
};
struct TcgDigest {
  uint16_t algorithm;
  std::vector<uint8_t> bytes;
};
constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000b;
// TCG_PCR_EVENT: 20 digest bytes of `digest_fill`, then EventSize and data.
std::vector<uint8_t> tcg_pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data,
                                   uint8_t digest_fill = 0x11);
// The header event of a format-2 log: a TCG_PCR_EVENT (PCR 0, EV_NO_ACTION,
// zero digest) carrying the TCG identification structure with this algorithm
// list and `vendor_info_size` bytes of vendor information.
std::vector<uint8_t> tcg_spec_id_header(const std::vector<TcgDigestSize> &algorithms,
                                        uint8_t vendor_info_size = 0);
// TCG_PCR_EVENT2: digest count, the digests (id then bytes), EventSize, data.
std::vector<uint8_t> tcg_pcr_event2(uint32_t pcr, uint32_t type,
                                    const std::vector<TcgDigest> &digests,
                                    const std::vector<uint8_t> &data);

// The processor that the stub reads its state from: the host test build
// links these values in place of the processor's registers (cpu_read_cpsr
// and its kin, uefi_stub/cpu_state.h). Reading HSCTLR outside HYP mode is
// misuse (an undefined instruction on a real processor).
struct FakeProcessor {
  uint32_t cpsr = 0x600001d3;       // SVC mode, A, I and F masked
  uint32_t sctlr = 0x00c5187d;      // MMU and caches on
  uint32_t hsctlr = 0x30c50818;     // HYP MMU off
  uint32_t id_mmfr0 = 0x10201105;   // VMSA support 5: long descriptors
  std::vector<std::string> reads;   // "CPSR", "SCTLR", "HSCTLR", "ID_MMFR0" in order
};

// ---- Memory map (fake_memory_map.cpp) ----
// GetMemoryMap once FakeFirmware::install_memory_map() has put it in the
// boot services. By default the map is read from the page arena at each
// call: runs of free pages as EfiConventionalMemory and allocated pages with
// their memory type (adjacent runs of one type merged), in address order,
// followed by `extra`. A test may set `fixed` instead, which is then the
// whole map. Descriptors are written `descriptor_size` bytes apart, the
// bytes behind the 40 of each filled with DESCRIPTOR_PAD_FILL.
// The map key moves on with every memory event (pool or pages, taken or
// given back), every successful configuration-table change and every
// touch(); a stale key is one that differs from map_key().
// GetMemoryMap answers as the UEFI rules say: EFI_BUFFER_TOO_SMALL with the
// size needed when *MemoryMapSize is too small (descriptor size and version
// are reported then too, the key is not), EFI_INVALID_PARAMETER for a null
// size or for a null map that would be big enough. A buffer that is part of
// a live allocation but shorter than the size it claims is misuse.
struct FakeMemoryMap {
  static constexpr uint8_t DESCRIPTOR_PAD_FILL = 0xEE;
  static constexpr UINT64 RAM_ATTRIBUTES = 0xF;   // UC | WC | WT | WB

  UINTN descriptor_size = 48;
  // When set, what GetMemoryMap answers as DescriptorSize in place of
  // descriptor_size, which still lays the map out: a firmware that
  // misreports its stride.
  std::optional<UINTN> reported_descriptor_size;
  UINT32 descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  std::vector<EFI_MEMORY_DESCRIPTOR> extra;
  std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> fixed;
  // Written right behind the valid descriptors when the buffer has room
  // for it, as stale data from an earlier reading would lie there.
  std::optional<EFI_MEMORY_DESCRIPTOR> stale_after_map;
  // Runs at each GetMemoryMap call (1 = the first), before the map is read;
  // a test can grow or change the map between a probe and the reading.
  std::function<void(unsigned call)> before_call;
  unsigned touches = 0;

  void touch() { touches++; }
  // From GetMemoryMap call `first_call` on (1 = the first), DescriptorSize is
  // answered as `size`: a size that can hold a descriptor lays the map out
  // too, a smaller one is only misreported. Takes the before_call slot.
  void answer_descriptor_size_from(unsigned first_call, UINTN size);
  UINTN map_key() const;
  // The map that a call would report now.
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors() const;
  // Bytes a reading of descriptors() needs.
  UINTN map_size() const;

  EFI_STATUS get(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size_out,
                 UINT32 *version);
};

// Descriptor sizes that a firmware may report, for the tables of every road
// that reads the map: below sizeof(EFI_MEMORY_DESCRIPTOR), 0 included, no
// reading can be stepped through.
inline constexpr UINTN REPORTED_DESCRIPTOR_SIZES[] = {0, 8, 39, 40, 48};
inline bool descriptor_size_usable(UINTN size) { return size >= sizeof(EFI_MEMORY_DESCRIPTOR); }
inline std::string descriptor_size_name(UINTN size) { return "Stride" + std::to_string(size); }

EFI_MEMORY_DESCRIPTOR memory_descriptor(EFI_MEMORY_TYPE type, UINT64 start, UINT64 pages,
                                        UINT64 attribute = FakeMemoryMap::RAM_ATTRIBUTES);
// The descriptors in `size` bytes written `stride` bytes apart.
std::vector<EFI_MEMORY_DESCRIPTOR> read_memory_map(const void *buffer, UINTN size, UINTN stride);

// ---- Exit from boot services, virtual address map (fake_exit.cpp) ----
// ExitBootServices and SetVirtualAddressMap once FakeFirmware::install_exit()
// has put them in the tables. ExitBootServices answers EFI_INVALID_PARAMETER
// for a map key other than memory_map.map_key() or, when `image_handle` is
// set, for another image handle; otherwise EFI_SUCCESS, and boot services are
// gone from then on (`exited`, the trace position in `exit_trace_index`):
// every later call but those of the runtime services (SetVirtualAddressMap,
// ConvertPointer and the variable services) is misuse, noted in `errors`
// and refused with EFI_UNSUPPORTED, doing nothing; boot services and the
// protocols alike, ExitBootServices itself included.
// `before_exit` runs at each call (1 = the first) before the key is checked,
// so a test can let the map change there (memory_map.touch()).
// SetVirtualAddressMap keeps a copy of the map it is given and answers
// EFI_SUCCESS; a call before the exit, a second call, or a map size that is
// not a whole number of descriptors is misuse. CallLog faults apply to both
// ("ExitBootServices", "SetVirtualAddressMap"): the call then does nothing.
struct FakeExit {
  struct ExitCall {
    EFI_HANDLE image;
    UINTN map_key;            // as given
    UINTN current_key;        // memory_map.map_key() at the call
    EFI_STATUS status;
  };
  struct VirtualMapCall {
    UINTN memory_map_size;
    UINTN descriptor_size;
    UINT32 descriptor_version;
    uintptr_t virtual_map;
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;   // read at descriptor_size stride
  };

  EFI_HANDLE image_handle = nullptr;
  std::function<void(unsigned call)> before_exit;
  std::vector<ExitCall> exit_calls;
  std::vector<VirtualMapCall> virtual_map_calls;
  bool exited = false;
  size_t exit_trace_index = 0;

  // The call trace behind the successful ExitBootServices.
  std::vector<std::string> calls_after_exit(const CallLog &calls) const;
};

class FakeFirmware {
 public:
  struct Options {
    uint32_t arena_bytes = 64u << 20;
  };

  FakeFirmware() : FakeFirmware(Options{}) {}
  explicit FakeFirmware(const Options &options);
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  static FakeFirmware &active();

  EFI_SYSTEM_TABLE *system_table() { return &system_table_; }
  // Puts the TCG2 protocol on a new handle.
  void install_tcg2();
  // Drops ConIn from the system table (firmware without console input).
  void remove_console_input();

  EFI_BOOT_SERVICES boot_services{};
  EFI_RUNTIME_SERVICES runtime_services{};
  CallLog calls;
  FakeMemory memory;
  FakeConfigTables tables;
  FakeProtocols protocols;
  FakeConsole console;
  FakeTcg2 tcg2;

  // ---- Events, timers and graphics output (fake_events.cpp, fake_graphics.cpp) ----
  FakeEvents events;
  std::vector<std::unique_ptr<FakeGop>> gops;   // in handle order
  // Points CreateEvent, SetTimer, WaitForEvent, CloseEvent and Stall at the
  // simulated clock and gives ConIn its WaitForKey event.
  void install_events();
  // A GOP with these modes, `current` set, on a new handle; with the
  // console-out device marker (EFI_CONSOLE_OUT_DEVICE_GUID, no interface) on
  // the same handle when `console_out`.
  FakeGop &add_gop(const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> &modes,
                   uint32_t current, bool console_out);

  // ---- Variables, random numbers, TPM event logs, processor (fake_facts.cpp) ----
  FakeVariables variables;
  FakeRng rng;
  FakeProcessor processor;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> published_logs;   // stable storage
  // Points GetVariable at `variables`.
  void install_variables();
  // Puts the RNG protocol on a new handle.
  void install_rng();
  // The events back to back in memory that the fake keeps; GetEventLog for
  // `format` answers `status`, the log's address and the address of its
  // last event (0 when there is none). Returns that answer, for tweaking.
  // The TCG2 protocol must be installed for the stub to find it.
  FakeTcg2::EventLog &publish_event_log(EFI_TCG2_EVENT_LOG_FORMAT format,
                                        const std::vector<std::vector<uint8_t>> &events,
                                        EFI_STATUS status = EFI_SUCCESS);
  // An EFI_TCG2_FINAL_EVENTS_TABLE (Version 1, this NumberOfEvents, the
  // events from offset 0x10) under its GUID; returns its address.
  const uint8_t *publish_final_events(uint64_t number_of_events,
                                      const std::vector<std::vector<uint8_t>> &events);

  // ---- Memory map (fake_memory_map.cpp) ----
  FakeMemoryMap memory_map;
  // Points GetMemoryMap at memory_map.
  void install_memory_map();

  // ---- Exit from boot services, virtual address map (fake_exit.cpp) ----
  FakeExit exit;
  // Points ExitBootServices and SetVirtualAddressMap at `exit`.
  void install_exit();
  // Misuse the fake noticed: bad frees, unknown handles, unimplemented
  // services called, reads the firmware could not make.
  std::vector<std::string> errors;

 private:
  EFI_SYSTEM_TABLE system_table_{};
  static FakeFirmware *active_;
};

// ---- Files, Load File 2 and PCI I/O (fake_files.cpp) ----
// Attachments to a FakeFirmware: a test constructs them with its firmware
// (after it, so that they go first). Their calls join the call trace, and
// CallLog faults apply to them, under the names "SimpleFileSystem.OpenVolume",
// "File.Open", "File.Close", "File.Read", "File.GetInfo", "LoadFile2.LoadFile",
// "PciIo.GetLocation", "PciIo.Pci.Read", "PciIo.Pci.Write" and
// "DisconnectController". Misuse goes to the firmware's `errors`.

// A read-only volume of in-memory files: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on
// a handle of its own (give it to the loaded image as its DeviceHandle).
// Paths are root-relative, '\'-separated, matched exactly; the empty path
// names the root directory, which reads as empty.
struct FakeVolume {
  struct File {
    std::vector<uint8_t> data;
    uint64_t reported_size = 0;   // FileSize that GetInfo reports (add_file: data.size())
    uint32_t read_chunk = 0;      // most bytes one Read delivers; 0: all that is asked
    uint32_t read_overstated = 0; // a Read reports this many bytes more than it delivered
  };
  struct OpenFile {
    EFI_FILE_PROTOCOL protocol;   // first: the handle handed out is its address
    FakeVolume *volume;
    std::u16string path;
    bool directory;
    uint64_t position;
    bool closed;
  };

  explicit FakeVolume(FakeFirmware &firmware);
  FakeVolume(const FakeVolume &) = delete;
  FakeVolume &operator=(const FakeVolume &) = delete;

  File &add_file(const std::u16string &path, std::vector<uint8_t> data);
  // Handles opened (the root included) and not closed yet.
  unsigned open_handles() const;

  EFI_HANDLE handle = nullptr;
  std::map<std::u16string, File> files;
  std::vector<std::u16string> opened;   // every name given to Open, in order
  std::vector<std::unique_ptr<OpenFile>> handles;

  struct Instance {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    FakeVolume *volume;
  };
  Instance instance{};
  FakeFirmware &firmware;
};

// A boot loader's Load File 2 provider on a handle of its own, whose device
// path is the initrd media path unless another is given. LoadFile answers
// EFI_BUFFER_TOO_SMALL and the size when *BufferSize is too small, else
// copies `data` into the buffer; `answer`, when set, replaces that.
struct FakeLoadFile2 {
  struct Call {
    EFI_DEVICE_PATH_PROTOCOL *file_path;
    BOOLEAN boot_policy;
    UINTN size_in;
    UINTN size_out;
    void *buffer;
    EFI_STATUS status;
  };
  struct Instance {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    FakeLoadFile2 *provider;
  };

  FakeLoadFile2(FakeFirmware &firmware, std::vector<uint8_t> data,
                std::vector<uint8_t> device_path = {});
  FakeLoadFile2(const FakeLoadFile2 &) = delete;
  FakeLoadFile2 &operator=(const FakeLoadFile2 &) = delete;

  // The initrd media path: one vendor media node and the end node.
  static std::vector<uint8_t> initrd_media_path();

  std::vector<uint8_t> data;
  std::vector<uint8_t> device_path;
  EFI_STATUS (*answer)(FakeLoadFile2 &self, UINTN *size, void *buffer) = nullptr;
  std::vector<Call> calls;
  EFI_HANDLE handle = nullptr;
  Instance instance{};
  FakeFirmware &firmware;
};

// PCI functions, each with EFI_PCI_IO_PROTOCOL on its own handle and 256
// bytes of configuration space, and the DisconnectController service (the
// firmware's slot points at the bus while it exists). Configuration access
// must be 16-bit, one unit at a time.
struct FakePciBus {
  struct Device {
    EFI_PCI_IO_PROTOCOL protocol;   // first: the interface handed out is its address
    FakePciBus *bus;
    EFI_HANDLE handle;
    UINTN segment, bus_number, device_number, function_number;
    uint8_t config[256];
    EFI_STATUS location_status;
    std::map<uint32_t, EFI_STATUS> read_failures;   // configuration offset: status
    EFI_STATUS write_status;
    EFI_STATUS disconnect_status;
    unsigned disconnects;
    std::vector<std::pair<uint32_t, uint16_t>> writes;   // offset, value

    uint16_t config_word(uint32_t offset) const;
    void set_config_word(uint32_t offset, uint16_t value);
  };

  explicit FakePciBus(FakeFirmware &firmware);
  ~FakePciBus();
  FakePciBus(const FakePciBus &) = delete;
  FakePciBus &operator=(const FakePciBus &) = delete;

  // A function on `bus` with the class word (base class, sub-class) and
  // the command register given.
  Device &add_device(UINTN bus, UINTN device, uint16_t class_code, uint16_t command);

  std::vector<std::unique_ptr<Device>> devices;   // in handle order
  std::vector<EFI_HANDLE> disconnected;           // DisconnectController calls, in order
  FakeFirmware &firmware;
  static FakePciBus *active;

 private:
  EFI_STATUS (*previous_disconnect_)(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) = nullptr;
};

}  // namespace fake_uefi

#endif
