// The run time against the host C library, on tables of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "trap_stubs.h"

extern "C" {
// C linkage leaves the parameter types out of the symbol names, so the linker cannot notice a
// prototype here that differs from its definition; keep the two in step by hand.
void *rt_memcpy(void *, const void *, size_t);
void *rt_memmove(void *, const void *, size_t);
void *rt_memset(void *, int, size_t);
int rt_memcmp(const void *, const void *, size_t);
void *rt_memchr(const void *, int, size_t);
size_t rt_strlen(const char *);
size_t rt_strnlen(const char *, size_t);
size_t rt_strnlen_chk(const char *, size_t, size_t);
int rt_strcmp(const char *, const char *);
int rt_strncmp(const char *, const char *, size_t);
char *rt_strrchr(const char *, int);
char *rt_strstr(const char *, const char *);
uint32_t rt_aeabi_uidiv(uint32_t, uint32_t);
uint64_t rt_aeabi_uidivmod(uint32_t, uint32_t);
int32_t rt_aeabi_idiv(int32_t, int32_t);
uint64_t rt_aeabi_idivmod(int32_t, int32_t);
}

namespace {

// The C library promises only the sign of a comparison, not its size, so both results are reduced
// to -1, 0 or 1 first: -5 gives 0 - 1 = -1.
int sign(int v)
{
	return (v > 0) - (v < 0);
}

std::vector<unsigned char> pattern(size_t n)
{
	std::vector<unsigned char> v(n);
	// 37 is odd, so the bytes (11, 48, 85, ...) repeat only after 256 steps, and a copy taken from
	// a slightly wrong offset shows up as different data.
	for (size_t i = 0; i < n; ++i)
		v[i] = static_cast<unsigned char>(i * 37 + 11);
	return v;
}

// Offsets and lengths that cross the word-copy paths' edges.
const size_t kOffsets[] = {0, 1, 2, 3, 4, 5, 7};
const size_t kLengths[] = {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 64, 257};

TEST(Memory, CopyAndSetMatchHostOverAlignments)
{
	for (size_t dst_off : kOffsets)
		for (size_t src_off : kOffsets)
			for (size_t n : kLengths) {
				// The 16 spare bytes cover the largest source offset, 7, so reading n bytes from
				// there stays inside the buffer.
				auto src = pattern(n + 16);
				// The 0xEE bytes around the target act as guards: comparing whole buffers also
				// catches a write before dst_off or past dst_off + n.
				std::vector<unsigned char> ours(n + 32, 0xEE), host(n + 32, 0xEE);
				EXPECT_EQ(rt_memcpy(ours.data() + dst_off, src.data() + src_off, n), ours.data() + dst_off);
				std::memcpy(host.data() + dst_off, src.data() + src_off, n);
				EXPECT_EQ(ours, host) << "memcpy dst+" << dst_off << " src+" << src_off << " n=" << n;

				std::fill(ours.begin(), ours.end(), 0xEE);
				std::fill(host.begin(), host.end(), 0xEE);
				// The fill value is wider than a byte on purpose: memset converts it to unsigned
				// char, so 0x1A5 must store 0xA5.
				EXPECT_EQ(rt_memset(ours.data() + dst_off, 0x1A5, n), ours.data() + dst_off);
				std::memset(host.data() + dst_off, 0x1A5, n);
				EXPECT_EQ(ours, host) << "memset +" << dst_off << " n=" << n;
			}
}

TEST(Memory, MoveHandlesOverlapInBothDirections)
{
	// A negative shift moves the block down and a positive one up. The ranges overlap only when
	// the shift's size is below n: 40 overlaps for n = 257 but not for n = 33.
	const long shifts[] = {-9, -4, -3, -1, 1, 3, 4, 9, 40};
	for (long shift : shifts)
		for (size_t n : kLengths) {
			auto ours = pattern(n + 128), host = pattern(n + 128);
			// Starting at 50 keeps each shift in range: the lowest target is 41, and the highest
			// ends at 90 + n, below the n + 128 bytes available.
			const size_t src = 50;
			const size_t dst = static_cast<size_t>(static_cast<long>(src) + shift);
			EXPECT_EQ(rt_memmove(ours.data() + dst, ours.data() + src, n), ours.data() + dst);
			std::memmove(host.data() + dst, host.data() + src, n);
			EXPECT_EQ(ours, host) << "shift " << shift << " n=" << n;
		}
}

TEST(Memory, CompareAndSearch)
{
	// The pair with 0x80 fails if bytes are compared as signed, the zero length must compare equal
	// whatever the contents, and the embedded NULs check that the comparison does not stop at one.
	struct Case {
		const char *a, *b;
		size_t n;
	} cases[] = {{"abc", "abc", 3}, {"abc", "abd", 3}, {"abd", "abc", 3}, {"ab\x80", "ab\x01", 3},
		     {"abc", "xyz", 0},   {"a\0b", "a\0c", 3}};
	for (const auto &c : cases)
		EXPECT_EQ(sign(rt_memcmp(c.a, c.b, c.n)), sign(std::memcmp(c.a, c.b, c.n))) << c.a << " " << c.b;

	const char text[] = "find the \xA0 byte";
	// 0x1A0 must find the same byte as 0xA0, since only the low eight bits count. A length of 5
	// ends just before the 't' at index 5, and sizeof text includes the terminator that the search
	// for 0 finds.
	for (int c : {int{'f'}, int{'t'}, 0xA0, 0x1A0, int{'z'}, 0})
		for (size_t n : {size_t{0}, size_t{5}, sizeof text})
			EXPECT_EQ(rt_memchr(text, c, n), std::memchr(text, c, n)) << c << " in " << n;
}

TEST(String, LengthsAndComparisonsMatchHost)
{
	// "\xff" and "\x7f" change order if chars are compared as signed; "ab" against "abc" covers a
	// string that is a prefix of the other.
	const char *strings[] = {"", "a", "abc", "abd", "ab", "\xff", "\x7f", "hello world"};
	for (const char *a : strings) {
		EXPECT_EQ(rt_strlen(a), std::strlen(a));
		for (size_t n : {0, 1, 2, 3, 50})
			EXPECT_EQ(rt_strnlen(a, n), strnlen(a, n)) << a << " " << n;
		for (const char *b : strings) {
			EXPECT_EQ(sign(rt_strcmp(a, b)), sign(std::strcmp(a, b))) << a << " vs " << b;
			for (size_t n : {0, 1, 2, 3, 50})
				EXPECT_EQ(sign(rt_strncmp(a, b, n)), sign(std::strncmp(a, b, n))) << a << " vs " << b << " " << n;
			// Pointers are compared, not text, so the first match must be found; an empty needle
			// yields the start of a.
			EXPECT_EQ(rt_strstr(a, b), std::strstr(a, b)) << a << " in " << b;
		}
		for (int c : {int{'a'}, int{'b'}, int{'l'}, 0, 0xff})
			EXPECT_EQ(rt_strrchr(a, c), std::strrchr(a, c)) << a << " " << c;
	}
}

TEST(String, BoundsTestingStrnlen)
{
	const char text[] = "abcdef";
	const size_t unknown = SIZE_MAX;
	// An object of unknown size never traps, whatever the bound.
	EXPECT_EQ(rt_strnlen_chk(text, 100, unknown), 6u);
	EXPECT_EQ(rt_strnlen_chk(text, 3, unknown), 3u);
	EXPECT_EQ(rt_strnlen_chk(text, unknown, unknown), 6u);
	// Known size: the bound equal to the length found is fine ...
	EXPECT_EQ(rt_strnlen_chk(text, 4, 4), 4u);
	// ... a string that runs to the object's end under a larger bound is not.
	try {
		// No NUL lies within the first 4 bytes, so the scan reaches the object's end while the
		// bound of 100 would still allow more.
		rt_strnlen_chk(text, 100, 4);
		FAIL() << "no trap";
	} catch (const TrapReached &t) {
		EXPECT_EQ(t.message, "detected buffer overflow");
	}
}

TEST(Divide, UnsignedAndSignedMatchHost)
{
	const uint32_t values[] = {0, 1, 2, 3, 7, 10, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff,
				   12345678};
	for (uint32_t a : values)
		for (uint32_t b : values) {
			if (b == 0)
				continue;
			EXPECT_EQ(rt_aeabi_uidiv(a, b), a / b) << a << "/" << b;
			// The pair is packed with the quotient in the low word and the remainder in the high
			// one: 7 by 3 gives 0x0000000100000002.
			const uint64_t qr = rt_aeabi_uidivmod(a, b);
			EXPECT_EQ(static_cast<uint32_t>(qr), a / b);
			EXPECT_EQ(static_cast<uint32_t>(qr >> 32), a % b);
			// The same bit patterns are reused as signed numbers: 0xfffffffe becomes -2, and -2 by
			// 3 gives quotient 0 and remainder -2, since C truncates towards zero.
			const auto sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
			if (sa == INT32_MIN && sb == -1)
				continue; // overflows in C; the ABI leaves it open
			EXPECT_EQ(rt_aeabi_idiv(sa, sb), sa / sb) << sa << "/" << sb;
			const uint64_t sqr = rt_aeabi_idivmod(sa, sb);
			EXPECT_EQ(static_cast<int32_t>(sqr), sa / sb);
			EXPECT_EQ(static_cast<int32_t>(sqr >> 32), sa % sb) << sa << "%" << sb;
		}
}

TEST(Divide, ByZeroHaltsWithoutAQuotient)
{
	struct Case {
		const char *name;
		void (*divide)();
	} cases[] = {
		{"uidiv", [] { rt_aeabi_uidiv(5, 0); }},
		{"uidivmod", [] { rt_aeabi_uidivmod(5, 0); }},
		{"idiv", [] { rt_aeabi_idiv(-5, 0); }},
		{"idivmod", [] { rt_aeabi_idivmod(0, 0); }},
	};
	for (const auto &c : cases) {
		// Set only if the division comes back. Without it, a call that returned normally would
		// skip the catch block and pass unnoticed.
		bool returned = false;
		try {
			c.divide();
			returned = true;
		} catch (const TrapReached &t) {
			EXPECT_EQ(t.message, "Attempting division by 0!") << c.name;
		}
		EXPECT_FALSE(returned) << c.name;
	}
}

} // namespace
