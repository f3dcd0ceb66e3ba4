/* The kernel's device tree and the hand-over (see kernel_fdt.h). */
#include "kernel_fdt.h"

#include <libfdt.h>
#include <string.h>

#include "device_tree_check.h"

#include "big_endian.h"
#include "console.h"
#include "cpu_state.h"
#include "dtb_files.h"
#include "exit_boot.h"
#include "firmware.h"
#include "memory_map.h"
#include "options.h"
#include "page_alloc.h"
#include "secure_boot.h"

namespace {

constexpr uint32_t NO_ADDRESS_LIMIT = 0xFFFFFFFF;
constexpr uint32_t EMPTY_TREE_CELLS = 2;   /* "#address-cells", "#size-cells" */
constexpr uint64_t ALL_ONES = ~uint64_t{0};

/* The option word that names device-tree files, '=' included. */
constexpr CHAR16 DTB_OPTION_WORD[] = u"dtb=";
constexpr int DTB_OPTION_WORD_BYTES = 8;
static_assert(sizeof DTB_OPTION_WORD == DTB_OPTION_WORD_BYTES + sizeof(CHAR16));

/* The tree that is copied for the kernel. */
struct SourceTree {
  const void *address;
  uint32_t size;
  bool from_files;      /* pages of this step's, released on its failure road */
};

int set_number(void *tree, int node, const char *name, uint64_t value, uint32_t bytes) {
  uint8_t cells[8];
  store_big_endian(cells, value, bytes);
  return fdt_setprop(tree, node, name, cells, static_cast<int>(bytes));
}

/* Chooses the source tree; false when reading "dtb=" files failed. */
bool choose_source_tree(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *command_line,
                        SourceTree *source) {
  source->address = nullptr;
  source->size = 0;
  source->from_files = false;

  if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
    uint32_t address = 0, size = 0;
    const EFI_STATUS status = load_option_files(loaded_image, DTB_OPTION_WORD,
                                                DTB_OPTION_WORD_BYTES, NO_ADDRESS_LIMIT,
                                                NO_ADDRESS_LIMIT, &address, &size);
    if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
      log_message(LOG_ERROR "Failed to load device tree!\n");
      return false;
    }
    if (status == EFI_SUCCESS) {
      source->address = reinterpret_cast<const void *>(address);
      source->size = size;
      source->from_files = true;
    }
  } else if (strstr(command_line, "dtb=") != nullptr) {
    log_message(LOG_ERROR "Ignoring DTB from command line.\n");
  }

  if (source->from_files) {
    log_message(LOG_INFO "Using DTB from command line\n");
  } else {
    source->address = find_firmware_fdt(&source->size);
    if (source->address != nullptr)
      log_message(LOG_INFO "Using DTB from configuration table\n");
  }
  if (source->address == nullptr)
    log_message(LOG_INFO "Generating empty DTB\n");
  return true;
}

/* Fills the kernel's tree from the source (or makes an empty one), removes
 * its memory reservations and writes the "/chosen" properties; false on any
 * failure, after its own message where there is one. */
bool build_kernel_fdt(void *tree, const SourceTree &source, const char *command_line) {
  if (source.address == nullptr) {
    if (fdt_create_empty_tree(tree, NEW_FDT_SIZE) != 0)
      return false;
    const int root = fdt_path_offset(tree, "/");
    set_number(tree, root, "#address-cells", EMPTY_TREE_CELLS, 4);
    set_number(tree, root, "#size-cells", EMPTY_TREE_CELLS, 4);
  } else {
    if (fdt_check_header(source.address) != 0) {
      log_message(LOG_ERROR "Device Tree header not valid!\n");
      return false;
    }
    if (source.size != 0 && source.size < fdt_totalsize(source.address)) {
      log_message(LOG_ERROR "Truncated device tree! foo!\n");
      return false;
    }
    /* The whole tree, now that its bytes are known to be there: the copy
     * below and every later edit walk it. */
    if (check_device_tree(source.address) != 0) {
      log_message(LOG_ERROR "Device Tree header not valid!\n");
      return false;
    }
    if (fdt_open_into(source.address, tree, NEW_FDT_SIZE) != 0)
      return false;
  }

  for (int index = fdt_num_mem_rsv(tree) - 1; index >= 0; index--)
    fdt_del_mem_rsv(tree, index);

  int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0)
    chosen = fdt_add_subnode(tree, 0, "chosen");
  if (chosen < 0)
    return false;

  if (command_line[0] != 0 &&
      fdt_setprop(tree, chosen, "bootargs", command_line,
                  static_cast<int>(strlen(command_line) + 1)) != 0)
    return false;
  /* Adding a property may move the nodes behind it: look "/chosen" up anew. */
  chosen = fdt_subnode_offset(tree, 0, "chosen");
  const uint32_t system_table = reinterpret_cast<uintptr_t>(firmware_system_table);
  if (set_number(tree, chosen, "zarvo,uefi-system-table", system_table, 8) != 0 ||
      set_number(tree, chosen, "zarvo,uefi-mmap-start", ALL_ONES, 8) != 0 ||
      set_number(tree, chosen, "zarvo,uefi-mmap-size", ALL_ONES, 4) != 0 ||
      set_number(tree, chosen, "zarvo,uefi-mmap-desc-size", ALL_ONES, 4) != 0 ||
      set_number(tree, chosen, "zarvo,uefi-mmap-desc-ver", ALL_ONES, 4) != 0)
    return false;

  fdt_pack(tree);
  return true;
}

/* After a failed SetVirtualAddressMap the kernel must not trust any
 * runtime region's virtual address. */
void invalidate_runtime_virtual_addresses(MemoryMapSnapshot *snapshot) {
  for (uint32_t offset = 0; offset < snapshot->memory_map_size;
       offset += snapshot->descriptor_size) {
    auto *descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(snapshot->descriptors + offset);
    if ((descriptor->Attribute & EFI_MEMORY_RUNTIME) != 0)
      descriptor->VirtualStart = ALL_ONES;
  }
}

}  // namespace

void *find_firmware_fdt(uint32_t *size) {
  void *tree = find_configuration_table(EFI_DTB_TABLE_GUID);
  if (tree == nullptr)
    return nullptr;
  if (check_device_tree(tree) != 0) {
    log_message(LOG_ERROR "Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = fdt_totalsize(tree);
  return tree;
}

EFI_STATUS prepare_fdt_and_start_kernel(EFI_HANDLE image_handle,
                                        EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                        uint32_t kernel_destination, const char *command_line) {
  EFI_BOOT_SERVICES *boot = firmware_system_table->BootServices;
  if (command_line == nullptr)
    command_line = "";

  ExitCallbackContext context;
  context.snapshot = nullptr;
  context.runtime_descriptors = nullptr;
  context.runtime_descriptor_count = 0;
  context.kernel_fdt = nullptr;
  context.runtime_map_capacity = 0;
  UINTN descriptor_size = 0;
  uint32_t descriptor_version = 0;
  if (!novamap_requested) {
    const EFI_STATUS status =
        allocate_runtime_map_buffer(&context.runtime_descriptors, &descriptor_size,
                                    &descriptor_version, &context.runtime_map_capacity);
    if (status != EFI_SUCCESS) {
      log_message(LOG_ERROR "Unable to retrieve UEFI memory map.\n");
      log_message(LOG_ERROR "Failed to update FDT and exit boot services\n");
      return status;
    }
  }

  SourceTree source;
  uint32_t kernel_fdt = 0;
  if (!choose_source_tree(loaded_image, command_line, &source))
    goto failure;

  log_message(LOG_INFO "Exiting boot services...\n");

  if (allocate_pages_below(NEW_FDT_SIZE, &kernel_fdt, NO_ADDRESS_LIMIT) != EFI_SUCCESS) {
    log_message(LOG_ERROR "Unable to allocate memory for new device tree.\n");
    goto failure;
  }
  if (!build_kernel_fdt(reinterpret_cast<void *>(kernel_fdt), source, command_line)) {
    log_message(LOG_ERROR "Unable to construct new device tree.\n");
    free_page_allocation(NEW_FDT_SIZE, kernel_fdt);
    goto failure;
  }

  context.kernel_fdt = reinterpret_cast<void *>(kernel_fdt);
  if (leave_boot_services(image_handle, &context, fill_fdt_memory_map) != EFI_SUCCESS) {
    log_message(LOG_ERROR "Exit boot services failed.\n");
    free_page_allocation(NEW_FDT_SIZE, kernel_fdt);
    goto failure;
  }

  /* Boot services are gone: from here on only SetVirtualAddressMap. */
  if (!novamap_requested) {
    /* The runtime map was laid out at the final snapshot's stride; a
     * firmware that reports another shape than its early probe could not
     * read it, so that counts as a failed call. */
    const bool same_shape = context.snapshot->descriptor_size == descriptor_size &&
                            context.snapshot->descriptor_version == descriptor_version;
    const EFI_STATUS status =
        same_shape ? firmware_system_table->RuntimeServices->SetVirtualAddressMap(
                         context.runtime_descriptor_count * descriptor_size, descriptor_size,
                         descriptor_version, context.runtime_descriptors)
                   : EFI_UNSUPPORTED;
    if (status != EFI_SUCCESS)
      invalidate_runtime_virtual_addresses(context.snapshot);
  }

  record_handover_cpu_state();
  {
    const void *tree = reinterpret_cast<const void *>(kernel_fdt);
    uefi_handoff_entry(kernel_destination, tree, fdt_totalsize(tree));
  }

failure:
  if (source.from_files)
    free_page_allocation(source.size, reinterpret_cast<uintptr_t>(source.address));
  if (context.runtime_descriptors != nullptr)
    boot->FreePool(context.runtime_descriptors);
  log_message(LOG_ERROR "Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}
