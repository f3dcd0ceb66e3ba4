// The fake firmware's system table, its service functions and the call log.
#include "fake_uefi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_service.h"

namespace fake_uefi {

FakeFirmware *FakeFirmware::active_ = nullptr;

bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string guid_text(const EFI_GUID &guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

std::string utf8_from_utf16(const std::u16string &units) {
  std::string text;
  for (size_t i = 0; i < units.size(); i++) {
    uint32_t code_point = units[i];
    if (code_point >= 0xD800 && code_point <= 0xDBFF && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      i++;
    } else if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      code_point = 0xFFFD;
    }
    if (code_point < 0x80) {
      text += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      text += static_cast<char>(0xC0 | (code_point >> 6));
      text += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      text += static_cast<char>(0xE0 | (code_point >> 12));
      text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (code_point >> 18));
      text += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }
  return text;
}

// ---- Call log ----

void CallLog::fail_call(const std::string &service, unsigned nth, EFI_STATUS status) {
  faults.push_back({service, nth, status});
}

void CallLog::fail_every_call(const std::string &service, EFI_STATUS status) {
  faults.push_back({service, 0, status});
}

unsigned CallLog::count(const std::string &service) const {
  auto found = counts.find(service);
  return found == counts.end() ? 0 : found->second;
}

std::vector<std::string> CallLog::trace_without(const std::vector<std::string> &services) const {
  std::vector<std::string> kept;
  for (const std::string &name : trace) {
    bool dropped = false;
    for (const std::string &service : services)
      dropped = dropped || name == service;
    if (!dropped)
      kept.push_back(name);
  }
  return kept;
}

namespace {

// What a caller may still use once boot services are gone.
bool is_runtime_service(const std::string &service) {
  for (const char *name :
       {"SetVirtualAddressMap", "ConvertPointer", "GetVariable", "GetNextVariableName",
        "SetVariable"}) {
    if (service == name)
      return true;
  }
  return false;
}

}  // namespace

bool CallLog::enter(const char *service, EFI_STATUS *fault_status) {
  trace.push_back(service);
  unsigned call = ++counts[service];
  FakeFirmware &firmware = fw();
  if (firmware.exit.exited && !is_runtime_service(service)) {
    firmware.errors.push_back(std::string(service) + " called after ExitBootServices");
    *fault_status = EFI_UNSUPPORTED;
    return true;
  }
  for (const Fault &fault : faults) {
    if (fault.service == service && (fault.nth == 0 || fault.nth == call)) {
      *fault_status = fault.status;
      return true;
    }
  }
  return false;
}

// ---- Service functions ----
//
// Each records its call, answers an injected fault if one is due, and hands
// the work to its family. __builtin_return_address(0) is the caller in the
// code under test, since the code calls these through the tables directly.

namespace {

uintptr_t caller_of(void *return_address) { return reinterpret_cast<uintptr_t>(return_address); }

EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                         EFI_PHYSICAL_ADDRESS *memory) {
  FAKE_ENTER("AllocatePages");
  return fw().memory.allocate_pages(type, memory_type, pages, memory,
                                    caller_of(__builtin_return_address(0)));
}

EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  FAKE_ENTER("FreePages");
  return fw().memory.free_pages(memory, pages, caller_of(__builtin_return_address(0)));
}

EFI_STATUS GetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  FAKE_UNIMPLEMENTED("GetMemoryMap");
}

EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  FAKE_ENTER("AllocatePool");
  return fw().memory.allocate_pool(type, size, buffer, caller_of(__builtin_return_address(0)));
}

EFI_STATUS FreePool(void *buffer) {
  FAKE_ENTER("FreePool");
  return fw().memory.free_pool(buffer, caller_of(__builtin_return_address(0)));
}

EFI_STATUS CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, void *, EFI_EVENT *) {
  FAKE_UNIMPLEMENTED("CreateEvent");
}
EFI_STATUS SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { FAKE_UNIMPLEMENTED("SetTimer"); }
EFI_STATUS WaitForEvent(UINTN, EFI_EVENT *, UINTN *) { FAKE_UNIMPLEMENTED("WaitForEvent"); }
EFI_STATUS SignalEvent(EFI_EVENT) { FAKE_UNIMPLEMENTED("SignalEvent"); }
EFI_STATUS CloseEvent(EFI_EVENT) { FAKE_UNIMPLEMENTED("CloseEvent"); }
EFI_STATUS CheckEvent(EFI_EVENT) { FAKE_UNIMPLEMENTED("CheckEvent"); }

EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *guid,
                                    EFI_INTERFACE_TYPE type, void *interface) {
  FAKE_ENTER("InstallProtocolInterface");
  if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE)
    return EFI_INVALID_PARAMETER;
  if (*handle != nullptr && fw().protocols.find(*handle) == nullptr)
    return EFI_INVALID_PARAMETER;
  void *existing;
  if (*handle != nullptr && fw().protocols.lookup(*handle, *guid, &existing))
    return EFI_INVALID_PARAMETER;
  *handle = fw().protocols.install(*handle, *guid, interface);
  return EFI_SUCCESS;
}

EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, void *interface) {
  FAKE_ENTER("UninstallProtocolInterface");
  void *existing;
  if (guid == nullptr || !fw().protocols.lookup(handle, *guid, &existing) || existing != interface)
    return EFI_NOT_FOUND;
  fw().protocols.uninstall(handle, *guid);
  return EFI_SUCCESS;
}

EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
  FAKE_ENTER("HandleProtocol");
  return fw().protocols.handle_protocol(handle, guid, interface);
}

EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *, UINTN *size,
                        EFI_HANDLE *buffer) {
  FAKE_ENTER("LocateHandle");
  return fw().protocols.locate_handle(type, guid, size, buffer);
}

EFI_STATUS LocateDevicePath(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                            EFI_HANDLE *device) {
  FAKE_ENTER("LocateDevicePath");
  return fw().protocols.locate_device_path(guid, path, device);
}

EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table) {
  FAKE_ENTER("InstallConfigurationTable");
  return fw().tables.install(guid, table);
}

EFI_STATUS ExitBootServices(EFI_HANDLE, UINTN) { FAKE_UNIMPLEMENTED("ExitBootServices"); }

EFI_STATUS Stall(UINTN) {
  FAKE_ENTER("Stall");
  return EFI_SUCCESS;
}

EFI_STATUS DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  FAKE_UNIMPLEMENTED("DisconnectController");
}

EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface, EFI_HANDLE,
                        EFI_HANDLE, UINT32 attributes) {
  FAKE_ENTER("OpenProtocol");
  return fw().protocols.open_protocol(handle, guid, interface, attributes);
}

EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE, EFI_HANDLE) {
  FAKE_ENTER("CloseProtocol");
  return fw().protocols.close_protocol(handle, guid);
}

EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *,
                              UINTN *count, EFI_HANDLE **buffer) {
  FAKE_ENTER("LocateHandleBuffer");
  return fw().protocols.locate_handle_buffer(type, guid, count, buffer, fw().memory,
                                             caller_of(__builtin_return_address(0)));
}

EFI_STATUS LocateProtocol(const EFI_GUID *guid, void *, void **interface) {
  FAKE_ENTER("LocateProtocol");
  return fw().protocols.locate_protocol(guid, interface);
}

EFI_STATUS SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  FAKE_UNIMPLEMENTED("SetVirtualAddressMap");
}
EFI_STATUS ConvertPointer(UINTN, void **) { FAKE_UNIMPLEMENTED("ConvertPointer"); }
EFI_STATUS GetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *) {
  FAKE_UNIMPLEMENTED("GetVariable");
}
EFI_STATUS GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) {
  FAKE_UNIMPLEMENTED("GetNextVariableName");
}
EFI_STATUS SetVariable(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) {
  FAKE_UNIMPLEMENTED("SetVariable");
}

// ---- Console ----

FakeConsole &console_of(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return *reinterpret_cast<FakeConsole::Output *>(This)->console;
}

EFI_STATUS ConOutOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *text) {
  FAKE_ENTER("ConOut.OutputString");
  if (text == nullptr)
    return EFI_INVALID_PARAMETER;
  console_of(This).chunks.emplace_back(text);
  return EFI_SUCCESS;
}

EFI_STATUS ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  FAKE_ENTER("ConOut.Reset");
  return EFI_SUCCESS;
}

EFI_STATUS ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  FAKE_ENTER("ConIn.Reset");
  return EFI_SUCCESS;
}

EFI_STATUS ConInReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *key) {
  FAKE_ENTER("ConIn.ReadKeyStroke");
  FakeConsole &console = *reinterpret_cast<FakeConsole::Input *>(This)->console;
  if (key == nullptr)
    return EFI_INVALID_PARAMETER;
  if (console.keys.empty())
    return EFI_NOT_READY;
  *key = console.keys.front();
  console.keys.pop_front();
  return EFI_SUCCESS;
}

// ---- TCG2 ----

FakeTcg2 &tcg2_of(EFI_TCG2_PROTOCOL *This) {
  return *reinterpret_cast<FakeTcg2::Instance *>(This)->tcg2;
}

EFI_STATUS Tcg2GetEventLog(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT format,
                           EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                           BOOLEAN *truncated) {
  FAKE_ENTER("Tcg2.GetEventLog");
  FakeTcg2 &tcg2 = tcg2_of(This);
  auto log = tcg2.event_logs.find(format);
  if (log == tcg2.event_logs.end())
    return EFI_INVALID_PARAMETER;   // a format this TPM does not keep
  if (location != nullptr)
    *location = log->second.location;
  if (last_entry != nullptr)
    *last_entry = log->second.last_entry;
  if (truncated != nullptr)
    *truncated = log->second.truncated;
  return log->second.status;
}

constexpr uint32_t TCG2_PCR_COUNT = 24;

EFI_STATUS Tcg2HashLogExtendEvent(EFI_TCG2_PROTOCOL *This, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                  UINT64 length, EFI_TCG2_EVENT *event) {
  FAKE_ENTER("Tcg2.HashLogExtendEvent");
  FakeFirmware &firmware = fw();
  if (event == nullptr || event->Size < sizeof(UINT32) + event->Header.HeaderSize ||
      event->Header.HeaderSize != sizeof(EFI_TCG2_EVENT_HEADER) ||
      event->Header.PCRIndex >= TCG2_PCR_COUNT)
    return EFI_INVALID_PARAMETER;

  // The record must not reach past the allocation that holds it.
  uintptr_t record = reinterpret_cast<uintptr_t>(event);
  if (const Allocation *holder = firmware.memory.live_at(record)) {
    if (record + event->Size > holder->address + holder->size) {
      firmware.errors.push_back("HashLogExtendEvent: event record runs past its allocation");
      return EFI_INVALID_PARAMETER;
    }
  }
  FakeTcg2::Measurement measurement{};
  measurement.flags = flags;
  measurement.data_address = data;
  measurement.data_length = length;
  // Page 0 is memory on the target, but the host maps nothing there: a
  // range in it is measured by address alone.
  if (data >= EFI_PAGE_SIZE) {
    const uint8_t *data_bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(data));
    measurement.data.assign(data_bytes, data_bytes + length);
  }
  const uint8_t *event_bytes = reinterpret_cast<const uint8_t *>(event);
  measurement.event.assign(event_bytes, event_bytes + event->Size);
  measurement.pcr = event->Header.PCRIndex;
  measurement.event_type = event->Header.EventType;
  tcg2_of(This).measurements.push_back(std::move(measurement));
  return EFI_SUCCESS;
}

}  // namespace

// ---- The firmware ----

FakeFirmware::FakeFirmware(const Options &options) : memory(options.arena_bytes) {
  if (active_ != nullptr) {
    std::fprintf(stderr, "fake_uefi: only one FakeFirmware may exist at a time\n");
    std::abort();
  }
  active_ = this;
  memory.errors = &errors;

  boot_services.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  boot_services.Hdr.Revision = (2u << 16) | 70;
  boot_services.Hdr.HeaderSize = sizeof boot_services;
  boot_services.AllocatePages = AllocatePages;
  boot_services.FreePages = FreePages;
  boot_services.GetMemoryMap = GetMemoryMap;
  boot_services.AllocatePool = AllocatePool;
  boot_services.FreePool = FreePool;
  boot_services.CreateEvent = CreateEvent;
  boot_services.SetTimer = SetTimer;
  boot_services.WaitForEvent = WaitForEvent;
  boot_services.SignalEvent = SignalEvent;
  boot_services.CloseEvent = CloseEvent;
  boot_services.CheckEvent = CheckEvent;
  boot_services.InstallProtocolInterface = InstallProtocolInterface;
  boot_services.UninstallProtocolInterface = UninstallProtocolInterface;
  boot_services.HandleProtocol = HandleProtocol;
  boot_services.LocateHandle = LocateHandle;
  boot_services.LocateDevicePath = LocateDevicePath;
  boot_services.InstallConfigurationTable = InstallConfigurationTable;
  boot_services.ExitBootServices = ExitBootServices;
  boot_services.Stall = Stall;
  boot_services.DisconnectController = DisconnectController;
  boot_services.OpenProtocol = OpenProtocol;
  boot_services.CloseProtocol = CloseProtocol;
  boot_services.LocateHandleBuffer = LocateHandleBuffer;
  boot_services.LocateProtocol = LocateProtocol;

  runtime_services.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtime_services.Hdr.Revision = (2u << 16) | 70;
  runtime_services.Hdr.HeaderSize = sizeof runtime_services;
  runtime_services.SetVirtualAddressMap = SetVirtualAddressMap;
  runtime_services.ConvertPointer = ConvertPointer;
  runtime_services.GetVariable = GetVariable;
  runtime_services.GetNextVariableName = GetNextVariableName;
  runtime_services.SetVariable = SetVariable;

  console.output.console = &console;
  console.output.protocol.Reset = ConOutReset;
  console.output.protocol.OutputString = ConOutOutputString;
  console.output.protocol.Mode = &console.output.mode;
  console.input.console = &console;
  console.input.protocol.Reset = ConInReset;
  console.input.protocol.ReadKeyStroke = ConInReadKeyStroke;

  tcg2.instance.tcg2 = &tcg2;
  tcg2.instance.protocol.GetEventLog = Tcg2GetEventLog;
  tcg2.instance.protocol.HashLogExtendEvent = Tcg2HashLogExtendEvent;

  system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table_.Hdr.Revision = (2u << 16) | 70;
  system_table_.Hdr.HeaderSize = sizeof system_table_;
  system_table_.FirmwareVendor = u"Fake firmware";
  system_table_.ConsoleInHandle = protocols.install(
      nullptr, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &console.input.protocol);
  system_table_.ConIn = &console.input.protocol;
  system_table_.ConsoleOutHandle = protocols.install(
      nullptr, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &console.output.protocol);
  system_table_.ConOut = &console.output.protocol;
  system_table_.StandardErrorHandle = system_table_.ConsoleOutHandle;
  system_table_.StdErr = &console.output.protocol;
  system_table_.RuntimeServices = &runtime_services;
  system_table_.BootServices = &boot_services;
  tables.system_table = &system_table_;
  tables.publish();
}

FakeFirmware::~FakeFirmware() { active_ = nullptr; }

FakeFirmware &FakeFirmware::active() {
  if (active_ == nullptr) {
    std::fprintf(stderr, "fake_uefi: a firmware service was called with no FakeFirmware\n");
    std::abort();
  }
  return *active_;
}

void FakeFirmware::install_tcg2() {
  tcg2.handle = protocols.install(nullptr, EFI_TCG2_PROTOCOL_GUID, tcg2.protocol());
}

void FakeFirmware::remove_console_input() {
  system_table_.ConIn = nullptr;
  system_table_.ConsoleInHandle = nullptr;
}

// ---- Console helpers ----

std::u16string FakeConsole::units() const {
  std::u16string all;
  for (const std::u16string &chunk : chunks)
    all += chunk;
  return all;
}

std::string FakeConsole::text() const { return utf8_from_utf16(units()); }

}  // namespace fake_uefi
