// A GoogleTest fixture that puts a fresh FakeFirmware behind the stub's
// firmware_system_table for each test and checks, at the end, that the fake
// noticed no misuse (bad frees, unknown handles, unimplemented services).
// Link the test with fake_uefi and the stub's firmware.cpp.
#ifndef ZARVO_TESTS_FAKE_UEFI_FIRMWARE_FIXTURE_H
#define ZARVO_TESTS_FAKE_UEFI_FIRMWARE_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_uefi/fake_uefi.h"
#include "uefi_stub/firmware.h"

namespace fake_uefi {

class FakeFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { firmware_system_table = firmware.system_table(); }
  void TearDown() override {
    EXPECT_THAT(firmware.errors, ::testing::IsEmpty()) << "misuse noticed by the fake firmware";
    firmware_system_table = nullptr;
  }

  FakeFirmware firmware;
};

}  // namespace fake_uefi

#endif
