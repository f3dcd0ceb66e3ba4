/* Cache and MMU control, chosen per processor by its main ID register.
 *
 * Three entry points, each called with BL in ARM state and returning to lr,
 * none using the stack:
 *   caches_enable       r4 = kernel destination (bit 0 clear), MMU off.
 *                       Keeps r4, r5, r7, r8, sp; destroys r0-r3, r6,
 *                       r9-r12, lr.
 *   caches_disable      Keeps r4-r8, r10, r11, sp; destroys r0-r3, r9, r12.
 *                       Writes nothing back: the caller cleans first.
 *   caches_clean_range  r0 = start, r1 = end (exclusive); r4 bit 0 set means
 *                       the caches were never on. Keeps r4-r8, sp; destroys
 *                       r0-r3, r9-r12.
 * Each sets r3 to the offset of its slot in a processor_cache_table row and
 * goes through run_processor_routine, which leaves the MIDR in r9 and the
 * matching row's address in r12, and runs the slot in place with r0, r11
 * and lr as the caller left them. The clean routines take the range end in
 * r11. Only the ARMv7 clean limits itself to the range.
 *
 * Everything is PC-relative: the code runs at the load address, in the
 * moved copy, before and after the GOT fix-up, with the MMU on or off. */

#include "asm_macros.h"
#include "cp15.h"

	.syntax unified
	.arch	armv7-a
	.arm

	.section .boot.cache, "ax", %progbits

#define SLOT_ENABLE	8
#define SLOT_DISABLE	12
#define SLOT_CLEAN	16
#define ROW_SIZE	20

/* Page-directory attributes of cacheable sections (bit 1 included), as
 * build_boot_page_directory takes them in r6. */
#define SECTION_CACHEABLE_PRE_V7  0x1E	/* XN position, C, B: write-back */
#define SECTION_CACHEABLE_V7      0x0E	/* C, B; executable */

/* ------------------------------------------------------------------ */
/* Enable                                                              */
/* ------------------------------------------------------------------ */

func caches_enable
	mov	r3, #SLOT_ENABLE
	b	run_processor_routine
endfunc caches_enable

/* v6_caches_enable (ARMv6 without the CPUID scheme): alignment faults off,
 * ARMv6 unaligned access model on, then the ARMv4 MMU enable. */
local_func v6_caches_enable
	mrc	SCTLR(r0)
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	mcr	SCTLR(r0)			@ no alignment faults, ARMv6 unaligned model
endfunc v6_caches_enable
	/* runs on into v4_mmu_caches_enable */

/* v4_mmu_caches_enable: flat translation through the boot page directory,
 * I-cache, D-cache and write buffer on. r12 holds the return address. */
local_func v4_mmu_caches_enable
	mov	r12, lr
	mov	r6, #SECTION_CACHEABLE_PRE_V7
	bl	build_boot_page_directory	@ r3 := directory base
	mov	r0, #0
	mcr	CP15DSB(r0)			@ drain the write buffer: directory in memory
	mcr	TLBIALL(r0)			@ invalidate I and D TLBs
	mrc	SCTLR(r0)
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_P | SCTLR_D)
	bl	mmu_enable_tail
	mov	r0, #0
	mcr	TLBIALL(r0)			@ invalidate I and D TLBs
	mov	pc, r12
endfunc v4_mmu_caches_enable

/* fa526_caches_enable: as the ARMv4 enable, but with the caches invalidated
 * before the MMU goes on and only the I bit added. */
local_func fa526_caches_enable
	mov	r12, lr
	mov	r6, #SECTION_CACHEABLE_PRE_V7
	bl	build_boot_page_directory	@ r3 := directory base
	mov	r0, #0
	mcr	IDCIALL(r0)			@ invalidate I- and D-cache
	mcr	CP15DSB(r0)			@ drain the write buffer
	mcr	TLBIALL(r0)			@ invalidate I and D TLBs
	mrc	SCTLR(r0)
	orr	r0, r0, #SCTLR_I
	bl	mmu_enable_tail
	mov	r0, #0
	mcr	TLBIALL(r0)			@ invalidate I and D TLBs
	mov	pc, r12
endfunc fa526_caches_enable

/* mmu_enable_tail: r0 = SCTLR value without M, C and W; r3 = directory
 * base. Loads the translation registers and switches MMU, D-cache and write
 * buffer on from the start of a 32-byte-aligned block, so that the write,
 * the read-back and the return share one cache line. Destroys r0, r1. */
local_func mmu_enable_tail
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	TTBR0(r3)			@ translation table base: boot directory
	mvn	r1, #0
	mcr	DACR(r1)			@ all sixteen domains manager
	b	.Lmmu_switch
	.balignl 32, 0xe1a00000			@ skipped words: MOV r0, r0
.Lmmu_switch:
	mcr	SCTLR(r0)			@ MMU, caches and write buffer on
	mrc	SCTLR(r0)			@ read back ...
	sub	pc, lr, r0, lsr #32		@ ... and return once it has arrived
endfunc mmu_enable_tail

/* v7_mmu_caches_enable (CPUID scheme: ARMv7, also ARM1176 and ARM11
 * MPCore): barriers through CP15, so CP15BEN is set first; the instruction
 * forms of DSB/ISB do not exist on the ARMv6 members of this row, but there
 * SCTLR bits 6:4 read as one and the set is never needed. It ends in the
 * ISB instruction, as the CP15 form is itself one of the operations that
 * the bit enables. With a VMSA the boot page directory and the MMU, without
 * one only the caches. r11 holds ID_MMFR0, r12 the return address. */
local_func v7_mmu_caches_enable
	mrc	SCTLR(r11)
	tst	r11, #SCTLR_CP15BEN
	bne	.Lv7_enable_barriers_on
	orr	r11, r11, #SCTLR_CP15BEN
	mcr	SCTLR(r11)			@ enable the CP15 barrier operations
	isb					@ ... in effect before the first of them
.Lv7_enable_barriers_on:
	mov	r12, lr
	mrc	ID_MMFR0(r11)
	tst	r11, #ID_MMFR0_VMSA_MASK
	movne	r6, #SECTION_CACHEABLE_V7
	blne	build_boot_page_directory	@ r3 := directory base
	mov	r0, #0
	mcr	CP15DSB(r0)			@ directory entries complete
	tst	r11, #ID_MMFR0_VMSA_MASK	@ Z set: no VMSA (kept to the end)
	mcrne	TLBIALL(r0)			@ invalidate the unified TLB
	mrc	SCTLR(r0)
	bic	r0, r0, #(SCTLR_TRE | SCTLR_A)
	orr	r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #SCTLR_U
	orrne	r0, r0, #SCTLR_M
	mrcne	TTBCR(r1)
	bicne	r1, r1, #TTBCR_EAE_PD0_N_MASK
	mcrne	TTBR0(r3)			@ translation table base: boot directory
	mvnne	r2, #2
	mcrne	DACR(r2)			@ domain 0 client, domains 1-15 manager
	mcrne	TTBCR(r1)			@ short descriptors, TTBR0 only
	mov	r2, #0
	mcr	CP15ISB(r2)			@ translation registers in effect
	mcr	SCTLR(r0)			@ caches (and MMU) on
	mrc	SCTLR(r0)
	mov	r0, #0
	mcr	CP15ISB(r0)			@ fetch again under the new setting
	mov	pc, r12
endfunc v7_mmu_caches_enable

/* mpu4_caches_enable (ARMv4 protection unit): one region over 4 GiB,
 * cacheable, bufferable, full access; protection unit and caches on. */
local_func mpu4_caches_enable
	mov	r0, #0x3F			@ base 0, size 4 GiB, enabled
	mcr	MPU_DREGION7(r0)		@ data region 7
	mcr	MPU_IREGION7(r0)		@ instruction region 7
	mov	r0, #0x80			@ region 7 only
	mcr	MPU_DCACHEABLE(r0)		@ data-cacheable
	mcr	MPU_ICACHEABLE(r0)		@ instruction-cacheable
	mcr	MPU_DBUFFERABLE(r0)		@ bufferable
	mov	r0, #0xC000			@ region 7 full access, others none
	mcr	MPU_IACCESS(r0)			@ instruction access permissions
	mcr	MPU_DACCESS(r0)			@ data access permissions
	mov	r0, #0
	mcr	CP15DSB(r0)			@ drain the write buffer
	mcr	ICIALLU(r0)			@ invalidate the I-cache
	mcr	DCIALL(r0)			@ invalidate the D-cache
	mrc	SCTLR(r0)
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D)
	orr	r0, r0, #SCTLR_I
	mcr	SCTLR(r0)			@ protection unit and caches on
	mov	r0, #0
	mcr	ICIALLU(r0)			@ invalidate the I-cache
	mcr	DCIALL(r0)			@ invalidate the D-cache
	mov	pc, lr
endfunc mpu4_caches_enable

/* mpu3_caches_enable (ARMv3 protection unit, one unified cache). */
local_func mpu3_caches_enable
	mov	r0, #0x3F			@ base 0, size 4 GiB, enabled
	mcr	MPU_DREGION7(r0)		@ region 7
	mov	r0, #0x80			@ region 7 only
	mcr	MPU_DCACHEABLE(r0)		@ cacheable
	mcr	MPU_DBUFFERABLE(r0)		@ bufferable
	mov	r0, #0xC000			@ region 7 full access, others none
	mcr	MPU_DACCESS(r0)			@ access permissions
	mov	r0, #0
	mcr	UCIALL_V3(r0)			@ invalidate the whole cache
	mrc	SCTLR(r0)
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	SCTLR(r0)			@ protection unit, cache, write buffer on
	mov	r0, #0
	mcr	UCIALL_V3(r0)			@ invalidate the whole cache
	mov	pc, lr
endfunc mpu3_caches_enable

/* ------------------------------------------------------------------ */
/* Dispatch                                                            */
/* ------------------------------------------------------------------ */

/* run_processor_routine: r3 = slot offset. r9 := MIDR, r12 := the first row
 * that matches it; then the slot's instruction runs in place. Scratch r1,
 * r2; r0, r11 and lr pass through untouched. */
func run_processor_routine
	adr	r12, processor_cache_table
	mrc	MIDR(r9)
.Lmatch_row:
	ldmia	r12, {r1, r2}			@ midr_value, midr_mask
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3			@ match: run the slot
	add	r12, r12, #ROW_SIZE
	b	.Lmatch_row
endfunc run_processor_routine

/* A slot: a branch to the routine, or the plain return for none. */
.macro slot routine
	.ifc	\routine, none
	mov	pc, lr
	.else
	b	\routine
	.endif
.endm

.macro processor_row value, mask, enable, disable, clean
	.word	\value, \mask
	slot	\enable
	slot	\disable
	slot	\clean
.endm

/* First match wins; the last row matches every processor. */
data_object processor_cache_table
	/* implementer 0x41, bits 15:12 zero: older than ARM7 */
	processor_row 0x41000000, 0xFF00F000, none, none, none
	/* implementer 0x41, early ARM7 identification, parts 0x700-0x71F */
	processor_row 0x41007000, 0xFFF8FE00, none, none, none
	/* implementer 0x41, bits 23:16 0x80, parts 0x720-0x72F */
	processor_row 0x41807200, 0xFFFFFF00, v4_mmu_caches_enable, v4_mmu_caches_disable, none
	/* implementer 0x41, parts 0x740-0x74F: ARMv3 protection unit */
	processor_row 0x41007400, 0xFF00FF00, mpu3_caches_enable, mpu3_caches_disable, mpu3_caches_clean
	/* implementer 0x41, parts 0x940-0x94F: ARMv4 protection unit */
	processor_row 0x41009400, 0xFF00FF00, mpu4_caches_enable, mpu4_caches_disable, mpu4_caches_clean
	/* implementer 0x41, ARMv5TEJ, part 0x926 */
	processor_row 0x41069260, 0xFF0FFFF0, v4_mmu_caches_enable, v4_mmu_caches_disable, v5tej_caches_clean
	/* any implementer, bits 15:12 = 7: early ARM7 identification */
	processor_row 0x00007000, 0x0000F000, none, none, none
	/* implementer 0x44, ARMv4, parts 0xA10-0xA11 */
	processor_row 0x4401A100, 0xFFFFFFE0, v4_mmu_caches_enable, v4_mmu_caches_disable, v4_caches_clean
	/* implementer 0x69, ARMv4, part 0xB11 */
	processor_row 0x6901B110, 0xFFFFFFF0, v4_mmu_caches_enable, v4_mmu_caches_disable, v4_caches_clean
	/* implementer 0x56, variant 0, ARMv5TE, parts 0x690-0x69F */
	processor_row 0x56056900, 0xFFFFFF00, v4_mmu_caches_enable, v4_mmu_caches_disable, v4_caches_clean
	/* implementer 0x56, variant 1, ARMv5TE, parts 0x800-0x8FF */
	processor_row 0x56158000, 0xFFFFF000, v4_mmu_caches_enable, v4_mmu_caches_disable, v5tej_caches_clean
	/* implementer 0x56, ARMv5TE */
	processor_row 0x56050000, 0xFF0F0000, v4_mmu_caches_enable, v4_mmu_caches_disable, v5tej_caches_clean
	/* implementer 0x66, architecture bit 16, part 0x526, revision bit 0 */
	processor_row 0x66015261, 0xFF01FFF1, fa526_caches_enable, v4_mmu_caches_disable, fa526_caches_clean
	/* ARMv4T */
	processor_row 0x00020000, 0x000F0000, v4_mmu_caches_enable, v4_mmu_caches_disable, v4_caches_clean
	/* ARMv5TE */
	processor_row 0x00050000, 0x000F0000, v4_mmu_caches_enable, v4_mmu_caches_disable, v4_caches_clean
	/* ARMv5TEJ */
	processor_row 0x00060000, 0x000F0000, v4_mmu_caches_enable, v4_mmu_caches_disable, v5tej_caches_clean
	/* ARMv6, parts 0xB00-0xBFF */
	processor_row 0x0007B000, 0x000FF000, v6_caches_enable, v4_mmu_caches_disable, v6_caches_clean
	/* CPUID scheme: ARMv7 */
	processor_row 0x000F0000, 0x000F0000, v7_mmu_caches_enable, v7_mmu_caches_disable, v7_caches_clean
	/* every other processor */
	processor_row 0x00000000, 0x00000000, none, none, none
end_data_object processor_cache_table

/* ------------------------------------------------------------------ */
/* Disable                                                             */
/* ------------------------------------------------------------------ */

func caches_disable
	mov	r3, #SLOT_DISABLE
	b	run_processor_routine
endfunc caches_disable

local_func v4_mmu_caches_disable
	mrc	SCTLR(r0)
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	SCTLR(r0)			@ MMU, D-cache, write buffer off
	mov	r0, #0
	mcr	IDCIALL(r0)			@ invalidate I- and D-cache
	mcr	TLBIALL(r0)			@ invalidate I and D TLBs
	mov	pc, lr
endfunc v4_mmu_caches_disable

local_func v7_mmu_caches_disable
	mrc	SCTLR(r0)
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	mcr	SCTLR(r0)			@ MMU and D-cache off
	mov	r0, #0
	mcr	TLBIALL(r0)			@ invalidate the unified TLB
	mcr	BPIALL(r0)			@ invalidate the branch predictor
	mcr	CP15DSB(r0)			@ maintenance complete
	mcr	CP15ISB(r0)			@ fetch again with the MMU off
	mov	pc, lr
endfunc v7_mmu_caches_disable

local_func mpu4_caches_disable
	mrc	SCTLR(r0)
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	SCTLR(r0)			@ protection unit, D-cache, write buffer off
	mov	r0, #0
	mcr	CP15DSB(r0)			@ drain the write buffer
	mcr	DCIALL(r0)			@ invalidate the D-cache
	mcr	ICIALLU(r0)			@ invalidate the I-cache
	mov	pc, lr
endfunc mpu4_caches_disable

local_func mpu3_caches_disable
	mrc	SCTLR(r0)
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	mcr	SCTLR(r0)			@ protection unit, cache, write buffer off
	mov	r0, #0
	mcr	UCIALL_V3(r0)			@ invalidate the whole cache
	mov	pc, lr
endfunc mpu3_caches_disable

/* ------------------------------------------------------------------ */
/* Clean                                                               */
/* ------------------------------------------------------------------ */

func caches_clean_range
	mov	r11, r1				@ range end
	mov	r3, #SLOT_CLEAN
	b	run_processor_routine
endfunc caches_clean_range

/* Return at once when the caches were never switched on. */
.macro return_if_caches_off
	tst	r4, #1
	movne	pc, lr
.endm

/* v7_caches_clean: r0 = start, r11 = end. Whole D-cache where the processor
 * offers it, else by line over the range; then the I-cache. CP15BEN is made
 * sure of in any case, since the barriers below are CP15 operations (set as
 * in v7_mmu_caches_enable, with the ISB instruction). */
local_func v7_caches_clean
	mrc	SCTLR(r10)
	tst	r10, #SCTLR_CP15BEN
	bne	.Lv7_clean_barriers_on
	orr	r10, r10, #SCTLR_CP15BEN
	mcr	SCTLR(r10)			@ enable the CP15 barrier operations
	isb					@ ... in effect before the first of them
.Lv7_clean_barriers_on:
	tst	r4, #1
	bne	.Lv7_icache
	mrc	ID_MMFR1(r10)
	tst	r10, #ID_MMFR1_WHOLE_CACHE_MASK
	beq	.Lv7_clean_by_line
	mov	r10, #0
	mcr	DCCIALL(r10)			@ clean+invalidate the entire D-cache
	b	.Lv7_icache
.Lv7_clean_by_line:
	mrc	CTR(r10)
	mov	r10, r10, lsr #CTR_DMINLINE_SHIFT
	and	r10, r10, #0xF
	mov	r2, #4
	mov	r2, r2, lsl r10			@ smallest D-cache line in bytes
	sub	r3, r2, #1
	bic	r0, r0, r3			@ first line
	sub	r11, r11, #1
	bic	r11, r11, r3			@ last line
	cmp	r0, r11
	bhi	.Lv7_icache			@ empty range
.Lv7_clean_line:				@ stops at the last line: never wraps
	mcr	DCCIMVAC(r0)			@ clean+invalidate the line at r0
	cmp	r0, r11
	add	r0, r0, r2
	blo	.Lv7_clean_line
.Lv7_icache:
	mov	r10, #0
	mcr	CP15DSB(r10)			@ D-cache work complete
	mcr	ICIALLU(r10)			@ invalidate the entire I-cache
	mcr	CP15DSB(r10)			@ ... complete
	mcr	CP15ISB(r10)			@ fetch again
	mov	pc, lr
endfunc v7_caches_clean

/* v6_caches_clean: whole caches; the I-cache even with the caches off. */
local_func v6_caches_clean
	mov	r1, #0
	tst	r4, #1				@ Z clear: caches were never on
	mcreq	DCCIALL(r1)			@ clean+invalidate the entire D-cache
	mcr	ICIALLU(r1)			@ invalidate the entire I-cache
	mcreq	UCCIALL(r1)			@ clean+invalidate the unified cache
	mcr	CP15DSB(r1)			@ drain the write buffer
	mov	pc, lr
endfunc v6_caches_clean

/* v5tej_caches_clean: test, clean and invalidate until no dirty line is
 * left (Z set). */
local_func v5tej_caches_clean
	return_if_caches_off
.Lv5tej_test_clean:
	mrc	DC_TEST_CLEAN_INVALIDATE(APSR_nzcv)
	bne	.Lv5tej_test_clean
	mov	r0, #0
	mcr	ICIALLU(r0)			@ invalidate the I-cache
	mcr	CP15DSB(r0)			@ drain the write buffer
	mov	pc, lr
endfunc v5tej_caches_clean

/* v4_caches_clean: clean by displacement, loading one word per line from a
 * block that starts in this code and reaches into the payload behind it.
 * r9 = MIDR (a processor without a cache type register reads the MIDR). */
local_func v4_caches_clean
	return_if_caches_off
	mov	r1, #0x10000			@ block size: 64 KiB ...
	mov	r2, #32				@ ... in 32-byte lines
	mrc	CTR(r3)
	teq	r3, r9
	beq	.Lv4_displace
	mov	r10, r3, lsr #CTR_V4_DSIZE_SHIFT
	and	r10, r10, #7
	mov	r1, #1024
	mov	r1, r1, lsl r10			@ D-cache size
	tst	r3, #CTR_V4_DSIZE_M
	addne	r1, r1, r1, lsr #1		@ ... times 1.5
	mov	r10, r3, lsr #CTR_V4_DLEN_SHIFT
	and	r10, r10, #3
	mov	r2, #8
	mov	r2, r2, lsl r10			@ D-cache line length
.Lv4_displace:
	adr	r3, v4_caches_clean
	bic	r3, r3, #63
	add	r1, r3, r1			@ end of the block
.Lv4_load_line:
	ldr	r12, [r3], r2
	teq	r3, r1
	bne	.Lv4_load_line
	mov	r0, #0
	mcr	ICIALLU(r0)			@ invalidate the I-cache
	mcr	DCIALL(r0)			@ invalidate the D-cache
	mcr	CP15DSB(r0)			@ drain the write buffer
	mov	pc, lr
endfunc v4_caches_clean

local_func fa526_caches_clean
	return_if_caches_off
	mov	r0, #0
	mcr	DCCIALL(r0)			@ clean+invalidate the entire D-cache
	mcr	ICIALLU(r0)			@ invalidate the I-cache
	mcr	CP15DSB(r0)			@ drain the write buffer
	mov	pc, lr
endfunc fa526_caches_clean

/* mpu4_caches_clean: every D-cache entry by index, segments 7..0, indices
 * 63..0 within each: r1 = segment << 5, r2 = index << 26. */
local_func mpu4_caches_clean
	return_if_caches_off
	mov	r1, #(7 << 5)
.Lmpu4_segment:
	mov	r2, #(63 << 26)
.Lmpu4_index:
	orr	r3, r2, r1
	mcr	DCCISW(r3)			@ clean+invalidate the entry r3
	subs	r2, r2, #(1 << 26)
	bhs	.Lmpu4_index
	subs	r1, r1, #(1 << 5)
	bhs	.Lmpu4_segment
	mov	r0, #0
	mcr	ICIALLU(r0)			@ invalidate the I-cache
	mcr	CP15DSB(r0)			@ drain the write buffer
	mov	pc, lr
endfunc mpu4_caches_clean

local_func mpu3_caches_clean
	return_if_caches_off
	mov	r0, #0
	mcr	UCIALL_V3(r0)			@ invalidate the whole cache
	mov	pc, lr
endfunc mpu3_caches_clean
