/* Test kernel: layout of its file header and of the workspace that it keeps
 * behind its own bytes. Plain #defines and one record, shared by the entry
 * code, the compiled report code and (by offset) tools that patch the file. */
#ifndef ZARVO_TEST_KERNEL_H
#define ZARVO_TEST_KERNEL_H

/* File header, at the kernel's first byte. */
#define TK_HEADER_MAGIC_OFFSET   0x04   /* "ZTK1" */
#define TK_LENGTH_OFFSET         0x08   /* file length, CRC trailer included */
#define TK_FLAGS_OFFSET          0x0c
#define TK_UART_OFFSET           0x10   /* UART override: base | kind, 0 = choose */
#define TK_CORE_LENGTH_OFFSET    0x14   /* bytes of code and data before the padding */

/* Flags word. */
#define TK_FLAG_SPIN_AT_ENTRY    0x1    /* branch to itself at once: a guest that hangs */
#define TK_FLAG_NO_EXIT          0x2    /* spin after the report instead of ending QEMU */

/* UART kinds (low bits of the override word; the base is 4 KiB aligned). */
#define TK_UART_NONE             0
#define TK_UART_PL011            1
#define TK_UART_SA1100           2
#define TK_UART_16550_SHIFT2     3
#define TK_UART_KIND_MASK        0xfff

/* Workspace: at the file's run-time end rounded up to 8 bytes. The entry
 * code fills the first words; the stack grows down from TK_STACK_TOP. */
#define TK_WS_R0                 0x00
#define TK_WS_R1                 0x04
#define TK_WS_R2                 0x08
#define TK_WS_CPSR               0x0c
#define TK_WS_RUN_ADDRESS        0x10
#define TK_WS_MIDR               0x14
#define TK_WS_ID_PFR1            0x18
#define TK_WS_SCTLR              0x1c
#define TK_WS_HSCTLR             0x20
#define TK_WS_CNTPCT_LO          0x24
#define TK_WS_CNTPCT_HI          0x28
#define TK_WS_HAVE               0x2c
#define TK_WS_HCR                0x30   /* HYP registers, read when entered in HYP: */
#define TK_WS_HCPTR              0x34   /*   HCR, HCPTR, HSTR, HDCR, VPIDR, VMPIDR, */
#define TK_WS_HSTR               0x38   /*   MPIDR in this order, */
#define TK_WS_HDCR               0x3c
#define TK_WS_VPIDR              0x40
#define TK_WS_VMPIDR             0x44
#define TK_WS_MPIDR              0x48
#define TK_WS_ICC_HSRE           0x4c   /*   then the GICv3 ones where they exist */
#define TK_WS_ICH_HCR            0x50
#define TK_WS_CRC_TABLE          0x80   /* 256 words */
#define TK_STACK_TOP             0x3000

/* Bits of the TK_WS_HAVE word: which registers the entry code could read. */
#define TK_HAVE_CP15             0x1    /* MIDR, SCTLR (not in user mode) */
#define TK_HAVE_ID_PFR1          0x2    /* processor with the CPUID scheme */
#define TK_HAVE_HSCTLR           0x4    /* entered in HYP mode */
#define TK_HAVE_CNTPCT           0x8    /* generic timer count read at entry */
#define TK_HAVE_HYP_REGISTERS    0x10   /* HCR .. MPIDR (entered in HYP mode) */
#define TK_HAVE_ICC_HSRE         0x20   /* GIC system-register interface present */
#define TK_HAVE_ICH_HCR          0x40   /* ... and ICC_HSRE.SRE set */

#define SEMIHOSTING_SYS_EXIT_EXTENDED  0x20
#define SEMIHOSTING_APPLICATION_EXIT   0x20026

#ifndef __ASSEMBLER__
#include <stdint.h>

struct EntryRecord {
  uint32_t r0, r1, r2, cpsr;
  uint32_t run_address;
  uint32_t midr, id_pfr1, sctlr, hsctlr;
  uint32_t cntpct_lo, cntpct_hi;
  uint32_t have;
  uint32_t hcr, hcptr, hstr, hdcr, vpidr, vmpidr, mpidr;
  uint32_t icc_hsre, ich_hcr;
  uint32_t reserved[11];
  uint32_t crc_table[256];
};
static_assert(__builtin_offsetof(EntryRecord, have) == TK_WS_HAVE);
static_assert(__builtin_offsetof(EntryRecord, hcr) == TK_WS_HCR);
static_assert(__builtin_offsetof(EntryRecord, mpidr) == TK_WS_MPIDR);
static_assert(__builtin_offsetof(EntryRecord, ich_hcr) == TK_WS_ICH_HCR);
static_assert(__builtin_offsetof(EntryRecord, crc_table) == TK_WS_CRC_TABLE);

extern "C" [[noreturn]] void kernel_main(EntryRecord *entry);
extern "C" [[noreturn]] void semihosting_exit(uint32_t code);
extern "C" [[noreturn]] void spin_forever();
extern "C" __attribute__((visibility("hidden"))) const char kernel_start[];
#endif

#endif
