# The XZ decoder and the device-tree library, fetched by
# tools/fetch_third_party.sh and compiled with the image's flags.
set(XZ_DIR ${ZARVO_THIRD_PARTY}/xz)
set(FDT_DIR ${ZARVO_THIRD_PARTY}/libfdt)

# The decoder runs after the GOT fix-up and reaches its table through it.
zarvo_image_objects(xz_decoder PIC
  ${XZ_DIR}/xz_crc32.c ${XZ_DIR}/xz_dec_stream.c ${XZ_DIR}/xz_dec_lzma2.c ${XZ_DIR}/xz_dec_bcj.c)
target_include_directories(xz_decoder BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/wrapper)
# The decoder runs nearly all of the boot's instructions: at -O3 it runs 9 to
# 14 % fewer than at -Os or -O2, nearly all of that in xz_dec_lzma2.c, for
# about 1.5 KB more code (README, "Boot cost"). Its CRC32 loop loads the
# table's GOT word once before the loop (at -Os gcc reloads it for every byte).
target_compile_options(xz_decoder PRIVATE -O3)

# The device-tree library also serves the RAM-base check, which runs before
# the fix-up: everything PC-relative.
zarvo_image_objects(libfdt PIE
  ${FDT_DIR}/fdt.c ${FDT_DIR}/fdt_ro.c ${FDT_DIR}/fdt_rw.c ${FDT_DIR}/fdt_wip.c
  ${FDT_DIR}/fdt_sw.c ${FDT_DIR}/fdt_empty_tree.c)

# Their sources are built as they come; their warnings are not ours to fix.
target_compile_options(xz_decoder PRIVATE -w)
target_compile_options(libfdt PRIVATE -w)
