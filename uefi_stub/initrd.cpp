/* The initial RAM disk through Load File 2 (see initrd.h). */
#include "initrd.h"

#include "console.h"
#include "firmware.h"
#include "options.h"
#include "page_alloc.h"
#include "tpm_measure.h"
#include "uefi/uefi.h"

const InitrdMediaDevicePath initrd_media_device_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}},
    ZARVO_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

/* The most bytes that whole 4 KiB pages below 4 GiB can hold. */
constexpr uint32_t LARGEST_PAGE_RUN = 0xFFFFF000;

EFI_STATUS report_failure(EFI_STATUS status) {
  log_message(LOG_ERROR "Failed to load initrd: 0x%lx\n", status);
  return status;
}

/* The boot loader's Load File 2 behind the initrd media path, with the part
 * of the path that is left for LoadFile. EFI_NOT_FOUND when there is none,
 * also when the handle's Load File 2 interface is null. */
EFI_STATUS find_initrd_provider(EFI_LOAD_FILE2_PROTOCOL **provider,
                                EFI_DEVICE_PATH_PROTOCOL **remaining_path) {
  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;
  /* The firmware only reads the path; it moves our pointer along it. */
  EFI_DEVICE_PATH_PROTOCOL *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_device_path));
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = services->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  if (status != EFI_SUCCESS)
    return status;
  status = handle_protocol_interface(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                     reinterpret_cast<void **>(provider));
  if (status == EFI_SUCCESS)
    *remaining_path = path;
  return status;
}

/* Publishes where the initial RAM disk lies. On failure nothing stays
 * allocated or installed here. */
EFI_STATUS install_initrd_location(uint32_t base, uint32_t size, InitrdLocation **installed) {
  EFI_BOOT_SERVICES *services = firmware_system_table->BootServices;
  InitrdLocation *record = nullptr;
  EFI_STATUS status =
      services->AllocatePool(EfiLoaderData, sizeof(InitrdLocation), reinterpret_cast<void **>(&record));
  if (status != EFI_SUCCESS)
    return status;
  record->base = base;
  record->size = size;
  status = services->InstallConfigurationTable(&ZARVO_EFI_INITRD_MEDIA_GUID, record);
  if (status != EFI_SUCCESS) {
    services->FreePool(record);
    return status;
  }
  *installed = record;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_initrd_via_media_path(uint32_t limit, InitrdLocation **location) {
  if (initrd_suppressed)
    return EFI_SUCCESS;

  EFI_LOAD_FILE2_PROTOCOL *provider = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *remaining_path = nullptr;
  EFI_STATUS status = find_initrd_provider(&provider, &remaining_path);
  if (status == EFI_NOT_FOUND)
    return EFI_SUCCESS;   // no boot loader offers one
  if (status != EFI_SUCCESS)
    return report_failure(status);

  UINTN size = 0;
  if (provider->LoadFile(provider, remaining_path, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return report_failure(EFI_LOAD_ERROR);
  /* A size that whole pages below 4 GiB cannot hold would round to none. */
  if (size > LARGEST_PAGE_RUN)
    return report_failure(EFI_LOAD_ERROR);

  /* The pages are always given back with the size they were taken with,
   * whatever the load reports afterwards. */
  const uint32_t allocated_size = size;
  uint32_t base;
  status = allocate_pages_below(allocated_size, &base, limit);
  if (status == EFI_NOT_FOUND)
    return EFI_SUCCESS;   // no room below the limit
  if (status != EFI_SUCCESS)
    return report_failure(status);

  /* A load that claims more bytes than the pages hold has failed: nothing
   * beyond them is measured or handed on. */
  if (provider->LoadFile(provider, remaining_path, 0, &size, reinterpret_cast<void *>(base)) !=
          EFI_SUCCESS ||
      size > allocated_size) {
    free_page_allocation(allocated_size, base);
    return report_failure(EFI_LOAD_ERROR);
  }
  log_message(LOG_INFO "Loaded initrd from ZARVO_EFI_INITRD_MEDIA_GUID device path\n");

  if (size != 0 && tpm_measure_tagged_data(base, size, MEASURED_INITRD) == EFI_SUCCESS)
    log_message(LOG_INFO "Measured initrd data into PCR 9\n");

  InitrdLocation *record = nullptr;
  status = install_initrd_location(base, size, &record);
  if (status != EFI_SUCCESS) {
    free_page_allocation(allocated_size, base);
    return report_failure(status);
  }
  if (location != nullptr)
    *location = record;
  return EFI_SUCCESS;
}
