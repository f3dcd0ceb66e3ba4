/* Layout constants of the boot image. Plain #defines so that the linker
 * script, the hand-written code and the compiled code share one source. */
#ifndef ZARVO_LAYOUT_H
#define ZARVO_LAYOUT_H

#define WRAPPER_STACK_SIZE        0x1000     /* stack behind bss */
#define WRAPPER_HEAP_SIZE         0x10000    /* boot heap behind the stack end */
#define KERNEL_PLACEMENT_OFFSET   0x8000     /* kernel destination = RAM base + this */
#define BOOT_PAGE_DIRECTORY_SIZE  0x4000     /* 16 KiB directory below the destination */
#define EARLY_CACHE_HEADROOM      0x104000   /* 1 MiB + BOOT_PAGE_DIRECTORY_SIZE */
#define SELF_MOVE_GAP             0x900      /* room kept above the kernel's end for a move */
#define RAM_BASE_GUESS_MASK       0xF8000000 /* first RAM base guess: 128 MiB alignment */
#define RAM_BASE_ALIGNMENT        0x200000   /* RAM base from the device tree: 2 MiB */
#define CACHEABLE_WINDOW_SIZE     0x10000000 /* cacheable sections of the boot directory */

#define CODE_START                0x1000     /* first hand-written routine, SizeOfHeaders */
#define DATA_REGION_ALIGN         0x1000
#define FILE_ALIGN                0x200

#define BOOT_IMAGE_MAGIC          0x016F2818
#define BOOT_IMAGE_ENDIAN_MARKER  0x04030201
#define EXTENSION_TABLE_MAGIC     0x45454545
#define PE_HEADER_OFFSET          0x40

#define UEFI_MACHINE_NUMBER       0xFFFFFFFF /* r1 for the kernel on the UEFI road */

#define SEMIHOSTING_ENTER_SVC     0x17
#define SEMIHOSTING_SVC_NUMBER    0x123456

#define HYP_CALL_SET_VECTOR_BASE  0
#define HYP_CALL_RESTART_AT       1
#define HYP_CALL_ERROR            0x0BADCA11

#define PSR_MODE_MASK             0x1f
#define PSR_MODE_USR              0x10
#define PSR_MODE_SVC              0x13
#define PSR_MODE_HYP              0x1a
#define PSR_A_BIT                 0x100
#define PSR_I_BIT                 0x80
#define PSR_F_BIT                 0x40
#define PSR_T_BIT                 0x20

#endif
