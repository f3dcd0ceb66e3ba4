// The XZ decoder outside the boot image: the benchmark's reference. The same
// decoder sources and configuration as the image, built as a static user-mode
// program at -O2 and run under user-mode emulation. It decodes one payload
// (stream and size trailer, as the image carries it) in single-call mode, the
// same calls as the image's unpack driver, and calls bench_mark() around each
// step, so that an instruction-counting plugin can split the count.
//
// Usage: standalone_unxz PAYLOAD; exit status 0 when the stream decoded to
// exactly the trailer's size.
#include <stddef.h>
#include <stdint.h>

#include "wrapper/heap.h"
#include "xz.h"

namespace {

// System calls of the ARM EABI that qemu-arm emulates: number in r7,
// arguments in r0-r5.
constexpr long sys_exit_group = 248;
constexpr long sys_read = 3;
constexpr long sys_write = 4;
constexpr long sys_open = 5;
constexpr long sys_lseek = 19;
constexpr long sys_mmap2 = 192;

constexpr long seek_set = 0;
constexpr long seek_end = 2;
constexpr long prot_read_write = 0x3;
constexpr long map_private_anonymous = 0x22;

long system_call(long number, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0,
		 long a5 = 0)
{
	register long r0 asm("r0") = a0;
	register long r1 asm("r1") = a1;
	register long r2 asm("r2") = a2;
	register long r3 asm("r3") = a3;
	register long r4 asm("r4") = a4;
	register long r5 asm("r5") = a5;
	register long r7 asm("r7") = number;
	asm volatile("svc #0"
		     : "+r"(r0)
		     : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r7)
		     : "memory");
	return r0;
}

[[noreturn]] void fail(const char *message)
{
	size_t length = 0;
	while (message[length])
		++length;
	system_call(sys_write, 2, reinterpret_cast<long>(message), static_cast<long>(length));
	system_call(sys_exit_group, 1);
	__builtin_unreachable();
}

uint8_t *map_memory(uint32_t size)
{
	const long address = system_call(sys_mmap2, 0, static_cast<long>(size), prot_read_write,
					 map_private_anonymous, -1, 0);
	if (static_cast<unsigned long>(address) >= static_cast<unsigned long>(-4095))
		fail("standalone_unxz: out of memory\n");
	return reinterpret_cast<uint8_t *>(address);
}

// The boot image's heap size: the decoder's state must fit as it does there.
constexpr uint32_t heap_size = 0x10000;
alignas(8) uint8_t heap_area[heap_size];

} // namespace

// An empty call that the counting plugin watches: the instructions between
// two marks are one step's. Kept out of line and never merged.
extern "C" __attribute__((noinline, used)) void bench_mark()
{
	asm volatile("" ::: "memory");
}

extern "C" [[noreturn]] void bench_start(const uint32_t *stack)
{
	const auto argc = stack[0];
	const auto *argv = reinterpret_cast<const char *const *>(stack + 1);
	if (argc != 2)
		fail("usage: standalone_unxz PAYLOAD\n");

	const long file = system_call(sys_open, reinterpret_cast<long>(argv[1]), 0);
	if (file < 0)
		fail("standalone_unxz: cannot open the payload\n");
	const long length = system_call(sys_lseek, file, 0, seek_end);
	if (length < 5 || system_call(sys_lseek, file, 0, seek_set) != 0)
		fail("standalone_unxz: cannot read the payload\n");
	uint8_t *input = map_memory(static_cast<uint32_t>(length));
	for (long done = 0; done < length;) {
		const long got = system_call(sys_read, file, reinterpret_cast<long>(input + done),
					     length - done);
		if (got <= 0)
			fail("standalone_unxz: cannot read the payload\n");
		done += got;
	}
	const uint8_t *trailer = input + length - 4;
	const uint32_t output_size = static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
				     static_cast<uint32_t>(trailer[2]) << 16 | static_cast<uint32_t>(trailer[3]) << 24;
	uint8_t *output = map_memory(output_size);

	heap_start = reinterpret_cast<uintptr_t>(heap_area);
	heap_end = heap_start + heap_size;

	// Two marks in a row give the cost of a mark itself.
	bench_mark();
	bench_mark();
	xz_crc32_init();
	struct xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
	if (!decoder)
		fail("standalone_unxz: the decoder's state does not fit\n");
	struct xz_buf buffer = {};
	buffer.in = input;
	buffer.in_size = static_cast<size_t>(length);
	buffer.out = output;
	buffer.out_size = output_size;
	bench_mark();
	const enum xz_ret result = xz_dec_run(decoder, &buffer);
	bench_mark();
	xz_dec_end(decoder);
	bench_mark();

	if (result != XZ_STREAM_END || buffer.out_pos != output_size)
		fail("standalone_unxz: the payload did not decode\n");
	system_call(sys_exit_group, 0);
	__builtin_unreachable();
}

// Process entry: qemu-arm starts it with sp at argc, then argv;
// r0 takes that address to bench_start, which never returns.
asm(".text\n"
    ".global _start\n"
    ".type _start, %function\n"
    "_start:\n"
    "	mov r0, sp\n"
    "	bl bench_start\n");
