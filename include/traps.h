/* The boot wrapper's fatal end and the run time's traps into it. */
#ifndef ZARVO_TRAPS_H
#define ZARVO_TRAPS_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn)) void halt_with_message(const char *message);
__attribute__((noreturn)) void divide_by_zero_trap(void);
__attribute__((noreturn)) void overflow_trap(const char *name);

void emit_text(const char *text);
void emit_char(char c);

#ifdef __cplusplus
}
#endif

#endif
