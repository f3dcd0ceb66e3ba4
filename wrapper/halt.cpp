// The boot wrapper's text output and its fatal end.
#include "traps.h"

// The character hook writes nothing in this configuration.
extern "C" void emit_char(char) {}

extern "C" void emit_text(const char *text)
{
	while (*text)
		emit_char(*text++);
}

extern "C" void halt_with_message(const char *message)
{
	emit_text("\n\n");
	emit_text(message);
	emit_text("\n\n -- System halted");
	// Spin for good, leaving masks, caches, MMU and mode as they are. The
	// entry code branches to the label when a size is impossible, before
	// the GOT fix-up; the test rig recognises the loop by it.
	asm volatile(".global halt_spin\n"
		     ".type halt_spin, %function\n"
		     "halt_spin: b halt_spin");
	__builtin_unreachable();
}

extern "C" void divide_by_zero_trap(void)
{
	halt_with_message("Attempting division by 0!");
}

extern "C" void overflow_trap(const char *)
{
	halt_with_message("detected buffer overflow");
}
