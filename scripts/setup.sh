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
  qemu-system-arm device-tree-compiler libfdt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmd-dev gdb-multiarch python3 clang libclang-rt-14-dev
  seabios
)
# seabios: the option ROM that QEMU's -device ramfb asks for
# (vgabios-ramfb.bin). QEMU's GTK front end for the window of `make demo`
# (about 25 packages) only where there is a display to show it on.
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  pkgs+=(qemu-system-gui)
fi

# What the boot benchmark needs on top (`scripts/setup.sh --bench`): U-Boot
# as the peer, its image tools, gnuplot for the plot.
bench_pkgs=(u-boot-qemu u-boot-tools gnuplot-nox)
for arg in "$@"; do
  case $arg in
    --bench) pkgs+=("${bench_pkgs[@]}") ;;
    *) echo "setup: unknown argument $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

apt_updated=0
apt_update() { [ $apt_updated -eq 1 ] || { $sudo apt-get update -qq; apt_updated=1; }; }

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# libfdt for the ARM target: Debian's armhf static library, unpacked into the
# tree (no armhf libc gets installed).
fdt_dir=$third/libfdt-armhf
if [ ! -f "$fdt_dir/usr/lib/arm-linux-gnueabihf/libfdt.a" ]; then
  echo "setup: fetching libfdt-dev:armhf"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo dpkg --add-architecture armhf
    apt_updated=0
  fi
  apt_update
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq libfdt-dev:armhf)
  mkdir -p "$fdt_dir"
  dpkg -x "$tmp"/libfdt-dev_*_armhf.deb "$fdt_dir"
  rm -rf "$tmp"
fi
# libmd for the ARM target (MD5 in the demo root task): Debian's armhf static
# library, unpacked the same way.
md_dir=$third/libmd-armhf
if [ ! -f "$md_dir/usr/lib/arm-linux-gnueabihf/libmd.a" ]; then
  echo "setup: fetching libmd-dev:armhf"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo dpkg --add-architecture armhf
    apt_updated=0
  fi
  apt_update
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq libmd-dev:armhf)
  mkdir -p "$md_dir"
  dpkg -x "$tmp"/libmd-dev_*_armhf.deb "$md_dir"
  rm -rf "$tmp"
fi
echo "setup: ok"
