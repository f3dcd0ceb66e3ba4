// Host stand-ins for the fatal traps: they throw, so a test can see which
// trap was reached and that no result came back.
#pragma once
#include <string>

struct TrapReached {
	std::string message;
};
