/* Helpers for the hand-written A32 code of the boot wrapper.
 * Every routine is bracketed by a pair of these macros, so that it carries a
 * type and a size and shows up as one unit in the disassembly and the map. */
#ifndef ZARVO_ASM_MACROS_H
#define ZARVO_ASM_MACROS_H

#ifdef __ASSEMBLER__

#include "layout.h"

/* A routine visible to the other files of the image. */
.macro func name
	.global \name
	.type \name, %function
\name:
.endm

/* A routine used only inside its own file. */
.macro local_func name
	.type \name, %function
\name:
.endm

.macro endfunc name
	.size \name, . - \name
.endm

/* A block of data (table, literal words) visible to the other files. */
.macro data_object name
	.global \name
	.type \name, %object
\name:
.endm

.macro end_data_object name
	.size \name, . - \name
.endm

/* \reg := run-time address of \sym, which may lie in another section.
 * The distance is kept in a literal word that \literal labels; the caller
 * places it with `pc_relative_word` behind an unconditional branch or
 * return. Each use needs a literal name of its own (the distance is taken
 * from the one `add` that reads it). Nothing but PC-relative arithmetic is
 * involved. */
.macro load_run_address reg, sym, literal
	ldr	\reg, \literal
9001:	add	\reg, pc, \reg
	.set	\literal\()_anchor, 9001b + 8
.endm

.macro pc_relative_word literal, sym
\literal:
	.word	\sym - \literal\()_anchor
.endm

/* Leave HYP mode through an exception return and continue at the next
 * instruction in the mode that \psr describes (SPSR_hyp := \psr,
 * ELR_hyp := the continuation). \psr is clobbered. In HYP mode the SPSR is
 * written through its plain name: the banked form spsr_hyp is undefined
 * there. */
.macro eret_from_hyp psr
	msr	spsr_cxsf, \psr		@ SPSR_hyp: mode and masks after the return
	adr	\psr, 9002f
	msr	elr_hyp, \psr		@ ELR_hyp: where the return continues
	eret
9002:
.endm

#endif /* __ASSEMBLER__ */

#endif
