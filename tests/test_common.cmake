# What the host tests (tests/CMakeLists.txt) and the sanitizer build
# (tests/fuzz) share: C++ and C standards, GoogleTest, and the source lists of
# the code under test. Needs ZARVO_SOURCE_DIR and ZARVO_THIRD_PARTY.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_C_STANDARD 11)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
enable_testing()

set(_libfdt ${ZARVO_THIRD_PARTY}/libfdt)
set(_stub ${ZARVO_SOURCE_DIR}/uefi_stub)
set(_rt ${ZARVO_SOURCE_DIR}/runtime)

# libfdt as the image builds it.
set(ZARVO_LIBFDT_SOURCES ${_libfdt}/fdt.c ${_libfdt}/fdt_ro.c ${_libfdt}/fdt_rw.c
    ${_libfdt}/fdt_sw.c ${_libfdt}/fdt_wip.c ${_libfdt}/fdt_empty_tree.c)
# The RAM-start check with the tree check it calls.
set(ZARVO_RAM_BASE_SOURCES ${ZARVO_SOURCE_DIR}/wrapper/ram_base.cpp ${_rt}/device_tree_check.cpp)
# The whole UEFI stub with the run-time pieces it needs beyond the host's C
# library, and the host stand-in for the image's size trailer.
set(ZARVO_STUB_SOURCES
    ${_stub}/entry.cpp ${_stub}/boot_sequence.cpp ${_stub}/kernel_fdt.cpp ${_stub}/exit_boot.cpp
    ${_stub}/firmware.cpp ${_stub}/console.cpp ${_stub}/format_text.cpp ${_stub}/tpm_measure.cpp
    ${_stub}/options.cpp ${_stub}/command_line.cpp ${_stub}/video_request.cpp
    ${_stub}/display_info.cpp ${_stub}/graphics.cpp
    ${_stub}/cpu_state.cpp ${_stub}/random_seed.cpp ${_stub}/secure_boot.cpp
    ${_stub}/tpm_event_log.cpp
    ${_stub}/memory_map.cpp ${_stub}/page_alloc.cpp ${_stub}/kernel_placement.cpp
    ${_stub}/pci_dma.cpp ${_stub}/dtb_files.cpp ${_stub}/initrd.cpp
    ${_rt}/char_class.cpp ${_rt}/number_parse.cpp ${_rt}/device_tree_check.cpp
    ${ZARVO_SOURCE_DIR}/tests/host/uefi_memory/size_trailer.cpp)
