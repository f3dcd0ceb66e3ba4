// The boot page directory, built by the hand-written routine itself in a
// user-mode harness: the directory goes into memory mapped at the address the
// kernel destination implies, and the routine runs where the test program
// was loaded, so the running code's two sections are those of this program.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

extern "C" uint32_t call_build_boot_page_directory(uint32_t kernel_destination,
                                                   uint32_t cacheable_bits, uint32_t kept[7]);
extern "C" void build_boot_page_directory();

namespace {

constexpr uint32_t ARENA = 0x80000000; // 1 MiB mapped here for the directory
constexpr uint32_t ARENA_SIZE = 0x100000;
constexpr uint32_t DIRECTORY_SIZE = 0x4000;
constexpr uint32_t ENTRIES = 4096;
constexpr uint8_t UNTOUCHED = 0xA5;

uint32_t code_section()
{
    return reinterpret_cast<uintptr_t>(&build_boot_page_directory) >> 20;
}

// What entry i must hold: a flat section, cacheable inside the 256 MiB
// window from the directory base rounded down to 256 KiB and for the two
// sections of the running code, uncached elsewhere.
uint32_t expected_entry(uint32_t i, uint32_t kernel_destination, uint32_t cacheable_bits)
{
    const uint32_t base = (kernel_destination - DIRECTORY_SIZE) & ~0x3FFFu;
    const uint32_t window = base & ~0x3FFFFu;
    const uint32_t window_end = window + 0x10000000u;
    const uint32_t section = i << 20;
    const bool code = i == code_section() || i == code_section() + 1;
    const bool cacheable = code || (window <= section && section < window_end);
    return section | 0xC00 | (cacheable ? cacheable_bits : 0x12);
}

struct Case {
    const char *name;
    uint32_t kernel_destination;
    uint32_t cacheable_bits;
    uint32_t directory_base;
    // A few entries spelled out: the window's edges.
    struct { uint32_t index, value; } spot[4];
};

const Case cases[] = {
    {"pre_v7_at_2g", 0x80008000, 0x1E, 0x80004000,
     {{0x7FF, 0x7FF00C12}, {0x800, 0x80000C1E}, {0x8FF, 0x8FF00C1E}, {0x900, 0x90000C12}}},
    {"marker_bit_ignored", 0x80008001, 0x1E, 0x80004000,
     {{0x7FF, 0x7FF00C12}, {0x800, 0x80000C1E}, {0x8FF, 0x8FF00C1E}, {0x900, 0x90000C12}}},
    {"v7_at_2g", 0x80008000, 0x0E, 0x80004000,
     {{0x7FF, 0x7FF00C12}, {0x800, 0x80000C0E}, {0x8FF, 0x8FF00C0E}, {0x900, 0x90000C12}}},
    {"destination_off_the_usual_offset", 0x80048000, 0x0E, 0x80044000,
     {{0x800, 0x80000C12}, {0x801, 0x80100C0E}, {0x900, 0x90000C0E}, {0x901, 0x90100C12}}},
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class BootPageDirectory : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        void *arena = mmap(reinterpret_cast<void *>(ARENA), ARENA_SIZE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(arena, reinterpret_cast<void *>(ARENA)) << "cannot map the arena";
        memset(arena, UNTOUCHED, ARENA_SIZE);
        // The harness needs the code sections outside the window and apart
        // from the arena to tell them apart.
        ASSERT_LT(code_section() + 1, 0x7FFu);
    }
    void TearDown() override { munmap(reinterpret_cast<void *>(ARENA), ARENA_SIZE); }
};

TEST_P(BootPageDirectory, MapsFlatWithCacheableWindowAndCode)
{
    const Case &c = GetParam();
    uint32_t kept[7];
    const uint32_t base = call_build_boot_page_directory(c.kernel_destination, c.cacheable_bits, kept);
    ASSERT_EQ(base, c.directory_base);

    const uint32_t expected_kept[7] = {c.kernel_destination, 0x55555555, c.cacheable_bits,
                                       0x77777777, 0x88888888, 0xBBBBBBBB, 0xCCCCCCCC};
    const char *kept_names[7] = {"r4", "r5", "r6", "r7", "r8", "r11", "r12"};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(kept[i], expected_kept[i]) << kept_names[i] << " not kept";

    const uint32_t *directory = reinterpret_cast<const uint32_t *>(uintptr_t{base});
    for (const auto &spot : c.spot)
        EXPECT_EQ(directory[spot.index], spot.value) << std::hex << "entry 0x" << spot.index;
    int wrong = 0;
    for (uint32_t i = 0; i < ENTRIES && wrong < 8; ++i) {
        const uint32_t expected = expected_entry(i, c.kernel_destination, c.cacheable_bits);
        if (directory[i] != expected) {
            ++wrong;
            ADD_FAILURE() << std::hex << "entry 0x" << i << " is 0x" << directory[i]
                          << ", expected 0x" << expected;
        }
    }

    // Nothing around the directory was written.
    const uint8_t *arena = reinterpret_cast<const uint8_t *>(uintptr_t{ARENA});
    uint32_t first_written = 0;
    for (uint32_t offset = 0; offset < ARENA_SIZE && first_written == 0; ++offset) {
        const bool in_directory = ARENA + offset >= base && ARENA + offset < base + DIRECTORY_SIZE;
        if (!in_directory && arena[offset] != UNTOUCHED)
            first_written = ARENA + offset;
    }
    EXPECT_EQ(first_written, 0u) << std::hex << "written at 0x" << first_written;
}

INSTANTIATE_TEST_SUITE_P(Cases, BootPageDirectory, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

} // namespace
