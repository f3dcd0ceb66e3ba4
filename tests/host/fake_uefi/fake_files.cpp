// Files on a volume, a Load File 2 provider and PCI I/O functions for the
// fake firmware (see the block in fake_uefi.h).
#include <cstring>

#include "fake_service.h"

namespace fake_uefi {

namespace {

void note_error(FakeFirmware &firmware, const std::string &text) {
  firmware.errors.push_back(text);
}

// Whether [address, address + size) lies inside one live allocation.
bool inside_live_allocation(const FakeMemory &memory, uintptr_t address, uint64_t size) {
  // A range that spans two neighbouring allocations fails, because the end is compared with the
  // one holding the start. In a 0x100-byte block at 0x1000, 0x10 bytes at 0x10f0 fit exactly and
  // 0x11 do not. The sums are 64-bit, so they do not wrap on a 32-bit build.
  const Allocation *holder = memory.live_at(address);
  return holder != nullptr && address + size <= uint64_t{holder->address} + holder->size;
}

// ---- Files ----

FakeVolume::OpenFile *open_file_of(EFI_FILE_PROTOCOL *This) {
  // Valid because the protocol is the first member of OpenFile, so the pointer handed to the
  // caller is also the address of the record.
  return reinterpret_cast<FakeVolume::OpenFile *>(This);
}

// The handle, when it is one of the volume's and still open; else null
// with the misuse noted.
FakeVolume::OpenFile *usable_handle(EFI_FILE_PROTOCOL *This, const char *service) {
  FakeFirmware &firmware = FakeFirmware::active();
  FakeVolume::OpenFile *file = open_file_of(This);
  if (This == nullptr) {
    note_error(firmware, std::string(service) + " on a null file handle");
    return nullptr;
  }
  // Reading the flag of a closed handle is possible because FileClose keeps the record in the
  // volume's list instead of deleting it.
  if (file->closed) {
    note_error(firmware, std::string(service) + " on a closed file handle");
    return nullptr;
  }
  return file;
}

// Gives the file name that FileGetInfo reports: "boot\initrd" yields "initrd", a path without a
// backslash comes back whole, and the root's empty path stays empty.
std::u16string last_component(const std::u16string &path) {
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Declared ahead because new_handle stores these functions in each protocol, while FileOpen in
// turn calls new_handle.
EFI_STATUS FileClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS FileRead(EFI_FILE_PROTOCOL *This, UINTN *size, void *buffer);
EFI_STATUS FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size, void *buffer);
EFI_STATUS FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *name,
                    UINT64 mode, UINT64 attributes);

// Creates the record behind each opened file or root. The volume owns it through a unique_ptr, so
// the protocol address given to the caller stays valid while the list grows.
FakeVolume::OpenFile *new_handle(FakeVolume &volume, const std::u16string &path, bool directory) {
  auto file = std::make_unique<FakeVolume::OpenFile>();
  // Leaves every protocol function that is not assigned below as a null pointer.
  std::memset(&file->protocol, 0, sizeof file->protocol);
  file->protocol.Revision = 0x00010000;
  file->protocol.Open = FileOpen;
  file->protocol.Close = FileClose;
  file->protocol.Read = FileRead;
  file->protocol.GetInfo = FileGetInfo;
  file->volume = &volume;
  file->path = path;
  file->directory = directory;
  file->position = 0;
  file->closed = false;
  volume.handles.push_back(std::move(file));
  return volume.handles.back().get();
}

EFI_STATUS FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **new_file, const CHAR16 *name,
                    UINT64 mode, UINT64 attributes) {
  FAKE_ENTER("File.Open");
  FakeVolume::OpenFile *from = usable_handle(This, "File.Open");
  if (from == nullptr || new_file == nullptr || name == nullptr)
    return EFI_INVALID_PARAMETER;
  FakeVolume &volume = *from->volume;
  std::u16string path(name);
  // Logged before the mode and lookup checks, so refused and failed opens show up as well, with
  // the name exactly as the caller wrote it.
  volume.opened.push_back(path);
  if (mode != EFI_FILE_MODE_READ || attributes != 0)
    return EFI_WRITE_PROTECTED;
  if (!from->directory)
    return EFI_INVALID_PARAMETER;
  if (!from->path.empty() && !path.empty())
    path = from->path + u"\\" + path;
  else if (!from->path.empty())
    path = from->path;
  // An empty name opened from the root gives another root handle, as OpenVolume does.
  if (path.empty()) {
    *new_file = &new_handle(volume, path, true)->protocol;
    return EFI_SUCCESS;
  }
  // The path must equal an add_file key character for character; case, slashes and dots are not
  // normalised.
  if (volume.files.find(path) == volume.files.end())
    return EFI_NOT_FOUND;
  *new_file = &new_handle(volume, path, false)->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS FileClose(EFI_FILE_PROTOCOL *This) {
  FAKE_ENTER("File.Close");
  FakeVolume::OpenFile *file = usable_handle(This, "File.Close");
  if (file == nullptr)
    return EFI_INVALID_PARAMETER;
  // Only marks the record. A second close is then caught by usable_handle, and open_handles can
  // count what was left open.
  file->closed = true;
  return EFI_SUCCESS;
}

// Copies from the handle's position and advances it. The fields read_chunk and read_overstated
// bend the result: with 10 bytes left, a request for 8, a chunk of 4 and an overstatement of 2, it
// copies 4 bytes, moves on by 4 and reports 6.
EFI_STATUS FileRead(EFI_FILE_PROTOCOL *This, UINTN *size, void *buffer) {
  FAKE_ENTER("File.Read");
  FakeFirmware &firmware = FakeFirmware::active();
  FakeVolume::OpenFile *file = usable_handle(This, "File.Read");
  if (file == nullptr || size == nullptr || (buffer == nullptr && *size != 0))
    return EFI_INVALID_PARAMETER;
  if (file->directory) {
    *size = 0;   // no entries
    return EFI_SUCCESS;
  }
  const FakeVolume::File &content = file->volume->files.at(file->path);
  // The comparison keeps the unsigned subtraction from wrapping if the content was replaced by
  // something shorter than the current position. At the end of the file nothing is left and zero
  // bytes are copied.
  uint64_t left = file->position < content.data.size() ? content.data.size() - file->position : 0;
  uint64_t bytes = *size < left ? *size : left;
  if (content.read_chunk != 0 && bytes > content.read_chunk)
    bytes = content.read_chunk;
  // Tests the whole size the caller claimed, not just the bytes about to be copied, so an
  // overstated buffer is caught even when the file is short.
  if (*size != 0 &&
      !inside_live_allocation(firmware.memory, reinterpret_cast<uintptr_t>(buffer), *size)) {
    note_error(firmware, "File.Read: the buffer lies outside every live allocation");
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(buffer, content.data.data() + file->position, static_cast<size_t>(bytes));
  // Advances by what was really copied; the overstatement affects only the size reported.
  file->position += bytes;
  *size = static_cast<UINTN>(bytes + content.read_overstated);
  return EFI_SUCCESS;
}

EFI_STATUS FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size, void *buffer) {
  FAKE_ENTER("File.GetInfo");
  FakeVolume::OpenFile *file = usable_handle(This, "File.GetInfo");
  if (file == nullptr || type == nullptr || size == nullptr)
    return EFI_INVALID_PARAMETER;
  if (!(*type == EFI_FILE_INFO_ID))
    return EFI_UNSUPPORTED;
  const std::u16string name = last_component(file->path);
  // The name follows the structure as 16-bit units with a terminator: "initrd" adds (6 + 1) * 2 =
  // 14 bytes, the root's empty name 2.
  const UINTN needed = static_cast<UINTN>(sizeof(EFI_FILE_INFO) + (name.size() + 1) * 2);
  if (*size < needed || buffer == nullptr) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_FILE_INFO info{};
  info.Size = needed;
  if (!file->directory) {
    const FakeVolume::File &content = file->volume->files.at(file->path);
    // FileSize is the reported_size a test may change, whereas FileRead goes by the real data. The
    // two can therefore disagree, as when a file shrinks between the query and the read.
    info.FileSize = content.reported_size;
    info.PhysicalSize = content.data.size();
  }
  info.Attribute = 0x1 | (file->directory ? EFI_FILE_DIRECTORY : 0);   // read-only
  // Built in a local and copied bytewise, so the caller's buffer needs no particular alignment.
  std::memcpy(buffer, &info, sizeof info);
  std::memcpy(static_cast<uint8_t *>(buffer) + sizeof info, name.c_str(), (name.size() + 1) * 2);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root) {
  FAKE_ENTER("SimpleFileSystem.OpenVolume");
  if (This == nullptr || root == nullptr)
    return EFI_INVALID_PARAMETER;
  // Each call makes a new root handle, which counts in open_handles until it is closed.
  FakeVolume &volume = *reinterpret_cast<FakeVolume::Instance *>(This)->volume;
  *root = &new_handle(volume, u"", true)->protocol;
  return EFI_SUCCESS;
}

// ---- Load File 2 ----

EFI_STATUS LoadFile(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *file_path,
                    BOOLEAN boot_policy, UINTN *size, void *buffer) {
  // Works through one chain of cases rather than returning early, so that every call, even a
  // faulted one, reaches the push at the end. The first case that applies sets the status.
  FakeLoadFile2 &provider = *reinterpret_cast<FakeLoadFile2::Instance *>(This)->provider;
  FakeLoadFile2::Call call{file_path, boot_policy, size != nullptr ? *size : 0, 0, buffer, 0};
  EFI_STATUS status;
  if (fw().calls.enter("LoadFile2.LoadFile", &status)) {
    // A fault changes nothing.
  } else if (size == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (provider.answer != nullptr) {
    // A test's own answer replaces all the checks and copying below, and it alone decides what
    // happens to *size and the buffer.
    status = provider.answer(provider, size, buffer);
  } else if (*size < provider.data.size() || (buffer == nullptr && !provider.data.empty())) {
    *size = static_cast<UINTN>(provider.data.size());
    status = EFI_BUFFER_TOO_SMALL;
  } else if (!provider.data.empty() &&
             !inside_live_allocation(provider.firmware.memory,
                                     reinterpret_cast<uintptr_t>(buffer), *size)) {
    note_error(provider.firmware, "LoadFile2.LoadFile: the buffer lies outside every live allocation");
    status = EFI_INVALID_PARAMETER;
  } else {
    // The capacity had to be checked first, because *size is overwritten next with the number of
    // bytes delivered.
    std::memcpy(buffer, provider.data.data(), provider.data.size());
    *size = static_cast<UINTN>(provider.data.size());
    status = EFI_SUCCESS;
  }
  // Read again after the call, so that a record holds both the size offered and the size returned.
  // For a probe with size 0 against 4096 bytes of data these are 0 and 4096.
  call.size_out = size != nullptr ? *size : 0;
  call.status = status;
  provider.calls.push_back(call);
  return status;
}

// ---- PCI I/O ----

FakePciBus::Device &device_of(EFI_PCI_IO_PROTOCOL *This) {
  return *reinterpret_cast<FakePciBus::Device *>(This);
}

// A configuration access the stub is expected to make: 16 bits, one unit.
bool proper_config_access(FakePciBus::Device &device, const char *service,
                          EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                          void *buffer) {
  // Offset 0x04 with a count of 1 passes; the odd offset 0x05 or a count of 2 is noted as an
  // error, and the callers then return before touching the configuration bytes.
  if (width == EfiPciIoWidthUint16 && count == 1 && offset % 2 == 0 &&
      offset + 2 <= sizeof device.config && buffer != nullptr)
    return true;
  note_error(device.bus->firmware, std::string(service) + ": not one 16-bit unit in range");
  return false;
}

EFI_STATUS PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                   UINTN count, void *buffer) {
  FAKE_ENTER("PciIo.Pci.Read");
  FakePciBus::Device &device = device_of(This);
  if (!proper_config_access(device, "PciIo.Pci.Read", width, offset, count, buffer))
    return EFI_INVALID_PARAMETER;
  // Planted failures are keyed by offset, so one register can fail while the others still read
  // normally.
  auto failure = device.read_failures.find(offset);
  if (failure != device.read_failures.end())
    return failure->second;
  uint16_t value = device.config_word(offset);
  std::memcpy(buffer, &value, sizeof value);
  return EFI_SUCCESS;
}

EFI_STATUS PciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                    UINTN count, void *buffer) {
  FAKE_ENTER("PciIo.Pci.Write");
  FakePciBus::Device &device = device_of(This);
  if (!proper_config_access(device, "PciIo.Pci.Write", width, offset, count, buffer))
    return EFI_INVALID_PARAMETER;
  // A planted write failure returns before the log and the registers are touched, so writes lists
  // only those that took effect.
  if (device.write_status != EFI_SUCCESS)
    return device.write_status;
  uint16_t value;
  std::memcpy(&value, buffer, sizeof value);
  device.writes.emplace_back(offset, value);
  // The whole word is stored; no read-only or write-one-to-clear bits are modelled.
  device.set_config_word(offset, value);
  return EFI_SUCCESS;
}

EFI_STATUS PciGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *segment, UINTN *bus, UINTN *device,
                          UINTN *function) {
  FAKE_ENTER("PciIo.GetLocation");
  FakePciBus::Device &pci = device_of(This);
  if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr)
    return EFI_INVALID_PARAMETER;
  // On failure the four outputs keep their former values.
  if (pci.location_status != EFI_SUCCESS)
    return pci.location_status;
  *segment = pci.segment;
  *bus = pci.bus_number;
  *device = pci.device_number;
  *function = pci.function_number;
  return EFI_SUCCESS;
}

EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  FAKE_ENTER("DisconnectController");
  // A boot service receives no This pointer, so the bus is reached through the static pointer that
  // its constructor sets.
  FakePciBus &bus = *FakePciBus::active;
  bus.disconnected.push_back(controller);
  for (auto &device : bus.devices) {
    if (device->handle != controller)
      continue;
    if (driver != nullptr || child != nullptr)
      return EFI_INVALID_PARAMETER;   // only "every driver, every child" is modelled
    // Counted before the planted status is returned, so a failing disconnect is counted as well.
    device->disconnects++;
    return device->disconnect_status;
  }
  note_error(bus.firmware, "DisconnectController of a handle that is no PCI function");
  return EFI_INVALID_PARAMETER;
}

}  // namespace

// ---- FakeVolume ----

FakeVolume::FakeVolume(FakeFirmware &firmware_) : firmware(firmware_) {
  instance.protocol.Revision = 0x00010000;
  instance.protocol.OpenVolume = OpenVolume;
  // OpenVolume finds its volume through this pointer, and the protocol's address is registered
  // below, so the object has to stay where it was built.
  instance.volume = this;
  handle = firmware.protocols.install(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                      &instance.protocol);
}

FakeVolume::File &FakeVolume::add_file(const std::u16string &path, std::vector<uint8_t> data) {
  File &file = files[path];
  // The size must be read before the move, which would leave the source vector empty. The returned
  // reference lets a test then change reported_size or the read behaviour.
  file.reported_size = data.size();
  file.data = std::move(data);
  return file;
}

unsigned FakeVolume::open_handles() const {
  unsigned open = 0;
  for (const auto &file : handles)
    open += file->closed ? 0 : 1;
  return open;
}

// ---- FakeLoadFile2 ----

std::vector<uint8_t> FakeLoadFile2::initrd_media_path() {
  // A vendor media node followed by the end node. The length 20 is the 4-byte node header plus the
  // 16-byte GUID; with the 4-byte end node the path takes 24 bytes.
  std::vector<uint8_t> path = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  const uint8_t *guid = reinterpret_cast<const uint8_t *>(&ZARVO_EFI_INITRD_MEDIA_GUID);
  path.insert(path.end(), guid, guid + sizeof(EFI_GUID));
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

FakeLoadFile2::FakeLoadFile2(FakeFirmware &firmware_, std::vector<uint8_t> data_,
                             std::vector<uint8_t> device_path_)
    : data(std::move(data_)),
      device_path(device_path_.empty() ? initrd_media_path() : std::move(device_path_)),
      firmware(firmware_) {
  instance.protocol.LoadFile = LoadFile;
  instance.provider = this;
  // Registers the vector's own storage, so device_path must not be resized or reassigned while the
  // protocol is installed.
  handle = firmware.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path.data());
  // Uses the handle just made, so that whoever finds the device path finds the loader on the same
  // handle.
  firmware.protocols.install(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &instance.protocol);
}

// ---- FakePciBus ----

FakePciBus *FakePciBus::active = nullptr;

// Joins two bytes with the low one first, as PCI configuration space is laid out. The offset is
// not checked here; that is left to the caller.
uint16_t FakePciBus::Device::config_word(uint32_t offset) const {
  return static_cast<uint16_t>(config[offset] | (config[offset + 1] << 8));
}

void FakePciBus::Device::set_config_word(uint32_t offset, uint16_t value) {
  config[offset] = static_cast<uint8_t>(value);
  config[offset + 1] = static_cast<uint8_t>(value >> 8);
}

FakePciBus::FakePciBus(FakeFirmware &firmware_) : firmware(firmware_) {
  active = this;
  // Saved before it is replaced, so that the destructor can put the earlier service back.
  previous_disconnect_ = firmware.boot_services.DisconnectController;
  firmware.boot_services.DisconnectController = DisconnectController;
}

FakePciBus::~FakePciBus() {
  firmware.boot_services.DisconnectController = previous_disconnect_;
  active = nullptr;
}

FakePciBus::Device &FakePciBus::add_device(UINTN bus, UINTN device, uint16_t class_code,
                                           uint16_t command) {
  // Each device is a separate heap object, because its protocol address is published and device_of
  // casts that address back to the device.
  auto function = std::make_unique<Device>();
  std::memset(&function->protocol, 0, sizeof function->protocol);
  function->protocol.Pci.Read = PciRead;
  function->protocol.Pci.Write = PciWrite;
  function->protocol.GetLocation = PciGetLocation;
  function->bus = this;
  function->segment = 0;
  function->bus_number = bus;
  function->device_number = device;
  function->function_number = 0;
  std::memset(function->config, 0, sizeof function->config);
  function->set_config_word(0x00, 0x1af4);   // vendor
  function->set_config_word(0x04, command);
  // The word at 0x0a covers two registers: a class_code of 0x0300 puts subclass 0x00 at 0x0a and
  // base class 0x03 at 0x0b.
  function->set_config_word(0x0a, class_code);
  function->location_status = EFI_SUCCESS;
  function->write_status = EFI_SUCCESS;
  function->disconnect_status = EFI_SUCCESS;
  function->disconnects = 0;
  function->handle =
      firmware.protocols.install(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &function->protocol);
  devices.push_back(std::move(function));
  return *devices.back();
}

}  // namespace fake_uefi
