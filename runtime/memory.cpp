// Memory routines of the freestanding run time.
#include "runtime/rt_names.h"

#include <stddef.h>
#include <stdint.h>

#include "libc/string.h"

namespace {

// Supplies the memory-block routines that a freestanding image must bring itself, because the
// compiler may emit calls to them. Copying and filling use 32-bit words where alignment allows and
// single bytes for the rest, while comparing and searching go byte by byte.
constexpr uintptr_t word_mask = sizeof(uint32_t) - 1;

// ORing the addresses keeps a low bit set in either: 0x1000 and 0x2002 leave 2, so the pair fails.
bool both_word_aligned(const void *a, const void *b)
{
	return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & word_mask) == 0;
}

} // namespace

// Must keep copying upwards: memmove passes it overlapping blocks whose destination lies below the
// source.
extern "C" void *memcpy(void *dest, const void *src, size_t n)
{
	auto *d = static_cast<unsigned char *>(dest);
	auto *s = static_cast<const unsigned char *>(src);
	if (both_word_aligned(d, s)) {
		for (; n >= 16; n -= 16, d += 16, s += 16) {
			auto *dw = reinterpret_cast<uint32_t *>(d);
			auto *sw = reinterpret_cast<const uint32_t *>(s);
			uint32_t w0 = sw[0], w1 = sw[1], w2 = sw[2], w3 = sw[3];
			dw[0] = w0;
			dw[1] = w1;
			dw[2] = w2;
			dw[3] = w3;
		}
		for (; n >= 4; n -= 4, d += 4, s += 4)
			*reinterpret_cast<uint32_t *>(d) = *reinterpret_cast<const uint32_t *>(s);
	}
	while (n--)
		*d++ = *s++;
	return dest;
}

extern "C" void *memmove(void *dest, const void *src, size_t n)
{
	auto *d = static_cast<unsigned char *>(dest);
	auto *s = static_cast<const unsigned char *>(src);
	if (d <= s || d >= s + n)
		return memcpy(dest, src, n);
	// Overlap with the destination above the source: copy from the top down.
	d += n;
	s += n;
	while (n--)
		*--d = *--s;
	return dest;
}

extern "C" void *memset(void *dest, int c, size_t n)
{
	auto *d = static_cast<unsigned char *>(dest);
	const auto byte = static_cast<unsigned char>(c);
	// At most three bytes are needed to reach a word boundary; testing n first ends short fills in
	// time.
	while (n && (reinterpret_cast<uintptr_t>(d) & word_mask)) {
		*d++ = byte;
		--n;
	}
	// Repeats the byte in all four positions: 0xAB becomes 0xABABABAB.
	const uint32_t word = byte * 0x01010101u;
	for (; n >= 4; n -= 4, d += 4)
		*reinterpret_cast<uint32_t *>(d) = word;
	while (n--)
		*d++ = byte;
	return dest;
}

extern "C" int memcmp(const void *a, const void *b, size_t n)
{
	auto *p = static_cast<const unsigned char *>(a);
	auto *q = static_cast<const unsigned char *>(b);
	for (; n; --n, ++p, ++q) {
		// Compared as unsigned bytes, so 0x80 ranks above 0x7f.
		if (*p != *q)
			return *p < *q ? -1 : 1;
	}
	return 0;
}

extern "C" void *memchr(const void *s, int c, size_t n)
{
	auto *p = static_cast<const unsigned char *>(s);
	const auto byte = static_cast<unsigned char>(c);
	for (; n; --n, ++p) {
		if (*p == byte)
			return const_cast<unsigned char *>(p);
	}
	return nullptr;
}
