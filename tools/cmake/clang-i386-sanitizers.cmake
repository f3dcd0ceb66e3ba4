# Native 32-bit x86 build with clang for the sanitizer runs and the fuzzers
# (AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer have no 32-bit
# ARM runtime here). As near the boot image's data model as x86 gets:
# 32-bit pointers and long, 8-byte-aligned 64-bit fields (-malign-double),
# unsigned char. Debian keeps the kernel's asm headers for both x86 widths
# in the 64-bit multiarch directory, which clang does not search with -m32.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(zarvo_sanitize_flags
    "-m32 -malign-double -funsigned-char -isystem /usr/include/x86_64-linux-gnu -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all")
set(CMAKE_C_FLAGS_INIT "${zarvo_sanitize_flags}")
set(CMAKE_CXX_FLAGS_INIT "${zarvo_sanitize_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -fsanitize=address,undefined")
