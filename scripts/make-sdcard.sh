#!/usr/bin/env bash
# Writes an SD card image for the Orange Pi PC (Allwinner H3) that boots a
# primeload image through U-Boot, as on the real board:
#
#   scripts/make-sdcard.sh IMAGE OUT [DTB]
#
#   IMAGE  a primeload image built for the board (-DPRIMELOAD_BOARD=opi-pc)
#   OUT    the card image to write (32 MiB); on a real card: dd if=OUT of=/dev/sdX
#   DTB    the board's device tree (default: Debian's sun8i-h3-orangepi-pc.dtb
#          that scripts/setup.sh put into build/dtb)
#
# Layout: U-Boot's SPL and U-Boot (Debian's u-boot-sunxi) at 8 KiB, where the
# H3's boot ROM looks; one FAT partition from 1 MiB holding the image, the
# device tree and boot.scr, the script U-Boot runs: it loads both and enters
# the image with bootz.
#
# Environment: UBOOT overrides the U-Boot binary (u-boot-sunxi-with-spl.bin).
# Debian has no orangepi_pc build; its orangepi_plus build is the same SoC
# and is the default. It carries the Plus's tree as its own, which is why the
# script loads the PC's tree from the card.
set -euo pipefail

usage() { echo "usage: $0 IMAGE OUT [DTB]" >&2; exit 2; }
[ $# -ge 2 ] && [ $# -le 3 ] || usage

here=$(cd "$(dirname "$0")/.." && pwd)
image=$1
out=$2
dtb=${3:-$here/build/dtb/sun8i-h3-orangepi-pc.dtb}
uboot=${UBOOT:-/usr/lib/u-boot/orangepi_plus/u-boot-sunxi-with-spl.bin}

for f in "$image" "$dtb" "$uboot"; do
  [ -f "$f" ] || { echo "$0: $f: no such file (scripts/setup.sh installs U-Boot and fetches the tree)" >&2; exit 1; }
done
for tool in mkimage sfdisk mkfs.vfat mcopy; do
  command -v "$tool" >/dev/null || { echo "$0: $tool missing: run scripts/setup.sh" >&2; exit 1; }
done

card_mib=32     # a power of two: QEMU's SD card model wants one
fat_start=2048  # sectors of 512 bytes: the partition starts at 1 MiB
uboot_max=$(( fat_start * 512 - 8192 ))
if [ "$(stat -c %s "$uboot")" -gt $uboot_max ]; then
  echo "$0: $uboot does not fit between 8 KiB and the partition" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# kernel_addr_r (0x42000000) and fdt_addr_r are U-Boot's own load addresses
# for the H3. bootz checks the image header, copies the tree to the top of
# RAM and enters the image at its load address in HYP mode; the loader then
# moves itself to its link address and keeps that tree.
cat > "$tmp/boot.cmd" <<'EOF'
fatload mmc 0:1 ${kernel_addr_r} primeload.img
fatload mmc 0:1 ${fdt_addr_r} sun8i-h3-orangepi-pc.dtb
bootz ${kernel_addr_r} - ${fdt_addr_r}
EOF
SOURCE_DATE_EPOCH=0 mkimage -A arm -T script -C none -n "primeload" \
  -d "$tmp/boot.cmd" "$tmp/boot.scr" >/dev/null

cp "$image" "$tmp/primeload.img"
cp "$dtb" "$tmp/sun8i-h3-orangepi-pc.dtb"
touch -d @0 "$tmp/primeload.img" "$tmp/sun8i-h3-orangepi-pc.dtb" "$tmp/boot.scr"

# The FAT file system on its own, then put into place.
fat_sectors=$(( card_mib * 2048 - fat_start ))
truncate -s $(( fat_sectors * 512 )) "$tmp/fat.img"
mkfs.vfat -F 16 -n PRIMELOAD -i 0x5052494d "$tmp/fat.img" >/dev/null
mcopy -m -i "$tmp/fat.img" "$tmp/primeload.img" "$tmp/sun8i-h3-orangepi-pc.dtb" \
  "$tmp/boot.scr" ::

rm -f "$out"
truncate -s ${card_mib}M "$out"
printf 'label: dos\nlabel-id: 0x5052494d\nstart=%d, type=c\n' $fat_start | sfdisk --quiet "$out"
dd if="$uboot" of="$out" bs=1024 seek=8 conv=notrunc status=none
dd if="$tmp/fat.img" of="$out" bs=512 seek=$fat_start conv=notrunc status=none
echo "$out: U-Boot $(basename "$(dirname "$uboot")"), $(stat -c %s "$image") bytes of image"
