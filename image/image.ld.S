/*
 * Layout of the boot image. Linked at 0: link address, file offset and PE/COFF
 * relative virtual address coincide. Preprocessed with the layout constants.
 */
#include "layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_header)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.boot_header))
		. = CODE_START;
		/* Hand-written code first, in this order: the self-move copies from
		 * resume_after_move on, and the UEFI hand-off cleans from
		 * run_processor_routine to its own end. */
		KEEP(*(.boot.entry))
		KEEP(*(.boot.cache))
		KEEP(*(.boot.handoff))
		KEEP(*(.boot.uefi_handoff))
		KEEP(*(.boot.hyp))
		*(.text .text.*)
		. = ALIGN(4);
		KEEP(*(.boot.extension_table))
		*(.rodata .rodata.*)
		payload_start = .;
		KEEP(*(.payload))
		payload_end = .;
		. = ALIGN(DATA_REGION_ALIGN);
	}
	payload_size_trailer = payload_end - 4;

	__data_region_start = .;
	/* The GOT opens the data region; the section ends at the next 512-byte
	 * boundary, which is the end of the file. */
	.data : {
		__got_start = .;
		*(.got)
		__got_end = .;
		*(.data .data.*)
		/* The GOT's base symbol lives here: three reserved zero words that
		 * nothing reads, in the padding behind the data. */
		*(.got.plt) *(.igot.plt) *(.igot)
		. = ALIGN(FILE_ALIGN);
		__data_end = .;
	}
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.*) *(COMMON)
		__bss_end = .;
	}
	. = ALIGN(8);
	. = . + WRAPPER_STACK_SIZE;
	__stack_end = .;
	__heap_end = __stack_end + WRAPPER_HEAP_SIZE;
	/* The image size covers the boot heap: on the UEFI road nothing else
	 * reserves that memory. */
	__image_size = ALIGN(__heap_end, 0x1000);
	__data_virtual_size = __image_size - __data_region_start;
	__data_raw_size = __data_end - __data_region_start;

	/DISCARD/ : {
		*(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*)
	}
	/* The image has no static constructors: nothing would run them. */
	.init_array : { *(.init_array*) *(.ctors*) }
	ASSERT(SIZEOF(.init_array) == 0, "static constructors are not supported")

	ASSERT(boot_entry == CODE_START, "boot_entry must start the code")
	ASSERT(((branch_to_kernel_end - resume_after_move + 256) & ~255) <= SELF_MOVE_GAP,
	       "SELF_MOVE_GAP is too small for the code that runs during a move")
	ASSERT(__data_end == ALIGN(__data_end, FILE_ALIGN), "file end must be 512-byte aligned")
}
