#!/usr/bin/env bash
# Boots any image on a board's QEMU machine, with the board's tree, and shows
# the serial console as it comes: nothing judged, nothing expected (for a
# kernel or root task of your own; scripts/run-demo.sh judges the demo).
#   run.sh IMAGE [BOARD] [-- extra qemu arguments...]
#
# BOARD: src/platform/BOARD/board.conf gives the machine, its arguments and
# its tree (default: the default board). The console is this terminal, with
# QEMU's monitor multiplexed on it (Ctrl-A X quits, Ctrl-A C the monitor);
# QEMU ends when the guest powers off or resets. The exit status is QEMU's.
#
# Environment:
#   RUN_MEM       guest RAM (default 1G)
#   RUN_TIMEOUT   seconds after which QEMU is stopped (default: none)
#   DEMO_DTB_DIR  where the board's tree is (default build/dtb)
#   QEMU          the emulator (default qemu-system-arm)
set -euo pipefail
usage() { echo "usage: run.sh IMAGE [BOARD] [-- qemu args...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
img=$1
shift
board=
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  board=$1
  shift
fi
if [ $# -gt 0 ]; then
  [ "$1" = -- ] || usage
  shift
fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/board.sh"
board_load "$board" || exit 2
need_file run "$img"

machine=($BOARD_QEMU_MACHINE $BOARD_QEMU_ARGS -m "${RUN_MEM:-1G}")
tree=$(board_tree "${DEMO_DTB_DIR:-$here/../build/dtb}")
if [ -n "$tree" ]; then
  [ -f "$tree" ] || { echo "run: $tree missing: run scripts/setup.sh" >&2; exit 2; }
  machine+=(-dtb "$tree")
fi
serial=(${BOARD_QEMU_SERIAL//stdio/mon:stdio})
cmd=("${QEMU:-qemu-system-arm}" "${machine[@]}" -no-reboot -display none "${serial[@]}"
     -nic none ${BOARD_QEMU_FRAMEBUFFER:-} -kernel "$img" "$@")
if [ -n "${RUN_TIMEOUT:-}" ]; then
  exec timeout --foreground "$RUN_TIMEOUT" "${cmd[@]}"
fi
exec "${cmd[@]}"
