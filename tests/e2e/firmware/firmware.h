/* The test firmware: just enough UEFI for the boot image's stub to reach the
 * hand-off, run with the MMU off. Memory below, services above it, one file
 * per concern. */
#ifndef ZARVO_TEST_FIRMWARE_H
#define ZARVO_TEST_FIRMWARE_H

#include <string.h>

#include "firmware_header.h"
#include "uefi/uefi.h"

/* console.cpp: the machine's PL011 and the console-out protocol on it. */
void uart_text(const char *text);
void uart_hex(uint32_t value);
extern EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console_out;
void console_init();

/* memory.cpp: the memory map over RAM and the page and pool services. */
constexpr UINTN MEMORY_DESCRIPTOR_STRIDE = 48;   /* wider than the record, as firmware reports it */
void memory_map_init(uint32_t ram_base, uint32_t ram_size);
bool memory_map_claim(uint32_t start, uint32_t bytes, EFI_MEMORY_TYPE type);
UINTN memory_map_key();
EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS *memory);
EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                          UINTN *descriptor_size, UINT32 *descriptor_version);
EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
EFI_STATUS free_pool(void *buffer);

/* boot_services.cpp: the system table, the boot services and the image's
 * loaded-image protocol. */
extern EFI_SYSTEM_TABLE system_table;
extern EFI_HANDLE const image_handle;
void boot_services_init(const FirmwareHeader &header);
EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table);
bool boot_services_ended();

/* runtime_services.cpp */
extern EFI_RUNTIME_SERVICES runtime_services;
void runtime_services_init();

/* Answer of every service that the firmware does not offer. */
EFI_STATUS service_unsupported();

/* Fills `slot_bytes` of function slots from `first_slot` on with
 * service_unsupported; the offered services are set afterwards. */
void fill_unsupported(void *first_slot, uint32_t slot_bytes);

bool same_guid(const EFI_GUID &a, const EFI_GUID &b);

extern "C" [[noreturn]] void firmware_exit(uint32_t code);

#endif
