/* The processor state handed to the kernel: the mode and MMU state in which
 * the firmware started the stub and those at the hand-over to the boot
 * wrapper, in one CpuStateRecord under CPU_STATE_CONFIG_TABLE_GUID. Also the
 * refusal of a processor without the long-descriptor translation format
 * (LPAE) that the carried kernel needs. */
#ifndef ZARVO_UEFI_STUB_CPU_STATE_H
#define ZARVO_UEFI_STUB_CPU_STATE_H

#include <stddef.h>
#include <stdint.h>

#include "uefi/base.h"

constexpr uint32_t CPSR_MODE_MASK = 0x1f;
constexpr uint32_t CPSR_MODE_HYP = 0x1a;
constexpr uint32_t CONTROL_MMU_ENABLE = 0x1; /* SCTLR.M, HSCTLR.M */

/* ID_MMFR0[3:0] (VMSA support) values of processors with long descriptors. */
constexpr uint32_t VMSA_LPAE_FIRST = 5;
constexpr uint32_t VMSA_LPAE_LAST = 7;

/* Four little-endian words in pool memory (EfiLoaderData), never cleared:
 * the hand-over words hold no defined value until the hand-over. */
struct CpuStateRecord {
  uint32_t entry_cpsr;
  uint32_t entry_control;      /* HSCTLR when entered in HYP mode, else SCTLR */
  uint32_t handover_cpsr;
  uint32_t handover_control;   /* the same choice, by handover_cpsr's mode */
};
static_assert(sizeof(CpuStateRecord) == 16);
static_assert(offsetof(CpuStateRecord, handover_control) == 12);

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* The installed record; null until record_entry_cpu_state allocates it. */
extern CpuStateRecord *cpu_state_record;

/* Prints the entry mode and MMU state, allocates and installs the record
 * with the entry state, then checks for LPAE. EFI_SUCCESS, or after its own
 * message: AllocatePool's or InstallConfigurationTable's status, or
 * EFI_UNSUPPORTED without LPAE. On every failure nothing is left behind
 * (table withdrawn, record freed, cpu_state_record null). */
EFI_STATUS record_entry_cpu_state();

/* Completes the record with the state of this moment. Calls no firmware
 * service and prints nothing (boot services are gone); needs a successful
 * record_entry_cpu_state. */
void record_handover_cpu_state();

/* The processor registers the record is made from. The image reads them
 * from the processor (cp15.h); the host test build links the fake
 * firmware's processor in their place. */
uint32_t cpu_read_cpsr();
uint32_t cpu_read_sctlr();
uint32_t cpu_read_hsctlr(); /* only in HYP mode: undefined anywhere else */
uint32_t cpu_read_id_mmfr0();
}
#pragma GCC visibility pop

#endif
