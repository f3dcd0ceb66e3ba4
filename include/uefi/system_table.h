/* The system table and the boot- and runtime-services tables. Every slot
 * stands in its real position; services that nothing here calls are kept
 * as untyped placeholders so that the offsets of the others stay right. */
#ifndef ZARVO_UEFI_SYSTEM_TABLE_H
#define ZARVO_UEFI_SYSTEM_TABLE_H

#include "uefi/base.h"
#include "uefi/text.h"

/* Lays out in memory the tables through which an image and its firmware meet. The system table
   leads by pointer to the console protocols, the boot services, the runtime services and an array
   of GUID-tagged configuration tables. A service is a pointer in a fixed slot, so calling one
   means loading from a constant offset and jumping there. The order of the fields is therefore a
   binary contract, and on 32-bit ARM the assertions at the end turn a slot that was added, dropped
   or moved into a compile error. */
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;   /* "IBI SYST" */
/* Stored little-endian, the lowest byte comes first: 0x42, 0x4f, 0x4f, 0x54 spell "BOOT", so the
   text reads in order from the table's first byte. */
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  /* "BOOTSERV" */
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull; /* "RUNTSERV" */

/* An entry carries neither a length nor a version. VendorGuid alone tells a reader how to
   interpret what VendorTable points to. */
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void *VendorTable;
};

/* With 4-byte pointers, slot number i, counted from 0 at RaiseTPL, lies at 0x18 + 4 * i. Giving a
   placeholder its real signature keeps the layout; inserting or removing a field shifts every
   later service. */
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  /* Task priority */
  void *RaiseTPL;
  void *RestoreTPL;

  /* Memory */
  EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                              EFI_PHYSICAL_ADDRESS *Memory);
  /* The page count has to be kept beside the address, because the caller must state here how much
     it gives back. */
  EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  /* MapKey names the state of the map at this call, and ExitBootServices wants it back. Step
     through the map by the returned DescriptorSize, not by sizeof(EFI_MEMORY_DESCRIPTOR), since
     firmware may use larger descriptors. */
  EFI_STATUS (*GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                             UINTN *DescriptorSize, UINT32 *DescriptorVersion);
  /* Pool memory goes back through FreePool and page memory through FreePages; the two must not be
     mixed. */
  EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
  EFI_STATUS (*FreePool)(void *Buffer);

  /* Events and timers */
  EFI_STATUS (*CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                            void *NotifyContext, EFI_EVENT *Event);
  /* TriggerTime in 100 ns units. */
  EFI_STATUS (*SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  /* Blocks until one of the events is signalled and stores that event's position in the array in
     *Index. */
  EFI_STATUS (*WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
  EFI_STATUS (*SignalEvent)(EFI_EVENT Event);
  EFI_STATUS (*CloseEvent)(EFI_EVENT Event);
  EFI_STATUS (*CheckEvent)(EFI_EVENT Event);

  /* Protocol handlers */
  EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                         EFI_INTERFACE_TYPE InterfaceType, void *Interface);
  void *ReinstallProtocolInterface;
  EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                           void *Interface);
  EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
  /* Holds a slot of its own: HandleProtocol is at 0x58 and this at 0x5c, which puts LocateHandle
     at 0x64. */
  void *Reserved;
  void *RegisterProtocolNotify;
  /* With *BufferSize too small: EFI_BUFFER_TOO_SMALL and the size needed. */
  EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                             void *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS (*LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                 EFI_HANDLE *Device);
  /* Adds or replaces the entry of Guid; a null Table removes it. */
  EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);

  /* Images */
  void *LoadImage;
  void *StartImage;
  void *Exit;
  void *UnloadImage;
  /* MapKey must come from the latest GetMemoryMap. An allocation in between can change the map and
     make the key stale; the call then fails, and the caller has to fetch the map again before
     retrying. */
  EFI_STATUS (*ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

  /* Miscellaneous */
  void *GetNextMonotonicCount;
  EFI_STATUS (*Stall)(UINTN Microseconds);
  void *SetWatchdogTimer;

  /* Driver support */
  void *ConnectController;
  EFI_STATUS (*DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                     EFI_HANDLE ChildHandle);

  /* Open and close protocol */
  EFI_STATUS (*OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface,
                             EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                             UINT32 Attributes);
  /* The agent and controller handles must match those given to OpenProtocol, as they identify
     which opening is being closed. */
  EFI_STATUS (*CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                              EFI_HANDLE ControllerHandle);
  void *OpenProtocolInformation;

  /* Library */
  void *ProtocolsPerHandle;
  /* The handle array comes from pool memory that the caller frees. */
  EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                   void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS (*LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
  void *InstallMultipleProtocolInterfaces;
  void *UninstallMultipleProtocolInterfaces;

  /* 32-bit CRC */
  void *CalculateCrc32;

  /* Miscellaneous */
  void *CopyMem;
  void *SetMem;
  void *CreateEventEx;
};

/* Unlike the boot services, these stay callable after ExitBootServices. Four time slots behind the
   0x18-byte header put SetVirtualAddressMap at 0x28 on ARM. */
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  /* Time */
  void *GetTime;
  void *SetTime;
  void *GetWakeupTime;
  void *SetWakeupTime;

  /* Virtual memory */
  EFI_STATUS (*SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                     UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
  /* Address is both input and output: the pointer it refers to is rewritten in place with its new
     virtual value. */
  EFI_STATUS (*ConvertPointer)(UINTN DebugDisposition, void **Address);

  /* Variables */
  EFI_STATUS (*GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                            UINT32 *Attributes, UINTN *DataSize, void *Data);
  /* An enumeration step: name and GUID go in as the previous result and come out as the next one,
     so both must be kept unchanged between calls. An empty name starts the walk. */
  EFI_STATUS (*GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                    EFI_GUID *VendorGuid);
  /* A DataSize of 0 deletes the variable. */
  EFI_STATUS (*SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                            UINT32 Attributes, UINTN DataSize, const void *Data);

  /* Miscellaneous */
  void *GetNextHighMonotonicCount;
  void *ResetSystem;

  /* Capsules */
  void *UpdateCapsule;
  void *QueryCapsuleCapabilities;

  /* Variable information */
  void *QueryVariableInfo;
};

/* The attributes are single bits to be ORed: 1 | 2 | 4 = 7 describes a variable that survives a
   reset and can be reached both before and after ExitBootServices. */
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  const CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;    /* may be null */
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  /* The array has no end marker, so a search must stop at this count. */
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

#if defined(__arm__)
/* A 16-byte GUID plus a 4-byte pointer; walking the array depends on this stride. */
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "20-byte configuration-table entries");

/* The header takes 0x18 bytes: an 8-byte signature and four 32-bit fields. */
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x24);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x2c);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 0x34);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x38);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x3c);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x44);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x48);

static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x20);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 0x24);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x2c);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x30);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x34);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 0x38);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 0x3c);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x44);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x58);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0x64);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 0x68);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0x6c);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0x88);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 0x94);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 0x9c);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0xa8);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0xac);
/* The last slot, with 43 pointers before it: 0x18 + 43 * 4 = 0xc4. It also catches a shift among
   the placeholders that have no assertion of their own. */
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0xc4);
static_assert(sizeof(EFI_BOOT_SERVICES) == 0xc8);

static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x28);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x30);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x38);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x4c);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x50);
#endif

#endif
