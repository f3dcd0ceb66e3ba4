// Unpacking the XZ payload into the kernel destination.
#ifndef ZARVO_WRAPPER_UNPACK_H
#define ZARVO_WRAPPER_UNPACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*unpack_error_callback)(const char *message);

int unpack_xz_buffer(const uint8_t *input, uint32_t input_length, uint8_t *output,
		     uint32_t output_limit, unpack_error_callback error);

int unpack_kernel_image(uint32_t output, uint32_t heap_start_address, uint32_t heap_end_address,
			uint32_t machine_number);

// The unpacked size stored little-endian in the four bytes before end.
uint32_t read_size_trailer(const uint8_t *end);

#ifdef __cplusplus
}
#endif

#endif
