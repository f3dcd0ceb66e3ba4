#!/usr/bin/env bash
# Fetches the XZ decoder and the device-tree library from Debian source
# packages, checks the upstream tarballs' hashes and extracts only the
# libraries' own files into OUT/xz and OUT/libfdt.
set -euo pipefail

out=${1:?usage: fetch_third_party.sh OUT}
mkdir -p "$out"
out=$(cd "$out" && pwd)
stamp="$out/.complete"
[ -f "$stamp" ] && exit 0

dl="$out/downloads"
mkdir -p "$dl"

# package  tarball  sha256
sources=(
  "busybox busybox_1.35.0.orig.tar.bz2 faeeb244c35a348a334f4a59e44626ee870fb07b6884d68c10ae8bc19f83a694"
  "arm-trusted-firmware arm-trusted-firmware_2.8.0+dfsg.orig.tar.xz a4ecc35e0b893fe8682c075fc1bdb858de87e4cb18fbed9a1597e2c9f6d320de"
  "skiboot skiboot_7.0+dfsg.orig.tar.xz ef6da30e504c18d2b05afbc351512c038c66125f609b530051d43b1dfbd1a166"
)

for entry in "${sources[@]}"; do
  read -r pkg tarball sum <<<"$entry"
  if [ ! -f "$dl/$tarball" ] || ! echo "$sum  $dl/$tarball" | sha256sum -c --quiet - 2>/dev/null; then
    (cd "$dl" && apt-get source --download-only -q "$pkg" >/dev/null)
  fi
  if ! echo "$sum  $dl/$tarball" | sha256sum -c --quiet -; then
    echo "fetch_third_party: $tarball does not match its recorded hash" >&2
    exit 1
  fi
done

# extract TARBALL DESTDIR PREFIX_IN_TARBALL FILE...
extract() {
  local tarball=$1 dest=$2 prefix=$3
  shift 3
  local tmp
  tmp=$(mktemp -d)
  local members=()
  for f in "$@"; do members+=("--wildcards" "*/$prefix/$f"); done
  tar -xf "$dl/$tarball" -C "$tmp" "${members[@]}"
  mkdir -p "$dest"
  for f in "$@"; do
    local found
    found=$(find "$tmp" -path "*/$prefix/$f" -type f | head -n 1)
    [ -n "$found" ] || { echo "fetch_third_party: $f missing from $tarball" >&2; exit 1; }
    cp "$found" "$dest/$f"
  done
  rm -rf "$tmp"
}

extract busybox_1.35.0.orig.tar.bz2 "$out/xz" archival/libarchive/unxz \
  xz.h xz_dec_bcj.c xz_dec_lzma2.c xz_dec_stream.c xz_lzma2.h xz_private.h xz_stream.h
extract skiboot_7.0+dfsg.orig.tar.xz "$out/xz" libxz xz_crc32.c
extract arm-trusted-firmware_2.8.0+dfsg.orig.tar.xz "$out/libfdt" lib/libfdt \
  fdt.c fdt_ro.c fdt_rw.c fdt_wip.c fdt_sw.c fdt_empty_tree.c libfdt_internal.h
extract arm-trusted-firmware_2.8.0+dfsg.orig.tar.xz "$out/libfdt" include/lib/libfdt \
  fdt.h libfdt.h libfdt_env.h

touch "$stamp"
