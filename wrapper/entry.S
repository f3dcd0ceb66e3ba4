/* Boot entry of the image: processor mode, kernel destination, self-move,
 * GOT fix-up and the call of the unpack driver.
 *
 * Register roles of all hand-written boot-wrapper code:
 *   r4  kernel destination (at least 4-byte aligned). Bit 0 set: the caches
 *       are not on yet; the clean routines then leave the data cache alone,
 *       and fixup_and_unpack switches the caches on before unpacking.
 *   r7  machine number (the boot loader's r1, or UEFI_MACHINE_NUMBER)
 *   r8  device-tree or tag-list address (the boot loader's r2)
 *   SPSR of the mode the wrapper runs in: the entry record, the CPSR found
 *       at entry; its mode field tells whether the image was entered in HYP.
 *   sp  stack end of the image at its current place; the boot heap starts
 *       there.
 *   r9  entry CPSR while boot_entry runs; unpacked kernel size during the
 *       overlap tests and the move.
 *   r5, r6, r10  scratch of the overlap tests and the move: r5 copy source
 *       start, r6 end of the initialised data and then the move distance,
 *       r10 the limits and then the copy destination.
 * Every routine called from here keeps r8 and sp; all but hyp_mode_prepare
 * (which uses r4 and r7 as scratch) keep r4 and r7; the cache routines also
 * keep r5; compiled routines keep r4-r11 and sp.
 *
 * Everything is reached relative to the program counter: the image runs
 * wherever it was loaded. position_table at the end of this file gives the
 * distances to the linker-placed regions. */

#include "asm_macros.h"
#include "layout.h"

	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm

	.section .boot.entry, "ax", %progbits

/* \size := unpacked kernel size from payload_size_trailer, which may lie
 * at any byte address: four byte loads. \ptr and \byte are scratch. */
.macro load_unpacked_size size, ptr, byte
	adr	\ptr, .Lpt_size_trailer
	ldr	\size, [\ptr]
	add	\ptr, \ptr, \size		@ run-time address of the trailer
	ldrb	\size, [\ptr]
	ldrb	\byte, [\ptr, #1]
	orr	\size, \size, \byte, lsl #8
	ldrb	\byte, [\ptr, #2]
	orr	\size, \size, \byte, lsl #16
	ldrb	\byte, [\ptr, #3]
	orr	\size, \size, \byte, lsl #24
.endm

/* boot_entry: reached from the boot header's branch, any mode, MMU off,
 * r1 = machine number, r2 = device tree or tag list. Sets r7, r8 and the
 * entry record; ends in SVC mode with IRQ and FIQ masked (and A masked when
 * it came from HYP mode). Runs on into choose_kernel_destination. */
func boot_entry
	mrs	r9, cpsr			@ entry CPSR
	bl	hyp_mode_prepare		@ uses r4, r7; nothing unless in HYP
	mov	r7, r1				@ machine number
	mov	r8, r2				@ device tree or tag list

	mrs	r0, cpsr
	tst	r0, #3				@ user mode: mode bits 1:0 both clear
	bne	.Lleave_entry_mode
	mov	r0, #SEMIHOSTING_ENTER_SVC	@ ask a debug monitor for SVC mode
	svc	#SEMIHOSTING_SVC_NUMBER

.Lleave_entry_mode:
	mrs	r3, cpsr
	bic	r2, r3, #PSR_MODE_MASK
	orr	r2, r2, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	and	r3, r3, #PSR_MODE_MASK
	teq	r3, #PSR_MODE_HYP
	msrne	cpsr_c, r2			@ SVC mode, IRQ and FIQ masked, A kept
	bne	.Lin_svc_mode
	orr	r2, r2, #PSR_A_BIT		@ from HYP: asynchronous aborts masked too
	eret_from_hyp r2
.Lin_svc_mode:
	msr	spsr_cxsf, r9			@ SPSR_svc: the entry record
endfunc boot_entry

/* choose_kernel_destination: r8 = device tree. Sets sp and r4 and decides
 * whether the caches go on now (r4 bit 0 clear, caches_enable called) or
 * later (r4 bit 0 set). Runs on into resume_after_move. */
func choose_kernel_destination
	adr	r0, choose_kernel_destination
	and	r0, r0, #RAM_BASE_GUESS_MASK	@ guess: running address, 128 MiB down
	adr	r1, .Lpt_stack_end
	ldr	r2, [r1]
	add	sp, r1, r2			@ stack end, for the compiled check
	mov	r1, r8
	bl	ram_base_from_device_tree	@ r0 := RAM base (2 MiB aligned)
	add	r4, r0, #KERNEL_PLACEMENT_OFFSET

	/* Early caches unless the destination lies above this code but within
	 * bss end + EARLY_CACHE_HEADROOM - 8, where the page directory below it
	 * could land on the image. */
.Learly_cache_test:
	adr	r0, .Learly_cache_test
	cmp	r0, r4
	bhs	.Lcaches_on_now			@ destination at or below the code
	adr	r1, .Lpt_early_cache_limit
	ldr	r1, [r1]
	adr	r2, resume_after_move - 8
	add	r1, r1, r2			@ limit
	cmp	r4, r1
	orrlo	r4, r4, #1			@ caches stay off for now
	blo	resume_after_move
.Lcaches_on_now:
	bl	caches_enable			@ directory in the 16 KiB below r4
endfunc choose_kernel_destination

/* resume_after_move: the resume point, also entered in the moved copy.
 * r4, r7, r8 as above. Continues at fixup_and_unpack when the unpacked
 * kernel cannot overwrite the image, its stack, heap or page directory;
 * otherwise runs on into move_image_upward with r9 = size, r10 = copy
 * destination, r6 = end of the initialised data, sp = stack end.
 * The size comes from the image and may be damaged: an end that carries
 * past 4 GiB stops in halt_spin, the loop of halt_with_message, which a
 * plain branch reaches before the GOT fix-up. */
func resume_after_move
	adr	r0, .Lpt_stack_end
	ldmia	r0, {r1, r2}			@ position-table words 5 and 6
	add	sp, r0, r1			@ stack end
	add	r6, r0, r2			@ end of the initialised data
	load_unpacked_size r9, r1, r2

	add	r10, sp, #(WRAPPER_HEAP_SIZE + BOOT_PAGE_DIRECTORY_SIZE)
	cmp	r4, r10
	bhs	fixup_and_unpack		@ kernel and directory above the heap
	adds	r10, r4, r9			@ end of the unpacked kernel
	bcs	halt_spin			@ past 4 GiB: the size cannot be right
	adr	r0, fixup_and_unpack
	cmp	r10, r0
	bls	fixup_and_unpack		@ kernel ends below the code still to run
	adds	r10, r10, #SELF_MOVE_GAP
	bcs	halt_spin			@ no room for the copy below 4 GiB
	bic	r10, r10, #0xff			@ copy destination, 256-byte aligned
endfunc resume_after_move

/* move_image_upward: copies the image from resume_after_move (rounded down
 * to 32 bytes) to the end of its initialised data to r10, cleans the copy
 * and its stack from the caches and resumes in the copy. Needs no stack.
 * Halts, before anything is written, when the copy up to its heap end
 * would pass 4 GiB. */
func move_image_upward
	adr	r5, resume_after_move
	bic	r5, r5, #31			@ copy source start
	sub	r0, sp, r5
	add	r0, r0, #WRAPPER_HEAP_SIZE	@ the copy's length up to its heap end
	adds	r0, r0, r10
	bcs	halt_spin			@ the copy would pass 4 GiB

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	.Lcopy_image
	/* Entered in HYP: point HVBAR at the stub's vectors in the copy. */
	load_run_address r0, hyp_vector_table, .Lhyp_vector_table_distance
	sub	r0, r0, r5
	add	r0, r0, r10
	bl	hyp_call_set_vector_base

.Lcopy_image:
	add	r6, r6, #31
	bic	r6, r6, #31			@ source end, 32-byte aligned
	sub	r0, r6, r5
	add	r10, r10, r0			@ destination end
.Lcopy_block:					@ last block first: dest lies above src
	ldmdb	r6!, {r0 - r3, r9, r11, r12, lr}
	cmp	r6, r5
	stmdb	r10!, {r0 - r3, r9, r11, r12, lr}
	bhi	.Lcopy_block

	sub	r6, r10, r5			@ move distance
	mov	r0, r10				@ copy start ...
	add	r1, sp, r6			@ ... to the copy's stack end
	bl	caches_clean_range
	adr	r0, resume_after_move
	add	r0, r0, r6
	mov	pc, r0				@ resume in the copy

	pc_relative_word .Lhyp_vector_table_distance, hyp_vector_table
endfunc move_image_upward

/* fixup_and_unpack: r4, r7, r8, sp and the entry record as above. Fixes up
 * the GOT, clears bss, switches the caches on if that was deferred, unpacks
 * the kernel to r4, cleans it to memory, switches caches and MMU off and
 * enters the kernel (in HYP mode through an HVC when entered in HYP).
 * Never returns. Both roads pass here: a kernel end (r4 + size) that
 * carries past 4 GiB stops in halt_spin before anything is changed. */
func fixup_and_unpack
	load_unpacked_size r1, r2, r3
	bic	r2, r4, #1
	adds	r2, r2, r1
	bcs	halt_spin			@ the kernel would pass 4 GiB

	adr	r0, position_table
	ldmia	r0, {r1, r2, r3, r5, r6}	@ table link address, bss, GOT bounds
	subs	r0, r0, r1			@ load offset
	beq	.Lclear_bss
	add	r2, r2, r0
	add	r3, r3, r0
	add	r5, r5, r0
	add	r6, r6, r0
.Lfix_got_word:
	cmp	r5, r6
	ldrlo	r1, [r5]
	addlo	r1, r1, r0
	strlo	r1, [r5], #4
	blo	.Lfix_got_word

.Lclear_bss:					@ 16 bytes a step, at least one step
	mov	r0, #0
	mov	r1, #0
	mov	r5, #0
	mov	r6, #0
.Lclear_bss_block:
	stmia	r2!, {r0, r1, r5, r6}
	cmp	r2, r3
	blo	.Lclear_bss_block

	tst	r4, #1
	bicne	r4, r4, #1
	blne	caches_enable			@ deferred: directory below r4

	mov	r0, r4				@ output
	mov	r1, sp				@ heap start
	add	r2, sp, #WRAPPER_HEAP_SIZE	@ heap end
	mov	r3, r7				@ machine number
	bl	unpack_kernel_image		@ returns only on success

	load_unpacked_size r1, r2, r3
	mov	r0, r4
	add	r1, r4, r1
	bl	caches_clean_range		@ the unpacked kernel
	bl	caches_disable

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	branch_to_kernel

	/* Entered in HYP. From SVC the first HVC installs the hand-off
	 * vectors and the second is a Hyp Trap that enters the kernel; from
	 * HYP (UEFI, HYP MMU on) the first HVC already enters it. */
	load_run_address r0, hyp_handoff_vectors, .Lhyp_handoff_vectors_distance
	bl	hyp_call_set_vector_base
	hvc	#0
.Lnever_reached:
	b	.Lnever_reached

	pc_relative_word .Lhyp_handoff_vectors_distance, hyp_handoff_vectors
endfunc fixup_and_unpack

/* Distances to the linker-placed regions. Words 0-4 are link addresses;
 * words 5, 6 and 8 are distances from a word of this table; word 7 is the
 * distance from resume_after_move to the early-cache limit. */
	.balign	4
data_object position_table
	.word	position_table					@ 0
	.word	__bss_start					@ 1
	.word	__bss_end					@ 2
	.word	__got_start					@ 3
	.word	__got_end					@ 4
.Lpt_stack_end:
	.word	__stack_end - .Lpt_stack_end			@ 5
	.word	__data_end - .Lpt_stack_end			@ 6
.Lpt_early_cache_limit:
	.word	__bss_end - resume_after_move + EARLY_CACHE_HEADROOM	@ 7
.Lpt_size_trailer:
	.word	payload_size_trailer - .Lpt_size_trailer	@ 8
end_data_object position_table
