#!/usr/bin/env bash
# Writes an SD card image for the Orange Pi PC (Allwinner H3) that boots a
# primeload image through U-Boot, as on the real board:
#
#   scripts/make-sdcard.sh IMAGE OUT [DTB]
#   scripts/make-sdcard.sh --device DEV IMAGE [DTB]
#
#   IMAGE  a primeload image built for the board (its loader from
#          build/opi-pc/bin); an image for another board is refused
#   OUT    the card image file to write (32 MiB; a new file or a regular
#          file, replaced whole only once the new one is complete); then
#          on a real card: dd if=OUT of=/dev/sdX
#   DEV    a card to write directly: a whole removable disk (/dev/sdX,
#          /dev/mmcblkN, not a partition) that is not mounted. A device is
#          written only when named by --device; nothing that is not a
#          regular file is ever deleted or replaced.
#   DTB    the board's device tree (default: the board's Debian tree that
#          scripts/setup.sh put into build/dtb)
#
# Layout: U-Boot's SPL and U-Boot (Debian's u-boot-sunxi) at 8 KiB, where the
# H3's boot ROM looks; one FAT partition from 1 MiB holding the image, the
# device tree and boot.scr, the script U-Boot runs: it loads both and enters
# the image with bootz.
#
# Environment: UBOOT overrides the U-Boot binary (the board description's
# BOARD_SDCARD_UBOOT); PRIMELOAD_MKIMAGE the image tool that tells the
# image's board (default: build/bin's, else the one on PATH).
set -euo pipefail

usage() {
  echo "usage: $0 IMAGE OUT [DTB]" >&2
  echo "       $0 --device DEV IMAGE [DTB]" >&2
  exit 2
}
die() { echo "$0: $*" >&2; exit 1; }

device=
if [ "${1:-}" = --device ]; then
  [ $# -ge 3 ] && [ $# -le 4 ] || usage
  device=$2
  shift 2
  image=$1
  out=$device
  dtb_arg=${2:-}
else
  [ $# -ge 2 ] && [ $# -le 3 ] || usage
  image=$1
  out=$2
  dtb_arg=${3:-}
fi

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/board.sh"
board=opi-pc
board_load $board
dtb=${dtb_arg:-$(board_tree "$here/build/dtb")}
uboot=${UBOOT:-$BOARD_SDCARD_UBOOT}

# The output: a device only with --device, and then a whole removable disk
# that nothing has mounted; otherwise a new path or a regular file (never a
# device node, FIFO, directory or link, which stay untouched).
if [ -n "$device" ]; then
  [ -b "$device" ] || die "$device: not a block device (--device names a card's whole disk)"
  name=$(basename "$(readlink -f "$device")")
  sys=/sys/class/block/$name
  [ -d "$sys" ] || die "$device: no $sys: cannot tell what disk it is; nothing written"
  [ ! -e "$sys/partition" ] || die "$device: a partition, not a whole disk; nothing written"
  [ "$(cat "$sys/removable" 2>/dev/null || echo 0)" = 1 ] ||
    die "$device: not a removable disk; nothing written"
  for part in "$device" "$sys"/"$name"*; do
    [ -e "$part" ] || continue
    pname=$(basename "$part")
    if grep -qE "^/dev/$pname " /proc/mounts /proc/swaps 2>/dev/null; then
      die "$device: /dev/$pname is mounted or in use as swap; nothing written"
    fi
  done
elif [ -L "$out" ]; then
  die "$out: a symbolic link; not replaced (name the file itself)"
elif [ -e "$out" ] && [ ! -f "$out" ]; then
  if [ -b "$out" ]; then
    die "$out: a block device; not touched (a card is written only with --device $out)"
  fi
  die "$out: not a regular file; not touched"
fi

for f in "$image" "$dtb" "$uboot"; do
  [ -f "$f" ] || die "$f: no such file (scripts/setup.sh installs U-Boot and fetches the tree)"
done
for tool in mkimage sfdisk mkfs.vfat mcopy; do
  command -v "$tool" >/dev/null || die "$tool missing: run scripts/setup.sh"
done

# The image's board: the image tool says which board's loader it holds.
mkimage_tool=${PRIMELOAD_MKIMAGE:-$here/build/bin/primeload-mkimage}
[ -x "$mkimage_tool" ] || mkimage_tool=$(command -v primeload-mkimage || true)
image_board=
if [ -n "$mkimage_tool" ]; then
  image_board=$("$mkimage_tool" --inspect "$image" 2>/dev/null | sed -n 's/^board: //p' | head -n 1)
fi
if [ -z "$image_board" ]; then
  # A tool that does not name the board: the loader holds the root
  # "compatible" entries it accepts, so its board's are in the image.
  found=$(for b in $(board_names); do
            (board_load "$b"
             for c in $BOARD_COMPATIBLES; do
               if grep -qaF "$c" "$image"; then echo "$b"; break; fi
             done)
          done)
  if grep -qx "$board" <<<"$found"; then
    image_board=$board
  else
    image_board=$(paste -sd ' ' <<<"$found")
    image_board=${image_board:-no board known here}
  fi
fi
if [ "$image_board" != "$board" ]; then
  die "$image: an image for $image_board, not for $board (pack it with build/$board/bin/primeload.elf)"
fi

card_mib=32     # a power of two: QEMU's SD card model wants one
fat_start=2048  # sectors of 512 bytes: the partition starts at 1 MiB
uboot_max=$(( fat_start * 512 - 8192 ))
if [ "$(stat -c %s "$uboot")" -gt $uboot_max ]; then
  die "$uboot does not fit between 8 KiB and the partition"
fi

tmp=$(mktemp -d)
staged=
trap 'rm -rf "$tmp"; [ -z "$staged" ] || rm -f "$staged"' EXIT
trap 'exit 130' INT TERM HUP

# kernel_addr_r (0x42000000) and fdt_addr_r are U-Boot's own load addresses
# for the H3. bootz checks the image header, copies the tree to the top of
# RAM and enters the image at its load address in HYP mode; the loader then
# moves itself to its link address and keeps that tree.
tree_name=$(basename "$dtb")
cat > "$tmp/boot.cmd" <<EOF
fatload mmc 0:1 \${kernel_addr_r} primeload.img
fatload mmc 0:1 \${fdt_addr_r} $tree_name
bootz \${kernel_addr_r} - \${fdt_addr_r}
EOF
SOURCE_DATE_EPOCH=0 mkimage -A arm -T script -C none -n "primeload" \
  -d "$tmp/boot.cmd" "$tmp/boot.scr" >/dev/null

cp "$image" "$tmp/primeload.img"
cp "$dtb" "$tmp/$tree_name"
touch -d @0 "$tmp/primeload.img" "$tmp/$tree_name" "$tmp/boot.scr"

# The FAT file system on its own, then put into place.
fat_sectors=$(( card_mib * 2048 - fat_start ))
truncate -s $(( fat_sectors * 512 )) "$tmp/fat.img"
mkfs.vfat -F 16 -n PRIMELOAD -i 0x5052494d "$tmp/fat.img" >/dev/null
mcopy -m -i "$tmp/fat.img" "$tmp/primeload.img" "$tmp/$tree_name" "$tmp/boot.scr" ::

# The whole card image, then in place: renamed over a file, copied to a card.
truncate -s ${card_mib}M "$tmp/card.img"
printf 'label: dos\nlabel-id: 0x5052494d\nstart=%d, type=c\n' $fat_start | sfdisk --quiet "$tmp/card.img"
dd if="$uboot" of="$tmp/card.img" bs=1024 seek=8 conv=notrunc status=none
dd if="$tmp/fat.img" of="$tmp/card.img" bs=512 seek=$fat_start conv=notrunc status=none
if [ -n "$device" ]; then
  dd if="$tmp/card.img" of="$device" bs=1M conv=fsync status=none
else
  staged=$(mktemp "$(dirname "$out")/.$(basename "$out").XXXXXX")
  cp "$tmp/card.img" "$staged"
  chmod "$(printf '%o' $(( 0666 & ~0$(umask) )))" "$staged"
  mv -f "$staged" "$out"
  staged=
fi
echo "$out: U-Boot $(basename "$(dirname "$uboot")"), $(stat -c %s "$image") bytes of image for $board"
