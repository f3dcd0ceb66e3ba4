/*
 * Test loader: a stand-in for a boot loader, so that the end-to-end tests
 * can start the boot image at any address, in any entry mode and with any
 * r1/r2. QEMU places it (-device loader,file=...,force-raw=on) and starts
 * the processor at its first byte (-device loader,addr=...,cpu-num=0); the
 * test patches the header words of its copy before the run.
 *
 * It can also set SCTLR bits before it enters the image, for processor
 * models that reset SCTLR otherwise than the hardware does (QEMU's ARM11
 * MPCore resets it to 0, the hardware with bits 6:4 set), and, entered in
 * HYP mode, leave stray values in the HYP configuration registers, whose
 * reset values are UNKNOWN on the processors while QEMU resets them to the
 * neutral setting that a boot image's own HYP set-up writes.
 *
 * For a user-mode entry it also plays the debug monitor: an SVC handler
 * answers the semihosting request 0x17 (SVC 0x123456 with r0 = 0x17) by
 * returning to the caller in SVC mode. Any other exception ends in a
 * branch to itself of its own, so a test can tell which one it was.
 *
 * Position independent; ARMv4 instructions except the HYP exit, which is
 * taken only when the processor starts in HYP mode.
 */
#include "layout.h"
#include "kernel_cp15.h"

	.syntax unified
	.arm
	.section .text.loader, "ax"

#define LD_IMAGE_OFFSET   0x08   /* address to branch to */
#define LD_R1_OFFSET      0x0c
#define LD_R2_OFFSET      0x10
#define LD_MODE_OFFSET    0x14   /* CPSR mode to enter the image in (0x10, 0x13, 0x1a, ...) */
#define LD_FLAGS_OFFSET   0x18
#define LD_VECTORS_OFFSET 0x1c   /* where to build the vector table when not at VBAR */
#define LD_SCTLR_SET_OFFSET 0x20 /* SCTLR bits to set first (0: SCTLR left alone) */

#define LD_FLAG_VECTORS   0x1    /* install the exception vectors */
#define LD_FLAG_USE_VBAR  0x2    /* ... at the loader's own table, through VBAR */
#define LD_FLAG_STRAY_HYP 0x4    /* in HYP mode: stray values in the HYP registers */

/* The stray values: traps of PL1 operations (WFI, WFE, SMC; CP15 c9 and c15;
 * coprocessors 10 and 11, trace), debug traps, and identification registers
 * that differ from MIDR and MPIDR. */
#define STRAY_HCR         0x00086000  /* TSC, TWE, TWI */
#define STRAY_HSTR        0x00008200  /* T15, T9 */
#define STRAY_HCPTR       0x00100C00  /* TTA, TCP11, TCP10 */
#define STRAY_HDCR_TRAPS  0x00000F60  /* TDRA, TDOSA, TDA, TPM, TPMCR */
#define STRAY_ID_BITS     0x1         /* flipped in VPIDR and VMPIDR */
#define ICH_HCR_EN        0x1


	.global loader_start
loader_start:
	b	loader_main
	.ascii	"ZTL1"
	.word	0                       @ LD_IMAGE_OFFSET
	.word	0                       @ LD_R1_OFFSET
	.word	0                       @ LD_R2_OFFSET
	.word	0x13                    @ LD_MODE_OFFSET
	.word	0                       @ LD_FLAGS_OFFSET
	.word	0                       @ LD_VECTORS_OFFSET
	.word	0                       @ LD_SCTLR_SET_OFFSET

/*
 * loader_main. r11 header, r10 wanted mode, r9 flags, r0-r8 scratch.
 */
loader_main:
	adr	r11, loader_start
	ldr	r0, [r11, #LD_SCTLR_SET_OFFSET]
	cmp	r0, #0
	mrcne	SCTLR(r1)
	orrne	r1, r1, r0
	mcrne	SCTLR(r1)               @ the bits the hardware resets to one
	ldr	r10, [r11, #LD_MODE_OFFSET]
	ldr	r9, [r11, #LD_FLAGS_OFFSET]
	tst	r9, #LD_FLAG_STRAY_HYP
	blne	stray_hyp_registers
	tst	r9, #LD_FLAG_VECTORS
	beq	.Lmode

	/* Vector table: eight "ldr pc, [pc, #0x18]" and the eight handler
	 * addresses behind them, so that the table works at any address. */
	tst	r9, #LD_FLAG_USE_VBAR
	adrne	r0, vector_table
	ldreq	r0, [r11, #LD_VECTORS_OFFSET]
	ldr	r1, =0xe59ff018
	adr	r2, vector_handlers
	mov	r3, #8
.Lfill:
	ldr	r4, [r2], #4
	add	r4, r4, r11             @ handler offset + run address
	str	r1, [r0], #4
	str	r4, [r0, #0x1c]
	subs	r3, r3, #1
	bne	.Lfill
	tst	r9, #LD_FLAG_USE_VBAR
	adrne	r0, vector_table
	mcrne	VBAR(r0)                @ exceptions go to the loader's table

.Lmode:
	mrs	r0, cpsr
	and	r1, r0, #PSR_MODE_MASK
	cmp	r1, r10
	beq	.Lenter
	cmp	r1, #PSR_MODE_HYP
	bne	.Lplain_switch
	/* HYP mode: leave it through an exception return. */
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, r10
	orr	r0, r0, #(PSR_A_BIT | PSR_I_BIT | PSR_F_BIT)
	cmp	r10, #PSR_MODE_USR
	biceq	r0, r0, #(PSR_I_BIT | PSR_F_BIT)
	adr	r1, .Lenter
	.arch	armv7-a
	.arch_extension virt
	msr	spsr_cxsf, r0
	msr	elr_hyp, r1
	eret
	.arch	armv4
.Lplain_switch:
	/* From another privileged mode: write the mode; user mode is entered
	 * with IRQ and FIQ unmasked, the others with both masked. */
	bic	r0, r0, #(PSR_MODE_MASK | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, r10
	cmp	r10, #PSR_MODE_USR
	orrne	r0, r0, #(PSR_I_BIT | PSR_F_BIT)
	msr	cpsr_c, r0
.Lenter:
	mov	r0, #0
	ldr	r1, [r11, #LD_R1_OFFSET]
	ldr	r2, [r11, #LD_R2_OFFSET]
	ldr	pc, [r11, #LD_IMAGE_OFFSET]

/*
 * stray_hyp_registers: in HYP mode only, writes the STRAY_* values (HDCR
 * keeps its HPMN field) and, with the GIC system-register interface, clears
 * ICC_HSRE.Enable and, where ICC_HSRE.SRE is set, enables the virtual CPU
 * interface (ICH_HCR.En). Uses r0 and r1.
 */
stray_hyp_registers:
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	movne	pc, lr
	ldr	r0, =STRAY_HCR
	mcr	HCR(r0)                 @ trap WFI, WFE and SMC at PL1
	ldr	r0, =STRAY_HCPTR
	mcr	HCPTR(r0)               @ trap trace and coprocessors 10, 11
	ldr	r0, =STRAY_HSTR
	mcr	HSTR(r0)                @ trap PL1 accesses to CP15 c9 and c15
	mrc	HDCR(r0)
	orr	r0, r0, #STRAY_HDCR_TRAPS
	mcr	HDCR(r0)                @ trap debug and performance monitor accesses
	mrc	MIDR(r0)
	eor	r0, r0, #STRAY_ID_BITS
	mcr	VPIDR(r0)               @ PL1 would read another MIDR
	mrc	MPIDR(r0)
	eor	r0, r0, #STRAY_ID_BITS
	mcr	VMPIDR(r0)              @ ... and another MPIDR
	mrc	ID_PFR1(r0)
	tst	r0, #ID_PFR1_GIC_SYSREG_MASK
	moveq	pc, lr                  @ no GIC system-register interface
	mrc	ICC_HSRE(r0)
	bic	r1, r0, #ICC_HSRE_ENABLE
	mcr	ICC_HSRE(r1)            @ lower levels may not enable the interface
	tst	r0, #ICC_HSRE_SRE
	movne	r1, #ICH_HCR_EN
	mcrne	ICH_HCR(r1)             @ virtual CPU interface on
	mov	pc, lr

/*
 * SVC exception: answers SVC 0x123456 with r0 = 0x17 by returning to the
 * instruction after the SVC in SVC mode (IRQ masked by the exception entry).
 * Uses only the banked sp_svc as scratch; every other register is kept.
 */
svc_handler:
	ldr	sp, [lr, #-4]           @ the SVC instruction (A32 state)
	bic	sp, sp, #0xff000000
	eor	sp, sp, #0x120000
	eor	sp, sp, #0x3400
	eors	sp, sp, #0x56           @ zero for SVC 0x123456
	bne	unexpected_svc
	cmp	r0, #SEMIHOSTING_ENTER_SVC
	bne	unexpected_svc
	mov	pc, lr

unexpected_reset:	b	unexpected_reset
unexpected_undef:	b	unexpected_undef
unexpected_svc:		b	unexpected_svc
unexpected_pabort:	b	unexpected_pabort
unexpected_dabort:	b	unexpected_dabort
unexpected_hyp:		b	unexpected_hyp
unexpected_irq:		b	unexpected_irq
unexpected_fiq:		b	unexpected_fiq

vector_handlers:
	.word	unexpected_reset - loader_start
	.word	unexpected_undef - loader_start
	.word	svc_handler - loader_start
	.word	unexpected_pabort - loader_start
	.word	unexpected_dabort - loader_start
	.word	unexpected_hyp - loader_start
	.word	unexpected_irq - loader_start
	.word	unexpected_fiq - loader_start
	.ltorg

	.balign	32
vector_table:
	.space	64
