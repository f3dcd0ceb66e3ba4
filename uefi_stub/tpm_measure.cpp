/* TPM measurements as tagged events (see tpm_measure.h). */
#include "tpm_measure.h"

#include <string.h>

#include "console.h"
#include "firmware.h"
#include "uefi/uefi.h"

/* In MeasuredKind order. */
const MeasuredEventKind measured_event_kinds[MEASURED_KIND_COUNT] = {
    {MEASUREMENT_PCR, INITRD_MEASUREMENT_TAG, 13, "Zarvo initrd"},
    {MEASUREMENT_PCR, OPTIONS_MEASUREMENT_TAG, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

/* Head of the record handed to HashLogExtendEvent: the TCG2 event head,
 * then its event data, a tagged event whose data (the kind's description)
 * follows. Packed; 26 + description_size bytes in all. */
struct [[gnu::packed]] TaggedEventRecord {
  EFI_TCG2_EVENT event;
  TCG_PCClientTaggedEvent tagged;
};
static_assert(sizeof(TaggedEventRecord) == 26);

void fill_tagged_event(TaggedEventRecord *record, const MeasuredEventKind &kind) {
  record->event.Size = sizeof(TaggedEventRecord) + kind.description_size;
  record->event.Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  record->event.Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  record->event.Header.PCRIndex = kind.pcr;
  record->event.Header.EventType = EV_EVENT_TAG;
  record->tagged.taggedEventID = kind.tag_id;
  record->tagged.taggedEventDataSize = kind.description_size;
  memcpy(reinterpret_cast<char *>(record) + sizeof(TaggedEventRecord), kind.description,
         kind.description_size);
}

}  // namespace

EFI_STATUS tpm_measure_tagged_data(uint32_t address, uint32_t size, uint32_t kind) {
  /* Any range goes to the firmware, one in page 0 too: that is memory like
   * any other (callers with no buffer do not measure). */
  if (kind >= MEASURED_KIND_COUNT)
    return EFI_INVALID_PARAMETER;

  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  services->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&tcg2));
  if (tcg2 == nullptr)
    return EFI_UNSUPPORTED;

  const MeasuredEventKind &row = measured_event_kinds[kind];
  TaggedEventRecord *record = nullptr;
  EFI_STATUS status = services->AllocatePool(EfiLoaderData,
                                             sizeof(TaggedEventRecord) + row.description_size,
                                             reinterpret_cast<void **>(&record));
  if (status == EFI_SUCCESS) {
    fill_tagged_event(record, row);
    status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, &record->event);
    services->FreePool(record);
  }
  if (status != EFI_SUCCESS)
    log_message(LOG_WARNING "Failed to measure data for event %d: 0x%lx\n", static_cast<int>(kind),
                status);
  return status;
}
