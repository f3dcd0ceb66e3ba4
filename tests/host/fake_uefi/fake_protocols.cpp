// Configuration tables and the protocol database of the fake firmware.
#include <cstring>

#include "fake_uefi.h"

namespace fake_uefi {

// ---- Configuration tables ----

void *FakeConfigTables::find(const EFI_GUID &guid) const {
  for (const EFI_CONFIGURATION_TABLE &entry : entries) {
    if (entry.VendorGuid == guid)
      return entry.VendorTable;
  }
  return nullptr;
}

void FakeConfigTables::add(const EFI_GUID &guid, void *table) {
  entries.push_back({guid, table});
  publish();
}

EFI_STATUS FakeConfigTables::install(const EFI_GUID *guid, void *table) {
  EFI_STATUS status = EFI_SUCCESS;
  if (guid == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    auto entry = entries.begin();
    while (entry != entries.end() && !(entry->VendorGuid == *guid))
      ++entry;
    if (entry != entries.end() && table != nullptr)
      entry->VendorTable = table;
    else if (entry != entries.end())
      entries.erase(entry);
    else if (table != nullptr)
      entries.push_back({*guid, table});
    else
      status = EFI_NOT_FOUND;   // removing what is not there
  }
  history.push_back({guid != nullptr ? *guid : EFI_GUID{}, table, status});
  publish();
  return status;
}

void FakeConfigTables::publish() {
  if (system_table == nullptr)
    return;
  system_table->NumberOfTableEntries = static_cast<UINTN>(entries.size());
  system_table->ConfigurationTable = entries.empty() ? nullptr : entries.data();
}

// ---- Protocol database ----

namespace {

uint32_t node_length(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Length[0] | (node->Length[1] << 8);
}

bool is_end_node(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Bytes of a device path in front of its end node; false when malformed.
bool path_size(const EFI_DEVICE_PATH_PROTOCOL *path, uint32_t *size) {
  const uint8_t *start = reinterpret_cast<const uint8_t *>(path);
  const uint8_t *at = start;
  for (;;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(at);
    if (is_end_node(node)) {
      *size = static_cast<uint32_t>(at - start);
      return true;
    }
    uint32_t length = node_length(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL))
      return false;
    at += length;
  }
}

}  // namespace

EFI_HANDLE FakeProtocols::create_handle() {
  handles.push_back(std::make_unique<Handle>());
  return handles.back().get();
}

EFI_HANDLE FakeProtocols::install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  Handle *target = handle == nullptr ? static_cast<Handle *>(create_handle()) : find(handle);
  if (target == nullptr)
    return nullptr;
  for (auto &protocol : target->protocols) {
    if (protocol.first == guid) {
      protocol.second = interface;
      return target;
    }
  }
  target->protocols.emplace_back(guid, interface);
  return target;
}

bool FakeProtocols::uninstall(EFI_HANDLE handle, const EFI_GUID &guid) {
  Handle *target = find(handle);
  if (target == nullptr)
    return false;
  for (auto protocol = target->protocols.begin(); protocol != target->protocols.end(); ++protocol) {
    if (protocol->first == guid) {
      target->protocols.erase(protocol);
      return true;
    }
  }
  return false;
}

FakeProtocols::Handle *FakeProtocols::find(EFI_HANDLE handle) const {
  for (const auto &candidate : handles) {
    if (candidate.get() == handle)
      return candidate.get();
  }
  return nullptr;
}

bool FakeProtocols::lookup(EFI_HANDLE handle, const EFI_GUID &guid, void **interface) const {
  Handle *target = find(handle);
  if (target == nullptr)
    return false;
  for (const auto &protocol : target->protocols) {
    if (protocol.first == guid) {
      *interface = protocol.second;
      return true;
    }
  }
  return false;
}

std::vector<EFI_HANDLE> FakeProtocols::handles_with(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> found;
  void *interface;
  for (const auto &handle : handles) {
    if (lookup(handle.get(), guid, &interface))
      found.push_back(handle.get());
  }
  return found;
}

std::vector<EFI_HANDLE> FakeProtocols::search(EFI_LOCATE_SEARCH_TYPE type,
                                              const EFI_GUID *guid) const {
  if (type == ByProtocol)
    return handles_with(*guid);
  std::vector<EFI_HANDLE> all;
  for (const auto &handle : handles)
    all.push_back(handle.get());
  return all;
}

EFI_STATUS FakeProtocols::handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid,
                                          void **interface) {
  if (guid == nullptr || interface == nullptr || find(handle) == nullptr)
    return EFI_INVALID_PARAMETER;
  if (!lookup(handle, *guid, interface)) {
    *interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FakeProtocols::open_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface,
                                        UINT32 attributes) {
  bool test_only = (attributes & EFI_OPEN_PROTOCOL_TEST_PROTOCOL) != 0;
  if (guid == nullptr || find(handle) == nullptr || (interface == nullptr && !test_only))
    return EFI_INVALID_PARAMETER;
  void *found;
  if (!lookup(handle, *guid, &found)) {
    if (interface != nullptr)
      *interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (!test_only)
    *interface = found;
  return EFI_SUCCESS;
}

EFI_STATUS FakeProtocols::close_protocol(EFI_HANDLE handle, const EFI_GUID *guid) {
  void *found;
  if (guid == nullptr || find(handle) == nullptr)
    return EFI_INVALID_PARAMETER;
  return lookup(handle, *guid, &found) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS FakeProtocols::locate_protocol(const EFI_GUID *guid, void **interface) {
  if (guid == nullptr || interface == nullptr)
    return EFI_INVALID_PARAMETER;
  for (const auto &handle : handles) {
    if (lookup(handle.get(), *guid, interface))
      return EFI_SUCCESS;
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS FakeProtocols::locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid,
                                        UINTN *size, EFI_HANDLE *buffer) {
  if (size == nullptr || (type == ByProtocol && guid == nullptr))
    return EFI_INVALID_PARAMETER;
  if (type != ByProtocol && type != AllHandles)
    return EFI_UNSUPPORTED;   // registration notifies are not modelled
  std::vector<EFI_HANDLE> found = search(type, guid);
  if (found.empty())
    return EFI_NOT_FOUND;
  UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS FakeProtocols::locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid,
                                               UINTN *count, EFI_HANDLE **buffer,
                                               FakeMemory &memory, uintptr_t caller) {
  if (count == nullptr || buffer == nullptr || (type == ByProtocol && guid == nullptr))
    return EFI_INVALID_PARAMETER;
  if (type != ByProtocol && type != AllHandles)
    return EFI_UNSUPPORTED;
  std::vector<EFI_HANDLE> found = search(type, guid);
  *count = 0;
  *buffer = nullptr;
  if (found.empty())
    return EFI_NOT_FOUND;
  void *block;
  EFI_STATUS status = memory.allocate_pool(
      EfiBootServicesData, static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE)), &block, caller);
  if (status != EFI_SUCCESS)
    return status;
  std::memcpy(block, found.data(), found.size() * sizeof(EFI_HANDLE));
  *count = static_cast<UINTN>(found.size());
  *buffer = static_cast<EFI_HANDLE *>(block);
  return EFI_SUCCESS;
}

EFI_STATUS FakeProtocols::locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                             EFI_HANDLE *device) {
  if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  uint32_t wanted_size;
  if (!path_size(*path, &wanted_size))
    return EFI_INVALID_PARAMETER;

  // The handle with the protocol whose own path is the longest prefix of
  // the given one, node boundaries included.
  EFI_HANDLE best = nullptr;
  uint32_t best_size = 0;
  for (EFI_HANDLE handle : handles_with(*guid)) {
    void *own;
    uint32_t own_size;
    if (!lookup(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, &own) || own == nullptr ||
        !path_size(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(own), &own_size))
      continue;
    if (own_size <= wanted_size && std::memcmp(own, *path, own_size) == 0 &&
        (best == nullptr || own_size > best_size)) {
      best = handle;
      best_size = own_size;
    }
  }
  if (best == nullptr)
    return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) +
                                                       best_size);
  return EFI_SUCCESS;
}

}  // namespace fake_uefi
