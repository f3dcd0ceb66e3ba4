// The firmware interface as this platform lays it out. The host build is
// 32-bit ARM, so every layout assertion of the uefi/ headers is checked in
// this file's compilation; the tests add the GUIDs' byte order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "uefi/uefi.h"
#include "fake_uefi/fake_uefi.h"

#if !defined(__arm__)
#error "the layout assertions of the uefi/ headers need the 32-bit ARM build"
#endif

namespace {


TEST(GuidLayout, StoredInTheUefiByteOrder) {
  // The initrd media GUID as it appears inside a device path.
  const uint8_t expected[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
  EXPECT_EQ(std::memcmp(&ZARVO_EFI_INITRD_MEDIA_GUID, expected, sizeof expected), 0);
}

struct NamedGuid {
  const EFI_GUID *guid;
  const char *text;
};

TEST(GuidLayout, ValuesMatchTheirTextualForm) {
  const NamedGuid guids[] = {
      {&EFI_LOADED_IMAGE_PROTOCOL_GUID, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
      {&EFI_DEVICE_PATH_PROTOCOL_GUID, "09576e91-6d3f-11d2-8e39-00a0c969723b"},
      {&EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "387477c1-69c7-11d2-8e39-00a0c969723b"},
      {&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "387477c2-69c7-11d2-8e39-00a0c969723b"},
      {&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042a9de-23dc-4a38-96fb-7aded080516a"},
      {&EFI_CONSOLE_OUT_DEVICE_GUID, "d3b36f2c-d551-11d4-9a46-0090273fc14d"},
      {&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "964e5b22-6459-11d2-8e39-00a0c969723b"},
      {&EFI_FILE_INFO_ID, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
      {&EFI_RNG_PROTOCOL_GUID, "3152bca5-eade-433d-862e-c01cdc291f44"},
      {&EFI_RNG_ALGORITHM_RAW, "e43176d7-b6e8-4827-b784-7ffdc4b68561"},
      {&EFI_TCG2_PROTOCOL_GUID, "607f766c-7455-42be-930b-e4d76db2720f"},
      {&EFI_LOAD_FILE2_PROTOCOL_GUID, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
      {&EFI_PCI_IO_PROTOCOL_GUID, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
      {&EFI_GLOBAL_VARIABLE, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
      {&MOK_STATE_VENDOR_GUID, "605dab50-e046-4300-abb6-3dd810dd8b23"},
      {&EFI_DTB_TABLE_GUID, "b1b621d5-f19c-41a5-830b-d9152c69aae0"},
      {&EFI_PROPERTIES_TABLE_GUID, "880aaca3-4adc-4a04-9079-b747340825e5"},
      {&EFI_RT_PROPERTIES_TABLE_GUID, "eb66918a-7eef-402a-842e-931d21c38ae9"},
      {&EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"},
      {&MEMRESERVE_CONFIG_TABLE_GUID, "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"},
      {&CPU_STATE_CONFIG_TABLE_GUID, "ef79e4aa-3c3d-4989-b902-07a943e550d2"},
      {&MEMORY_MAP_CONFIG_TABLE_GUID, "800f683f-d08b-423a-a293-965c3c6fe2b4"},
      {&DISPLAY_INFO_CONFIG_TABLE_GUID, "e03fc20a-85dc-406e-b90e-4ab502371d95"},
      {&RNG_SEED_CONFIG_TABLE_GUID, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"},
      {&EVENT_LOG_CONFIG_TABLE_GUID, "b7799cb0-eca2-4943-9667-1fae07b747fa"},
      {&ZARVO_EFI_INITRD_MEDIA_GUID, "5568e427-68fc-4f3d-ac74-ca555231cc68"},
  };
  for (const NamedGuid &entry : guids)
    EXPECT_EQ(fake_uefi::guid_text(*entry.guid), entry.text);
}

}  // namespace
