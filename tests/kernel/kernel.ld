/* Test kernel: linked at 0 and run wherever it is placed. It reaches all its
 * code and data relative to the program counter and never writes inside its
 * own bytes, so it has no writable data, no GOT and no relocations. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(kernel_start)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.entry))
		*(.text .text.*)
		*(.rodata .rodata.*)
		. = ALIGN(4);
		__core_end = .;
	}
	.got : { *(.got .got.plt .igot.plt) }
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.* COMMON) }
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.init_array*) }
	ASSERT(SIZEOF(.got) == 0, "the test kernel must not use a GOT")
	ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "the test kernel keeps its variables in the workspace")
}
