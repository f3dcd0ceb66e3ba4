/*
 * Test kernel entry. Position independent: it runs wherever it was placed,
 * with the MMU and caches in whatever state it finds them. Everything the
 * boot stage handed over is recorded before any register is changed, then
 * the compiled report code runs on a stack in the workspace behind the
 * kernel's own bytes (the kernel never writes inside its file image, so the
 * checksum still holds when the report code reads it).
 */
#include "test_kernel.h"
#include "layout.h"
#include "kernel_cp15.h"

	.syntax unified
	.arm
	.section .text.entry, "ax"

	.global kernel_start
	.type kernel_start, %function
kernel_start:
	b	kernel_entry
	.ascii	"ZTK1"                  @ TK_HEADER_MAGIC_OFFSET
	.word	0                       @ TK_LENGTH_OFFSET: set by make_kernel.py
	.word	0                       @ TK_FLAGS_OFFSET
	.word	0                       @ TK_UART_OFFSET
	.word	__core_end - kernel_start  @ TK_CORE_LENGTH_OFFSET

/*
 * kernel_entry: r0, r1, r2 and the CPSR as the boot stage left them.
 * Registers: r3 entry CPSR, r4 run address, r5 workspace, r6 MIDR, r7 ID_PFR1,
 * r8 SCTLR, r9 HSCTLR, r10/r11 CNTPCT low/high, r12 TK_HAVE_* bits.
 * Never returns.
 */
kernel_entry:
	mrs	r3, cpsr
	adr	r4, kernel_start
	ldr	r5, [r4, #TK_FLAGS_OFFSET]
	tst	r5, #TK_FLAG_SPIN_AT_ENTRY
	bne	spin_forever
	ldr	r5, [r4, #TK_LENGTH_OFFSET]
	add	r5, r4, r5
	add	r5, r5, #7
	bic	r5, r5, #7                 @ workspace: behind the file, 8-byte aligned
	stmia	r5, {r0-r4}                @ r0, r1, r2, entry CPSR, run address

	mov	r6, #0
	mov	r7, #0
	mov	r8, #0
	mov	r9, #0
	mov	r10, #0
	mov	r11, #0
	mov	r12, #0
	and	r0, r3, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_USR
	beq	.Lrecord                   @ user mode: no CP15 access at all
	mrc	MIDR(r6)
	mrc	SCTLR(r8)
	orr	r12, r12, #TK_HAVE_CP15
	and	r1, r6, #MIDR_CPUID_SCHEME_MASK
	cmp	r1, #MIDR_CPUID_SCHEME_MASK
	bne	.Lrecord                   @ no CPUID scheme: no ID_PFR1, no timer
	mrc	ID_PFR1(r7)
	orr	r12, r12, #TK_HAVE_ID_PFR1
	cmp	r0, #PSR_MODE_HYP
	bne	.Lnot_hyp
	mrc	HSCTLR(r9)
	orr	r12, r12, #TK_HAVE_HSCTLR
	b	.Ltimer
.Lnot_hyp:
	/* Below a hypervisor-capable HYP mode the counter may be trapped by
	 * CNTHCTL, which only HYP code can set: leave it alone there. */
	tst	r7, #ID_PFR1_VIRTUALIZATION_MASK
	bne	.Lrecord
.Ltimer:
	tst	r7, #ID_PFR1_GENERIC_TIMER_MASK
	beq	.Lrecord
	.arch	armv7-a
	mrrc	CNTPCT(r10, r11)           @ instructions so far under -icount
	.arch	armv4
	orr	r12, r12, #TK_HAVE_CNTPCT
.Lrecord:
	add	r0, r5, #TK_WS_MIDR
	stmia	r0, {r6-r12}
	tst	r12, #TK_HAVE_HSCTLR
	blne	record_hyp_registers
	add	sp, r5, #TK_STACK_TOP
	mov	r0, r5
	bl	kernel_main
	b	spin_forever

/*
 * record_hyp_registers: in HYP mode, r5 = workspace. Records the HYP
 * configuration the boot stage left (HCR, HCPTR, HSTR, HDCR, VPIDR, VMPIDR,
 * MPIDR) and, with the GIC system-register interface (ID_PFR1 bits 31:28),
 * ICC_HSRE, and ICH_HCR when ICC_HSRE.SRE reads as one (the ICH registers
 * are not accessible otherwise); adds the TK_HAVE_* bits. Destroys r0-r3,
 * r6-r12.
 */
record_hyp_registers:
	mrc	HCR(r6)
	mrc	HCPTR(r7)
	mrc	HSTR(r8)
	mrc	HDCR(r9)
	mrc	VPIDR(r10)
	mrc	VMPIDR(r11)
	mrc	MPIDR(r12)
	add	r0, r5, #TK_WS_HCR
	stmia	r0, {r6-r12}
	ldr	r3, [r5, #TK_WS_HAVE]
	orr	r3, r3, #TK_HAVE_HYP_REGISTERS
	ldr	r1, [r5, #TK_WS_ID_PFR1]
	tst	r1, #ID_PFR1_GIC_SYSREG_MASK
	beq	.Lhyp_recorded
	mrc	ICC_HSRE(r6)
	str	r6, [r5, #TK_WS_ICC_HSRE]
	orr	r3, r3, #TK_HAVE_ICC_HSRE
	tst	r6, #ICC_HSRE_SRE
	beq	.Lhyp_recorded
	mrc	ICH_HCR(r7)
	str	r7, [r5, #TK_WS_ICH_HCR]
	orr	r3, r3, #TK_HAVE_ICH_HCR
.Lhyp_recorded:
	str	r3, [r5, #TK_WS_HAVE]
	mov	pc, lr
	.size kernel_start, . - kernel_start

/*
 * semihosting_exit(code): ends the emulator with SYS_EXIT_EXTENDED, the exit
 * status being code. In user mode QEMU does not answer the request, so the
 * kernel spins there instead. Never returns.
 */
	.global semihosting_exit
	.type semihosting_exit, %function
semihosting_exit:
	mrs	r2, cpsr
	and	r2, r2, #PSR_MODE_MASK
	cmp	r2, #PSR_MODE_USR
	beq	spin_forever
	ldr	r2, =SEMIHOSTING_APPLICATION_EXIT
	stmfd	sp!, {r0}
	stmfd	sp!, {r2}                  @ parameter block {reason, status}
	mov	r1, sp
	mov	r0, #SEMIHOSTING_SYS_EXIT_EXTENDED
	svc	SEMIHOSTING_SVC_NUMBER
	.size semihosting_exit, . - semihosting_exit

/* spin_forever: a branch to itself, the state a test rig recognises. */
	.global spin_forever
	.type spin_forever, %function
spin_forever:
	b	spin_forever
	.size spin_forever, . - spin_forever
	.ltorg
