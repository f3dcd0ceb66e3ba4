// The unpack driver: called once by the entry code, after the GOT fix-up and
// with the caches on, to decode the payload into the kernel destination.
#include "wrapper/heap.h"
#include "wrapper/unpack.h"

#include "traps.h"

// Both bounds of the payload come from the linker; the last four bytes are
// the unpacked size.
extern "C" const uint8_t payload_start[];
extern "C" const uint8_t payload_end[];

// Recorded for the record only: nothing reads them back.
uintptr_t unpack_output;
uint32_t unpack_machine_number;

extern "C" int unpack_kernel_image(uint32_t output, uint32_t heap_start_address,
				   uint32_t heap_end_address, uint32_t machine_number)
{
	unpack_output = output;
	unpack_machine_number = machine_number;
	heap_start = heap_start_address;
	heap_end = heap_end_address;

	emit_text("Uncompressing Zarvo...");
	const uint32_t size = read_size_trailer(payload_end);
	const int result = unpack_xz_buffer(payload_start, static_cast<uint32_t>(payload_end - payload_start),
					    reinterpret_cast<uint8_t *>(output), size, halt_with_message);
	if (result != 0)
		halt_with_message("decompressor returned an error");
	emit_text(" done, booting the kernel.\n");
	return 0;
}
