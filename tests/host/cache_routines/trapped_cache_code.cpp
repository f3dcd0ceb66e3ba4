/*
 * Lets privileged cache routines run in a user process by trapping what the process may not
 * execute. make_code_copy maps a copy, overwrites its CP15 transfers and barriers with an
 * undefined word and keeps the originals in a table. run_routine resets the model and the logs,
 * then enters the copy through run_routine_frame. During the run, on_undefined acts on the saved
 * original of each trapped word and on_fault emulates loads from the guard area. Both report
 * through file-level state, so a copy must exist before a run and runs must not overlap.
 */
#include "trapped_cache_code.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstring>

extern "C" {
extern const char cache_code_start[], cache_code_end[];
extern const char caches_enable[], caches_disable[], caches_clean_range[];
extern const char run_processor_routine[], processor_cache_table[];
extern const char build_boot_page_directory[];
extern const char routine_return[];

struct RoutineFrame {
    uint32_t entry;
    uint32_t in[13];
    uint32_t out[13];
    uint32_t sp_before, sp_after;
};
void run_routine_frame(RoutineFrame *frame);
}

namespace {

constexpr uint32_t PAGE = 4096;
constexpr uint32_t UNDEFINED_INSTRUCTION = 0xE7F000F0; // permanently undefined
constexpr int MAX_PATCHED = 512;
constexpr int MAX_CP15 = 4096;
constexpr int MAX_LOADS = 32768;
constexpr int MAX_GUARDS = 4;
// The ARMv5TEJ test-and-clean operation reports dirty lines this many times
// before it reports a clean cache.
constexpr int DIRTY_TEST_ROUNDS = 2;

struct Patched {
    uint32_t address, original;
};

// State shared with the signal handlers: fixed arrays, no allocation.
Patched patched[MAX_PATCHED];
// Counts over all copies made so far; run_routine leaves it and guard_count alone, so the limits
// hold for the whole process.
int patched_count;
struct {
    uint32_t start, end;
} guards[MAX_GUARDS];
int guard_count;

ProcessorModel cpu;
uint32_t sctlr;
int test_clean_reads;
Cp15Access cp15_log[MAX_CP15];
int cp15_count;
uint32_t load_log[MAX_LOADS];
int load_count;
bool ran_away;

bool is_cp15_transfer(uint32_t insn)
{
    // MCR/MRC (bits 27:24 = 1110, bit 4 = 1) to coprocessor 15, not the
    // unconditional space.
    return (insn & 0x0F000F10) == 0x0E000F10 && (insn >> 28) != 0xF;
}

bool is_barrier_instruction(uint32_t insn)
{
    // DSB, DMB and ISB (ARMv7 A32 encodings 0xF57FF04x, 0xF57FF05x, 0xF57FF06x).
    const uint32_t kind = insn >> 4 & 0xF;
    return (insn & 0xFFFFFF00) == 0xF57FF000 && kind >= 4 && kind <= 6;
}

// Bits 31:29 pick the flag test and bit 28 inverts it: 0x1 (NE) selects case 0 and returns !z.
bool condition_passes(uint32_t insn, uint32_t cpsr)
{
    const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
    bool holds;
    switch (insn >> 29) {
    case 0: holds = z; break;               // EQ, NE
    case 1: holds = c; break;               // CS, CC
    case 2: holds = n; break;               // MI, PL
    case 3: holds = v; break;               // VS, VC
    case 4: holds = c && !z; break;         // HI, LS
    case 5: holds = n == v; break;          // GE, LT
    case 6: holds = !z && n == v; break;    // GT, LE
    // Returns before the inversion below, which would turn condition field 0xF into "never".
    default: return true;                   // AL
    }
    return (insn >> 28 & 1) ? !holds : holds;
}

// Relies on mcontext_t holding r0 to pc as consecutive words, so index 13 is sp and 15 is pc.
unsigned long &reg(mcontext_t &m, uint32_t n) { return (&m.arm_r0)[n]; }

// Stops the routine: the frame code then records what it left.
void stop_routine(mcontext_t &m)
{
    ran_away = true;
    // Takes effect when the signal handler returns: execution resumes at routine_return instead of
    // in the routine.
    m.arm_pc = reinterpret_cast<uintptr_t>(routine_return);
}

uint32_t model_read(const Cp15Access &a)
{
    if (a.opc1 != 0)
        return 0;
    if (a.crn == 0 && a.crm == 0 && a.opc2 == 0) return cpu.midr;
    if (a.crn == 0 && a.crm == 0 && a.opc2 == 1) return cpu.ctr;
    if (a.crn == 0 && a.crm == 1 && a.opc2 == 4) return cpu.id_mmfr0;
    if (a.crn == 0 && a.crm == 1 && a.opc2 == 5) return cpu.id_mmfr1;
    if (a.crn == 1 && a.crm == 0 && a.opc2 == 0) return sctlr;
    if (a.crn == 2 && a.crm == 0 && a.opc2 == 2) return cpu.ttbcr;
    // Reads 1 and 2 give 0 and read 3 gives bit 30, the Z position, so a loop that repeats while Z
    // is clear ends after three passes.
    if (a.crn == 7 && a.crm == 14 && a.opc2 == 3) // test, clean and invalidate: Z when clean
        return ++test_clean_reads > DIRTY_TEST_ROUNDS ? 0x40000000 : 0;
    return 0;
}

// Only SCTLR and TTBCR keep what is written, for later reads in the same run; other writes show up
// in the log alone.
void model_write(const Cp15Access &a)
{
    if (a.opc1 == 0 && a.crn == 1 && a.crm == 0 && a.opc2 == 0)
        sctlr = a.value;
    if (a.opc1 == 0 && a.crn == 2 && a.crm == 0 && a.opc2 == 2)
        cpu.ttbcr = a.value;
}

void on_undefined(int, siginfo_t *, void *context)
{
    mcontext_t &m = static_cast<ucontext_t *>(context)->uc_mcontext;
    const uint32_t pc = m.arm_pc;
    const Patched *site = nullptr;
    for (int i = 0; i < patched_count && !site; ++i)
        if (patched[i].address == pc)
            site = &patched[i];
    if (!site) { // a real undefined instruction: let it end the program
        // Returning with pc unchanged executes the same word again, this time under the default
        // action.
        signal(SIGILL, SIG_DFL);
        return;
    }
    const uint32_t insn = site->original;
    // Must precede the exits below: a skipped instruction also has to be stepped over, and
    // stop_routine must have the last word on pc.
    m.arm_pc += 4;
    // The replacement word traps unconditionally, so the original's condition is tested here; a
    // transfer that fails it is neither modelled nor logged.
    if (!is_barrier_instruction(insn) && !condition_passes(insn, m.arm_cpsr))
        return;
    if (cp15_count == MAX_CP15)
        return stop_routine(m);

    Cp15Access &a = cp15_log[cp15_count++];
    // Slots are reused from run to run, so old fields, barrier above all, must be cleared.
    a = {};
    if (is_barrier_instruction(insn)) { // unconditional; nothing to model
        a.barrier = insn;
        return;
    }
    // Example: 0xEE17FF7E gives read 1, opc1 0, crn 7, crm 14, opc2 3 and rt 15, the
    // test-and-clean read whose result goes to the flags.
    a.read = insn >> 20 & 1;
    a.opc1 = insn >> 21 & 7;
    a.crn = insn >> 16 & 15;
    a.crm = insn & 15;
    a.opc2 = insn >> 5 & 7;
    const uint32_t rt = insn >> 12 & 15;
    if (a.read) {
        a.value = model_read(a);
        if (rt == 15) // APSR_nzcv: the flags only
            m.arm_cpsr = (m.arm_cpsr & 0x0FFFFFFF) | (a.value & 0xF0000000);
        else
            reg(m, rt) = a.value;
    } else {
        a.value = rt == 15 ? 0 : reg(m, rt);
        model_write(a);
    }
}

// The end is exclusive, so a guard of size 0 matches no address.
bool in_guard(uint32_t address)
{
    for (int i = 0; i < guard_count; ++i)
        if (address >= guards[i].start && address < guards[i].end)
            return true;
    return false;
}

// A word load (LDR with immediate or LSL-shifted register offset) that
// reached a guard area: recorded, loaded as 0, base written back.
void on_fault(int, siginfo_t *, void *context)
{
    mcontext_t &m = static_cast<ucontext_t *>(context)->uc_mcontext;
    const uint32_t insn = *reinterpret_cast<const uint32_t *>(m.arm_pc);
    // Bits 27:26 = 01 mark a single data transfer, bit 22 clear a word, bit 20 set a load.
    const bool word_load = (insn & 0x0C500000) == 0x04100000;
    const bool register_offset = insn >> 25 & 1;
    const uint32_t rn = insn >> 16 & 15, rt = insn >> 12 & 15;
    if (!word_load || (register_offset && (insn & 0x60)) || rn == 15 || rt == 15 ||
        !condition_passes(insn, m.arm_cpsr)) {
        signal(SIGSEGV, SIG_DFL);
        return;
    }
    // Example: 0xE7903102 (LDR r3, [r0, r2, LSL #2]) with r2 = 3 gives offset 12.
    const uint32_t offset = register_offset ? uint32_t(reg(m, insn & 15)) << (insn >> 7 & 31)
                                            : insn & 0xFFF;
    const bool pre_index = insn >> 24 & 1, up = insn >> 23 & 1, write_back = insn >> 21 & 1;
    const uint32_t base = reg(m, rn);
    const uint32_t moved = up ? base + offset : base - offset;
    const uint32_t address = pre_index ? moved : base;
    if (!in_guard(address)) {
        signal(SIGSEGV, SIG_DFL);
        return;
    }
    if (load_count == MAX_LOADS)
        return stop_routine(m);
    load_log[load_count++] = address;
    // Post-indexed loads always update the base; pre-indexed ones only with the write-back bit.
    if (!pre_index || write_back)
        reg(m, rn) = moved;
    reg(m, rt) = 0;
    m.arm_pc += 4;
}

void install_handlers()
{
    static bool installed;
    if (installed)
        return;
    struct sigaction action = {};
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = on_undefined;
    sigaction(SIGILL, &action, nullptr);
    action.sa_sigaction = on_fault;
    sigaction(SIGSEGV, &action, nullptr);
    installed = true;
}

} // namespace

bool block_holds_the_routines()
{
    const char *labels[] = {caches_enable, caches_disable, caches_clean_range,
                            run_processor_routine, processor_cache_table,
                            build_boot_page_directory};
    for (const char *label : labels)
        if (label < cache_code_start || label >= cache_code_end)
            return false;
    return true;
}

bool make_code_copy(uint32_t address, uint32_t guard_size, CodeCopy *copy)
{
    const uint32_t size = cache_code_end - cache_code_start;
    // Rounds up to whole pages, as mprotect works on pages: 5000 becomes 8192, 4096 stays.
    const uint32_t code_size = (size + PAGE - 1) & ~(PAGE - 1);
    void *want = reinterpret_cast<void *>(uintptr_t{address});
    void *got = mmap(want, code_size + guard_size, PROT_READ | PROT_WRITE | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // A kernel that doesn't know MAP_FIXED_NOREPLACE takes the address as a hint and may map
    // elsewhere; such a mapping is given back.
    if (got != want) {
        if (got != MAP_FAILED)
            munmap(got, code_size + guard_size);
        return false;
    }
    if (guard_size && mprotect(static_cast<char *>(got) + code_size, guard_size, PROT_NONE) != 0)
        return false;
    if (guard_count == MAX_GUARDS)
        return false;

    memcpy(got, cache_code_start, size);
    uint32_t *word = static_cast<uint32_t *>(got);
    for (uint32_t i = 0; i < size / 4; ++i) {
        if (!is_cp15_transfer(word[i]) && !is_barrier_instruction(word[i]))
            continue;
        if (patched_count == MAX_PATCHED)
            return false;
        // Saves the address within the copy, which on_undefined compares with the trapped pc, and
        // the original word before it is overwritten.
        patched[patched_count++] = {address + 4 * i, word[i]};
        word[i] = UNDEFINED_INSTRUCTION;
    }
    // ARM instruction fetches need not see fresh data writes; without this, stale words could run
    // instead of the patched ones.
    __builtin___clear_cache(static_cast<char *>(got), static_cast<char *>(got) + size);

    guards[guard_count++] = {address + code_size, address + code_size + guard_size};
    *copy = {address, address + code_size, address + code_size + guard_size};
    install_handlers();
    return true;
}

uint32_t in_copy(const CodeCopy &copy, const void *symbol)
{
    // Keeps the label's distance from the block start: 0x40 bytes in, with base 0x8000, gives
    // 0x8040.
    return copy.base + (static_cast<const char *>(symbol) - cache_code_start);
}

RoutineRun run_routine(uint32_t entry, const ProcessorModel &model, uint32_t sctlr_value,
                       const uint32_t (&in)[13])
{
    // A copy, because model_write changes ttbcr; the caller's model stays as it was for the next
    // run.
    cpu = model;
    sctlr = sctlr_value;
    test_clean_reads = 0;
    cp15_count = 0;
    load_count = 0;
    ran_away = false;

    RoutineFrame frame = {};
    frame.entry = entry;
    memcpy(frame.in, in, sizeof frame.in);
    run_routine_frame(&frame);

    RoutineRun run;
    memcpy(run.in, in, sizeof run.in);
    memcpy(run.out, frame.out, sizeof run.out);
    run.sp_kept = frame.sp_after == frame.sp_before;
    run.ran_away = ran_away;
    // The vectors allocate memory, so they are filled here, after the routine has ended, and not
    // in the handlers.
    run.cp15.assign(cp15_log, cp15_log + cp15_count);
    run.guard_loads.assign(load_log, load_log + load_count);
    return run;
}
