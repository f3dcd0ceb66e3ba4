/* The boot wrapper's entry from the UEFI stub, after the exit from boot
 * services: adapts to the processor state the firmware left, sets up the
 * register roles of the boot entry and continues at fixup_and_unpack, with
 * no self-move. */

#include "asm_macros.h"
#include "cp15.h"

	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm

	.section .boot.uefi_handoff, "ax", %progbits

/* uefi_handoff_entry(kernel_destination r0, device_tree r1,
 * device_tree_size r2): called with BL, never returns; the caller's stack
 * is abandoned. r5 keeps the tree size and r6 the destination across the
 * calls (the cache routines keep r4, r5, r7, r8; hyp_mode_prepare uses r4
 * and r7). Leaves r4 (bit 0 set when the caches must still go on), r7 =
 * UEFI_MACHINE_NUMBER, r8 = device tree, sp = stack end and the entry
 * record in the SPSR of the mode it ends in. */
func uefi_handoff_entry
	mov	r4, r0				@ kernel destination
	mov	r8, r1				@ device tree
	mov	r5, r2				@ its size

	/* In HYP mode HSCTLR.CP15BEN, not SCTLR's, governs the CP15 barriers
	 * of the cache routines, and firmware may leave it clear: set it
	 * before the first of them runs. */
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	.Lclean_handoff_code
	mrc	HSCTLR(r0)
	orr	r0, r0, #HSCTLR_CP15BEN
	mcr	HSCTLR(r0)			@ CP15 barrier operations in HYP mode
	isb

.Lclean_handoff_code:
	/* Everything that runs once the caches are off must be in memory. */
	load_run_address r0, run_processor_routine, .Lrun_processor_routine_distance
	adr	r1, uefi_handoff_entry_end
	bl	caches_clean_range

	mrs	r0, cpsr
	msr	spsr_cxsf, r0			@ entry record: the CPSR now
	and	r1, r0, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	beq	.Lin_hyp_mode

	mrc	SCTLR(r1)
	tst	r1, #SCTLR_M
	orreq	r4, r4, #1			@ MMU off: own page directory later
	b	.Lclean_device_tree

.Lin_hyp_mode:
	mrc	HSCTLR(r1)
	tst	r1, #SCTLR_M
	beq	.Lhyp_mmu_off
	/* HYP MMU on: stay in HYP under the firmware's translation
	 * (CP15BEN is set already). */
	bic	r1, r1, #HSCTLR_TE
	mcr	HSCTLR(r1)			@ HYP exceptions in A32 state
	load_run_address r1, hyp_handoff_vectors, .Lhyp_handoff_vectors_distance
	mcr	HVBAR(r1)			@ HVC in HYP mode: MMU off, kernel
	isb
	b	.Lclean_device_tree

.Lhyp_mmu_off:
	/* Install the HYP stub and work in SVC mode, as from a boot loader. */
	mov	r6, r4
	bl	hyp_mode_prepare
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT		@ SVC mode, A, I and F masked
	eret_from_hyp r0
	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0			@ SPSR_svc: entered in HYP mode
	orr	r4, r6, #1			@ caches go on in fixup_and_unpack

.Lclean_device_tree:
	mov	r0, r8
	add	r1, r8, r5
	bl	caches_clean_range		@ the device tree

	adr	r0, .Luefi_stack_end
	ldr	r1, [r0]
	add	sp, r0, r1			@ stack end
	mov	r7, #UEFI_MACHINE_NUMBER
	b	fixup_and_unpack

	pc_relative_word .Lrun_processor_routine_distance, run_processor_routine
	pc_relative_word .Lhyp_handoff_vectors_distance, hyp_handoff_vectors
endfunc uefi_handoff_entry
	.global	uefi_handoff_entry_end
uefi_handoff_entry_end:

.Luefi_stack_end:
	.word	__stack_end - .Luefi_stack_end
