#!/usr/bin/env bash
# Installs the host packages that a set of goals needs and fetches the two
# third-party sources (XZ decoder, device-tree library) into the build tree.
#   tools/setup.sh [SET [OUT]]
# SET is "image" (what packing a kernel needs) or "all" (the demo and the
# tests too; the default); OUT defaults to build/third_party.
# Safe to run again: every step is skipped when its result is already there.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
package_set=${1:-all}
out=${2:-$here/build/third_party}

# Packing: the cross compiler, the build tools, xz, and what fetching the
# libraries' sources takes (apt-get source, bzip2 for the busybox tarball).
image_packages=(
  gcc-arm-none-eabi binutils-arm-none-eabi
  cmake ninja-build make python3 xz-utils dpkg-dev bzip2
)
# The demo and the tests besides.
test_packages=(
  g++-arm-linux-gnueabihf qemu-user
  qemu-system-arm qemu-efi-arm u-boot-qemu
  device-tree-compiler gdb-multiarch mtools dosfstools
  googletest swtpm openssl efitools sbsigntool
  g++  # builds the benchmark's instruction-counting plugin for qemu-arm
  clang libclang-rt-14-dev libc6-dev-i386 lib32gcc-12-dev lib32stdc++-12-dev
)

case $package_set in
  image) packages=("${image_packages[@]}") ;;
  all) packages=("${image_packages[@]}" "${test_packages[@]}") ;;
  *) echo "setup: unknown set '$package_set'; give image or all" >&2; exit 2 ;;
esac

sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

ensure_deb_src() {
  if grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ || grep -qs '^deb-src' /etc/apt/sources.list; then
    return 1
  fi
  local src=/etc/apt/sources.list.d/debian.sources
  [ -f "$src" ] || { echo "setup: no $src to derive a deb-src entry from" >&2; exit 1; }
  # Same URIs, suites and keyring as the binary entries, with Types: deb-src.
  sed -e 's/^Types:.*/Types: deb-src/' "$src" | sudo_ tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  return 0
}

updated=0
if ensure_deb_src; then updated=1; fi
if [ ${#missing[@]} -gt 0 ] || [ "$updated" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_ apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo_ apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

"$here/tools/fetch_third_party.sh" "$out"
