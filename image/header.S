/*
 * The first 4 KiB of the image: the boot header that boot loaders read (its
 * first bytes double as the "MZ" signature), the PE/COFF headers that UEFI
 * firmware reads, and, behind the code, the extension table. No code of the
 * image reads any of them. Every computed field comes from the linker.
 */
#include "layout.h"

	.syntax unified
	.arm

	.section .boot_header, "ax", %progbits
	.global boot_header
boot_header:
	/* eor r5, r5, #0x4d000 twice: "MZ", and together a no-op. */
	.word	0xe2255a4d, 0xe2255a4d
	.rept	6
	mov	r0, r0
	.endr
	b	boot_entry
	.word	BOOT_IMAGE_MAGIC
	.word	0			/* start address: runs where loaded */
	.word	__data_end		/* end address: the file length */
	.word	BOOT_IMAGE_ENDIAN_MARKER
	.word	EXTENSION_TABLE_MAGIC
	.word	boot_extension_table
	.word	PE_HEADER_OFFSET	/* e_lfanew */

pe_header:
	.ascii	"PE\0\0"
	/* COFF file header */
	.short	0x01c2			/* Machine: IMAGE_FILE_MACHINE_THUMB */
	.short	2			/* NumberOfSections */
	.word	0, 0, 0			/* TimeDateStamp, PointerToSymbolTable, NumberOfSymbols */
	.short	optional_header_end - optional_header
	.short	0x0306			/* executable, 32-bit, line numbers and debug stripped */

optional_header:
	.short	0x010b			/* PE32 */
	.byte	0x02, 0x14		/* linker version */
	.word	__data_region_start - CODE_START	/* SizeOfCode */
	.word	__data_virtual_size	/* SizeOfInitializedData */
	.word	0			/* SizeOfUninitializedData */
	.word	uefi_image_entry	/* AddressOfEntryPoint */
	.word	CODE_START		/* BaseOfCode */
	.word	__data_region_start	/* BaseOfData */
	.word	0			/* ImageBase */
	.word	0x1000			/* SectionAlignment */
	.word	FILE_ALIGN		/* FileAlignment */
	.short	0, 0			/* operating system version */
	.short	1, 0			/* image version */
	.short	0, 0			/* subsystem version */
	.word	0			/* Win32VersionValue */
	.word	__image_size		/* SizeOfImage */
	.word	CODE_START		/* SizeOfHeaders */
	.word	0			/* CheckSum */
	.short	10			/* IMAGE_SUBSYSTEM_EFI_APPLICATION */
	.short	0			/* DllCharacteristics */
	.word	0, 0, 0, 0		/* stack and heap reserve and commit */
	.word	0			/* LoaderFlags */
	.word	6			/* NumberOfRvaAndSizes */
	.rept	6
	.word	0, 0			/* data directories: none */
	.endr
optional_header_end:

section_table:
	.ascii	".text\0\0\0"
	.word	__data_region_start - CODE_START	/* VirtualSize */
	.word	CODE_START				/* VirtualAddress */
	.word	__data_region_start - CODE_START	/* SizeOfRawData */
	.word	CODE_START				/* PointerToRawData */
	.word	0, 0					/* relocations, line numbers */
	.short	0, 0
	.word	0x60000020				/* code, execute, read */

	.ascii	".data\0\0\0"
	.word	__data_virtual_size	/* VirtualSize */
	.word	__data_region_start			/* VirtualAddress */
	.word	__data_raw_size	/* SizeOfRawData */
	.word	__data_region_start			/* PointerToRawData */
	.word	0, 0
	.short	0, 0
	.word	0xc0000040				/* initialised data, read, write */

	/* Header fill up to the code is zero bytes (the linker pads). */

	.section .boot.extension_table, "a", %progbits
	.balign	4
	.global boot_extension_table
boot_extension_table:
	.word	6			/* length in words */
	.ascii	"TQPV"
	.word	payload_size_trailer	/* where the unpacked size is */
	.word	kernel_extra_size	/* further size for boot loaders */
	.word	KERNEL_PLACEMENT_OFFSET
	.word	WRAPPER_HEAP_SIZE
	.word	0			/* end of the list */
