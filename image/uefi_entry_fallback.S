/*
 * Until the image carries its UEFI boot sequence, firmware that starts it as
 * an application is told that this is not supported. The boot sequence's own
 * entry point replaces this weak one.
 */
	.syntax unified
	.arm
	.section .text.uefi_image_entry_fallback, "ax", %progbits
	.weak	uefi_image_entry
	.type	uefi_image_entry, %function
uefi_image_entry:
	ldr	r0, =0x80000003		/* EFI_UNSUPPORTED */
	mov	pc, lr
	.ltorg
	.size	uefi_image_entry, . - uefi_image_entry
