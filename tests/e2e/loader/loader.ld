OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(loader_start)
SECTIONS
{
	. = 0;
	.text : { KEEP(*(.text.loader)) }
	/DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
