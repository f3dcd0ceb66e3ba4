// The fake firmware's variable store, RNG protocol, TPM event logs and the
// processor registers that the stub reads (see fake_uefi.h).
#include <cstring>

#include "fake_service.h"
#include "uefi_stub/cpu_state.h"

namespace fake_uefi {

namespace {

// Appends the low byte first, whatever the host's byte order: 0x1234 becomes 34 12. put32 and
// put64 build on this by writing their low half first.
void put16(std::vector<uint8_t> &bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t> &bytes, uint32_t value) {
  put16(bytes, static_cast<uint16_t>(value));
  put16(bytes, static_cast<uint16_t>(value >> 16));
}

void put64(std::vector<uint8_t> &bytes, uint64_t value) {
  put32(bytes, static_cast<uint32_t>(value));
  put32(bytes, static_cast<uint32_t>(value >> 32));
}

// Bytes behind every published log, so that a copy reaching past the
// log's end shows.
constexpr uint8_t LOG_GUARD_FILL = 0xEE;
constexpr size_t LOG_GUARD_BYTES = 64;

// ---- Variables ----

EFI_STATUS read_variable(FakeVariables &store, const CHAR16 *name, const EFI_GUID *vendor,
                         UINT32 *attributes, UINTN *size, void *data) {
  // The order of the checks decides the answer: missing pointers first, then a planted fault, then
  // the lookup. Faults are keyed by name alone, so one applies under every vendor GUID, even if
  // the variable does not exist.
  if (name == nullptr || vendor == nullptr || size == nullptr)
    return EFI_INVALID_PARAMETER;
  std::u16string wanted(name);
  auto fault = store.faults.find(wanted);
  if (fault != store.faults.end())
    return fault->second;
  for (const FakeVariables::Variable &variable : store.variables) {
    if (variable.name != wanted || !(variable.vendor == *vendor))
      continue;
    UINTN needed = static_cast<UINTN>(variable.data.size());
    // A size probe with *size 0 and no buffer ends here: for a 5-byte variable it gets 5 back in
    // *size. The null test on data comes later so that such a probe is not refused as invalid.
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr && needed != 0)
      return EFI_INVALID_PARAMETER;
    std::memcpy(data, variable.data.data(), needed);
    *size = needed;
    if (attributes != nullptr)
      *attributes = variable.attributes;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size,
                       void *data) {
  FAKE_ENTER("GetVariable");
  FakeVariables &store = fw().variables;
  // Built before the lookup because read_variable overwrites *size; the record has to keep the
  // size the caller offered. Null name and vendor are logged as empty values, so even a malformed
  // call leaves a record.
  FakeVariables::Read read{name != nullptr ? std::u16string(name) : std::u16string(),
                           vendor != nullptr ? *vendor : EFI_GUID{}, attributes != nullptr,
                           size != nullptr ? *size : 0, EFI_SUCCESS};
  read.status = read_variable(store, name, vendor, attributes, size, data);
  store.reads.push_back(read);
  return read.status;
}

// ---- Random numbers ----

FakeRng &rng_of(EFI_RNG_PROTOCOL *This) {
  // The cast relies on the protocol being the first member of Instance, so that both share one
  // address. install_rng sets the rng pointer followed here.
  return *reinterpret_cast<FakeRng::Instance *>(This)->rng;
}

EFI_STATUS RngGetInfo(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *) {
  FAKE_UNIMPLEMENTED("Rng.GetInfo");
}

// A null algorithm means the default and is accepted; a named one passes only if it is the raw
// algorithm and raw_supported is set. The output is a running count rather than random data, which
// lets a test predict each byte.
EFI_STATUS fill_random(FakeRng &rng, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                       UINT8 *value) {
  if (value == nullptr || length == 0)
    return EFI_INVALID_PARAMETER;
  if (algorithm != nullptr && !(rng.raw_supported && *algorithm == EFI_RNG_ALGORITHM_RAW))
    return EFI_UNSUPPORTED;
  uintptr_t buffer = reinterpret_cast<uintptr_t>(value);
  // The bounds check applies only when the buffer starts in a live allocation of the fake; a
  // buffer elsewhere, such as on the stack, is filled without it.
  if (const Allocation *holder = fw().memory.live_at(buffer)) {
    if (buffer + length > holder->address + holder->size) {
      fw().errors.push_back("GetRNG: buffer runs past its allocation");
      return EFI_INVALID_PARAMETER;
    }
  }
  // The counter carries on between requests: if one draw of 4 bytes yields 0 to 3, the next begins
  // at 4.
  for (UINTN i = 0; i < length; i++)
    value[i] = rng.next_byte++;
  return EFI_SUCCESS;
}

EFI_STATUS RngGetRNG(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                     UINT8 *value) {
  FAKE_ENTER("Rng.GetRNG");
  FakeRng &rng = rng_of(This);
  FakeRng::Request request{algorithm == nullptr, algorithm != nullptr ? *algorithm : EFI_GUID{},
                           length, reinterpret_cast<uintptr_t>(value), EFI_SUCCESS};
  // fill_random is kept separate so that its early returns still lead to the push below, and
  // refused requests are logged with their status.
  request.status = fill_random(rng, algorithm, length, value);
  rng.requests.push_back(request);
  return request.status;
}

}  // namespace

void FakeVariables::set(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
                        std::vector<uint8_t> data) {
  // Replacing a match in place keeps one entry per name and vendor pair, which matters because
  // read_variable stops at the first match.
  for (Variable &variable : variables) {
    if (variable.name == name && variable.vendor == vendor) {
      variable.attributes = attributes;
      variable.data = std::move(data);
      return;
    }
  }
  variables.push_back({name, vendor, attributes, std::move(data)});
}

void FakeFirmware::install_variables() { runtime_services.GetVariable = GetVariable; }

void FakeFirmware::install_rng() {
  rng.instance.rng = &rng;
  rng.instance.protocol.GetInfo = RngGetInfo;
  rng.instance.protocol.GetRNG = RngGetRNG;
  rng.handle = protocols.install(nullptr, EFI_RNG_PROTOCOL_GUID, rng.protocol());
}

// ---- TPM event logs ----

std::vector<uint8_t> tcg_pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data,
                                   uint8_t digest_fill) {
  // The older event layout: PCR, type, a 20-byte SHA-1 digest, data size, data. The fixed part is
  // 32 bytes, so 5 bytes of data make a 37-byte event.
  std::vector<uint8_t> event;
  put32(event, pcr);
  put32(event, type);
  event.insert(event.end(), 20, digest_fill);
  put32(event, static_cast<uint32_t>(data.size()));
  event.insert(event.end(), data.begin(), data.end());
  return event;
}

// Builds the first event of a crypto-agile log, which is itself wrapped in the older layout by
// tcg_pcr_event. With two algorithms and no vendor bytes the body is 28 + 2 * 4 + 1 = 37 bytes and
// the whole event 69.
std::vector<uint8_t> tcg_spec_id_header(const std::vector<TcgDigestSize> &algorithms,
                                        uint8_t vendor_info_size) {
  static const char signature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                     'E', 'v', 'e', 'n', 't', '0', '3', '\0'};
  std::vector<uint8_t> body(signature, signature + sizeof signature);
  put32(body, 0);     // platformClass
  body.push_back(0);  // specVersionMinor
  body.push_back(2);  // specVersionMajor
  body.push_back(0);  // specErrata
  body.push_back(1);  // uintnSize: 32-bit
  put32(body, static_cast<uint32_t>(algorithms.size()));
  for (const TcgDigestSize &entry : algorithms) {
    put16(body, entry.algorithm);
    put16(body, entry.size);
  }
  body.push_back(vendor_info_size);
  body.insert(body.end(), vendor_info_size, 0x56);
  return tcg_pcr_event(0, EV_NO_ACTION, body, 0);
}

std::vector<uint8_t> tcg_pcr_event2(uint32_t pcr, uint32_t type,
                                    const std::vector<TcgDigest> &digests,
                                    const std::vector<uint8_t> &data) {
  std::vector<uint8_t> event;
  put32(event, pcr);
  put32(event, type);
  put32(event, static_cast<uint32_t>(digests.size()));
  // No digest length is written: a parser must take it from the algorithm list in the header
  // event. The bytes go in as given, so a digest whose length disagrees with that list yields a
  // log that cannot be walked correctly.
  for (const TcgDigest &digest : digests) {
    put16(event, digest.algorithm);
    event.insert(event.end(), digest.bytes.begin(), digest.bytes.end());
  }
  put32(event, static_cast<uint32_t>(data.size()));
  event.insert(event.end(), data.begin(), data.end());
  return event;
}

FakeTcg2::EventLog &FakeFirmware::publish_event_log(EFI_TCG2_EVENT_LOG_FORMAT format,
                                                    const std::vector<std::vector<uint8_t>> &events,
                                                    EFI_STATUS status) {
  auto log = std::make_unique<std::vector<uint8_t>>();
  size_t last_offset = 0;
  for (const std::vector<uint8_t> &event : events) {
    // Ends up as the start of the last event, not its end. For events of 32 and 40 bytes it is 32,
    // and the guard bytes begin at 72.
    last_offset = log->size();
    log->insert(log->end(), event.begin(), event.end());
  }
  log->insert(log->end(), LOG_GUARD_BYTES, LOG_GUARD_FILL);
  // The address may be taken only after the last insert, since growth can move the bytes. Moving
  // the unique_ptr afterwards leaves the vector, and so this address, where it is.
  uintptr_t location = reinterpret_cast<uintptr_t>(log->data());
  published_logs.push_back(std::move(log));
  FakeTcg2::EventLog &answer = tcg2.event_logs[format];
  answer = {status, location, events.empty() ? 0 : location + last_offset, 0};
  return answer;
}

// The count written to the table is the caller's number_of_events, not events.size(), so a test
// can publish a table whose count disagrees with its contents. The events start at offset 16,
// after the two 64-bit fields.
const uint8_t *FakeFirmware::publish_final_events(uint64_t number_of_events,
                                                  const std::vector<std::vector<uint8_t>> &events) {
  auto table = std::make_unique<std::vector<uint8_t>>();
  put64(*table, 1);  // Version
  put64(*table, number_of_events);
  for (const std::vector<uint8_t> &event : events)
    table->insert(table->end(), event.begin(), event.end());
  table->insert(table->end(), LOG_GUARD_BYTES, LOG_GUARD_FILL);
  const uint8_t *address = table->data();
  published_logs.push_back(std::move(table));
  tables.add(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, const_cast<uint8_t *>(address));
  return address;
}

}  // namespace fake_uefi

// ---- The processor ----
//
// The stub's register reads, linked here in the host test build.

namespace {

fake_uefi::FakeProcessor &processor_read(const char *name) {
  fake_uefi::FakeProcessor &processor = fake_uefi::FakeFirmware::active().processor;
  processor.reads.push_back(name);
  return processor;
}

// The low five bits of CPSR hold the processor mode: 0x1da masks to 0x1a, which is HYP, while
// 0x1d3 masks to 0x13 and is not.
constexpr uint32_t MODE_MASK = 0x1f;
constexpr uint32_t MODE_HYP = 0x1a;

}  // namespace

uint32_t cpu_read_cpsr() { return processor_read("CPSR").cpsr; }
uint32_t cpu_read_sctlr() { return processor_read("SCTLR").sctlr; }
uint32_t cpu_read_id_mmfr0() { return processor_read("ID_MMFR0").id_mmfr0; }

uint32_t cpu_read_hsctlr() {
  fake_uefi::FakeProcessor &processor = processor_read("HSCTLR");
  // Looks at the field directly instead of calling cpu_read_cpsr, which would add a CPSR read to
  // the log that the caller never made. Outside HYP mode the error is noted and the value still
  // returned, so the test runs on.
  if ((processor.cpsr & MODE_MASK) != MODE_HYP)
    fake_uefi::FakeFirmware::active().errors.push_back(
        "HSCTLR read outside HYP mode (an undefined instruction)");
  return processor.hsctlr;
}
