/* Build configuration of the XZ decoder inside the boot image: single-call
 * mode, the ARM branch/call/jump filter only, checks none and CRC32, and all
 * working memory from the boot heap. */
#ifndef ZARVO_XZ_CONFIG_H
#define ZARVO_XZ_CONFIG_H

#define XZ_DEC_SINGLE
#define XZ_DEC_ARM

/* The CRC32 table is an ordinary global, filled before every decoding. */
#define STATIC_RW_DATA

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "xz.h"
#include "wrapper/heap.h"

#define kmalloc(size, flags) heap_alloc((int32_t)(size))
#define kfree(ptr) heap_release(ptr)
#define vmalloc(size) heap_alloc((int32_t)(size))
#define vfree(ptr) heap_release(ptr)

#define memeq(a, b, size) (memcmp((a), (b), (size)) == 0)
#define memzero(buf, size) memset((buf), 0, (size))

#ifndef min
#define min(x, y) ((x) < (y) ? (x) : (y))
#endif
#define min_t(type, x, y) min((type)(x), (type)(y))

#define NOINLINE __attribute__((noinline))
#define noinline_for_stack __attribute__((noinline))
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif

/* Byte-wise access: the input may sit at any address and the MMU may be off. */
static inline uint32_t get_unaligned_le32(const uint8_t *buf)
{
	return (uint32_t)buf[0] | ((uint32_t)buf[1] << 8)
		| ((uint32_t)buf[2] << 16) | ((uint32_t)buf[3] << 24);
}

static inline uint32_t get_unaligned_be32(const uint8_t *buf)
{
	return ((uint32_t)buf[0] << 24) | ((uint32_t)buf[1] << 16)
		| ((uint32_t)buf[2] << 8) | (uint32_t)buf[3];
}

static inline void put_unaligned_le32(uint32_t val, uint8_t *buf)
{
	buf[0] = (uint8_t)val;
	buf[1] = (uint8_t)(val >> 8);
	buf[2] = (uint8_t)(val >> 16);
	buf[3] = (uint8_t)(val >> 24);
}

static inline void put_unaligned_be32(uint32_t val, uint8_t *buf)
{
	buf[0] = (uint8_t)(val >> 24);
	buf[1] = (uint8_t)(val >> 16);
	buf[2] = (uint8_t)(val >> 8);
	buf[3] = (uint8_t)val;
}

#define get_le32 get_unaligned_le32

#endif
