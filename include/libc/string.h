/* Memory and string routines of the freestanding run time. */
#ifndef ZARVO_LIBC_STRING_H
#define ZARVO_LIBC_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *dest, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);

/* Bounds-testing strnlen: object_size is what the compiler knows of the
 * object holding s ((size_t)-1 when unknown). */
size_t __strnlen_chk(const char *s, size_t maxlen, size_t object_size);

#ifdef __cplusplus
}
#endif

/* C sources (the device-tree library) get the bounds-testing form. */
#if !defined(__cplusplus) && !defined(ZARVO_RUNTIME_IMPL)
#define strnlen(s, maxlen) __strnlen_chk((s), (maxlen), __builtin_object_size((s), 1))
#endif

#endif
