// The initial RAM disk through Load File 2: found behind the initrd media
// path, loaded below the limit, measured, and published as InitrdLocation;
// what is silent, what is reported, and what each failure gives back.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/options.h"
#include "uefi_stub/page_alloc.h"
#include "uefi_stub/tpm_measure.h"

namespace {

using fake_uefi::Allocation;
using fake_uefi::FakeFirmwareTest;
using fake_uefi::FakeLoadFile2;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr uint32_t NO_LIMIT = 0xffffffff;
const std::string LOADED = "EFI stub: Loaded initrd from ZARVO_EFI_INITRD_MEDIA_GUID device path\r\n";
const std::string MEASURED = "EFI stub: Measured initrd data into PCR 9\r\n";

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i++)
    bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  return bytes;
}

std::string failure_line(const char *status) {
  return std::string("EFI stub: ERROR: Failed to load initrd: ") + status + "\r\n";
}

class Initrd : public FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    log_threshold = LOG_THRESHOLD_DEFAULT;
    initrd_suppressed = 0;
  }
  void TearDown() override {
    initrd_suppressed = 0;
    FakeFirmwareTest::TearDown();
  }

  const InitrdLocation *installed() const {
    return static_cast<const InitrdLocation *>(firmware.tables.find(ZARVO_EFI_INITRD_MEDIA_GUID));
  }
  std::vector<const Allocation *> live_pages() const {
    return firmware.memory.live_of(Allocation::PAGES);
  }
  std::vector<std::string> firmware_calls() const {
    return firmware.calls.trace_without({"ConOut.OutputString"});
  }
  // The end node of the media path: what a full match leaves for LoadFile.
  static EFI_DEVICE_PATH_PROTOCOL *end_of_media_path() {
    return const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_device_path.end);
  }
};

TEST(InitrdMediaPath, IsOneVendorMediaNodeWithTheInitrdGuid) {
  const uint8_t expected[24] = {0x04, 0x03, 20, 0,
                                0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
                                0x7f, 0xff, 4, 0};
  EXPECT_EQ(memcmp(&initrd_media_device_path, expected, sizeof expected), 0);
}

TEST_F(Initrd, LoadedMeasuredAndPublished) {
  firmware.install_tcg2();
  const std::vector<uint8_t> data = pattern(10000);
  FakeLoadFile2 provider(firmware, data);
  InitrdLocation *location = nullptr;

  ASSERT_EQ(load_initrd_via_media_path(NO_LIMIT, &location), EFI_SUCCESS);

  const InitrdLocation *record = installed();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(location, record);
  EXPECT_EQ(record->size, 10000u);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(record->base));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + record->size), data);

  const Allocation *pages = firmware.memory.live_at(record->base);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->kind, Allocation::PAGES);
  EXPECT_EQ(pages->memory_type, EfiLoaderData);
  EXPECT_EQ(pages->address, record->base);
  EXPECT_EQ(pages->pages, 3u);
  const Allocation *pool = firmware.memory.live_at(reinterpret_cast<uintptr_t>(record));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->kind, Allocation::POOL);
  EXPECT_EQ(pool->memory_type, EfiLoaderData);
  EXPECT_EQ(pool->size, 8u);

  // Probe, then load into the pages, both with what the media path leaves.
  ASSERT_EQ(provider.calls.size(), 2u);
  for (const FakeLoadFile2::Call &call : provider.calls) {
    EXPECT_EQ(call.file_path, end_of_media_path());
    EXPECT_EQ(call.boot_policy, 0);
  }
  EXPECT_EQ(provider.calls[0].size_in, 0u);
  EXPECT_EQ(provider.calls[0].buffer, nullptr);
  EXPECT_EQ(provider.calls[0].status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(provider.calls[1].size_in, 10000u);
  EXPECT_EQ(provider.calls[1].buffer, reinterpret_cast<void *>(static_cast<uintptr_t>(record->base)));

  ASSERT_EQ(firmware.tcg2.measurements.size(), 1u);
  const auto &measured = firmware.tcg2.measurements[0];
  EXPECT_EQ(measured.data_address, record->base);
  EXPECT_EQ(measured.data_length, 10000u);
  EXPECT_EQ(measured.pcr, 9u);
  uint32_t tag;
  memcpy(&tag, measured.event.data() + 18, sizeof tag);
  EXPECT_EQ(tag, INITRD_MEASUREMENT_TAG);

  EXPECT_EQ(firmware.console.text(), LOADED + MEASURED);
  const std::vector<std::string> expected = {
      "LocateDevicePath", "HandleProtocol", "LoadFile2.LoadFile", "AllocatePages",
      "LoadFile2.LoadFile", "LocateProtocol", "AllocatePool", "Tcg2.HashLogExtendEvent",
      "FreePool", "AllocatePool", "InstallConfigurationTable"};
  EXPECT_EQ(firmware_calls(), expected);
}

TEST_F(Initrd, WithoutATpmTheRecordIsStillInstalled) {
  FakeLoadFile2 provider(firmware, pattern(100));
  EXPECT_EQ(load_initrd_via_media_path(NO_LIMIT, nullptr), EFI_SUCCESS);
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(installed()->size, 100u);
  EXPECT_EQ(firmware.console.text(), LOADED);
}

// ---- Silent roads: EFI_SUCCESS, nothing printed, nothing left behind ----

struct SilentCase {
  const char *label;
  bool offered;          // a provider exists
  bool suppressed;       // "noinitrd"
  const char *service;   // a call that fails, or null
  EFI_STATUS status;
  std::vector<std::string> calls;
  bool null_interface = false;   // the provider's Load File 2 is installed as null
};

std::ostream &operator<<(std::ostream &out, const SilentCase &c) { return out << c.label; }

class InitrdSilent : public Initrd, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(InitrdSilent, NothingInstalled) {
  const SilentCase &c = GetParam();
  std::unique_ptr<FakeLoadFile2> provider;
  if (c.offered)
    provider = std::make_unique<FakeLoadFile2>(firmware, pattern(5000));
  if (c.null_interface)
    firmware.protocols.install(provider->handle, EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr);
  initrd_suppressed = c.suppressed ? 1 : 0;
  if (c.service != nullptr)
    firmware.calls.fail_call(c.service, 1, c.status);
  firmware.calls.trace.clear();

  EXPECT_EQ(load_initrd_via_media_path(NO_LIMIT, nullptr), EFI_SUCCESS);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
  EXPECT_EQ(firmware.console.text(), "");
  EXPECT_EQ(firmware.calls.trace, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Silent, InitrdSilent,
    ::testing::Values(
        SilentCase{"noinitrd", true, true, nullptr, 0, {}},
        SilentCase{"no_provider", false, false, nullptr, 0, {"LocateDevicePath"}},
        SilentCase{"handle_without_load_file2", true, false, "HandleProtocol", EFI_NOT_FOUND,
                   {"LocateDevicePath", "HandleProtocol"}},
        SilentCase{"load_file2_with_a_null_interface", true, false, nullptr, 0,
                   {"LocateDevicePath", "HandleProtocol"}, true},
        SilentCase{"no_pages_below_the_limit", true, false, "AllocatePages", EFI_NOT_FOUND,
                   {"LocateDevicePath", "HandleProtocol", "LoadFile2.LoadFile", "AllocatePages"}}),
    [](const ::testing::TestParamInfo<SilentCase> &info) { return info.param.label; });

TEST_F(Initrd, AProviderOnAnotherPathIsNotTheInitrd) {
  std::vector<uint8_t> path = FakeLoadFile2::initrd_media_path();
  path[4] ^= 0xff;   // another vendor GUID
  FakeLoadFile2 provider(firmware, pattern(100), path);
  EXPECT_EQ(load_initrd_via_media_path(NO_LIMIT, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(provider.calls.empty());
  EXPECT_EQ(installed(), nullptr);
}

// ---- Reported failures: the status printed and returned, nothing left ----

struct FailureCase {
  const char *label;
  const char *service;
  unsigned nth;
  EFI_STATUS status;       // injected
  EFI_STATUS returned;
  const char *printed;     // the status in the message
  bool loaded;             // the "Loaded initrd" line comes first
};

std::ostream &operator<<(std::ostream &out, const FailureCase &c) { return out << c.label; }

class InitrdFailure : public Initrd, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InitrdFailure, ReportedAndGivenBack) {
  const FailureCase &c = GetParam();
  FakeLoadFile2 provider(firmware, pattern(5000));
  firmware.calls.fail_call(c.service, c.nth, c.status);
  InitrdLocation *location = nullptr;
  EXPECT_EQ(load_initrd_via_media_path(NO_LIMIT, &location), c.returned);
  EXPECT_EQ(firmware.console.text(), (c.loaded ? LOADED : "") + failure_line(c.printed));
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(location, nullptr);
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, InitrdFailure,
    ::testing::Values(
        FailureCase{"locate_device_path", "LocateDevicePath", 1, EFI_INVALID_PARAMETER,
                    EFI_INVALID_PARAMETER, "0x80000002", false},
        FailureCase{"handle_protocol", "HandleProtocol", 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
                    "0x80000003", false},
        FailureCase{"probe_device_error", "LoadFile2.LoadFile", 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR,
                    "0x80000001", false},
        FailureCase{"probe_success", "LoadFile2.LoadFile", 1, EFI_SUCCESS, EFI_LOAD_ERROR,
                    "0x80000001", false},
        FailureCase{"pages_out_of_resources", "AllocatePages", 1, EFI_OUT_OF_RESOURCES,
                    EFI_OUT_OF_RESOURCES, "0x80000009", false},
        FailureCase{"load", "LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR, EFI_LOAD_ERROR,
                    "0x80000001", false},
        FailureCase{"record_pool", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                    "0x80000009", true},
        FailureCase{"table_install", "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES,
                    EFI_OUT_OF_RESOURCES, "0x80000009", true}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.label; });

// An empty initial RAM disk offered through a probe that answers success.
TEST_F(Initrd, AnEmptyInitrdOfferedBySuccessIsALoadError) {
  FakeLoadFile2 provider(firmware, {});
  EXPECT_EQ(load_initrd_via_media_path(NO_LIMIT, nullptr), EFI_LOAD_ERROR);
  EXPECT_EQ(firmware.console.text(), failure_line("0x80000001"));
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(firmware.calls.count("AllocatePages"), 0u);
}

// A measurement made before a later failure stays in the TPM's log.
TEST_F(Initrd, AFailedInstallKeepsTheMeasurement) {
  firmware.install_tcg2();
  FakeLoadFile2 provider(firmware, pattern(5000));
  firmware.calls.fail_call("InstallConfigurationTable", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(load_initrd_via_media_path(NO_LIMIT, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(firmware.tcg2.measurements.size(), 1u);
  EXPECT_EQ(firmware.console.text(), LOADED + MEASURED + failure_line("0x80000007"));
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
}

// ---- Sizes the load reports ----

// The probe asks for two pages, the load then reports 0 bytes: nothing is
// measured and the record says 0.
TEST_F(Initrd, ALoadOfNoBytesIsNotMeasured) {
  firmware.install_tcg2();
  FakeLoadFile2 provider(firmware, {});
  provider.answer = [](FakeLoadFile2 &, UINTN *size, void *buffer) -> EFI_STATUS {
    *size = buffer == nullptr ? 8192 : 0;
    return buffer == nullptr ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
  };
  ASSERT_EQ(load_initrd_via_media_path(NO_LIMIT, nullptr), EFI_SUCCESS);
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(installed()->size, 0u);
  EXPECT_NE(firmware.memory.live_at(installed()->base), nullptr);
  EXPECT_TRUE(firmware.tcg2.measurements.empty());
  EXPECT_EQ(firmware.console.text(), LOADED);
}

// Whatever size the load leaves behind, the pages go back as they were
// taken: a failed load that changes the size, and a record that fails after
// a load of fewer bytes than the probe asked for.
TEST_F(Initrd, PagesGoBackWithTheSizeTheyWereTakenWith) {
  struct Case {
    const char *label;
    UINTN size_after_load;
    EFI_STATUS load_status;
    const char *failing_service;   // after the load, or null
  };
  const Case cases[] = {
      {"failed load that asks for more", 5 * 4096, EFI_BUFFER_TOO_SMALL, nullptr},
      {"failed load that leaves 0", 0, EFI_DEVICE_ERROR, nullptr},
      {"record fails after a load of 0 bytes", 0, EFI_SUCCESS, "AllocatePool"},
      {"install fails after a load of 1 byte", 1, EFI_SUCCESS, "InstallConfigurationTable"},
  };
  static const Case *current;
  for (const Case &c : cases) {
    firmware.calls.faults.clear();
    current = &c;
    FakeLoadFile2 provider(firmware, {});
    provider.answer = [](FakeLoadFile2 &, UINTN *size, void *buffer) -> EFI_STATUS {
      if (buffer == nullptr) {
        *size = 3 * 4096;
        return EFI_BUFFER_TOO_SMALL;
      }
      *size = current->size_after_load;
      return current->load_status;
    };
    if (c.failing_service != nullptr)
      firmware.calls.fail_every_call(c.failing_service, EFI_OUT_OF_RESOURCES);
    EXPECT_NE(load_initrd_via_media_path(NO_LIMIT, nullptr), EFI_SUCCESS) << c.label;
    EXPECT_THAT(live_pages(), IsEmpty()) << c.label;
    firmware.protocols.uninstall(provider.handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
    firmware.protocols.uninstall(provider.handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
  }
}

// Sizes that whole pages cannot hold: a probe past the last page of 4 GiB
// (it would round to no pages at all) and a load that reports more bytes
// than the probe made room for. Both are load failures: nothing measured,
// nothing installed, the pages given back. A probe of exactly the last
// whole page's end still goes to the allocation.
TEST_F(Initrd, SizesBeyondThePagesAreLoadFailures) {
  struct Case {
    const char *label;
    UINTN probe;
    UINTN loaded;
    unsigned page_requests;
    EFI_STATUS returned;
    const char *printed;
  };
  const Case cases[] = {
      {"probe of 4 GiB - 4095", 0xFFFFF001, 0, 0, EFI_LOAD_ERROR, "0x80000001"},
      {"probe of 4 GiB - 1", 0xFFFFFFFF, 0, 0, EFI_LOAD_ERROR, "0x80000001"},
      // no room for it in the fake
      {"probe of 4 GiB - 4096", 0xFFFFF000, 0, 1, EFI_OUT_OF_RESOURCES, "0x80000009"},
      {"load of one byte more than the probe", 3 * 4096, 3 * 4096 + 1, 1, EFI_LOAD_ERROR,
       "0x80000001"},
      {"load of 4 GiB - 1 after a probe of one page", 4096, 0xFFFFFFFF, 1, EFI_LOAD_ERROR,
       "0x80000001"},
  };
  firmware.install_tcg2();
  static const Case *current;
  for (const Case &c : cases) {
    current = &c;
    firmware.console.clear();
    const unsigned page_requests_before = firmware.calls.count("AllocatePages");
    FakeLoadFile2 provider(firmware, {});
    provider.answer = [](FakeLoadFile2 &, UINTN *size, void *buffer) -> EFI_STATUS {
      *size = buffer == nullptr ? current->probe : current->loaded;
      return buffer == nullptr ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
    };
    EXPECT_EQ(load_initrd_via_media_path(NO_LIMIT, nullptr), c.returned) << c.label;
    EXPECT_EQ(firmware.console.text(), failure_line(c.printed)) << c.label;
    EXPECT_EQ(firmware.calls.count("AllocatePages") - page_requests_before, c.page_requests)
        << c.label;
    EXPECT_EQ(installed(), nullptr) << c.label;
    EXPECT_THAT(firmware.memory.live(), IsEmpty()) << c.label;
    EXPECT_THAT(firmware.tcg2.measurements, IsEmpty()) << c.label;
    firmware.protocols.uninstall(provider.handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
    firmware.protocols.uninstall(provider.handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
  }
}

// ---- The limit ----

TEST_F(Initrd, ThePagesEndBelowTheLimit) {
  const uint32_t arena = static_cast<uint32_t>(firmware.memory.arena_base());
  struct Case {
    const char *label;
    uint32_t limit;
    uint32_t last_allowed;
  };
  const Case cases[] = {
      {"8 MiB under 24 MiB", arena + (24u << 20) - 1, arena + (24u << 20) - 1},
      {"a limit inside a page", arena + (16u << 20) + 2048, arena + (16u << 20) - 1},
  };
  for (const Case &c : cases) {
    FakeLoadFile2 provider(firmware, pattern(8u << 20));
    ASSERT_EQ(load_initrd_via_media_path(c.limit, nullptr), EFI_SUCCESS) << c.label;
    const InitrdLocation *record = installed();
    ASSERT_NE(record, nullptr) << c.label;
    EXPECT_LE(uint64_t{record->base} + (8u << 20) - 1, c.last_allowed) << c.label;
    // Top-down firmware puts it right under the limit.
    EXPECT_EQ(uint64_t{record->base} + (8u << 20) - 1, c.last_allowed) << c.label;
    free_page_allocation(8u << 20, record->base);
    firmware.tables.install(&ZARVO_EFI_INITRD_MEDIA_GUID, nullptr);
    firmware.protocols.uninstall(provider.handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
    firmware.protocols.uninstall(provider.handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
  }
}

}  // namespace
