// 32-bit integer division for the ARM run-time ABI. A zero divisor never
// yields a quotient: it ends in the fatal halt.
#include "runtime/rt_names.h"

#include <stdint.h>

#include "traps.h"

namespace {

struct QuotientRemainder {
	uint32_t quotient;
	uint32_t remainder;
};

QuotientRemainder divide_unsigned(uint32_t dividend, uint32_t divisor)
{
	if (divisor == 0)
		divide_by_zero_trap();
	uint32_t quotient = 0;
	uint32_t remainder = 0;
	for (int bit = 31; bit >= 0; --bit) {
		remainder = (remainder << 1) | ((dividend >> bit) & 1);
		if (remainder >= divisor) {
			remainder -= divisor;
			quotient |= 1u << bit;
		}
	}
	return {quotient, remainder};
}

uint32_t magnitude(int32_t value)
{
	return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

// The *divmod forms return the quotient in r0 and the remainder in r1, which
// is how a 64-bit result comes back under the procedure call standard.
uint64_t pack(uint32_t low, uint32_t high)
{
	return (static_cast<uint64_t>(high) << 32) | low;
}

} // namespace

extern "C" uint32_t __aeabi_uidiv(uint32_t dividend, uint32_t divisor)
{
	return divide_unsigned(dividend, divisor).quotient;
}

extern "C" uint64_t __aeabi_uidivmod(uint32_t dividend, uint32_t divisor)
{
	const QuotientRemainder r = divide_unsigned(dividend, divisor);
	return pack(r.quotient, r.remainder);
}

extern "C" int32_t __aeabi_idiv(int32_t dividend, int32_t divisor)
{
	const QuotientRemainder r = divide_unsigned(magnitude(dividend), magnitude(divisor));
	const bool negative = (dividend < 0) != (divisor < 0);
	return static_cast<int32_t>(negative ? 0u - r.quotient : r.quotient);
}

extern "C" uint64_t __aeabi_idivmod(int32_t dividend, int32_t divisor)
{
	const QuotientRemainder r = divide_unsigned(magnitude(dividend), magnitude(divisor));
	const bool negative = (dividend < 0) != (divisor < 0);
	const uint32_t quotient = negative ? 0u - r.quotient : r.quotient;
	const uint32_t remainder = dividend < 0 ? 0u - r.remainder : r.remainder;
	return pack(quotient, remainder);
}
