/* Test firmware: linked where the test places it, 1 MiB above the start of
 * -M virt's RAM, right behind the 1 MiB device tree that QEMU puts there.
 * Its code, tables and stack stay resident after the exit from boot
 * services (the kernel reads the system table). */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(firmware_header)

SECTIONS
{
	. = 0x40100000;
	__firmware_start = .;
	.text : {
		KEEP(*(.text.start))
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	. = ALIGN(8);
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		__bss_end = .;
	}
	.stack (NOLOAD) : {
		. += 0x4000;
		__stack_end = .;
	}
	__firmware_end = .;
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.init_array*) }
}
