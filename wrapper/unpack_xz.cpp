// One single-call run of the XZ decoder over a whole stream.
#include "wrapper/unpack.h"

#include "xz.h"

namespace {

const char *message_for(enum xz_ret result)
{
	switch (result) {
	case XZ_MEM_ERROR:
		return "XZ decompressor ran out of memory";
	case XZ_FORMAT_ERROR:
		return "Input is not in the XZ format (wrong magic bytes)";
	case XZ_OPTIONS_ERROR:
		return "Input was encoded with settings that are not supported by this XZ decoder";
	case XZ_DATA_ERROR:
	case XZ_BUF_ERROR:
		return "XZ-compressed data is corrupt";
	default:
		return "Bug in the XZ decompressor";
	}
}

} // namespace

extern "C" int unpack_xz_buffer(const uint8_t *input, uint32_t input_length, uint8_t *output,
				uint32_t output_limit, unpack_error_callback error)
{
	xz_crc32_init();

	struct xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
	if (!decoder) {
		error("XZ decompressor ran out of memory");
		return -1;
	}

	struct xz_buf buffer = {};
	buffer.in = input;
	buffer.in_pos = 0;
	buffer.in_size = input_length;
	buffer.out = output;
	buffer.out_pos = 0;
	buffer.out_size = output_limit;

	const enum xz_ret result = xz_dec_run(decoder, &buffer);
	// Releasing the decoder empties the boot heap again.
	xz_dec_end(decoder);

	if (result == XZ_STREAM_END)
		return 0;
	error(message_for(result));
	return -1;
}

extern "C" uint32_t read_size_trailer(const uint8_t *end)
{
	// Byte loads: the trailer may sit at any address.
	const volatile uint8_t *p = end - 4;
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
	       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
