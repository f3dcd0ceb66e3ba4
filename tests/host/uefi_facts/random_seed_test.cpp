// The random-seed record, against the fake firmware's RNG protocol.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_uefi/firmware_fixture.h"
#include "uefi_stub/console.h"
#include "uefi_stub/random_seed.h"

namespace {

using fake_uefi::Allocation;
using fake_uefi::FakeFirmware;
using fake_uefi::FakeFirmwareTest;
using fake_uefi::operator==;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const char ALLOCATION_WARNING[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const char SEED_WARNING[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
// Unlike the two texts above, this one has no \r\n, so whatever is logged next continues on the
// same console line. The expected console strings must therefore not add a line end after it.
const char RETAINING_WARNING[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Values wrap modulo 256: starting at 0x80, index 127 gives 0xff and index 128 gives 0x00. The
// fake RNG is expected to deal 1, 2, 3 and so on, so counting_bytes(1, n) is also the expected
// output of a first request for n bytes.
std::vector<uint8_t> counting_bytes(uint8_t first, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; i++)
    bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// FreePool that keeps a copy of each block as it was handed back, since the
// fake refills freed memory.
std::map<uintptr_t, std::vector<uint8_t>> freed_contents;
// The fake's own FreePool, saved by SetUp so that the hook below can pass calls on to it.
EFI_STATUS (*firmware_free_pool)(void *) = nullptr;

// The copy has to be taken before the call is forwarded, because afterwards the block no longer
// holds what the stub left in it. A pointer without a live block gets no entry but is still
// forwarded, so the fake's own answer reaches the caller. If an address is freed twice in one
// test, the later copy replaces the earlier one.
EFI_STATUS free_pool_keeping_contents(void *buffer) {
  uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
  if (const Allocation *block = FakeFirmware::active().memory.live_at(address)) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(block->address);
    freed_contents[address].assign(bytes, bytes + block->size);
  }
  return firmware_free_pool(buffer);
}

// Fixture with a working RNG protocol and a FreePool that remembers contents, which lets tests
// check that seed bytes were wiped before their memory was given back.
class RandomSeed : public FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    firmware.install_rng();
    // The map outlives a single test, so copies left by an earlier one could otherwise answer for
    // a block at the same address.
    freed_contents.clear();
    // Save first, then replace. In the other order the saved pointer would be the hook itself, and
    // the first free would recurse without end.
    firmware_free_pool = firmware.boot_services.FreePool;
    firmware.boot_services.FreePool = free_pool_keeping_contents;
    log_threshold = LOG_THRESHOLD_DEFAULT;
  }

  // A record that an earlier boot stage published: pool memory made outside
  // the call trace, installed under the seed GUID.
  RandomSeedRecord *publish_earlier_record(uint32_t seed_size) {
    // Going to the memory model directly, not through boot services, leaves the call counters
    // untouched: a fault armed for the first AllocatePool call then hits the stub's allocation and
    // not this one. The 4 extra bytes hold the seed_size word in front of the seed.
    void *block = nullptr;
    firmware.memory.allocate_pool(EfiACPIReclaimMemory, 4 + seed_size, &block, 0);
    auto *record = static_cast<RandomSeedRecord *>(block);
    record->seed_size = seed_size;
    // Starting at 0x80 keeps a 16-byte earlier seed (0x80 to 0x8f) distinct from the 32 fresh
    // bytes (1 to 32), so a mix-up of the two parts shows in a comparison.
    std::vector<uint8_t> seed = counting_bytes(0x80, seed_size);
    std::memcpy(record->seed_bytes, seed.data(), seed_size);
    firmware.tables.add(RNG_SEED_CONFIG_TABLE_GUID, record);
    return record;
  }

  const RandomSeedRecord *installed() const {
    return static_cast<const RandomSeedRecord *>(firmware.tables.find(RNG_SEED_CONFIG_TABLE_GUID));
  }

  // The length comes from the record's own size word, so the record must still be live and its
  // size word intact. For a freed block, look in freed_contents instead.
  static std::vector<uint8_t> seed_of(const RandomSeedRecord *record) {
    return std::vector<uint8_t>(record->seed_bytes, record->seed_bytes + record->seed_size);
  }

  // Freed blocks are found as well as live ones, since the ledger keeps entries after a free. The
  // block is matched by its exact start address and is not dereferenced, so a stale pointer may be
  // passed. The result is null if the address was not handed out.
  const Allocation *ledger_entry(const void *block) const {
    for (const Allocation &entry : firmware.memory.ledger) {
      if (entry.address == reinterpret_cast<uintptr_t>(block))
        return &entry;
    }
    return nullptr;
  }
};

TEST_F(RandomSeed, FreshSeedIs32BytesFromTheRawAlgorithm) {
  ASSERT_EQ(install_random_seed(), EFI_SUCCESS);
  const RandomSeedRecord *record = installed();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->seed_size, 32u);
  EXPECT_EQ(seed_of(record), counting_bytes(1, 32));

  ASSERT_EQ(firmware.rng.requests.size(), 1u);
  const auto &request = firmware.rng.requests[0];
  // The raw algorithm has to be named in the request. A null algorithm, which asks for the
  // firmware's default, is recorded as default_algorithm.
  EXPECT_FALSE(request.default_algorithm);
  EXPECT_TRUE(request.algorithm == EFI_RNG_ALGORITHM_RAW);
  EXPECT_EQ(request.length, 32u);
  // Written straight into the record: no other copy of the seed exists.
  EXPECT_EQ(request.buffer, reinterpret_cast<uintptr_t>(record) + 4);

  const Allocation *block = ledger_entry(record);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->memory_type, EfiACPIReclaimMemory);
  // 4 bytes of size word plus 32 bytes of seed, with no padding.
  EXPECT_EQ(block->size, 36u);
  EXPECT_TRUE(block->live());
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

// ---- Algorithm choice ----

struct AlgorithmCase {
  const char *name;
  bool raw_supported;
  EFI_STATUS fault;  // every GetRNG call answers this, when set
  // What install_random_seed must return, which is also what decides whether a record or a warning
  // is expected.
  EFI_STATUS status;
  std::vector<bool> default_algorithm;  // per GetRNG call
  friend std::ostream &operator<<(std::ostream &out, const AlgorithmCase &c) {
    return out << c.name;
  }
};

class AlgorithmChoice : public RandomSeed, public ::testing::WithParamInterface<AlgorithmCase> {};

TEST_P(AlgorithmChoice, FallsBackToTheDefaultOnlyWhenRawIsUnsupported) {
  const AlgorithmCase &c = GetParam();
  firmware.rng.raw_supported = c.raw_supported;
  // EFI_SUCCESS in the fault field stands for "inject nothing".
  if (c.fault != EFI_SUCCESS)
    firmware.calls.fail_every_call("Rng.GetRNG", c.fault);
  EXPECT_EQ(install_random_seed(), c.status);

  EXPECT_EQ(firmware.calls.count("Rng.GetRNG"), c.default_algorithm.size());
  std::vector<bool> defaults;
  for (const auto &request : firmware.rng.requests)
    defaults.push_back(request.default_algorithm);
  // With an injected fault just the number of GetRNG calls is compared; the algorithms asked for
  // are checked in the cases where the RNG answers by itself.
  if (c.fault == EFI_SUCCESS) {
    EXPECT_EQ(defaults, c.default_algorithm);
  }
  if (c.status == EFI_SUCCESS) {
    EXPECT_NE(installed(), nullptr);
    EXPECT_THAT(firmware.console.chunks, IsEmpty());
  } else {
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(firmware.console.text(), SEED_WARNING);
    // The record is allocated before the RNG is asked, so a failed request must also give that
    // block back.
    EXPECT_THAT(firmware.memory.live(), IsEmpty());
  }
}

// EFI_UNSUPPORTED is the one answer that leads to a second call, with the default algorithm. A
// device error ends after one call, and when the second call is unsupported too, that status is
// returned.
INSTANTIATE_TEST_SUITE_P(
    Rngs, AlgorithmChoice,
    ::testing::Values(
        AlgorithmCase{"RawSupported", true, EFI_SUCCESS, EFI_SUCCESS, {false}},
        AlgorithmCase{"RawUnsupported", false, EFI_SUCCESS, EFI_SUCCESS, {false, true}},
        AlgorithmCase{"DeviceErrorIsNotRetried", true, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {false}},
        AlgorithmCase{"UnsupportedTwice", true, EFI_UNSUPPORTED, EFI_UNSUPPORTED, {false, true}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- An earlier record ----

struct EarlierCase {
  const char *name;
  uint32_t earlier_size;
  uint32_t seed_size;  // of the new record
  // Whether the earlier seed is appended to the new one. It also selects which fate of the old
  // block is checked: wiped and freed, or untouched.
  bool carried_over;
  friend std::ostream &operator<<(std::ostream &out, const EarlierCase &c) { return out << c.name; }
};

class EarlierRecord : public RandomSeed, public ::testing::WithParamInterface<EarlierCase> {};

TEST_P(EarlierRecord, IsCarriedOverUpTo512Bytes) {
  const EarlierCase &c = GetParam();
  RandomSeedRecord *earlier = publish_earlier_record(c.earlier_size);
  const std::vector<uint8_t> earlier_seed = counting_bytes(0x80, c.earlier_size);
  ASSERT_EQ(install_random_seed(), EFI_SUCCESS);

  const RandomSeedRecord *record = installed();
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record, earlier);
  EXPECT_EQ(record->seed_size, c.seed_size);
  // Order matters: the 32 fresh bytes come first and the earlier seed follows them. With 16
  // earlier bytes the seed is 48 bytes long and the block 4 + 48 = 52.
  std::vector<uint8_t> expected = counting_bytes(1, 32);
  if (c.carried_over)
    expected.insert(expected.end(), earlier_seed.begin(), earlier_seed.end());
  EXPECT_EQ(seed_of(record), expected);
  EXPECT_EQ(ledger_entry(record)->size, 4 + c.seed_size);

  // From here the old record may already be freed, so the carried-over branch reads the saved copy
  // and not the memory behind the pointer.
  const Allocation *old_block = ledger_entry(earlier);
  if (c.carried_over) {
    // Wiped (the size word stays), then freed.
    EXPECT_TRUE(old_block->freed);
    const std::vector<uint8_t> &handed_back = freed_contents.at(old_block->address);
    EXPECT_EQ(handed_back.size(), 4 + c.earlier_size);
    EXPECT_EQ(std::memcmp(handed_back.data(), &c.earlier_size, 4), 0);
    EXPECT_THAT(std::vector<uint8_t>(handed_back.begin() + 4, handed_back.end()), Each(0));
  } else {
    // Neither used, wiped nor freed; no longer in the table.
    EXPECT_TRUE(old_block->live());
    EXPECT_EQ(earlier->seed_size, c.earlier_size);
    EXPECT_EQ(seed_of(earlier), earlier_seed);
  }
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

// Both sides of the limit are covered: 512 + 32 = 544 is carried over, while 513 falls back to 32
// fresh bytes. An empty earlier record is treated like an oversized one and stays allocated.
INSTANTIATE_TEST_SUITE_P(Sizes, EarlierRecord,
                         ::testing::Values(EarlierCase{"Of16Bytes", 16, 48, true},
                                           EarlierCase{"OfExactly512Bytes", 512, 544, true},
                                           EarlierCase{"Of513BytesIsNotUsed", 513, 32, false},
                                           EarlierCase{"EmptyIsLeftAlone", 0, 32, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Failures ----

struct FailureCase {
  const char *name;
  // Name of the firmware service as the call trace spells it. Its first call answers with the
  // status below.
  const char *service;
  EFI_STATUS status;
  bool with_earlier;
  std::string console;
  bool record_wiped;  // a new record was allocated, then wiped and freed
  friend std::ostream &operator<<(std::ostream &out, const FailureCase &c) { return out << c.name; }
};

class SeedFailure : public RandomSeed, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SeedFailure, WarnsWipesAndKeepsTheEarlierRecord) {
  const FailureCase &c = GetParam();
  RandomSeedRecord *earlier = c.with_earlier ? publish_earlier_record(16) : nullptr;
  // Armed after the earlier record exists, so that the fault meets the stub's own calls.
  firmware.calls.fail_call(c.service, 1, c.status);
  EXPECT_EQ(install_random_seed(), c.status);

  EXPECT_EQ(firmware.console.text(), c.console);
  // Holds for both variants: without an earlier record the table must have no entry, and with one
  // it must still point to the same block.
  EXPECT_EQ(installed(), earlier);
  if (earlier != nullptr) {
    EXPECT_TRUE(ledger_entry(earlier)->live());
    EXPECT_EQ(earlier->seed_size, 16u);
    EXPECT_EQ(seed_of(earlier), counting_bytes(0x80, 16));
  }
  std::vector<const Allocation *> live = firmware.memory.live();
  EXPECT_EQ(live.size(), earlier != nullptr ? 1u : 0u);
  if (c.record_wiped) {
    // The newest ledger entry is the stub's record, because the earlier record, if present, was
    // allocated before it.
    const Allocation &record = firmware.memory.ledger.back();
    EXPECT_TRUE(record.freed);
    const std::vector<uint8_t> &handed_back = freed_contents.at(record.address);
    // 36 bytes alone, or 52 with the 16 earlier bytes. Here the size word is zeroed along with the
    // seed, whereas an earlier record that was carried over keeps its size word.
    EXPECT_EQ(handed_back.size(), 4u + 32 + (earlier != nullptr ? 16 : 0));
    EXPECT_THAT(handed_back, Each(0));
  }
}

// A missing protocol prints nothing even when an earlier record exists. The other failures print
// their own warning and add the retaining text only if there is a record to retain.
INSTANTIATE_TEST_SUITE_P(
    Roads, SeedFailure,
    ::testing::Values(
        FailureCase{"NoRngProtocolIsSilent", "LocateProtocol", EFI_NOT_FOUND, true, "", false},
        FailureCase{"AllocationFails", "AllocatePool", EFI_OUT_OF_RESOURCES, false,
                    ALLOCATION_WARNING, false},
        FailureCase{"AllocationFailsWithEarlier", "AllocatePool", EFI_OUT_OF_RESOURCES, true,
                    std::string(ALLOCATION_WARNING) + RETAINING_WARNING, false},
        FailureCase{"GetRngFails", "Rng.GetRNG", EFI_DEVICE_ERROR, false, SEED_WARNING, true},
        FailureCase{"GetRngFailsWithEarlier", "Rng.GetRNG", EFI_DEVICE_ERROR, true,
                    std::string(SEED_WARNING) + RETAINING_WARNING, true},
        FailureCase{"InstallFails", "InstallConfigurationTable", EFI_OUT_OF_RESOURCES, false,
                    SEED_WARNING, true},
        FailureCase{"InstallFailsWithEarlier", "InstallConfigurationTable", EFI_OUT_OF_RESOURCES,
                    true, std::string(SEED_WARNING) + RETAINING_WARNING, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RandomSeed, RetainingWarningLeavesTheLineOpen) {
  publish_earlier_record(16);
  firmware.calls.fail_call("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
  install_random_seed();
  log_message(LOG_INFO "next\n");
  EXPECT_EQ(firmware.console.text(),
            std::string(SEED_WARNING) + RETAINING_WARNING + "EFI stub: next\r\n");
}

// The plain firmware without install_rng, so the lookup of the RNG protocol finds nothing.
class NoRng : public FakeFirmwareTest {};

TEST_F(NoRng, NothingIsTakenOrPrinted) {
  EXPECT_EQ(install_random_seed(), EFI_NOT_FOUND);
  // The lookup comes before any allocation, so leaving early has nothing to undo.
  EXPECT_THAT(firmware.calls.trace, ElementsAre("LocateProtocol"));
  EXPECT_THAT(firmware.memory.ledger, IsEmpty());
  EXPECT_THAT(firmware.tables.entries, IsEmpty());
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

// A firmware whose lookup answers success but hands out a null interface
// has no RNG: neither call touches it.
TEST_F(NoRng, NullInterfaceIsNoRngProtocol) {
  firmware.protocols.install(nullptr, EFI_RNG_PROTOCOL_GUID, nullptr);
  uint8_t buffer[4] = {};
  EXPECT_EQ(install_random_seed(), EFI_NOT_FOUND);
  EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);
  // One lookup per function called: the first one's result is not kept for the second.
  EXPECT_THAT(firmware.calls.trace, ElementsAre("LocateProtocol", "LocateProtocol"));
  EXPECT_THAT(firmware.memory.ledger, IsEmpty());
  EXPECT_THAT(firmware.tables.entries, IsEmpty());
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

// ---- read_rng_bytes ----

TEST_F(RandomSeed, ReadRngBytesUsesTheDefaultAlgorithm) {
  uint8_t buffer[7] = {};
  EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), EFI_SUCCESS);
  EXPECT_THAT(buffer, ElementsAreArray(counting_bytes(1, 7)));
  ASSERT_EQ(firmware.rng.requests.size(), 1u);
  // Unlike install_random_seed, this function goes to the default algorithm at once and does not
  // try the raw one.
  EXPECT_TRUE(firmware.rng.requests[0].default_algorithm);
  EXPECT_EQ(firmware.rng.requests[0].length, 7u);

  // Calls are counted from the start of the test. The read above was the first, so the fault meets
  // the next one.
  firmware.calls.fail_call("Rng.GetRNG", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), EFI_DEVICE_ERROR);
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
  EXPECT_THAT(firmware.memory.ledger, IsEmpty());
}

TEST_F(NoRng, ReadRngBytesAnswersTheLookupStatus) {
  uint8_t buffer[4] = {};
  EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);
  EXPECT_THAT(firmware.console.chunks, IsEmpty());
}

}  // namespace
