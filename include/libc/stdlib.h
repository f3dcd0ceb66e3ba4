/* The freestanding run time has no allocator; this header exists for the
 * third-party sources that include it. */
#ifndef ZARVO_LIBC_STDLIB_H
#define ZARVO_LIBC_STDLIB_H

#include <stddef.h>

#endif
