@ Runs one routine of the copied cache code with every general register set
@ from a frame, and records every register that it leaves: the routines
@ have a register interface, no calling convention.
@
@ struct RoutineFrame { uint32_t entry; uint32_t in[13]; uint32_t out[13];
@                       uint32_t sp_before, sp_after; };
@ void run_routine_frame(RoutineFrame *frame);
@
@ The routine returns to `routine_return`; the trap handler also resumes
@ there to stop a routine that runs away. sp is restored from the frame, so
@ a routine that moves it is reported, not fatal.
	.syntax unified
	.arm

#define FRAME_ENTRY	0
#define FRAME_IN	4
#define FRAME_OUT	56
#define FRAME_SP_BEFORE	108
#define FRAME_SP_AFTER	112

@ \reg := the frame being run (PC-relative: no text relocation).
.macro load_current_frame reg
	ldr	\reg, 9001f
9000:	add	\reg, pc, \reg
	ldr	\reg, [\reg]
	b	9002f
9001:	.word	current_frame - (9000b + 8)
9002:
.endm

	.text
	.global	run_routine_frame
	.type	run_routine_frame, %function
run_routine_frame:
	push	{r4-r11, lr}
	ldr	r1, 1f
0:	add	r1, pc, r1
	str	r0, [r1]			@ current_frame := frame
	str	sp, [r0, #FRAME_SP_BEFORE]
	add	lr, r0, #FRAME_IN
	ldmia	lr, {r0-r12}
	load_current_frame lr
	ldr	lr, [lr, #FRAME_ENTRY]
	blx	lr
	.global	routine_return
routine_return:
	load_current_frame lr
	str	sp, [lr, #FRAME_SP_AFTER]
	add	lr, lr, #FRAME_OUT
	stmia	lr, {r0-r12}
	load_current_frame r0
	ldr	sp, [r0, #FRAME_SP_BEFORE]
	pop	{r4-r11, pc}
1:	.word	current_frame - (0b + 8)
	.size	run_routine_frame, . - run_routine_frame

	.bss
	.balign	4
current_frame:
	.space	4

@ Start of the block of cache code that the test copies: this file is linked
@ before wrapper/cache.S and wrapper/page_directory.S, cache_code_end.S after.
	.section .boot.cache, "ax", %progbits
	.balign	64
	.global	cache_code_start
cache_code_start:

	.section .note.GNU-stack, "", %progbits
