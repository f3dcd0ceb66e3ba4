/* The boot page directory: 4096 one-MiB section entries, a flat translation
 * (virtual = physical) in the 16 KiB directly below the kernel destination.
 * RAM near the kernel destination is cacheable, everything else uncached;
 * the section holding this code and the next one are cacheable wherever
 * they lie. */

#include "asm_macros.h"
#include "layout.h"

	.syntax unified
	.arch	armv7-a
	.arm

	.section .boot.cache, "ax", %progbits

#define SECTION_FULL_ACCESS	0xC00	/* AP = 0b11 */
#define SECTION_UNCACHED	0x12	/* XN, section; C and B clear */
#define SECTION_CODE_B		0x04	/* bufferable (already in both r6 values) */
#define SECTION_SHIFT		20
#define SECTION_COUNT		4096
#define WINDOW_ALIGN_SHIFT	18	/* the window starts 256 KiB aligned */
#define WINDOW_SECTIONS		(CACHEABLE_WINDOW_SIZE >> SECTION_SHIFT)

/* build_boot_page_directory: r4 = kernel destination (bit 0 ignored),
 * r6 = low bits of cacheable sections (0x1E, or 0x0E for ARMv7). MMU and
 * D-cache off. Returns r3 = directory base. Destroys r0, r1, r2, r9, r10;
 * keeps every other register.
 *
 * The cacheable window holds the sections whose base lies in
 * [W, W + CACHEABLE_WINDOW_SIZE), W being the directory base rounded down
 * to 256 KiB; it ends at 4 GiB where that sum would pass the top of the
 * address space. */
func build_boot_page_directory
	mov	r3, r4, lsr #14
	sub	r3, r3, #1
	mov	r3, r3, lsl #14			@ base := (r4 - 16 KiB) & ~(16 KiB - 1)
	mov	r9, r3, lsr #WINDOW_ALIGN_SHIFT
	mov	r9, r9, lsl #WINDOW_ALIGN_SHIFT	@ W
	movs	r10, r9, lsl #(32 - SECTION_SHIFT)	@ Z clear: W inside a section
	mov	r9, r9, lsr #SECTION_SHIFT
	addne	r9, r9, #1			@ first section of the window

	/* r0: running entry (i << 20 | full access), r1: write pointer,
	 * r2: i - first window section (below 0 wraps above the window). */
	mov	r0, #SECTION_FULL_ACCESS
	mov	r1, r3
	rsb	r2, r9, #0
.Lwrite_entry:
	cmp	r2, #WINDOW_SECTIONS
	orrlo	r10, r0, r6			@ in the window: cacheable
	orrhs	r10, r0, #SECTION_UNCACHED	@ outside: uncached, execute-never
	str	r10, [r1], #4
	add	r2, r2, #1
	adds	r0, r0, #(1 << SECTION_SHIFT)
	bcc	.Lwrite_entry			@ carry: all 4096 sections written

	/* The running code's section and the one after it, cacheable. At the
	 * top of the address space there is no next section, and nothing is
	 * written behind the directory. */
	adr	r0, build_boot_page_directory
	mov	r0, r0, lsr #SECTION_SHIFT	@ s
	mov	r10, r0, lsl #SECTION_SHIFT
	orr	r10, r10, #SECTION_FULL_ACCESS
	orr	r10, r10, r6
	orr	r10, r10, #SECTION_CODE_B
	str	r10, [r3, r0, lsl #2]		@ entry s
	add	r0, r0, #1
	cmp	r0, #SECTION_COUNT
	addlo	r10, r10, #(1 << SECTION_SHIFT)
	strlo	r10, [r3, r0, lsl #2]		@ entry s + 1, when it exists
	mov	pc, lr
endfunc build_boot_page_directory
