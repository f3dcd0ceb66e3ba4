/* CP15 system registers and operations, each named once.
 *
 * Every name is a function-like macro that gives the coprocessor operands
 * with the general-purpose register filled in:
 *     mrc SCTLR(r0)            @ r0 := SCTLR
 *     mcr TLBIALL(r0)          @ invalidate the TLBs (value r0 = 0)
 *     mrc DC_TEST_CLEAN_INVALIDATE(APSR_nzcv)
 * The same operand lists serve the C++ accessors at the end of this file.
 *
 * Some encodings name different registers on different processor families
 * (c2, c3, c5 and c6 are translation registers with an MMU and protection
 * unit registers with one); each meaning has its own name below. */
#ifndef ZARVO_CP15_H
#define ZARVO_CP15_H

/* Identification */
#define MIDR(rt)        p15, 0, rt, c0, c0, 0  /* main ID register */
#define CTR(rt)         p15, 0, rt, c0, c0, 1  /* cache type register */
#define MPIDR(rt)       p15, 0, rt, c0, c0, 5  /* multiprocessor affinity */
#define ID_PFR1(rt)     p15, 0, rt, c0, c1, 1  /* processor feature register 1 */
#define ID_MMFR0(rt)    p15, 0, rt, c0, c1, 4  /* memory model feature register 0 */
#define ID_MMFR1(rt)    p15, 0, rt, c0, c1, 5  /* memory model feature register 1 */

/* System control and translation (processors with an MMU) */
#define SCTLR(rt)       p15, 0, rt, c1, c0, 0  /* system control register */
#define TTBR0(rt)       p15, 0, rt, c2, c0, 0  /* translation table base 0 */
#define TTBCR(rt)       p15, 0, rt, c2, c0, 2  /* translation table base control */
#define DACR(rt)        p15, 0, rt, c3, c0, 0  /* domain access control */
#define VBAR(rt)        p15, 0, rt, c12, c0, 0 /* vector base address */

/* Generic timer */
#define CNTPCT(lo, hi)  p15, 0, lo, hi, c14    /* physical count (64-bit, mrrc) */

/* Protection unit (ARMv3 and ARMv4 processors without an MMU). On ARMv3 the
 * data forms describe the one unified cache. */
#define MPU_DCACHEABLE(rt)  p15, 0, rt, c2, c0, 0  /* data-cacheable bits per region */
#define MPU_ICACHEABLE(rt)  p15, 0, rt, c2, c0, 1  /* instruction-cacheable bits */
#define MPU_DBUFFERABLE(rt) p15, 0, rt, c3, c0, 0  /* bufferable bits per region */
#define MPU_DACCESS(rt)     p15, 0, rt, c5, c0, 0  /* data access permissions */
#define MPU_IACCESS(rt)     p15, 0, rt, c5, c0, 1  /* instruction access permissions */
#define MPU_DREGION7(rt)    p15, 0, rt, c6, c7, 0  /* region 7 base/size/enable (data) */
#define MPU_IREGION7(rt)    p15, 0, rt, c6, c7, 1  /* region 7 base/size/enable (instr.) */

/* Cache maintenance (write the value named in the comment, usually 0) */
#define UCIALL_V3(rt)   p15, 0, rt, c7, c0, 0  /* ARMv3: invalidate the whole cache */
#define ICIALLU(rt)     p15, 0, rt, c7, c5, 0  /* invalidate the entire I-cache */
#define CP15ISB(rt)     p15, 0, rt, c7, c5, 4  /* instruction barrier (flush prefetch) */
#define BPIALL(rt)      p15, 0, rt, c7, c5, 6  /* invalidate the branch predictor */
#define DCIALL(rt)      p15, 0, rt, c7, c6, 0  /* pre-ARMv7: invalidate the entire D-cache */
#define IDCIALL(rt)     p15, 0, rt, c7, c7, 0  /* pre-ARMv7: invalidate I- and D-cache */
#define CP15DSB(rt)     p15, 0, rt, c7, c10, 4 /* data barrier; drain write buffer pre-ARMv7 */
#define DCCIALL(rt)     p15, 0, rt, c7, c14, 0 /* clean+invalidate the entire D-cache */
#define DCCIMVAC(rt)    p15, 0, rt, c7, c14, 1 /* clean+invalidate D-cache line by address */
#define DCCISW(rt)      p15, 0, rt, c7, c14, 2 /* clean+invalidate D-cache entry by index */
#define DC_TEST_CLEAN_INVALIDATE(rt) p15, 0, rt, c7, c14, 3 /* ARMv5TEJ: Z set when clean */
#define UCCIALL(rt)     p15, 0, rt, c7, c15, 0 /* ARMv6: clean+invalidate unified cache */

/* TLB maintenance */
#define TLBIALL(rt)     p15, 0, rt, c8, c7, 0  /* invalidate instruction and data TLBs */

/* HYP mode (Virtualization Extensions) */
#define VPIDR(rt)       p15, 4, rt, c0, c0, 0  /* MIDR value that PL1 reads */
#define VMPIDR(rt)      p15, 4, rt, c0, c0, 5  /* MPIDR value that PL1 reads */
#define HSCTLR(rt)      p15, 4, rt, c1, c0, 0  /* HYP system control */
#define HCR(rt)         p15, 4, rt, c1, c1, 0  /* HYP configuration */
#define HDCR(rt)        p15, 4, rt, c1, c1, 1  /* HYP debug configuration */
#define HCPTR(rt)       p15, 4, rt, c1, c1, 2  /* HYP coprocessor trap */
#define HSTR(rt)        p15, 4, rt, c1, c1, 3  /* HYP system trap */
#define HVBAR(rt)       p15, 4, rt, c12, c0, 0 /* HYP vector base (32-byte aligned) */
#define ICC_HSRE(rt)    p15, 4, rt, c12, c9, 5 /* GICv3 HYP system-register enable */
#define ICH_HCR(rt)     p15, 4, rt, c12, c11, 0 /* GICv3 HYP interface control */

/* SCTLR bits (ARMv4 to ARMv7 meanings where they differ) */
#define SCTLR_M         0x00000001  /* MMU, or protection unit */
#define SCTLR_A         0x00000002  /* alignment fault checking */
#define SCTLR_C         0x00000004  /* data or unified cache */
#define SCTLR_W         0x00000008  /* write buffer */
#define SCTLR_P         0x00000010  /* ARMv4/v5: 32-bit exception handlers */
#define SCTLR_D         0x00000020  /* ARMv4/v5: 32-bit data address range */
#define SCTLR_CP15BEN   0x00000020  /* ARMv7: CP15 barrier operations enabled */
#define SCTLR_ITD       0x00000080  /* IT instruction disable */
#define SCTLR_SED       0x00000100  /* SETEND instruction disable */
#define SCTLR_I         0x00001000  /* instruction cache */
#define SCTLR_RR        0x00004000  /* round-robin cache replacement */
#define SCTLR_WXN       0x00080000  /* writable means execute-never */
#define SCTLR_UWXN      0x00100000  /* unprivileged writable means PL1 execute-never */
#define SCTLR_U         0x00400000  /* ARMv6 unaligned access model */
#define SCTLR_TRE       0x10000000  /* TEX remap */
#define HSCTLR_CP15BEN  0x00000020  /* CP15 barrier operations enabled in HYP mode */
#define HSCTLR_TE       0x40000000  /* HYP exceptions taken in Thumb state */

/* Fields of the identification registers that the cache code tests */
#define ID_MMFR0_VMSA_MASK         0x0000000F /* virtual memory system architecture */
#define ID_MMFR1_WHOLE_CACHE_MASK  0x000F0000 /* whole-cache maintenance operations */
#define ID_PFR1_GIC_SYSREG_MASK    0xF0000000 /* GIC system-register interface */
#define CTR_DMINLINE_SHIFT         16         /* ARMv7: log2 words of smallest D line */
#define CTR_V4_DSIZE_SHIFT         18         /* ARMv4/v5: D-cache size field, 3 bits */
#define CTR_V4_DSIZE_M             0x00004000 /* ARMv4/v5: D-cache size multiplier 1.5 */
#define CTR_V4_DLEN_SHIFT          12         /* ARMv4/v5: D-cache line length, 2 bits */

#define TTBCR_EAE_PD0_N_MASK       0x80000017 /* long descriptors, TTBR0 walks off, N */
#define HDCR_HPMN_MASK             0x0000001F
#define ICC_HSRE_SRE               0x00000001
#define ICC_HSRE_ENABLE            0x00000008

#ifndef __ASSEMBLER__

#include <stdint.h>

/* "p15, 0, %0, c1, c0, 0" from SCTLR(%0): the operand list as a string. */
#define CP15_OPERAND_TEXT(...) #__VA_ARGS__
#define CP15_OPERANDS(...) CP15_OPERAND_TEXT(__VA_ARGS__)

#define CP15_READER(function, reg)                                        \
  static inline uint32_t function() {                                     \
    uint32_t value;                                                       \
    asm volatile("mrc " CP15_OPERANDS(reg(%0)) : "=r"(value));           \
    return value;                                                         \
  }

CP15_READER(read_midr, MIDR)
CP15_READER(read_ctr, CTR)
CP15_READER(read_id_mmfr0, ID_MMFR0)
CP15_READER(read_id_mmfr1, ID_MMFR1)
CP15_READER(read_sctlr, SCTLR)
CP15_READER(read_hsctlr, HSCTLR) /* only in HYP mode */

#undef CP15_READER

static inline uint32_t read_cpsr() {
  uint32_t value;
  asm volatile("mrs %0, cpsr" : "=r"(value));
  return value;
}

#endif /* !__ASSEMBLER__ */

#endif
