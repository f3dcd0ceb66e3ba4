/* The processor-state record and the LPAE check (see cpu_state.h). */
#include "cpu_state.h"

#include "console.h"
#include "cp15.h"
#include "firmware.h"
#include "uefi/uefi.h"

/* The host test build links stand-ins for these (the fake firmware's
 * processor). */
#ifndef ZARVO_HOST_TEST
uint32_t cpu_read_cpsr() { return read_cpsr(); }
uint32_t cpu_read_sctlr() { return read_sctlr(); }
uint32_t cpu_read_hsctlr() { return read_hsctlr(); }
uint32_t cpu_read_id_mmfr0() { return read_id_mmfr0(); }
#endif

/* Initialised data, like all of the stub's variables. */
[[gnu::section(".data.cpu_state_record")]] CpuStateRecord *cpu_state_record = nullptr;

namespace {

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP; }

/* HSCTLR in HYP mode, SCTLR in any other mode. */
uint32_t control_register_for(uint32_t cpsr) {
  return in_hyp_mode(cpsr) ? cpu_read_hsctlr() : cpu_read_sctlr();
}

bool processor_has_lpae() {
  uint32_t vmsa = cpu_read_id_mmfr0() & ID_MMFR0_VMSA_MASK;
  return vmsa >= VMSA_LPAE_FIRST && vmsa <= VMSA_LPAE_LAST;
}

}  // namespace

EFI_STATUS record_entry_cpu_state() {
  uint32_t cpsr = cpu_read_cpsr();
  uint32_t control = control_register_for(cpsr);
  log_message(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
              (control & CONTROL_MMU_ENABLE) != 0 ? "en" : "dis");

  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;
  CpuStateRecord *record = nullptr;
  EFI_STATUS status =
      services->AllocatePool(EfiLoaderData, sizeof *record, reinterpret_cast<void **>(&record));
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "allocate_pool() failed\n");
    return status;
  }
  cpu_state_record = record;
  record->entry_cpsr = cpsr;
  record->entry_control = control;

  status = services->InstallConfigurationTable(&CPU_STATE_CONFIG_TABLE_GUID, record);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "install_configuration_table() failed\n");
  } else if (!processor_has_lpae()) {
    log_message(LOG_ERROR "This LPAE kernel is not supported by your CPU\n");
    services->InstallConfigurationTable(&CPU_STATE_CONFIG_TABLE_GUID, nullptr);
    status = EFI_UNSUPPORTED;
  } else {
    return EFI_SUCCESS;
  }
  services->FreePool(record);
  cpu_state_record = nullptr;
  return status;
}

void record_handover_cpu_state() {
  uint32_t cpsr = cpu_read_cpsr();
  cpu_state_record->handover_cpsr = cpsr;
  cpu_state_record->handover_control = control_register_for(cpsr);
}
