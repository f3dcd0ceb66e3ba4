/* The TCG2 protocol (TPM 2.0 access) and the event records it takes. */
#ifndef ZARVO_UEFI_TCG2_H
#define ZARVO_UEFI_TCG2_H

#include "uefi/base.h"

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

/* Event types. */
constexpr UINT32 EV_NO_ACTION = 0x00000003;
constexpr UINT32 EV_EVENT_TAG = 0x00000006;

constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

/* The event records are packed: fields at odd offsets, no padding. */
struct [[gnu::packed]] EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;                        /* sizeof(EFI_TCG2_EVENT_HEADER) */
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};

/* The event data follows the record head; Size counts head and data. */
struct [[gnu::packed]] EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
};

/* Event data of an EV_EVENT_TAG event; taggedEventDataSize bytes follow. */
struct [[gnu::packed]] TCG_PCClientTaggedEvent {
  UINT32 taggedEventID;
  UINT32 taggedEventDataSize;
};

/* Head of the firmware's final-events table; TCG_PCR_EVENT2 records follow. */
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  UINT64 NumberOfEvents;
};

struct EFI_TCG2_PROTOCOL {
  void *GetCapability;
  EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                            EFI_PHYSICAL_ADDRESS *EventLogLocation,
                            EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
  /* Hashes [DataToHash, DataToHash + DataToHashLen) with every active bank,
   * extends the PCR that the event names and logs the event. */
  EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                   EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                   EFI_TCG2_EVENT *EfiTcgEvent);
  void *SubmitCommand;
  void *GetActivePcrBanks;
  void *SetActivePcrBanks;
  void *GetResultOfSetActivePcrBanks;
};

#if defined(__arm__)
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
static_assert(offsetof(EFI_TCG2_EVENT, Header) + offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 10,
              "PCRIndex at offset 10 of the event record");
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8);
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 0x04);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 0x08);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 0x1c);
#endif

#endif
