@ Calls build_boot_page_directory from C++ with its register interface.
@
@ uint32_t call_build_boot_page_directory(uint32_t kernel_destination,
@                                         uint32_t cacheable_bits,
@                                         uint32_t kept[7]);
@ In: r0 -> r4 (kernel destination), r1 -> r6 (attribute bits of cacheable
@ sections), r2 = where to store r4, r5, r6, r7, r8, r11 and r12 as the
@ routine left them (r5, r7, r8, r11 and r12 hold markers before the call).
@ Out: r0 = the routine's r3 (directory base).
	.syntax unified
	.arm
	.text
	.global	call_build_boot_page_directory
	.type	call_build_boot_page_directory, %function
call_build_boot_page_directory:
	push	{r4-r11, lr}
	push	{r2}			@ the routine uses no stack: this survives
	mov	r4, r0
	mov	r6, r1
	ldr	r5, =0x55555555
	ldr	r7, =0x77777777
	ldr	r8, =0x88888888
	ldr	r11, =0xbbbbbbbb
	ldr	r12, =0xcccccccc
	bl	build_boot_page_directory
	pop	{r2}
	stmia	r2, {r4-r8, r11, r12}
	mov	r0, r3
	pop	{r4-r11, pc}
	.ltorg
	.size	call_build_boot_page_directory, . - call_build_boot_page_directory

	.section .note.GNU-stack, "", %progbits
