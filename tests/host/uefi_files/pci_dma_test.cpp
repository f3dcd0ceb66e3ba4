// Stopping PCI DMA before the exit from boot services: which devices lose
// their drivers, which bridges lose Bus Master Enable, and what is skipped.
#include <stdint.h>

#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/pci_dma.h"

namespace {

using fake_uefi::Allocation;
using fake_uefi::FakeFirmwareTest;
using fake_uefi::FakePciBus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string LOCATE_FAILED = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::string WRITE_FAILED = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

class PciDmaStop : public FakeFirmwareTest {
 protected:
  FakePciBus pci{firmware};

  void SetUp() override {
    FakeFirmwareTest::SetUp();
    log_threshold = LOG_THRESHOLD_DEFAULT;
  }
  std::vector<std::string> firmware_calls() const {
    return firmware.calls.trace_without({"ConOut.OutputString"});
  }
};

struct DeviceCase {
  const char *label;
  UINTN bus;
  uint16_t class_code;
  uint16_t command;
  bool disconnected;
  int written;           // the command value written back, or -1 for no write
};

TEST_F(PciDmaStop, DisconnectsOffBusZeroAndStopsBridges) {
  const DeviceCase cases[] = {
      {"VGA display on bus 2 keeps its driver", 2, 0x0300, 0x0007, false, -1},
      {"network controller on bus 2", 2, 0x0200, 0x0007, true, -1},
      {"other display sub-class on bus 2", 2, 0x0380, 0x0007, true, -1},
      {"network controller on bus 0", 0, 0x0200, 0x0007, false, -1},
      {"bridge on bus 0 with bus mastering", 0, 0x0604, 0x0007, false, 0x0003},
      {"bridge on bus 1: disconnected, then stopped", 1, 0x0604, 0xfc0e, true, 0xfc0a},
      {"bridge with bus mastering already off", 0, 0x0604, 0x0003, false, -1},
      {"other bridge class on bus 0", 0, 0x0600, 0x0007, false, -1},
  };
  std::vector<FakePciBus::Device *> devices;
  for (const DeviceCase &c : cases)
    devices.push_back(&pci.add_device(c.bus, 1, c.class_code, c.command));

  stop_pci_bridge_dma();

  for (size_t i = 0; i < devices.size(); i++) {
    const DeviceCase &c = cases[i];
    EXPECT_EQ(devices[i]->disconnects, c.disconnected ? 1u : 0u) << c.label;
    if (c.written < 0) {
      EXPECT_THAT(devices[i]->writes, IsEmpty()) << c.label;
    } else {
      EXPECT_THAT(devices[i]->writes,
                  ElementsAre(std::make_pair(PCI_COMMAND_REGISTER, static_cast<uint16_t>(c.written))))
          << c.label;
    }
  }
  EXPECT_EQ(firmware.console.text(), "");

  // Every disconnect (pass 1) comes before the first write (pass 2).
  const std::vector<std::string> calls = firmware_calls();
  size_t last_disconnect = 0, first_write = calls.size();
  for (size_t i = 0; i < calls.size(); i++) {
    if (calls[i] == "DisconnectController")
      last_disconnect = i;
    if (calls[i] == "PciIo.Pci.Write" && first_write == calls.size())
      first_write = i;
  }
  EXPECT_LT(last_disconnect, first_write);
}

TEST_F(PciDmaStop, TheHandleBufferIsPoolAndGoesBack) {
  pci.add_device(0, 1, 0x0604, 0x0007);
  pci.add_device(3, 1, 0x0200, 0x0007);
  stop_pci_bridge_dma();
  const std::vector<std::string> calls = firmware_calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              ElementsAre("LocateHandle", "AllocatePool", "LocateHandle"));
  EXPECT_EQ(calls.back(), "FreePool");
  ASSERT_EQ(firmware.memory.ledger.size(), 1u);
  EXPECT_EQ(firmware.memory.ledger[0].kind, Allocation::POOL);
  EXPECT_EQ(firmware.memory.ledger[0].memory_type, EfiLoaderData);
  EXPECT_EQ(firmware.memory.ledger[0].size, 2 * sizeof(EFI_HANDLE));
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
}

// ---- Finding the handles ----

struct LocateCase {
  const char *label;
  const char *service;
  unsigned nth;
  EFI_STATUS status;
  std::string printed;
};

std::ostream &operator<<(std::ostream &out, const LocateCase &c) { return out << c.label; }

class PciDmaLocate : public PciDmaStop, public ::testing::WithParamInterface<LocateCase> {};

TEST_P(PciDmaLocate, EndsTheCallWithNothingTouched) {
  const LocateCase &c = GetParam();
  FakePciBus::Device &bridge = pci.add_device(1, 1, 0x0604, 0x0007);
  firmware.calls.fail_call(c.service, c.nth, c.status);
  stop_pci_bridge_dma();
  EXPECT_EQ(firmware.console.text(), c.printed);
  EXPECT_EQ(bridge.disconnects, 0u);
  EXPECT_THAT(bridge.writes, IsEmpty());
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Locate, PciDmaLocate,
    ::testing::Values(
        LocateCase{"probe_not_found", "LocateHandle", 1, EFI_NOT_FOUND, ""},
        LocateCase{"probe_success", "LocateHandle", 1, EFI_SUCCESS, ""},
        LocateCase{"probe_device_error", "LocateHandle", 1, EFI_DEVICE_ERROR, LOCATE_FAILED},
        LocateCase{"no_pool", "AllocatePool", 1, EFI_OUT_OF_RESOURCES,
                   "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
        LocateCase{"second_locate", "LocateHandle", 2, EFI_DEVICE_ERROR, LOCATE_FAILED}),
    [](const ::testing::TestParamInfo<LocateCase> &info) { return info.param.label; });

TEST_F(PciDmaStop, WithoutPciNothingIsAllocated) {
  stop_pci_bridge_dma();
  EXPECT_THAT(firmware_calls(), ElementsAre("LocateHandle"));
  EXPECT_TRUE(firmware.memory.ledger.empty());
  EXPECT_EQ(firmware.console.text(), "");
}

// ---- What one device's failure skips ----

TEST_F(PciDmaStop, AFailedLocationSkipsOnlyTheDisconnect) {
  FakePciBus::Device &bridge = pci.add_device(1, 1, 0x0604, 0x0007);
  bridge.location_status = EFI_DEVICE_ERROR;
  stop_pci_bridge_dma();
  EXPECT_EQ(bridge.disconnects, 0u);
  EXPECT_THAT(bridge.writes, ElementsAre(std::make_pair(PCI_COMMAND_REGISTER, uint16_t{0x0003})));
}

TEST_F(PciDmaStop, AnUnreadableClassSkipsTheDeviceInBothPasses) {
  FakePciBus::Device &bridge = pci.add_device(1, 1, 0x0604, 0x0007);
  bridge.read_failures[PCI_CLASS_REGISTER] = EFI_DEVICE_ERROR;
  stop_pci_bridge_dma();
  EXPECT_EQ(bridge.disconnects, 0u);
  EXPECT_THAT(bridge.writes, IsEmpty());
}

TEST_F(PciDmaStop, AnUnreadableCommandGetsNoWrite) {
  FakePciBus::Device &bridge = pci.add_device(0, 1, 0x0604, 0x0007);
  bridge.read_failures[PCI_COMMAND_REGISTER] = EFI_DEVICE_ERROR;
  stop_pci_bridge_dma();
  EXPECT_THAT(bridge.writes, IsEmpty());
  EXPECT_EQ(firmware.console.text(), "");
}

// HandleProtocol is asked once per device and pass, in handle order: the
// first device's first answer fails, so only its disconnect is skipped.
TEST_F(PciDmaStop, AFailedHandleProtocolSkipsTheDeviceInThatPass) {
  FakePciBus::Device &first = pci.add_device(1, 1, 0x0604, 0x0007);
  FakePciBus::Device &second = pci.add_device(1, 2, 0x0604, 0x0007);
  firmware.calls.fail_call("HandleProtocol", 1, EFI_UNSUPPORTED);
  stop_pci_bridge_dma();
  EXPECT_EQ(first.disconnects, 0u);
  EXPECT_EQ(first.writes.size(), 1u);
  EXPECT_EQ(second.disconnects, 1u);
  EXPECT_EQ(second.writes.size(), 1u);
}

// A handle whose PCI I/O interface is null is passed over in both passes.
TEST_F(PciDmaStop, ANullInterfaceIsPassedOver) {
  firmware.protocols.install(nullptr, EFI_PCI_IO_PROTOCOL_GUID, nullptr);
  FakePciBus::Device &bridge = pci.add_device(1, 1, 0x0604, 0x0007);
  stop_pci_bridge_dma();
  EXPECT_EQ(bridge.disconnects, 1u);
  EXPECT_EQ(bridge.writes.size(), 1u);
}

TEST_F(PciDmaStop, AFailedDisconnectGoesOn) {
  FakePciBus::Device &first = pci.add_device(1, 1, 0x0200, 0x0007);
  FakePciBus::Device &second = pci.add_device(1, 2, 0x0200, 0x0007);
  first.disconnect_status = EFI_DEVICE_ERROR;
  stop_pci_bridge_dma();
  EXPECT_EQ(first.disconnects, 1u);
  EXPECT_EQ(second.disconnects, 1u);
  EXPECT_EQ(firmware.console.text(), "");
}

TEST_F(PciDmaStop, EachFailedWriteIsReportedAndTheOthersAreTreated) {
  FakePciBus::Device &a = pci.add_device(0, 1, 0x0604, 0x0007);
  FakePciBus::Device &b = pci.add_device(0, 2, 0x0604, 0x0007);
  FakePciBus::Device &c = pci.add_device(0, 3, 0x0604, 0x0007);
  a.write_status = EFI_DEVICE_ERROR;
  c.write_status = EFI_DEVICE_ERROR;
  stop_pci_bridge_dma();
  EXPECT_EQ(firmware.console.text(), WRITE_FAILED + WRITE_FAILED);
  EXPECT_EQ(b.config_word(PCI_COMMAND_REGISTER), 0x0003);
  EXPECT_EQ(a.config_word(PCI_COMMAND_REGISTER), 0x0007);
  EXPECT_THAT(firmware.memory.live(), IsEmpty());
}

}  // namespace
