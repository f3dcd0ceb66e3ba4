// String routines of the freestanding run time.
#include "runtime/rt_names.h"

#include <stddef.h>
#include <stdint.h>

#include "libc/string.h"
#include "traps.h"

// Provides the C string routines of the image, each a plain byte loop. The bounded length check
// builds on strnlen, and the substring search on strlen and strncmp.
extern "C" size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		++p;
	return static_cast<size_t>(p - s);
}

extern "C" size_t strnlen(const char *s, size_t maxlen)
{
	size_t n = 0;
	// The bound is tested first, so s[maxlen] is never read.
	while (n < maxlen && s[n])
		++n;
	return n;
}

extern "C" size_t __strnlen_chk(const char *s, size_t maxlen, size_t object_size)
{
	const size_t found = strnlen(s, maxlen < object_size ? maxlen : object_size);
	// With an 8-byte object without a NUL, a maxlen of 20 gives found = 8 and traps, while a
	// maxlen of 8 is allowed because the scan ended at the caller's own limit.
	if (object_size <= found && maxlen != found)
		overflow_trap("strnlen");
	return found;
}

extern "C" int strcmp(const char *a, const char *b)
{
	auto *p = reinterpret_cast<const unsigned char *>(a);
	auto *q = reinterpret_cast<const unsigned char *>(b);
	while (*p && *p == *q) {
		++p;
		++q;
	}
	return *p == *q ? 0 : (*p < *q ? -1 : 1);
}

extern "C" int strncmp(const char *a, const char *b, size_t n)
{
	auto *p = reinterpret_cast<const unsigned char *>(a);
	auto *q = reinterpret_cast<const unsigned char *>(b);
	for (; n; --n, ++p, ++q) {
		if (*p != *q)
			return *p < *q ? -1 : 1;
		if (!*p)
			return 0;
	}
	return 0;
}

extern "C" char *strrchr(const char *s, int c)
{
	const char byte = static_cast<char>(c);
	const char *last = nullptr;
	// The body runs for the terminator too, so searching for 0 returns the string's end.
	do {
		if (*s == byte)
			last = s;
	} while (*s++);
	return const_cast<char *>(last);
}

extern "C" char *strstr(const char *haystack, const char *needle)
{
	const size_t needle_length = strlen(needle);
	if (!needle_length)
		return const_cast<char *>(haystack);
	for (; *haystack; ++haystack) {
		// Near the end of haystack, strncmp stops at the NUL, which differs from the needle's byte
		// there.
		if (*haystack == *needle && !strncmp(haystack, needle, needle_length))
			return const_cast<char *>(haystack);
	}
	return nullptr;
}
