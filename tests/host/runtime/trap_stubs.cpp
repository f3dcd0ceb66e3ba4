/*
 * Both specific traps go through halt_with_message, whose throw carries the text that tests
 * compare.
 */
#include "trap_stubs.h"

#include "traps.h"

extern "C" void halt_with_message(const char *message)
{
	throw TrapReached{message};
}

extern "C" void divide_by_zero_trap(void)
{
	halt_with_message("Attempting division by 0!");
}

extern "C" void overflow_trap(const char *)
{
	halt_with_message("detected buffer overflow");
}
