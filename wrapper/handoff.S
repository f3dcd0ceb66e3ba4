/* Kernel hand-off: the HYP vectors that lead into the kernel, the jump
 * itself and the HYP-MMU switch-off for the road that stays in HYP mode.
 * All of this runs with the caches and the MMU off. */

#include "asm_macros.h"
#include "cp15.h"

	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm

	.section .boot.handoff, "ax", %progbits

/* HYP vectors installed for the hand-off: an HVC from SVC mode (Hyp Trap)
 * enters the kernel in HYP mode; an HVC in HYP mode first switches the HYP
 * MMU off. Anything else stops in a branch to itself. */
	.balign	32				@ HVBAR ignores bits 4:0
data_object hyp_handoff_vectors
	b	.				@ 0x00 not used in HYP mode
	b	.				@ 0x04 Undefined Instruction
	b	hyp_mmu_off_and_jump		@ 0x08 HVC in HYP mode
	b	.				@ 0x0c Prefetch Abort
	b	.				@ 0x10 Data Abort
	b	branch_to_kernel		@ 0x14 Hyp Trap: HVC from SVC mode
	b	.				@ 0x18 IRQ
	b	.				@ 0x1c FIQ
end_data_object hyp_handoff_vectors

/* branch_to_kernel: r4 = kernel destination (bit 0 clear), r7 = machine
 * number, r8 = device tree. Enters the kernel with r0 = 0, r1 = r7,
 * r2 = r8. */
func branch_to_kernel
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc branch_to_kernel
	.global	branch_to_kernel_end
branch_to_kernel_end:

/* hyp_mmu_off_and_jump: in HYP mode; HYP MMU and data cache off, then the
 * kernel. Destroys r0. */
func hyp_mmu_off_and_jump
	mrc	HSCTLR(r0)
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	mcr	HSCTLR(r0)			@ HYP MMU and HYP data cache off
	isb
	b	branch_to_kernel
endfunc hyp_mmu_off_and_jump
