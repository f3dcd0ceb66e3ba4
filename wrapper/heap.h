// The boot heap: a bump allocator behind the wrapper's stack, reclaimed as a
// whole once every block handed out has been released.
#ifndef ZARVO_WRAPPER_HEAP_H
#define ZARVO_WRAPPER_HEAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uintptr_t heap_start;
extern uintptr_t heap_end;
extern uintptr_t heap_next_free;
extern int32_t heap_live_count;

void *heap_alloc(int32_t size);
void heap_release(void *block);

#ifdef __cplusplus
}
#endif

#endif
