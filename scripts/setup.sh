#!/usr/bin/env bash
# Installs everything primeload needs on a fresh Debian 12 machine. Idempotent:
# a second run finds everything in place and does nothing but check.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
third=$here/third_party
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive

pkgs=(
  build-essential cmake ninja-build pkg-config
  gcc-arm-none-eabi picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc binutils-arm-none-eabi
  qemu-system-arm ipxe-qemu device-tree-compiler libfdt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmd-dev gdb-multiarch python3 clang libclang-rt-14-dev help2man
  seabios
  u-boot-qemu u-boot-sunxi:armhf u-boot-imx:armhf u-boot-tools fdisk dosfstools mtools
  librsvg2-bin
)
# Packages of a foreign architecture carry it in their name (u-boot-sunxi
# and u-boot-imx exist for armhf only); the architecture is added before
# anything is installed. ipxe-qemu: the ROM of QEMU's default network card,
# without which QEMU's standard command lines stop at once.
# seabios: the option ROM that QEMU's -device ramfb asks for
# (vgabios-ramfb.bin). U-Boot for virt and the Orange Pi, its image tools and
# the partition and FAT tools: the U-Boot boots of the tests and
# scripts/make-sdcard.sh. librsvg2-bin: rsvg-convert, with which a test
# renders the dry run's memory map (--map). QEMU's GTK front end for the window of `make demo`
# (about 25 packages) only where there is a display to show it on.
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  pkgs+=(qemu-system-gui)
fi

# What the boot benchmark needs on top (`scripts/setup.sh --bench`): gnuplot
# for the plot (U-Boot, the peer, is in the list above).
bench_pkgs=(gnuplot-nox)
for arg in "$@"; do
  case $arg in
    --bench) pkgs+=("${bench_pkgs[@]}") ;;
    *) echo "setup: unknown argument $arg" >&2; exit 2 ;;
  esac
done

# The armhf architecture first: the package list names armhf packages, and
# the ARM target's libraries and the boards' trees come from armhf packages.
apt_updated=0
apt_update() { [ $apt_updated -eq 1 ] || { $sudo apt-get update -qq; apt_updated=1; }; }
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "setup: adding the armhf architecture"
  $sudo dpkg --add-architecture armhf
fi
# Lists that do not know armhf yet (the architecture was just added, or the
# machine never updated): update before anything is resolved.
if ! ls /var/lib/apt/lists/*_binary-armhf_Packages* >/dev/null 2>&1; then
  apt_update
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A fresh folder for apt-get download. Run as root, apt downloads as its own
# user _apt, which must be able to write the folder (else it warns and
# downloads unsandboxed).
download_dir() {
  local tmp
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$tmp"
  fi
  echo "$tmp"
}

# Libraries for the ARM target: Debian's armhf static libraries, unpacked
# into the tree (no armhf libc gets installed). libfdt for the loader, libmd
# for MD5 in the demo root task; and one armhf program for the tests.
fetch_armhf() {   # PACKAGE FOLDER FILE-THAT-PROVES-IT
  local pkg=$1 dir=$2 probe=$3
  [ ! -f "$dir/$probe" ] || return 0
  echo "setup: fetching $pkg:armhf"
  apt_update
  local tmp
  tmp=$(download_dir)
  (cd "$tmp" && apt-get download -qq "$pkg:armhf")
  mkdir -p "$dir"
  dpkg -x "$tmp"/"$pkg"_*_armhf.deb "$dir"
  rm -rf "$tmp"
}
fetch_armhf libfdt-dev "$third/libfdt-armhf" usr/lib/arm-linux-gnueabihf/libfdt.a
fetch_armhf libmd-dev "$third/libmd-armhf" usr/lib/arm-linux-gnueabihf/libmd.a
# A static executable of Debian's own, as a real input for the ELF tests.
fetch_armhf busybox-static "$third/busybox-armhf" bin/busybox

# The device trees of the real boards, as Debian's armhf kernel ships them,
# for the QEMU boots of those boards (-dtb) and the tests that run a board's
# image on every tree of its family. Only the trees are kept, in the build
# tree (PRIMELOAD_BUILD_DIR, default ./build): dtb/<name>.dtb, every tree of
# the package; dtb/KERNEL names the package they came from.
fetch_board_trees() {   # FOLDER
  local dir=$1
  [ ! -s "$dir/KERNEL" ] || return 0
  apt_update
  # The meta package names the kernel of the day.
  local kpkg
  kpkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null \
         | sed -n 's/^ *Depends: \(linux-image-[^ ]*-armmp\)\(:armhf\)\?$/\1/p' | head -n 1)
  [ -n "$kpkg" ] || { echo "setup: no armhf armmp kernel in the package lists" >&2; exit 1; }
  echo "setup: fetching the board device trees from $kpkg:armhf"
  local tmp
  tmp=$(download_dir)
  (cd "$tmp" && apt-get download -qq "$kpkg:armhf")
  mkdir -p "$tmp/x" "$dir"
  dpkg --fsys-tarfile "$tmp"/"$kpkg"_*_armhf.deb \
    | tar -x -C "$tmp/x" --wildcards './usr/lib/linux-image-*/*.dtb'
  cp "$tmp"/x/usr/lib/linux-image-*/*.dtb "$dir/"
  echo "$kpkg" > "$dir/KERNEL"
  rm -rf "$tmp"
}
build_dir=${PRIMELOAD_BUILD_DIR:-$here/build}
fetch_board_trees "$build_dir/dtb"
# Every board's own tree (its description's BOARD_DTB) must be among them.
. "$here/scripts/board.sh"
for b in $(board_names); do
  (
    board_load "$b"
    tree=$(board_tree "$build_dir/dtb")
    if [ -n "$tree" ] && [ ! -f "$tree" ]; then
      echo "setup: $tree, the tree of $b, is not in $(cat "$build_dir/dtb/KERNEL")" >&2
      exit 1
    fi
  ) || exit 1
done
echo "setup: ok"
