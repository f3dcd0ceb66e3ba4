// Tests of the fake firmware itself: what other tests rely on it to do.
#include <cstring>
#include <vector>

#include "fake_uefi/firmware_fixture.h"

namespace fake_uefi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the fake firmware through its UEFI tables, then checks both the status each call returns
// and what the fake recorded about it. Calls go in through boot services, the console, TCG2 or
// runtime services, and the results are read back from the ledger, table history, call trace,
// console and error list of the fixture's firmware object. That object is fresh for each test, so
// ledger indexes and trace contents start from nothing. The fixture's teardown fails on a
// non-empty error list, so a test that provokes misuse on purpose checks or clears the list before
// it ends.
class FakeFirmwareServices : public FakeFirmwareTest {
 protected:
  // Goes through the global that SetUp fills, so tests take the same route to the services as stub
  // code does.
  EFI_BOOT_SERVICES *bs() { return firmware_system_table->BootServices; }
};

TEST_F(FakeFirmwareServices, SystemTableIsComplete) {
  EFI_SYSTEM_TABLE *table = firmware.system_table();
  EXPECT_EQ(table->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(table->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(table->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  ASSERT_NE(table->ConOut, nullptr);
  ASSERT_NE(table->ConIn, nullptr);
  EXPECT_EQ(table->NumberOfTableEntries, 0u);
}

TEST_F(FakeFirmwareServices, PoolLedgerTracksOwnerTypeAndRelease) {
  // The owner label is read at allocation time, so it has to be set before the call it should
  // apply to.
  firmware.memory.owner = "first";
  void *a = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 13, &a), EFI_SUCCESS);
  firmware.memory.owner = "second";
  void *b = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiACPIReclaimMemory, 40, &b), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  // Index 12 is the last of the 13 requested bytes, so the fill must reach the full odd size and
  // not stop at the last multiple of eight.
  EXPECT_EQ(static_cast<uint8_t *>(a)[12], FakeMemory::NEW_POOL_FILL);

  ASSERT_EQ(bs()->FreePool(a), EFI_SUCCESS);
  auto live = firmware.memory.live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->address, reinterpret_cast<uintptr_t>(b));
  EXPECT_EQ(live[0]->memory_type, EfiACPIReclaimMemory);
  EXPECT_EQ(live[0]->size, 40u);
  EXPECT_EQ(live[0]->owner, "second");
  EXPECT_NE(live[0]->caller, 0u);
  // Freed entries stay in the ledger in allocation order, so index 0 is still the first block
  // although live() now skips it. Both time stamps come from one ordering across allocations and
  // frees, which is why the free of the first block compares as later than the allocation of the
  // second.
  const Allocation &first = firmware.memory.ledger[0];
  EXPECT_TRUE(first.freed);
  EXPECT_GT(first.freed_at, firmware.memory.ledger[1].allocated_at);
  EXPECT_EQ(static_cast<uint8_t *>(a)[0], FakeMemory::FREED_FILL);   // kept, refilled
  bs()->FreePool(b);
}

TEST_F(FakeFirmwareServices, FreeingWhatIsNotLivePoolIsAnError) {
  void *a = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePool(a), EFI_SUCCESS);
  // Two kinds of bad free are tried: a block already released, and an address the pool never
  // handed out. Each leaves one error, hence the two expected below.
  EXPECT_EQ(bs()->FreePool(a), EFI_INVALID_PARAMETER);
  int local;
  EXPECT_EQ(bs()->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(firmware.errors.size(), 2u);
  firmware.errors.clear();
}

TEST_F(FakeFirmwareServices, PagesComeTopDownBelowLimitsOrAtAnAddress) {
  uintptr_t base = firmware.memory.arena_base();
  uint32_t size = firmware.memory.arena_size();
  EXPECT_EQ(base % (2u << 20), 0u);

  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &any), EFI_SUCCESS);
  // The search starts at the top, so two pages take the last 0x2000 bytes of the arena.
  EXPECT_EQ(any, base + size - 2 * EFI_PAGE_SIZE);

  // The page starting at base + 0x10000 ends at base + 0x10FFF, beyond the limit of base +
  // 0x10800. The highest page that fits is therefore the one before it, at base + 0xF000. The
  // variable carries the limit in and the address out.
  EFI_PHYSICAL_ADDRESS below = base + 0x10000 + 0x800;   // inside a page
  ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &below), EFI_SUCCESS);
  EXPECT_EQ(below, base + 0x10000 - EFI_PAGE_SIZE);   // its last byte at or below the limit

  EFI_PHYSICAL_ADDRESS at = base + 0x3000;
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 3, &at), EFI_SUCCESS);
  EXPECT_EQ(at, base + 0x3000);
  // The three pages above cover base + 0x3000 to base + 0x5FFF, so this address is the last of
  // them.
  EFI_PHYSICAL_ADDRESS overlapping = base + 0x5000;
  EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &overlapping), EFI_NOT_FOUND);

  EFI_PHYSICAL_ADDRESS too_low = base - 1;
  EXPECT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &too_low), EFI_NOT_FOUND);
  // This asks for as many pages as the whole arena holds while six are in use. Running out under
  // AllocateAnyPages has its own status, unlike the two placement failures above.
  EFI_PHYSICAL_ADDRESS too_many = 0;
  EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, size / EFI_PAGE_SIZE, &too_many),
            EFI_OUT_OF_RESOURCES);
  // Three requests succeeded and three failed; a failed one must leave no live entry.
  EXPECT_EQ(firmware.memory.live_of(Allocation::PAGES).size(), 3u);
}

TEST_F(FakeFirmwareServices, PagesCanBeGivenBackInParts) {
  EFI_PHYSICAL_ADDRESS block = firmware.memory.arena_base();
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 8, &block), EFI_SUCCESS);
  // Counting the block's pages from 0, this frees 0 and 1 and the next call frees 6 and 7. Pages 2
  // to 5 stay allocated, and the single ledger entry stays live until they go too.
  EXPECT_EQ(bs()->FreePages(block, 2), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePages(block + 6 * EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  const Allocation &entry = firmware.memory.ledger[0];
  EXPECT_EQ(entry.pages_freed, 4u);
  EXPECT_TRUE(entry.live());
  EXPECT_TRUE(firmware.memory.pages_free(block, 2));
  EXPECT_FALSE(firmware.memory.pages_free(block + 2 * EFI_PAGE_SIZE, 1));
  EXPECT_EQ(firmware.memory.live_at(block + 3 * EFI_PAGE_SIZE), &entry);

  EXPECT_EQ(bs()->FreePages(block, 3), EFI_NOT_FOUND);   // two of them are free already
  firmware.errors.clear();
  // Freeing pages 2 to 5 in one call also shows that the refused request above did not release
  // page 2 on its way to failing.
  EXPECT_EQ(bs()->FreePages(block + 2 * EFI_PAGE_SIZE, 4), EFI_SUCCESS);
  EXPECT_FALSE(entry.live());
}

TEST_F(FakeFirmwareServices, ConfigurationTablesInstallReplaceAndRemove) {
  int first = 1, second = 2, other = 3;
  EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &first), EFI_SUCCESS);
  EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_RT_PROPERTIES_TABLE_GUID, &other), EFI_SUCCESS);
  EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &second), EFI_SUCCESS);
  EFI_SYSTEM_TABLE *table = firmware.system_table();
  ASSERT_EQ(table->NumberOfTableEntries, 2u);
  // Installing under a GUID already present swaps the pointer in its existing slot, so the count
  // stays at 2 and the entry keeps index 0.
  EXPECT_EQ(table->ConfigurationTable[0].VendorTable, &second);
  EXPECT_TRUE(table->ConfigurationTable[0].VendorGuid == EFI_DTB_TABLE_GUID);

  // A null table means removal. The later entry then moves down to index 0, and removing the same
  // GUID again finds nothing.
  EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(table->NumberOfTableEntries, 1u);
  EXPECT_EQ(table->ConfigurationTable[0].VendorTable, &other);
  // History counts calls, not entries: three installs, the removal and the failed removal make
  // five. Index 3 is the successful removal.
  EXPECT_EQ(firmware.tables.history.size(), 5u);
  EXPECT_EQ(firmware.tables.history[3].table, nullptr);
}

TEST_F(FakeFirmwareServices, LocateHandleProbesThenFills) {
  int gop_a, gop_b;
  EFI_HANDLE a = firmware.protocols.install(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop_a);
  EFI_HANDLE b = firmware.protocols.install(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop_b);

  // A zero size with no buffer asks how much room is needed. The size written back is then passed
  // unchanged as the capacity of the second call.
  UINTN size = 0;
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                               nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE found[2];
  ASSERT_EQ(bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                               found),
            EFI_SUCCESS);
  EXPECT_EQ(found[0], a);
  EXPECT_EQ(found[1], b);
  // With no matching handle the answer is EFI_NOT_FOUND even for a zero-sized probe, so callers
  // can tell "none" from "buffer too small".
  size = 0;
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr),
            EFI_NOT_FOUND);

  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                     &count, &buffer),
            EFI_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(buffer[1], b);
  // The handle array is a real pool allocation in the ledger, so the caller owns it and must free
  // it.
  EXPECT_EQ(firmware.memory.live_at(reinterpret_cast<uintptr_t>(buffer))->memory_type,
            EfiBootServicesData);
  bs()->FreePool(buffer);
}

TEST_F(FakeFirmwareServices, HandleAndLocateProtocol) {
  int interface;
  EFI_HANDLE handle = firmware.protocols.install(nullptr, EFI_RNG_PROTOCOL_GUID, &interface);
  void *got = &got;
  EXPECT_EQ(bs()->HandleProtocol(handle, &EFI_RNG_PROTOCOL_GUID, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &interface);
  EXPECT_EQ(bs()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &got), EFI_UNSUPPORTED);
  // The variable still held the interface from the call before, so null here proves that the
  // failed lookup cleared it.
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(bs()->HandleProtocol(&interface, &EFI_RNG_PROTOCOL_GUID, &got),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &interface);
  EXPECT_EQ(bs()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &got), EFI_NOT_FOUND);
  EXPECT_EQ(got, nullptr);
  // A test-only open just asks whether the handle carries the protocol, so no place for the
  // interface is passed.
  EXPECT_EQ(bs()->OpenProtocol(handle, &EFI_RNG_PROTOCOL_GUID, nullptr, nullptr, nullptr,
                               EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
}

// A vendor media node and an end node, as a boot loader publishes them.
struct [[gnu::packed]] VendorMediaPath {
  // Packing keeps the GUID right behind the 4-byte node header. Padding there would make the
  // stated node length disagree with the real layout.
  EFI_DEVICE_PATH_PROTOCOL vendor;
  EFI_GUID guid;
  EFI_DEVICE_PATH_PROTOCOL end;
};

VendorMediaPath vendor_media_path(const EFI_GUID &guid) {
  // Lengths are stored low byte first: 4 bytes of header plus 16 of GUID give 20, and a walker
  // stepping that far lands on the end node, which is 4 bytes long.
  return {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}},
          guid,
          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
}

TEST_F(FakeFirmwareServices, LocateDevicePathFindsTheLongestPrefix) {
  VendorMediaPath own = vendor_media_path(ZARVO_EFI_INITRD_MEDIA_GUID);
  VendorMediaPath other = vendor_media_path(EFI_DTB_TABLE_GUID);
  int loader;
  EFI_HANDLE handle = firmware.protocols.install(nullptr, EFI_LOAD_FILE2_PROTOCOL_GUID, &loader);
  firmware.protocols.install(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, &own);
  // Both handles offer the same protocol and differ only in their device path, so the path alone
  // must decide.
  EFI_HANDLE elsewhere = firmware.protocols.install(nullptr, EFI_LOAD_FILE2_PROTOCOL_GUID, &loader);
  firmware.protocols.install(elsewhere, EFI_DEVICE_PATH_PROTOCOL_GUID, &other);

  // A separate copy of the path makes the match depend on the bytes of the nodes, not on their
  // address.
  VendorMediaPath wanted = vendor_media_path(ZARVO_EFI_INITRD_MEDIA_GUID);
  EFI_DEVICE_PATH_PROTOCOL *path = &wanted.vendor;
  EFI_HANDLE device = nullptr;
  ASSERT_EQ(bs()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, handle);
  EXPECT_EQ(path, &wanted.end);   // what remains: the end node

  VendorMediaPath unknown = vendor_media_path(EFI_RNG_PROTOCOL_GUID);
  // The successful lookup moved the pointer forward, so it must be set again before the next
  // search.
  path = &unknown.vendor;
  EXPECT_EQ(bs()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device), EFI_NOT_FOUND);
}

TEST_F(FakeFirmwareServices, FaultsAnswerTheNthCallAndTheTraceKeepsOrder) {
  // Calls are counted from 1: the first allocation succeeds, the second fails, and the third
  // succeeds again because this fault is used for one call.
  firmware.calls.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 4, &a), EFI_SUCCESS);
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 4, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 4, &c), EFI_SUCCESS);
  firmware.calls.fail_every_call("FreePool", EFI_DEVICE_ERROR);
  EXPECT_EQ(bs()->FreePool(a), EFI_DEVICE_ERROR);
  // Calls answered by a fault are traced like the others.
  EXPECT_THAT(firmware.calls.trace,
              ElementsAre("AllocatePool", "AllocatePool", "AllocatePool", "FreePool"));
  EXPECT_EQ(firmware.memory.live().size(), 2u);   // the faulted free did nothing
}

TEST_F(FakeFirmwareServices, UnimplementedServicesAreNoticed) {
  UINTN size = 0, key, descriptor_size;
  UINT32 version;
  EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version),
            EFI_UNSUPPORTED);
  EXPECT_THAT(firmware.errors, ElementsAre("unimplemented service called: GetMemoryMap"));
  firmware.errors.clear();
}

// Once ExitBootServices has succeeded only the runtime services answer:
// every other call, protocols included, is refused, does nothing and is
// noted as misuse.
TEST_F(FakeFirmwareServices, OnlyRuntimeServicesAnswerAfterTheExit) {
  // GetMemoryMap counts as unimplemented until this is installed, as the previous test shows.
  firmware.install_memory_map();
  firmware.install_exit();
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  ASSERT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version),
            EFI_BUFFER_TOO_SMALL);
  // Words of 64 bits keep the descriptors aligned, and the extra one covers the division's
  // remainder: 100 bytes would give 13 words, or 104 bytes. The vector is host memory, so the
  // ledger stays empty for the check further down.
  std::vector<uint64_t> map(size / 8 + 1);
  size = map.size() * 8;
  ASSERT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key,
                               &descriptor_size, &version),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->ExitBootServices(nullptr, key), EFI_SUCCESS);
  ASSERT_THAT(firmware.errors, IsEmpty());

  void *block = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 16, &block), EFI_UNSUPPORTED);
  EXPECT_EQ(block, nullptr);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = firmware_system_table->ConOut;
  EXPECT_EQ(out->OutputString(out, u"late"), EFI_UNSUPPORTED);
  EXPECT_EQ(bs()->ExitBootServices(nullptr, key), EFI_UNSUPPORTED);
  EXPECT_EQ(firmware_system_table->RuntimeServices->SetVirtualAddressMap(0, descriptor_size,
                                                                         version, nullptr),
            EFI_SUCCESS);

  EXPECT_THAT(firmware.memory.ledger, IsEmpty());
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
  // The list starts after the exit that succeeded, so the ExitBootServices in it is the second,
  // refused attempt. The runtime call appears here but not among the errors below.
  EXPECT_THAT(firmware.exit.calls_after_exit(firmware.calls),
              ElementsAre("AllocatePool", "ConOut.OutputString", "ExitBootServices",
                          "SetVirtualAddressMap"));
  EXPECT_THAT(firmware.errors, ElementsAre("AllocatePool called after ExitBootServices",
                                           "ConOut.OutputString called after ExitBootServices",
                                           "ExitBootServices called after ExitBootServices"));
  firmware.errors.clear();
}

TEST_F(FakeFirmwareServices, ConsoleRecordsEachChunkAndHandsOutKeys) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = firmware_system_table->ConOut;
  out->OutputString(out, u"ab");
  out->OutputString(out, u"\u00e9\r\n");
  EXPECT_THAT(firmware.console.chunks, ElementsAre(u"ab", u"\u00e9\r\n"));
  // Chunks keep the call boundaries, while text() joins them and converts to UTF-8: U+00E9 becomes
  // the two bytes C3 A9, and the line ending is kept as sent.
  EXPECT_EQ(firmware.console.text(), "ab\xc3\xa9\r\n");

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = firmware_system_table->ConIn;
  firmware.console.keys.push_back({0, u'x'});
  EFI_INPUT_KEY key{};
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'x');
  // Reading a key takes it off the queue, so the second read finds none.
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
}

TEST_F(FakeFirmwareServices, Tcg2RecordsWhatItHashes) {
  firmware.install_tcg2();
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  ASSERT_EQ(bs()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                                 reinterpret_cast<void **>(&tcg2)),
            EFI_SUCCESS);
  const char data[] = "measured";
  struct [[gnu::packed]] {
    EFI_TCG2_EVENT head;
    char body[2];
  } event = {{sizeof event, {sizeof(EFI_TCG2_EVENT_HEADER), 1, 8, EV_EVENT_TAG}}, {'h', 'i'}};
  // The length of 8 leaves out the string's terminating NUL.
  ASSERT_EQ(tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<uintptr_t>(data), 8, &event.head),
            EFI_SUCCESS);
  ASSERT_EQ(firmware.tcg2.measurements.size(), 1u);
  const FakeTcg2::Measurement &m = firmware.tcg2.measurements[0];
  EXPECT_EQ(std::string(m.data.begin(), m.data.end()), "measured");
  // The stored event is the whole structure, headers included, not just the two body bytes.
  EXPECT_EQ(m.event.size(), sizeof event);
  EXPECT_EQ(m.pcr, 8u);
  EXPECT_EQ(m.event_type, EV_EVENT_TAG);

  // PCRs run from 0 to 23, so 24 is the first invalid index. The rest of the event is unchanged,
  // which leaves the index as the reason for the refusal.
  event.head.Header.PCRIndex = 24;
  EXPECT_EQ(tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<uintptr_t>(data), 8, &event.head),
            EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace fake_uefi
