/* The TPM event-log copy (see tpm_event_log.h). */
#include "tpm_event_log.h"

#include <string.h>

#include "console.h"
#include "firmware.h"
#include "uefi/uefi.h"

namespace {

/* TCG_PCR_EVENT: format-1 events and the header event of a format-2 log. */
constexpr uint32_t PCR_EVENT_PCR_INDEX = 0x00;
constexpr uint32_t PCR_EVENT_TYPE = 0x04;
constexpr uint32_t PCR_EVENT_DIGEST = 0x08;
constexpr uint32_t PCR_EVENT_DIGEST_BYTES = 20;
constexpr uint32_t PCR_EVENT_SIZE = 0x1c;
constexpr uint32_t PCR_EVENT_DATA = 0x20;

/* TCG_EfiSpecIDEventStruct, the header event's data (offsets in the event). */
constexpr uint32_t SPEC_ID_SIGNATURE = 0x20;
constexpr uint32_t SPEC_ID_ALGORITHM_COUNT = 0x38;
constexpr uint32_t SPEC_ID_DIGEST_SIZES = 0x3c;
constexpr uint32_t SPEC_ID_DIGEST_SIZE_ENTRY = 4; /* algorithmId u16, digestSize u16 */
/* The header event's signature text, NUL included. */
constexpr char SPEC_ID_SIGNATURE_TEXT[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                            'E', 'v', 'e', 'n', 't', '0', '3', '\0'};

/* TCG_PCR_EVENT2. */
constexpr uint32_t PCR_EVENT2_TYPE = 0x04;
constexpr uint32_t PCR_EVENT2_DIGEST_COUNT = 0x08;
constexpr uint32_t PCR_EVENT2_DIGESTS = 0x0c;
constexpr uint32_t ALGORITHM_ID_BYTES = 2;
constexpr uint32_t EVENT_SIZE_BYTES = 4;

constexpr uint32_t FINAL_EVENTS_FIRST = 0x10;
constexpr uint64_t SIZE_LIMIT = 0xffffffffu;

/* Little-endian fields at any alignment. */
uint16_t load16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
uint32_t load32(const uint8_t *bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}
uint64_t load64(const uint8_t *bytes) {
  return load32(bytes) | static_cast<uint64_t>(load32(bytes + 4)) << 32;
}

const uint8_t *bytes_at(uint32_t address) {
  return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}

/* The header event announces the TCG_PCR_EVENT2 format with `digest_count`
 * algorithms, and its algorithm list lies inside its own data. */
bool header_matches(const uint8_t *header, uint32_t digest_count) {
  if (load32(header + PCR_EVENT_PCR_INDEX) != 0 || load32(header + PCR_EVENT_TYPE) != EV_NO_ACTION)
    return false;
  for (uint32_t i = 0; i < PCR_EVENT_DIGEST_BYTES; i++) {
    if (header[PCR_EVENT_DIGEST + i] != 0)
      return false;
  }
  if (memcmp(header + SPEC_ID_SIGNATURE, SPEC_ID_SIGNATURE_TEXT, sizeof SPEC_ID_SIGNATURE_TEXT) !=
      0)
    return false;
  uint32_t algorithms = load32(header + SPEC_ID_ALGORITHM_COUNT);
  if (algorithms == 0 || algorithms != digest_count)
    return false;
  uint32_t data_size = load32(header + PCR_EVENT_SIZE);
  uint32_t list_offset = SPEC_ID_DIGEST_SIZES - PCR_EVENT_DATA;
  return data_size >= list_offset &&
         (data_size - list_offset) / SPEC_ID_DIGEST_SIZE_ENTRY >= algorithms;
}

/* The digestSize of the header list's first entry for `algorithm`. */
bool digest_size_of(const uint8_t *header, uint16_t algorithm, uint32_t *size) {
  uint32_t algorithms = load32(header + SPEC_ID_ALGORITHM_COUNT);
  const uint8_t *entry = header + SPEC_ID_DIGEST_SIZES;
  for (uint32_t i = 0; i < algorithms; i++, entry += SPEC_ID_DIGEST_SIZE_ENTRY) {
    if (load16(entry) == algorithm) {
      *size = load16(entry + 2);
      return true;
    }
  }
  return false;
}

struct FirmwareLog {
  EFI_TCG2_EVENT_LOG_FORMAT format;
  uint32_t location;   /* L: the first byte */
  uint32_t last_entry; /* E: the last event, 0 for an empty log */
};

/* Format 2 when the firmware keeps it, else format 1. */
bool find_firmware_log(EFI_TCG2_PROTOCOL *tcg2, FirmwareLog *log) {
  const EFI_TCG2_EVENT_LOG_FORMAT formats[] = {EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                                               EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2};
  for (EFI_TCG2_EVENT_LOG_FORMAT format : formats) {
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = 0;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
    if (status == EFI_SUCCESS && static_cast<uint32_t>(location) != 0) {
      *log = {format, static_cast<uint32_t>(location), static_cast<uint32_t>(last_entry)};
      return true;
    }
  }
  return false;
}

/* Bytes from the log's start to the end of its last event. False when the
 * last entry lies below the start or the record would not fit 32 bits. */
bool log_size_of(const FirmwareLog &log, uint32_t *size) {
  if (log.last_entry == 0) {
    *size = 0;
    return true;
  }
  if (log.last_entry < log.location)
    return false;
  const uint8_t *last = bytes_at(log.last_entry);
  uint64_t last_event_size;
  if (log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
    last_event_size = uint64_t{PCR_EVENT_DATA} + load32(last + PCR_EVENT_SIZE);
  else
    last_event_size = tcg2_event_size(last, bytes_at(log.location)); /* 0: up to its start */
  uint64_t total = uint64_t{log.last_entry - log.location} + last_event_size;
  if (total > SIZE_LIMIT - EVENT_LOG_RECORD_EXTRA)
    return false;
  *size = static_cast<uint32_t>(total);
  return true;
}

}  // namespace

uint32_t tcg2_event_size(const void *event_address, const void *header_address) {
  const uint8_t *event = static_cast<const uint8_t *>(event_address);
  const uint8_t *header = static_cast<const uint8_t *>(header_address);
  uint32_t digest_count = load32(event + PCR_EVENT2_DIGEST_COUNT);
  if (!header_matches(header, digest_count))
    return 0;

  uint64_t offset = PCR_EVENT2_DIGESTS;
  for (uint32_t i = 0; i < digest_count; i++) {
    uint32_t digest_size;
    if (!digest_size_of(header, load16(event + offset), &digest_size))
      return 0;
    offset += ALGORITHM_ID_BYTES + digest_size;
    if (offset > SIZE_LIMIT - EVENT_SIZE_BYTES)
      return 0;
  }
  uint32_t data_size = load32(event + offset);
  if (load32(event + PCR_EVENT2_TYPE) == 0 && data_size == 0)
    return 0;
  uint64_t size = offset + EVENT_SIZE_BYTES + data_size;
  return size > SIZE_LIMIT ? 0 : static_cast<uint32_t>(size);
}

uint32_t final_events_size(const void *final_events_table, const void *header) {
  if (final_events_table == nullptr)
    return 0;
  const uint8_t *table = static_cast<const uint8_t *>(final_events_table);
  /* Both words of NumberOfEvents 0: no events; else its low word, signed. */
  const uint8_t *number_of_events = table + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents);
  if (load64(number_of_events) == 0)
    return 0;
  int32_t count = static_cast<int32_t>(load32(number_of_events));

  uint32_t total = 0;
  const uint8_t *event = table + FINAL_EVENTS_FIRST;
  for (int32_t i = 0; i < count; i++) {
    uint32_t size = tcg2_event_size(event, header);
    if (size == 0 || size > SIZE_LIMIT - total)
      break;
    total += size;
    event += size;
  }
  return total;
}

void capture_tpm_event_log() {
  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  if (services->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                               reinterpret_cast<void **>(&tcg2)) != EFI_SUCCESS ||
      tcg2 == nullptr)
    return;   // no TPM, also when the lookup hands out a null interface

  FirmwareLog log;
  uint32_t log_size;
  if (!find_firmware_log(tcg2, &log) || !log_size_of(log, &log_size))
    return;

  const uint32_t record_size = log_size + EVENT_LOG_RECORD_EXTRA;
  EventLogRecord *record = nullptr;
  if (services->AllocatePool(EfiLoaderData, record_size, reinterpret_cast<void **>(&record)) !=
      EFI_SUCCESS) {
    log_message(LOG_ERROR "Unable to allocate memory for event log\n");
    return;
  }

  uint32_t final_size = 0;
  if (log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
    final_size = final_events_size(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID),
                                   bytes_at(log.location));

  memset(record, 0, record_size);
  record->log_size = log_size;
  record->final_events_size = final_size;
  record->log_format = static_cast<uint8_t>(log.format);
  memcpy(record->log, bytes_at(log.location), log_size);

  if (services->InstallConfigurationTable(&EVENT_LOG_CONFIG_TABLE_GUID, record) != EFI_SUCCESS)
    services->FreePool(record);
}
