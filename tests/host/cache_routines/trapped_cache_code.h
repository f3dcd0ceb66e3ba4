// The boot wrapper's cache and MMU routines, run in user mode so that their
// processor operations can be seen.
//
// The assembled routines (the block from cache_code_start to cache_code_end)
// are copied to a chosen address and every CP15 instruction in the copy is
// replaced by an undefined one. The trap handler carries the operation out
// on a small model of the processor (identification registers as the test
// sets them, SCTLR and TTBCR as the routine writes them) and records it.
// The barrier instructions (DSB, DMB, ISB) are replaced and recorded too, in
// the same sequence, so that a test sees which form of a barrier ran.
// Behind the copy lies a guard area that cannot be read directly; the word
// loads that reach it are carried out by the fault handler and recorded.
#pragma once

#include <cstdint>
#include <vector>

struct ProcessorModel {
    const char *name;
    uint32_t midr;
    uint32_t ctr;      // cache type register
    uint32_t id_mmfr0; // bits 3:0: VMSA
    uint32_t id_mmfr1; // bits 19:16: whole-cache maintenance operations
    uint32_t ttbcr;    // as the routine finds it
    bool protection_unit;
};

struct Cp15Access {
    bool read;
    uint32_t opc1, crn, crm, opc2;
    uint32_t value;   // written, or returned to the routine
    uint32_t barrier; // 0 for a CP15 transfer; else the barrier instruction
};

struct RoutineRun {
    uint32_t in[13];  // r0-r12 on entry
    uint32_t out[13]; // r0-r12 on return
    bool sp_kept;
    bool ran_away; // stopped after too many operations
    std::vector<Cp15Access> cp15;
    std::vector<uint32_t> guard_loads; // addresses, in order
};

struct CodeCopy {
    uint32_t base;        // where cache_code_start lies in the copy
    uint32_t guard_start; // first byte behind the copy's code pages
    uint32_t guard_end;
};

// Maps and fills a copy at `address` (page aligned) with `guard_size` bytes
// of guard area behind it. False when the memory cannot be mapped there.
bool make_code_copy(uint32_t address, uint32_t guard_size, CodeCopy *copy);

// Where `symbol` (a label of the copied block) lies in the copy.
uint32_t in_copy(const CodeCopy &copy, const void *symbol);

// True when every global label of the routines lies inside the block.
bool block_holds_the_routines();

// Calls the routine at `entry` with r0-r12 = `in` on a processor `cpu`
// whose SCTLR reads `sctlr`.
RoutineRun run_routine(uint32_t entry, const ProcessorModel &cpu, uint32_t sctlr,
                       const uint32_t (&in)[13]);
