/* Files named on the command line (see dtb_files.h). */
#include "dtb_files.h"

#include <string.h>

#include "command_line.h"
#include "console.h"
#include "firmware.h"
#include "page_alloc.h"
#include "uefi/uefi.h"

namespace {

/* What is left of the load options to search: never read at or beyond
 * `units` from `at`. */
struct OptionSearch {
  const CHAR16 *at;
  uint32_t units;
};

/* The page block holding the files read so far. `total` is also the size
 * it is released with: it covers every page the block has. */
struct FileBlock {
  uint32_t address;
  uint32_t total;
};

uint32_t round_to_pages(uint32_t bytes) { return (bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

/* Finds the next occurrence of the word that has at least one unit after
 * it, copies the name behind it into `name` (NUL-terminated, at most
 * OPTION_FILE_NAME_UNITS - 1 units) and moves the search past it. False
 * when the word occurs no more. */
bool take_next_file_name(OptionSearch *search, const CHAR16 *word, uint32_t word_size,
                         CHAR16 *name) {
  const uint32_t word_units = word_size / 2;
  uint32_t i = word_units;
  while (i < search->units && memcmp(search->at + (i - word_units), word, word_size) != 0)
    i++;
  if (i >= search->units)
    return false;

  /* Leading separators name the root, which every name is relative to. */
  while (i < search->units && (search->at[i] == u'\\' || search->at[i] == u'/'))
    i++;

  uint32_t length = 0;
  while (length < OPTION_FILE_NAME_UNITS - 1 && i < search->units) {
    CHAR16 unit = search->at[i++];
    if (unit == 0 || unit == u' ' || unit == u'\n')
      break;
    name[length++] = unit == u'/' ? u'\\' : unit;
  }
  name[length] = 0;

  search->at += i;
  search->units -= i;
  return true;
}

/* A file system installed with a null interface is none: EFI_NOT_FOUND. */
EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **root) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs_proto = nullptr;
  EFI_STATUS status =
      handle_protocol_interface(loaded_image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                reinterpret_cast<void **>(&fs_proto));
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "Failed to handle fs_proto\n");
    return status;
  }
  status = fs_proto->OpenVolume(fs_proto, root);
  if (status != EFI_SUCCESS)
    log_message(LOG_ERROR "Failed to open volume\n");
  return status;
}

/* Pages for `bytes` below the soft limit when it is the lower one, else (or
 * when that finds no room) below the hard limit. */
EFI_STATUS allocate_file_pages(uint32_t bytes, uint32_t *address, uint32_t soft_limit,
                               uint32_t hard_limit) {
  if (soft_limit < hard_limit) {
    EFI_STATUS status = allocate_pages_below(bytes, address, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES)
      return status;
  }
  return allocate_pages_below(bytes, address, hard_limit);
}

/* Makes the block hold `new_total` bytes: a larger block, the bytes read so
 * far copied into it, the old one released, when the rounded size grows. */
EFI_STATUS grow_block(FileBlock *block, uint32_t new_total, uint32_t soft_limit,
                      uint32_t hard_limit) {
  if (round_to_pages(new_total) <= round_to_pages(block->total))
    return EFI_SUCCESS;
  uint32_t address;
  EFI_STATUS status = allocate_file_pages(new_total, &address, soft_limit, hard_limit);
  if (status != EFI_SUCCESS)
    return status;
  if (block->total != 0) {
    memcpy(reinterpret_cast<void *>(address), reinterpret_cast<const void *>(block->address),
           block->total);
    free_page_allocation(block->total, block->address);
  }
  block->address = address;
  return EFI_SUCCESS;
}

/* Reads all `size` bytes of the file to `destination`, asking for whatever
 * is still missing until it has come. */
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL *file, uint8_t *destination, uint32_t size) {
  uint32_t remaining = size;
  while (remaining != 0) {
    UINTN bytes = remaining;
    EFI_STATUS status = file->Read(file, &bytes, destination);
    if (status != EFI_SUCCESS)
      return status;
    if (bytes == 0)
      return EFI_END_OF_FILE;   // the file ends before the size it reported
    if (bytes > remaining)
      return EFI_DEVICE_ERROR;  // more than was asked for: nothing to trust
    destination += bytes;
    remaining -= bytes;
  }
  return EFI_SUCCESS;
}

/* Opens the file named in `record`, appends its bytes to the block and
 * closes it. On failure the message is printed and the file is closed;
 * the caller closes the root and releases the block (`total` bytes). */
EFI_STATUS append_file(EFI_FILE_PROTOCOL *root, OptionFileRecord *record, FileBlock *block,
                       uint32_t soft_limit, uint32_t hard_limit) {
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS status = root->Open(root, &file, record->name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "Failed to open file: %ls\n", record->name);
    return status;
  }

  UINTN info_size = sizeof(OptionFileRecord);
  status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, record);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "Failed to get file info\n");
    file->Close(file);
    return status;
  }

  const uint32_t file_size = static_cast<uint32_t>(record->info.FileSize);
  if (file_size > OPTION_FILES_MAX_TOTAL - block->total) {
    /* The block would pass 4 GiB: refused, not wrapped. */
    log_message(LOG_ERROR "Failed to allocate memory for files\n");
    file->Close(file);
    return EFI_OUT_OF_RESOURCES;
  }
  const uint32_t new_total = block->total + file_size;
  status = grow_block(block, new_total, soft_limit, hard_limit);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "Failed to allocate memory for files\n");
    file->Close(file);
    return status;
  }

  uint8_t *destination = reinterpret_cast<uint8_t *>(block->address) + block->total;
  block->total = new_total;   // the block's pages cover it now, read or not
  status = read_whole_file(file, destination, file_size);
  if (status != EFI_SUCCESS)
    log_message(LOG_ERROR "Failed to read file\n");
  file->Close(file);
  return status;
}

}  // namespace

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *word,
                             int word_size, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t *load_address, uint32_t *load_size) {
  if (load_address == nullptr || load_size == nullptr || word == nullptr || word_size < 2)
    return EFI_INVALID_PARAMETER;

  void *options = loaded_image->LoadOptions;
  uint32_t options_size = loaded_image->LoadOptionsSize;
  adjust_load_options(&options, &options_size);
  /* Null options have no units, whatever size comes with them. */
  OptionSearch search = {static_cast<const CHAR16 *>(options),
                         options == nullptr ? 0 : options_size / 2};

  OptionFileRecord record;
  FileBlock block = {0, 0};
  EFI_FILE_PROTOCOL *root = nullptr;
  while (take_next_file_name(&search, word, static_cast<uint32_t>(word_size), record.name)) {
    EFI_STATUS status;
    if (root == nullptr) {
      status = open_image_volume(loaded_image, &root);
      if (status != EFI_SUCCESS)
        return status;
    }
    status = append_file(root, &record, &block, soft_limit, hard_limit);
    if (status != EFI_SUCCESS) {
      root->Close(root);
      free_page_allocation(block.total, block.address);
      return status;
    }
  }

  *load_address = block.address;
  *load_size = block.total;
  if (root != nullptr)
    root->Close(root);
  return block.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}
