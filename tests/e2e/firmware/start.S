/*
 * Test firmware entry: the processor as QEMU starts it on -M virt, MMU and
 * caches off, in SVC mode (or in HYP mode with virtualization=on). The
 * firmware keeps that state: it starts the boot image's PE entry point in
 * the mode and with the masks that it was started in.
 */
#include "cp15.h"
#include "layout.h"
#include "firmware_header.h"
#include "test_kernel.h"

	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm
	.section .text.start, "ax"

	.global	firmware_header
	.type	firmware_header, %object
firmware_header:
	b	firmware_entry
	.ascii	"ZTF1"				@ FIRMWARE_MAGIC_OFFSET
	.space	FIRMWARE_HEADER_SIZE - 8	@ filled in by the test

/*
 * firmware_entry: r0-r2 scratch. Installs the vectors, clears bss, sets the
 * stack and runs firmware_main, which does not return.
 */
firmware_entry:
	adr	r0, firmware_vectors
	mcr	VBAR(r0)			@ PL1 exceptions: the firmware's stop table
	mrs	r1, cpsr
	and	r1, r1, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	mcreq	HVBAR(r0)			@ HYP exceptions too, while in HYP mode
	isb

	ldr	r0, =__bss_start
	ldr	r1, =__bss_end
	mov	r2, #0
.Lclear_bss:
	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	.Lclear_bss

	ldr	sp, =__stack_end
	bl	firmware_main
	b	.

/*
 * firmware_exit(code): ends QEMU with the exit code (semihosting
 * SYS_EXIT_EXTENDED). Never returns.
 */
	.global	firmware_exit
	.type	firmware_exit, %function
firmware_exit:
	ldr	r1, =SEMIHOSTING_APPLICATION_EXIT
	push	{r0}
	push	{r1}
	mov	r1, sp
	mov	r0, #SEMIHOSTING_SYS_EXIT_EXTENDED
	svc	SEMIHOSTING_SVC_NUMBER
	b	.
	.ltorg

/* Any exception stops in a branch to itself of its own, so that a test sees
 * at once which one it was. */
	.balign	32				@ VBAR and HVBAR ignore bits 4:0
firmware_vectors:
vector_reset:		b	vector_reset
vector_undefined:	b	vector_undefined
vector_svc_or_hvc:	b	vector_svc_or_hvc
vector_prefetch_abort:	b	vector_prefetch_abort
vector_data_abort:	b	vector_data_abort
vector_hyp_trap:	b	vector_hyp_trap
vector_irq:		b	vector_irq
vector_fiq:		b	vector_fiq
