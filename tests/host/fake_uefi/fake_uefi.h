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
#include <map>
#include <memory>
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
    std::vector<uint8_t> data;          // the bytes that were hashed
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
  // Misuse the fake noticed: bad frees, unknown handles, unimplemented
  // services called, reads the firmware could not make.
  std::vector<std::string> errors;

 private:
  EFI_SYSTEM_TABLE system_table_{};
  static FakeFirmware *active_;
};

}  // namespace fake_uefi

#endif
