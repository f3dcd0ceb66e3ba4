/* The firmware's TPM event log, copied once into an EventLogRecord and
 * published for the kernel under EVENT_LOG_CONFIG_TABLE_GUID. Events logged
 * afterwards are not in the copy; of the firmware's final-events table only
 * the size of its events is recorded.
 *
 * Bounds on reading the firmware's log: the header event's algorithm list
 * must lie inside the header event's data, an event whose size does not fit
 * 32 bits counts as failed, and a log whose last entry lies below its start,
 * or whose record would not fit 32 bits, is not copied. */
#ifndef ZARVO_UEFI_STUB_TPM_EVENT_LOG_H
#define ZARVO_UEFI_STUB_TPM_EVENT_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "uefi/base.h"

/* Pool memory (EfiLoaderData) of log_size + EVENT_LOG_RECORD_EXTRA bytes,
 * zeroed before it is filled: packed, so the log starts at offset 9 and the
 * 3 bytes behind it are 0. */
struct [[gnu::packed]] EventLogRecord {
  uint32_t log_size;          /* bytes of `log` */
  uint32_t final_events_size; /* bytes of the final-events table's events; 0 for format 1 */
  uint8_t log_format;         /* EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2 */
  uint8_t log[];              /* the firmware's log from its start */
};
static_assert(sizeof(EventLogRecord) == 9);
static_assert(offsetof(EventLogRecord, log_format) == 8);

constexpr uint32_t EVENT_LOG_RECORD_EXTRA = 12;

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Copies and publishes the log. Never fails the boot: without a TPM or a
 * log, or on any failure, nothing stays allocated or installed; the only
 * message is for a record that cannot be allocated. */
void capture_tpm_event_log();
}

/* Bytes of the TCG_PCR_EVENT2 at `event`, whose digests are sized by the
 * header event (the TCG_PCR_EVENT that starts a format-2 log) at `header`;
 * 0 when a check of the header or the event fails. Both may be unaligned. */
uint32_t tcg2_event_size(const void *event, const void *header);

/* Bytes of the events of a final-events table: NumberOfEvents events from
 * offset 0x10 (a count that is not positive in its low word gives 0), up to
 * the first whose size is 0. */
uint32_t final_events_size(const void *final_events_table, const void *header);

#pragma GCC visibility pop

#endif
