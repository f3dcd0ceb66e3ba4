// The cache and MMU routines of the boot wrapper, run from a copy whose CP15
// instructions trap (trapped_cache_code.h): for each processor, the
// operations that caches_enable, caches_disable and caches_clean_range
// perform, in order, and the registers they keep. Operations are written
// NAME=value for a write and NAME? for a read; the barrier instructions
// appear as DSB, DMB and ISB (their CP15 forms as CP15DSB=0, CP15ISB=0).

#include "trapped_cache_code.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// Declared as arrays because only their addresses are used: in_copy turns each into the matching
// address in a code copy, and the originals are not called from here.
extern const char caches_enable[], caches_disable[], caches_clean_range[];
extern const char processor_cache_table[], build_boot_page_directory[];
}

namespace {

using Ops = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Operation names, by encoding (opc1, CRn, CRm, opc2)

struct Cp15Name {
    const char *name;
    uint32_t opc1, crn, crm, opc2;
};

// Encodings that are named alike for all the processors modelled here. describe looks in this
// table first, so an encoding whose meaning depends on the processor belongs in one of the two
// tables below instead.
const Cp15Name SHARED_NAMES[] = {
    {"MIDR", 0, 0, 0, 0},      {"CTR", 0, 0, 0, 1},
    {"ID_MMFR0", 0, 0, 1, 4},  {"ID_MMFR1", 0, 0, 1, 5},
    {"SCTLR", 0, 1, 0, 0},     {"UCIALL_V3", 0, 7, 0, 0},
    {"ICIALLU", 0, 7, 5, 0},   {"CP15ISB", 0, 7, 5, 4},
    {"BPIALL", 0, 7, 5, 6},    {"DCIALL", 0, 7, 6, 0},
    {"IDCIALL", 0, 7, 7, 0},   {"CP15DSB", 0, 7, 10, 4},
    {"DCCIALL", 0, 7, 14, 0},  {"DCCIMVAC", 0, 7, 14, 1},
    {"DCCISW", 0, 7, 14, 2},   {"DC_TEST_CLEAN_INVALIDATE", 0, 7, 14, 3},
    {"UCCIALL", 0, 7, 15, 0},  {"TLBIALL", 0, 8, 7, 0},
};
const Cp15Name MMU_NAMES[] = {
    {"TTBR0", 0, 2, 0, 0}, {"TTBCR", 0, 2, 0, 2}, {"DACR", 0, 3, 0, 0},
};
// The same encodings mean different registers here: c2,c0,0 is TTBR0 with an MMU but
// MPU_DCACHEABLE with a protection unit, and c3,c0,0 is DACR or MPU_DBUFFERABLE. That is why
// describe needs the processor model.
const Cp15Name PROTECTION_UNIT_NAMES[] = {
    {"MPU_DCACHEABLE", 0, 2, 0, 0}, {"MPU_ICACHEABLE", 0, 2, 0, 1},
    {"MPU_DBUFFERABLE", 0, 3, 0, 0}, {"MPU_DACCESS", 0, 5, 0, 0},
    {"MPU_IACCESS", 0, 5, 0, 1},     {"MPU_DREGION7", 0, 6, 7, 0},
    {"MPU_IREGION7", 0, 6, 7, 1},
};

// All four encoding fields have to match. nullptr tells the caller to try another table or to
// print the raw encoding.
template <size_t N>
const char *find_name(const Cp15Name (&names)[N], const Cp15Access &a)
{
    for (const Cp15Name &n : names)
        if (n.opc1 == a.opc1 && n.crn == a.crn && n.crm == a.crm && n.opc2 == a.opc2)
            return n.name;
    return nullptr;
}

// Turns the recorded accesses into the text form of the tables below, one string per access and in
// the order performed, so that a failing comparison shows readable operations.
Ops describe(const std::vector<Cp15Access> &accesses, const ProcessorModel &cpu)
{
    Ops ops;
    for (const Cp15Access &a : accesses) {
        if (a.barrier) {
            static const char *const BARRIERS[] = {"DSB", "DMB", "ISB"};
            // Bits 7:4 hold 4, 5 or 6 for DSB, DMB and ISB, and bits 3:0 the option. A value of
            // 0x5F gives index 1 and prints DMB; 0x5B would print DMB#11.
            const char *barrier = BARRIERS[(a.barrier >> 4 & 0xF) - 4];
            char text[16];
            if ((a.barrier & 0xF) == 0xF) // full system: the plain form
                snprintf(text, sizeof text, "%s", barrier);
            else
                snprintf(text, sizeof text, "%s#%u", barrier, a.barrier & 0xF);
            ops.push_back(text);
            continue;
        }
        const char *name = find_name(SHARED_NAMES, a);
        // Falls back to the table for the processor's kind of memory unit only when the shared
        // names had no match.
        if (!name && cpu.protection_unit)
            name = find_name(PROTECTION_UNIT_NAMES, a);
        else if (!name)
            name = find_name(MMU_NAMES, a);
        // The # flag of printf adds no prefix to zero, so a zero value prints as "=0", not "=0x0";
        // the expected strings have to follow that. An encoding without a name is printed in raw
        // form and so shows up as a mismatch.
        char text[64];
        if (name && a.read)
            snprintf(text, sizeof text, "%s?", name);
        else if (name)
            snprintf(text, sizeof text, "%s=%#x", name, a.value);
        else
            snprintf(text, sizeof text, "%s p15,%u,c%u,c%u,%u =%#x", a.read ? "mrc" : "mcr", a.opc1,
                     a.crn, a.crm, a.opc2, a.value);
        ops.push_back(text);
    }
    return ops;
}

// Joins operation lists so that the tables can share common stretches. At least one operand has to
// be a typed Ops, because two bare brace lists cannot be added.
Ops operator+(Ops a, const Ops &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------
// Processors (MIDR, CTR, ID_MMFR0, ID_MMFR1, TTBCR as found)

constexpr ProcessorModel CORTEX_A15 = {"cortex_a15", 0x412FC0F0, 0x8444C004, 0x10201105,
                                       0x40000000, 0x80000037, false};
// Same MIDR as the model above, but bits 19:16 of ID_MMFR1 are 3 instead of 0. The clean routine
// then uses the single operation DCCIALL rather than cleaning line by line.
constexpr ProcessorModel CORTEX_A15_WHOLE_CACHE = {"cortex_a15_whole_cache_ops", 0x412FC0F0,
                                                   0x8444C004, 0x10201105, 0x40030000, 0, false};
// The low four bits of ID_MMFR0 are zero, meaning no virtual memory support. caches_enable is
// expected to switch on the caches but neither the MMU nor a page directory.
constexpr ProcessorModel CORTEX_R4 = {"cortex_r4", 0x411FC143, 0x8003C003, 0x00210030, 0, 0, false};
constexpr ProcessorModel ARM1176 = {"arm1176", 0x410FB767, 0x1D192992, 0x01130003, 0x10030302,
                                    0x00000012, false};
constexpr ProcessorModel ARM1136 = {"arm1136", 0x4117B363, 0x1D192992, 0, 0, 0, false};
constexpr ProcessorModel ARM926 = {"arm926", 0x41069265, 0x1D172172, 0, 0, 0, false};
// CTR repeats the MIDR value, as a processor without a cache type register answers. The
// displacement clean has to notice this and use its default block and line size.
constexpr ProcessorModel SA1110 = {"sa1110", 0x6901B119, 0x6901B119, 0, 0, 0, false};
constexpr ProcessorModel FA526 = {"fa526", 0x66015261, 0, 0, 0, 0, false};
constexpr ProcessorModel ARM946 = {"arm946", 0x41059461, 0x0F0D2112, 0, 0, 0, true};
constexpr ProcessorModel ARM740T = {"arm740t", 0x41807400, 0, 0, 0, 0, true};
// A MIDR that the routines do not recognise: the enable, disable and clean cases expect the MIDR
// read and nothing else.
constexpr ProcessorModel UNKNOWN = {"unknown_midr", 0x12345678, 0, 0, 0, 0, false};

// Place of the displacement clean routine in processor_cache_table. Rows are 20 bytes and the
// clean slot is 16 bytes into its row, so it lies at byte 8 * 20 + 16 = 176. These numbers have to
// follow any change of the table's layout.
constexpr int SA1110_ROW = 8;
constexpr int CLEAN_SLOT = 16;
constexpr int ROW_SIZE = 20;

// ---------------------------------------------------------------------------
// Memory: the code copies and the places of the boot page directory

constexpr uint32_t KERNEL = 0x80008000;    // kernel destination
constexpr uint32_t DIRECTORY = 0x80004000; // its page directory
// 4096 entries of 4 bytes, one for each MiB of the 4 GiB address space.
constexpr uint32_t DIRECTORY_SIZE = 0x4000;
// Larger than the directory, which starts 0x4000 into it, so stray writes just below or just above
// the directory land in mapped memory and are found by written_outside.
constexpr uint32_t ARENA_SIZE = 0x10000;   // mapped around a directory
constexpr uint8_t UNTOUCHED = 0xA5;

struct Setup {
    // nullptr when everything could be placed, else the reason, which the fixture's SetUp reports.
    const char *problem = nullptr;
    CodeCopy code;     // at 0x30000000, 256 KiB guard area behind
    CodeCopy top_code; // in the last megabyte of the address space
};

bool map_arena(uint32_t address)
{
    void *want = reinterpret_cast<void *>(uintptr_t{address});
    // The routines work with fixed 32-bit addresses, so no other place will do.
    // MAP_FIXED_NOREPLACE refuses to replace an existing mapping, and the comparison with `want`
    // also catches a kernel that ignores the flag and maps elsewhere.
    return mmap(want, ARENA_SIZE, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) == want;
}

const Setup &setup()
{
    // Built once, at the first use, and then shared by all tests in the process. The chain stops
    // at the first step that fails. The arenas keep their contents from test to test, so a test
    // that inspects one has to call clear_arena first.
    static const Setup s = [] {
        Setup made;
        if (!block_holds_the_routines())
            made.problem = "the cache routines lie outside the copied block (link order)";
        else if (!make_code_copy(0x30000000, 0x40000, &made.code) ||
                 !make_code_copy(0xFFF00000, 0, &made.top_code))
            made.problem = "cannot place the code copies";
        else if (!map_arena(0x80000000) || !map_arena(0xF8000000))
            made.problem = "cannot map the page directory arenas";
        return made;
    }();
    return s;
}

void clear_arena(uint32_t address)
{
    memset(reinterpret_cast<void *>(uintptr_t{address}), UNTOUCHED, ARENA_SIZE);
}

// First address in the arena outside [base, base + size) that was written, or 0.
uint32_t written_outside(uint32_t arena, uint32_t base, uint32_t size)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(uintptr_t{arena});
    // Relies on clear_arena having filled the arena with UNTOUCHED before the run. Returning 0 for
    // "nothing found" is unambiguous because neither arena contains address 0.
    for (uint32_t i = 0; i < ARENA_SIZE; ++i)
        if ((arena + i < base || arena + i >= base + size) && bytes[i] != UNTOUCHED)
            return arena + i;
    return 0;
}

// An empty exclusion range leaves no byte out, so the whole arena is checked.
uint32_t first_written(uint32_t arena) { return written_outside(arena, 0, 0); }

uint32_t directory_entry(uint32_t base, uint32_t index)
{
    // The index is the address divided by 1 MiB: entry 0x800 describes 0x80000000.
    return reinterpret_cast<const uint32_t *>(uintptr_t{base})[index];
}

// ---------------------------------------------------------------------------
// Running a routine

constexpr uint32_t regs(std::initializer_list<int> list)
{
    // Bit n stands for register rn: regs({4, 5, 7, 8}) is 0x1B0.
    uint32_t mask = 0;
    for (int r : list)
        mask |= 1u << r;
    return mask;
}
// The registers that the callers of each routine rely on. One that is missing here, such as r6 for
// caches_enable, may come back changed without failing a test.
constexpr uint32_t KEPT_BY_ENABLE = regs({4, 5, 7, 8});
constexpr uint32_t KEPT_BY_DISABLE = regs({4, 5, 6, 7, 8, 10, 11});
constexpr uint32_t KEPT_BY_CLEAN = regs({4, 5, 6, 7, 8});
constexpr uint32_t KEPT_BY_PAGE_DIRECTORY = regs({4, 5, 6, 7, 8, 11, 12});

struct Call {
    const char *entry;
    // r0 and r1 are the start and end of a range to clean. r4 is the kernel destination, whose bit
    // 0 tells the clean routine that the caches were never on. r6 matters to
    // build_boot_page_directory, which takes the cacheable section bits in it.
    uint32_t r0, r1, r4, r6;
};

// Every register holds a marker of its own unless the call sets it.
RoutineRun call(const CodeCopy &code, const Call &c, const ProcessorModel &cpu, uint32_t sctlr)
{
    uint32_t in[13];
    // A different value per register (r5 gets 0xC0DE0005), so a register restored from the wrong
    // place is noticed as well as one that was overwritten.
    for (uint32_t i = 0; i < 13; ++i)
        in[i] = 0xC0DE0000 | i;
    in[0] = c.r0;
    in[1] = c.r1;
    in[4] = c.r4;
    in[6] = c.r6;
    return run_routine(in_copy(code, c.entry), cpu, sctlr, in);
}

void expect_kept(const RoutineRun &run, uint32_t kept)
{
    // These are EXPECT checks, so one run reports each register that was lost together with the
    // state of sp, and the caller can still compare the operations.
    EXPECT_FALSE(run.ran_away) << "stopped after too many operations";
    EXPECT_TRUE(run.sp_kept) << "sp not kept";
    for (int r = 0; r < 13; ++r) {
        if (kept & (1u << r)) {
            EXPECT_EQ(run.out[r], run.in[r]) << "r" << r << " not kept";
        }
    }
}

// Runs the routine, checks the registers and returns the operations as text. Tests that also need
// the guard loads or output registers use call() directly.
Ops sequence(const CodeCopy &code, const Call &c, const ProcessorModel &cpu, uint32_t sctlr,
             uint32_t kept)
{
    const RoutineRun run = call(code, c, cpu, sctlr);
    expect_kept(run, kept);
    return describe(run.cp15, cpu);
}

template <typename Case>
class CacheRoutineTable : public testing::TestWithParam<Case> {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test touches code copies or
    // arenas that could not be placed.
    void SetUp() override { ASSERT_EQ(setup().problem, nullptr) << setup().problem; }
    const CodeCopy &code() const { return setup().code; }
};

template <typename Case>
std::string row_name(const testing::TestParamInfo<Case> &info)
{
    // The name becomes part of the test's name, so within one table names have to be unique and
    // made of letters, digits and underscores.
    return info.param.name;
}

// A failing row prints as its name.
template <typename Case>
    requires requires(const Case &c) { c.name; }
// The requires clause limits this overload to types with a `name` member; other types keep their
// usual printing.
void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

// ---------------------------------------------------------------------------
// caches_enable, with the MMU off and the kernel destination at 2 GiB + 32 KiB

struct EnableCase {
    const char *name;
    ProcessorModel cpu;
    uint32_t sctlr;
    Ops ops;
    uint32_t entry_0x800; // the kernel's section in the directory; 0: no directory
};

// DACR has two bits per domain. The value 0xfffffffd makes domain 0 a client, whose accesses are
// checked against the section's permissions, and leaves the others as managers. The older
// processors below get 0xffffffff, managers throughout, and no TTBCR access.
const Ops V7_MMU_ON = {"CP15DSB=0", "TLBIALL=0", "SCTLR?", "TTBCR?", "TTBR0=0x80004000",
                       "DACR=0xfffffffd"};
const Ops V4_MMU_ON = {"CP15DSB=0", "TLBIALL=0", "SCTLR?", "TTBR0=0x80004000", "DACR=0xffffffff"};

// Each row gives SCTLR as found and the writes expected from it. In the first, 0x10C5087A becomes
// 0xC5587D: bits 28 and 1 are cleared, bits 14, 12, 2 and 0 set, the last three being I-cache,
// D-cache and MMU. TTBCR goes from 0x80000037 to 0x20, losing bits 31, 4 and 2:0. The directory
// entry ends in C0E for the CPUID-scheme processors and in C1E, with bit 4 set, for the older
// ones.
const EnableCase ENABLE_CASES[] = {
    {"cortex_a15_cp15ben_set", CORTEX_A15, 0x10C5087A,
     Ops{"MIDR?", "SCTLR?", "ID_MMFR0?"} + V7_MMU_ON +
         Ops{"TTBCR=0x20", "CP15ISB=0", "SCTLR=0xc5587d", "SCTLR?", "CP15ISB=0"},
     0x80000C0E},
    // The barrier that makes CP15BEN take effect is the ISB instruction: the
    // CP15 form is one of the operations that the bit enables.
    {"cortex_a15_cp15ben_clear", CORTEX_A15, 0x00C50858,
     Ops{"MIDR?", "SCTLR?", "SCTLR=0xc50878", "ISB", "ID_MMFR0?"} + V7_MMU_ON +
         Ops{"TTBCR=0x20", "CP15ISB=0", "SCTLR=0xc5587d", "SCTLR?", "CP15ISB=0"},
     0x80000C0E},
    {"cortex_r4_without_vmsa", CORTEX_R4, 0x00C50878,
     {"MIDR?", "SCTLR?", "ID_MMFR0?", "CP15DSB=0", "SCTLR?", "CP15ISB=0", "SCTLR=0xc5587c",
      "SCTLR?", "CP15ISB=0"},
     0},
    {"arm1176", ARM1176, 0x00050078,
     Ops{"MIDR?", "SCTLR?", "ID_MMFR0?"} + V7_MMU_ON +
         Ops{"TTBCR=0", "CP15ISB=0", "SCTLR=0x45507d", "SCTLR?", "CP15ISB=0"},
     0x80000C0E},
    {"arm1136", ARM1136, 0x0005007A,
     Ops{"MIDR?", "SCTLR?", "SCTLR=0x450078"} + V4_MMU_ON +
         Ops{"SCTLR=0x45507d", "SCTLR?", "TLBIALL=0"},
     0x80000C1E},
    {"arm926", ARM926, 0x00050078,
     Ops{"MIDR?"} + V4_MMU_ON + Ops{"SCTLR=0x5507d", "SCTLR?", "TLBIALL=0"}, 0x80000C1E},
    {"sa1110", SA1110, 0x00000070,
     Ops{"MIDR?"} + V4_MMU_ON + Ops{"SCTLR=0x507d", "SCTLR?", "TLBIALL=0"}, 0x80000C1E},
    {"fa526", FA526, 0x00000070,
     {"MIDR?", "IDCIALL=0", "CP15DSB=0", "TLBIALL=0", "SCTLR?", "TTBR0=0x80004000",
      "DACR=0xffffffff", "SCTLR=0x107d", "SCTLR?", "TLBIALL=0"},
     0x80000C1E},
    {"arm946", ARM946, 0x00000078,
     {"MIDR?", "MPU_DREGION7=0x3f", "MPU_IREGION7=0x3f", "MPU_DCACHEABLE=0x80",
      "MPU_ICACHEABLE=0x80", "MPU_DBUFFERABLE=0x80", "MPU_IACCESS=0xc000", "MPU_DACCESS=0xc000",
      "CP15DSB=0", "ICIALLU=0", "DCIALL=0", "SCTLR?", "SCTLR=0x107d", "ICIALLU=0", "DCIALL=0"},
     0},
    {"arm740t", ARM740T, 0x00000070,
     {"MIDR?", "MPU_DREGION7=0x3f", "MPU_DCACHEABLE=0x80", "MPU_DBUFFERABLE=0x80",
      "MPU_DACCESS=0xc000", "UCIALL_V3=0", "SCTLR?", "SCTLR=0x7d", "UCIALL_V3=0"},
     0},
    {"unknown_midr", UNKNOWN, 0x00000070, {"MIDR?"}, 0},
};

using CachesEnable = CacheRoutineTable<EnableCase>;

TEST_P(CachesEnable, OperationsAndDirectory)
{
    const EnableCase &c = GetParam();
    // The directory of the previous row would otherwise still be there, and could pass for one
    // written by this run.
    clear_arena(0x80000000);
    const Ops ops =
        sequence(code(), {caches_enable, 0, 0, KERNEL, 0}, c.cpu, c.sctlr, KEPT_BY_ENABLE);
    EXPECT_EQ(ops, c.ops);
    // With a directory, one entry is compared and the memory around the table must be untouched;
    // without one, nothing in the arena may have been written.
    if (c.entry_0x800) {
        EXPECT_EQ(directory_entry(DIRECTORY, 0x800), c.entry_0x800);
        EXPECT_EQ(written_outside(0x80000000, DIRECTORY, DIRECTORY_SIZE), 0u);
    } else {
        EXPECT_EQ(first_written(0x80000000), 0u) << "page directory written";
    }
}

INSTANTIATE_TEST_SUITE_P(CacheRoutines, CachesEnable, testing::ValuesIn(ENABLE_CASES),
                         row_name<EnableCase>);

// ---------------------------------------------------------------------------
// caches_disable, with caches and MMU (or protection unit) on

struct DisableCase {
    const char *name;
    ProcessorModel cpu;
    uint32_t sctlr;
    Ops ops;
};

// Disabling clears the MMU and D-cache bits but leaves the I-cache bit 12 as it was. On cortex_a15
// 0xC5587D becomes 0xC55878, without bits 2 and 0; the older processors lose bit 3 too, as in
// 0x45507D to 0x455070. The invalidations come after the SCTLR write.
const DisableCase DISABLE_CASES[] = {
    {"cortex_a15", CORTEX_A15, 0x00C5587D,
     {"MIDR?", "SCTLR?", "SCTLR=0xc55878", "TLBIALL=0", "BPIALL=0", "CP15DSB=0", "CP15ISB=0"}},
    {"arm1136", ARM1136, 0x0045507D,
     {"MIDR?", "SCTLR?", "SCTLR=0x455070", "IDCIALL=0", "TLBIALL=0"}},
    {"arm926", ARM926, 0x0005507D, {"MIDR?", "SCTLR?", "SCTLR=0x55070", "IDCIALL=0", "TLBIALL=0"}},
    {"sa1110", SA1110, 0x0000507D, {"MIDR?", "SCTLR?", "SCTLR=0x5070", "IDCIALL=0", "TLBIALL=0"}},
    {"fa526", FA526, 0x0000107D, {"MIDR?", "SCTLR?", "SCTLR=0x1070", "IDCIALL=0", "TLBIALL=0"}},
    {"arm946", ARM946, 0x0000107D,
     {"MIDR?", "SCTLR?", "SCTLR=0x1070", "CP15DSB=0", "DCIALL=0", "ICIALLU=0"}},
    {"arm740t", ARM740T, 0x0000007D, {"MIDR?", "SCTLR?", "SCTLR=0x70", "UCIALL_V3=0"}},
    {"unknown_midr", UNKNOWN, 0x0000007D, {"MIDR?"}},
};

using CachesDisable = CacheRoutineTable<DisableCase>;

TEST_P(CachesDisable, Operations)
{
    const DisableCase &c = GetParam();
    // r4 holds the kernel destination as in the enable test. The check covers more registers than
    // there, r6, r10 and r11 among them.
    const Ops ops =
        sequence(code(), {caches_disable, 0, 0, KERNEL, 0}, c.cpu, c.sctlr, KEPT_BY_DISABLE);
    EXPECT_EQ(ops, c.ops);
}

INSTANTIATE_TEST_SUITE_P(CacheRoutines, CachesDisable, testing::ValuesIn(DISABLE_CASES),
                         row_name<DisableCase>);

// ---------------------------------------------------------------------------
// caches_clean_range over [0x80008000, 0x80008080), caches on and off

Ops mpu4_index_walk()
{
    Ops ops;
    char text[32];
    // Both loops count down, 8 segments of 64 indices each, 512 operations in all. The first is 63
    // << 26 | 7 << 5 = 0xfc0000e0 and the last prints as "DCCISW=0". The order matters, because
    // the lists are compared element by element.
    for (uint32_t segment = 8; segment-- > 0;)
        for (uint32_t index = 64; index-- > 0;) {
            snprintf(text, sizeof text, "DCCISW=%#x", index << 26 | segment << 5);
            ops.push_back(text);
        }
    return ops;
}

// The tail shared by the CPUID-scheme clean routines: a barrier lets the data cleaning finish
// before the I-cache is invalidated, and two more follow so that later instruction fetches see the
// result.
const Ops V7_ICACHE = {"CP15DSB=0", "ICIALLU=0", "CP15DSB=0", "CP15ISB=0"};

struct CleanCase {
    const char *name;
    ProcessorModel cpu;
    uint32_t sctlr;
    Ops ops;
};

// The range is 0x80 bytes long, which makes two 64-byte lines on cortex_a15. The other processors
// clean by whole-cache or by index operations and do not name the range. sa1110 cleans by plain
// loads, which do not appear as operations; the displacement test further down checks them.
const CleanCase CLEAN_CASES[] = {
    {"cortex_a15", CORTEX_A15, 0x00C5587D,
     Ops{"MIDR?", "SCTLR?", "ID_MMFR1?", "CTR?", "DCCIMVAC=0x80008000", "DCCIMVAC=0x80008040"} +
         V7_ICACHE},
    {"cortex_a15_whole_cache_ops", CORTEX_A15_WHOLE_CACHE, 0x00C5587D,
     Ops{"MIDR?", "SCTLR?", "ID_MMFR1?", "DCCIALL=0"} + V7_ICACHE},
    // Not a state of the hardware, where SCTLR bits 6:4 read as one (and the
    // ISB instruction would be undefined): the routine's road all the same.
    {"arm1176_cp15ben_clear", ARM1176, 0x0045505D,
     Ops{"MIDR?", "SCTLR?", "SCTLR=0x45507d", "ISB", "ID_MMFR1?", "DCCIALL=0"} + V7_ICACHE},
    {"arm1136", ARM1136, 0x0045507D, {"MIDR?", "DCCIALL=0", "ICIALLU=0", "UCCIALL=0", "CP15DSB=0"}},
    {"arm926", ARM926, 0x0005507D,
     {"MIDR?", "DC_TEST_CLEAN_INVALIDATE?", "DC_TEST_CLEAN_INVALIDATE?",
      "DC_TEST_CLEAN_INVALIDATE?", "ICIALLU=0", "CP15DSB=0"}},
    {"sa1110", SA1110, 0x0000507D, {"MIDR?", "CTR?", "ICIALLU=0", "DCIALL=0", "CP15DSB=0"}},
    {"fa526", FA526, 0x0000107D, {"MIDR?", "DCCIALL=0", "ICIALLU=0", "CP15DSB=0"}},
    {"arm946", ARM946, 0x0000107D,
     Ops{"MIDR?"} + mpu4_index_walk() + Ops{"ICIALLU=0", "CP15DSB=0"}},
    {"arm740t", ARM740T, 0x0000007D, {"MIDR?", "UCIALL_V3=0"}},
    {"unknown_midr", UNKNOWN, 0x0000007D, {"MIDR?"}},
};

using CachesClean = CacheRoutineTable<CleanCase>;

TEST_P(CachesClean, Operations)
{
    const CleanCase &c = GetParam();
    // Bit 0 of r4 is clear, meaning that the caches are on and that the data cache has to be
    // cleaned.
    const Ops ops = sequence(code(), {caches_clean_range, 0x80008000, 0x80008080, KERNEL, 0}, c.cpu,
                             c.sctlr, KEPT_BY_CLEAN);
    EXPECT_EQ(ops, c.ops);
}

INSTANTIATE_TEST_SUITE_P(CacheRoutines, CachesClean, testing::ValuesIn(CLEAN_CASES),
                         row_name<CleanCase>);

// r4 bit 0 set: the caches were never switched on. Only the ARMv6 and the
// CPUID-scheme routines do anything: the I-cache and the barriers, no data.
const CleanCase CLEAN_CACHES_OFF_CASES[] = {
    {"cortex_a15", CORTEX_A15, 0x00C5587D, Ops{"MIDR?", "SCTLR?"} + V7_ICACHE},
    {"cortex_a15_cp15ben_clear", CORTEX_A15, 0x00C50858,
     Ops{"MIDR?", "SCTLR?", "SCTLR=0xc50878", "ISB"} + V7_ICACHE},
    {"arm1176", ARM1176, 0x0045507D, Ops{"MIDR?", "SCTLR?"} + V7_ICACHE},
    {"arm1136", ARM1136, 0x0045507D, {"MIDR?", "ICIALLU=0", "CP15DSB=0"}},
    {"arm926", ARM926, 0x0005507D, {"MIDR?"}},
    {"sa1110", SA1110, 0x0000507D, {"MIDR?"}},
    {"fa526", FA526, 0x0000107D, {"MIDR?"}},
    {"arm946", ARM946, 0x0000107D, {"MIDR?"}},
    {"arm740t", ARM740T, 0x0000007D, {"MIDR?"}},
};

using CleanWithCachesOff = CacheRoutineTable<CleanCase>;

TEST_P(CleanWithCachesOff, LeavesTheDataCacheAlone)
{
    const CleanCase &c = GetParam();
    // KERNEL | 1 is 0x80008001: the same destination with the caches-off flag in bit 0.
    const Call clean = {caches_clean_range, 0x80008000, 0x80008080, KERNEL | 1, 0};
    const RoutineRun run = call(code(), clean, c.cpu, c.sctlr);
    expect_kept(run, KEPT_BY_CLEAN);
    EXPECT_EQ(describe(run.cp15, c.cpu), c.ops);
    // The sa1110 routine cleans with loads rather than CP15 operations, so the comparison above
    // could not reveal that it ran; the loads seen in the guard area could.
    EXPECT_TRUE(run.guard_loads.empty()) << "displacement loads with the caches off";
}

INSTANTIATE_TEST_SUITE_P(CacheRoutines, CleanWithCachesOff,
                         testing::ValuesIn(CLEAN_CACHES_OFF_CASES), row_name<CleanCase>);

// ---------------------------------------------------------------------------
// ARMv7 clean by line (no whole-cache operations): the lines of the range

struct LineCase {
    const char *name;
    uint32_t ctr; // smallest D-cache line: 4 << bits 19:16 bytes
    uint32_t start, end;
    std::vector<uint32_t> lines;
};

// Bits 19:16 are 4 and 3, which makes lines of 4 << 4 = 64 and 4 << 3 = 32 bytes.
constexpr uint32_t LINES_64 = 0x8444C004, LINES_32 = 0x8433C003;

// The end is exclusive and the start is rounded down to a line: [0x1001, 0x1081) touches three
// 64-byte lines. An end of 0 stands for 4 GiB. The rows at 2 GiB and at the top would fail if
// addresses were compared as signed numbers or if the end were rounded up past the wrap.
const LineCase LINE_CASES[] = {
    {"inside_one_line", LINES_64, 0x1004, 0x1005, {0x1000}},
    {"exactly_one_line", LINES_64, 0x1000, 0x1040, {0x1000}},
    {"both_ends_unaligned", LINES_64, 0x1001, 0x1081, {0x1000, 0x1040, 0x1080}},
    {"empty", LINES_64, 0x1000, 0x1000, {}},
    {"crosses_2g", LINES_64, 0x7FFFFFC0, 0x80000040, {0x7FFFFFC0, 0x80000000}},
    {"ends_in_last_line", LINES_64, 0xFFFFFF80, 0xFFFFFFFF, {0xFFFFFF80, 0xFFFFFFC0}},
    {"reaches_top", LINES_64, 0xFFFFFF80, 0x00000000, {0xFFFFFF80, 0xFFFFFFC0}},
    {"lines_of_32_bytes", LINES_32, 0x1010, 0x1050, {0x1000, 0x1020, 0x1040}},
};

using V7CleanByLine = CacheRoutineTable<LineCase>;

TEST_P(V7CleanByLine, CleansEachLineOnce)
{
    const LineCase &c = GetParam();
    ProcessorModel cpu = CORTEX_A15;
    // Only the line size differs from the plain model. Its ID_MMFR1 still reports no whole-cache
    // operations, which keeps the routine on the line-by-line road.
    cpu.ctr = c.ctr;
    Ops lines;
    for (uint32_t line : c.lines) {
        char text[32];
        snprintf(text, sizeof text, "DCCIMVAC=%#x", line);
        lines.push_back(text);
    }
    const Ops ops = sequence(code(), {caches_clean_range, c.start, c.end, KERNEL, 0}, cpu,
                             0x00C5587D, KEPT_BY_CLEAN);
    // An empty range still gets the I-cache invalidation and barriers; only the DCCIMVAC
    // operations drop out.
    EXPECT_EQ(ops, (Ops{"MIDR?", "SCTLR?", "ID_MMFR1?", "CTR?"} + lines + V7_ICACHE));
}

INSTANTIATE_TEST_SUITE_P(CacheRoutines, V7CleanByLine, testing::ValuesIn(LINE_CASES),
                         row_name<LineCase>);

// ---------------------------------------------------------------------------
// ARMv4 clean by displacement: one word per line over a block that starts
// at the routine's code rounded down to 64 bytes. The loads behind the
// copy's code pages are seen; they must run in steps of one line up to the
// block's end.

struct DisplacementCase {
    const char *name;
    uint32_t ctr;
    // block_size is the number of bytes that the loads have to span, line the step between them.
    uint32_t block_size, line;
};

const DisplacementCase DISPLACEMENT_CASES[] = {
    {"ctr_reads_midr", SA1110.midr, 0x10000, 32},
    {"ctr_6k_32", 0x0E086086, 0x1800, 32},  // size field 2, M set, line field 2
    {"ctr_16k_16", 0x0E101101, 0x4000, 16}, // size field 4, line field 1
    {"ctr_32k_32", ARM926.ctr, 0x8000, 32}, // size field 5, line field 2
};

// The routine that a row's slot branches to, in the copy; 0 if no branch.
uint32_t slot_target(const CodeCopy &code, int row, int slot)
{
    const uint32_t at = in_copy(code, processor_cache_table) + row * ROW_SIZE + slot;
    const uint32_t insn = *reinterpret_cast<const uint32_t *>(uintptr_t{at});
    // Only the unconditional ARM branch, top byte 0xEA, counts; a slot holding anything else gives
    // 0.
    if ((insn & 0xFF000000) != 0xEA000000)
        return 0;
    // The low 24 bits are a signed word offset from the instruction's address plus 8. Shifting
    // left by 8 and arithmetically right by 6 extends the sign and multiplies by 4: 0xEAFFFFFE
    // gives -8, a branch to itself.
    return at + 8 + (static_cast<int32_t>(insn << 8) >> 6);
}

using V4CleanByDisplacement = CacheRoutineTable<DisplacementCase>;

TEST_P(V4CleanByDisplacement, LoadsOneWordPerLineOverTheBlock)
{
    const DisplacementCase &c = GetParam();
    ProcessorModel cpu = SA1110;
    cpu.ctr = c.ctr;
    // The range is empty, yet loads are expected: this routine replaces the whole cache's contents
    // and does not look at the range.
    const RoutineRun run = call(code(), {caches_clean_range, 0, 0, KERNEL, 0}, cpu, 0x507D);
    expect_kept(run, KEPT_BY_CLEAN);

    const uint32_t routine = slot_target(code(), SA1110_ROW, CLEAN_SLOT);
    ASSERT_NE(routine, 0u) << "no clean routine in the row";
    // The start of the block depends on where the routine was linked, so it is taken from the
    // table's branch in the copy instead of being fixed here.
    const uint32_t block = routine & ~63u;
    ASSERT_LT(block, code().guard_start);
    std::vector<uint32_t> expected;
    // Loads from the copy's own code pages are not recorded, so the list begins at the guard area.
    // For a block at 0x30000040 of 0x1800 bytes, a guard area from 0x30001000 and lines of 32
    // bytes, the loads run from 0x30001000 to 0x30001820, 66 in number.
    for (uint32_t at = code().guard_start; at < block + c.block_size; at += c.line)
        expected.push_back(at);
    // The count is compared first and is fatal, so a wrong block size or step is reported as two
    // numbers and not as two long lists.
    ASSERT_EQ(run.guard_loads.size(), expected.size());
    EXPECT_EQ(run.guard_loads, expected);
    EXPECT_EQ(describe(run.cp15, cpu),
              (Ops{"MIDR?", "CTR?", "ICIALLU=0", "DCIALL=0", "CP15DSB=0"}));
}

INSTANTIATE_TEST_SUITE_P(CacheRoutines, V4CleanByDisplacement,
                         testing::ValuesIn(DISPLACEMENT_CASES), row_name<DisplacementCase>);

// ---------------------------------------------------------------------------
// The page directory at the edges of the address space

struct DirectoryCase {
    const char *name;
    bool code_in_last_megabyte; // else at 0x30000000 (sections 0x300, 0x301)
    uint32_t kernel_destination;
    // Low bits of a cacheable section's entry, passed in r6. Sections outside the window and the
    // code get 0x12 in their place.
    uint32_t cacheable_bits;
    uint32_t arena, base;
    struct {
        // Section index and full entry: index << 20, then 0xC00 for full access, then the low
        // bits. Index 0x301 with 0x1E gives 0x30100C1E.
        uint32_t index, value;
    } spot[6];
};

// The cacheable window covers up to 256 sections, 0x800 to 0x8FF in the second row. From 0xF80 it
// would reach past 4 GiB, so the first row checks that sections 0x000 and 0x07F, where a wrapped
// window would land, stay uncached. The sections holding the running code are cacheable even
// outside the window.
const DirectoryCase DIRECTORY_CASES[] = {
    // W = 4 GiB - 128 MiB: the window ends at 4 GiB rather than wrapping.
    {"window_clipped_at_4g", false, 0xF8008000, 0x1E, 0xF8000000, 0xF8004000,
     {{0xF7F, 0xF7F00C12}, {0xF80, 0xF8000C1E}, {0xFFF, 0xFFF00C1E}, {0x000, 0x00000C12},
      {0x07F, 0x07F00C12}, {0x301, 0x30100C1E}}},
    // Section 4095 has no next section: nothing is written behind the directory.
    {"code_in_last_megabyte", true, 0x80008000, 0x0E, 0x80000000, 0x80004000,
     {{0xFFF, 0xFFF00C0E}, {0xFFE, 0xFFE00C12}, {0x7FF, 0x7FF00C12}, {0x800, 0x80000C0E},
      {0x8FF, 0x8FF00C0E}, {0x900, 0x90000C12}}},
};

using PageDirectoryEdges = CacheRoutineTable<DirectoryCase>;

TEST_P(PageDirectoryEdges, EntriesAndNothingOutside)
{
    const DirectoryCase &c = GetParam();
    const CodeCopy &copy = c.code_in_last_megabyte ? setup().top_code : code();
    clear_arena(c.arena);
    const Call build = {build_boot_page_directory, 0, 0, c.kernel_destination, c.cacheable_bits};
    // The builder is called directly, not through caches_enable. It must perform no CP15 operation
    // at all, so the processor model and the SCTLR value have no influence on the result.
    const RoutineRun run = call(copy, build, UNKNOWN, 0);
    expect_kept(run, KEPT_BY_PAGE_DIRECTORY);
    // The directory lies 16 KiB below the kernel destination, 0xF8004000 for 0xF8008000, and its
    // address is handed back in r3.
    EXPECT_EQ(run.out[3], c.base) << "directory base in r3";
    EXPECT_TRUE(run.cp15.empty());
    for (const auto &spot : c.spot)
        EXPECT_EQ(directory_entry(c.base, spot.index), spot.value)
            << std::hex << "entry 0x" << spot.index;
    // Catches an entry written behind section 4095, which would land right after the directory's
    // 16 KiB.
    EXPECT_EQ(written_outside(c.arena, c.base, DIRECTORY_SIZE), 0u);
}

INSTANTIATE_TEST_SUITE_P(CacheRoutines, PageDirectoryEdges, testing::ValuesIn(DIRECTORY_CASES),
                         row_name<DirectoryCase>);

} // namespace
