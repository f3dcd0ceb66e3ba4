/* Minimal HYP-mode stub. When the image is entered in HYP mode the wrapper
 * does its work in SVC mode; this stub lets it come back to HYP mode for
 * the kernel. Calls from SVC mode: HVC #0 with r0 = function number,
 * r1 = argument; the result comes back in r0, every other register
 * unchanged:
 *   HYP_CALL_SET_VECTOR_BASE  HVBAR := r1, result 0
 *   HYP_CALL_RESTART_AT       continue at r1 in HYP mode (no return)
 *   anything else             result HYP_CALL_ERROR
 * The stub uses no memory and no stack. */

#include "asm_macros.h"
#include "cp15.h"

	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm

	.section .boot.hyp, "ax", %progbits

/* hyp_mode_prepare: nothing unless in HYP mode; there installs
 * hyp_vector_table and a neutral HYP and PL1 setting. Uses r4 and r7 as
 * scratch, keeps every other register. No barrier at the end: both callers
 * leave HYP mode by an exception return, which synchronises the writes. */
func hyp_mode_prepare
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	teq	r4, #PSR_MODE_HYP
	movne	pc, lr

	adr	r4, hyp_vector_table
	mcr	HVBAR(r4)			@ HYP exceptions go to the stub
	mov	r4, #0
	mcr	HCR(r4)				@ no traps or virtualisation of PL1
	mcr	HCPTR(r4)			@ no coprocessor traps
	mcr	HSTR(r4)			@ no system-register traps
	mcr	HSCTLR(r4)			@ HYP MMU, caches, alignment checks off;
						@ A32 exceptions, little-endian
	mrc	HDCR(r4)
	and	r4, r4, #HDCR_HPMN_MASK
	mcr	HDCR(r4)			@ no debug traps; keep HPMN

	mrc	SCTLR(r4)
	orr	r4, r4, #SCTLR_CP15BEN
	bic	r4, r4, #(SCTLR_ITD | SCTLR_SED)
	bic	r4, r4, #(SCTLR_WXN | SCTLR_UWXN)
	mcr	SCTLR(r4)			@ PL1: CP15 barriers on, IT/SETEND and
						@ the WXN restrictions off

	mrc	MIDR(r4)
	mcr	VPIDR(r4)			@ PL1 reads the real MIDR
	mrc	MPIDR(r4)
	mcr	VMPIDR(r4)			@ PL1 reads the real MPIDR

	mrc	ID_PFR1(r4)
	tst	r4, #ID_PFR1_GIC_SYSREG_MASK
	moveq	pc, lr				@ no GIC system-register interface
	mrc	ICC_HSRE(r4)
	orr	r4, r4, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	mcr	ICC_HSRE(r4)			@ GIC system registers for HYP and below
	isb
	mrc	ICC_HSRE(r4)
	tst	r4, #ICC_HSRE_SRE
	movne	r7, #0
	mcrne	ICH_HCR(r7)			@ virtual CPU interface off
	mov	pc, lr
endfunc hyp_mode_prepare

	.balign	32				@ HVBAR ignores bits 4:0
data_object hyp_vector_table
	b	.				@ 0x00 not used in HYP mode
	b	.				@ 0x04 Undefined Instruction
	b	.				@ 0x08 HVC in HYP mode
	b	.				@ 0x0c Prefetch Abort
	b	.				@ 0x10 Data Abort
	b	hyp_trap_dispatch		@ 0x14 Hyp Trap: HVC from SVC mode
	b	.				@ 0x18 IRQ
	b	.				@ 0x1c FIQ
end_data_object hyp_vector_table
.Lhyp_call_error:
	.word	HYP_CALL_ERROR

/* hyp_trap_dispatch: in HYP mode, r0 = function, r1 = argument. Changes
 * only r0 (and HVBAR or the program counter). The syndrome and the HVC
 * immediate are not read: with no traps set up, only HVCs arrive here. */
func hyp_trap_dispatch
	teq	r0, #HYP_CALL_SET_VECTOR_BASE
	bne	.Lnot_set_vector_base
	mcr	HVBAR(r1)			@ new HYP vector base; r0 is already 0
	eret
.Lnot_set_vector_base:
	teq	r0, #HYP_CALL_RESTART_AT
	bxeq	r1				@ continue at r1 in HYP mode
	ldr	r0, .Lhyp_call_error
	eret
endfunc hyp_trap_dispatch

/* hyp_call_set_vector_base(address r0): from SVC mode. Result in r0;
 * destroys r1. Executed in HYP mode its HVC goes to entry 0x08 of the
 * table that HVBAR names. */
func hyp_call_set_vector_base
	mov	r1, r0
	mov	r0, #HYP_CALL_SET_VECTOR_BASE
	hvc	#0
	mov	pc, lr
endfunc hyp_call_set_vector_base

/* hyp_call_restart_at(address r0): continues at the address in HYP mode;
 * the return is reached only if the HYP side comes back. Destroys r1. */
func hyp_call_restart_at
	mov	r1, r0
	mov	r0, #HYP_CALL_RESTART_AT
	hvc	#0
	mov	pc, lr
endfunc hyp_call_restart_at
