@ End of the block of cache code that the test copies (linked last).
	.section .boot.cache, "ax", %progbits
	.global	cache_code_end
cache_code_end:

	.section .note.GNU-stack, "", %progbits
