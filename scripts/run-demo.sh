#!/usr/bin/env bash
# Boots a primeload image on a board's QEMU machine (the default board, virt,
# unless DEMO_BOARD names another), shows the serial console and, on a
# machine with a frame buffer (virt's ramfb), saves the screen as a PNG once
# the root task has drawn its test pattern. Ends when the guest powers off,
# with one line on stdout saying what happened (loader, kernel, pivot0, root
# task) and where the screen and the console log (IMAGE's name with
# .serial.log) are.
#   run-demo.sh IMAGE [extra qemu arguments...]
#
# The display is a GTK window when one can be opened (DISPLAY or
# WAYLAND_DISPLAY set, QEMU's GTK front end installed), else there is none.
# The serial console is this terminal (Ctrl-A X quits, Ctrl-A C the monitor),
# or stdout when standard input is not a terminal; then nothing waits for a
# key, and a boot that does not power off within DEMO_TIMEOUT seconds fails.
#
# Environment:
#   DEMO_DISPLAY   auto (default), gtk or none
#   DEMO_SCREEN    the PNG (default: demo-screen.png next to IMAGE)
#   DEMO_HOLD      seconds the window stays after the power-off (default 10;
#                  closing it ends sooner)
#   DEMO_TIMEOUT   seconds until the power-off without a terminal (default 120)
#   DEMO_MEM       guest RAM (default 1G)
#   DEMO_LOG       the console log (default: IMAGE's name with .serial.log)
#   DEMO_BOARD     the board (src/platform/BOARD/board.conf: its QEMU
#                  machine and arguments, its tree from DEMO_DTB_DIR, default
#                  build/dtb); without a frame buffer: the serial console only
#   QEMU           the emulator (default qemu-system-arm)
set -euo pipefail
img=${1:?usage: run-demo.sh IMAGE [qemu args...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
qemu=${QEMU:-qemu-system-arm}
mem=${DEMO_MEM:-1G}
screen=${DEMO_SCREEN:-$(dirname "$img")/demo-screen.png}
log=${DEMO_LOG:-${img%.*}.serial.log}
display=${DEMO_DISPLAY:-auto}

gtk_available() {
  { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } &&
    "$qemu" -display help 2>/dev/null | grep -qx gtk
}

case $display in
  auto) if gtk_available; then display=gtk; else display=none; fi ;;
  gtk|none) ;;
  *) echo "run-demo: DEMO_DISPLAY must be auto, gtk or none" >&2; exit 2 ;;
esac

if [ -t 0 ]; then
  console=(--console tty)
  timeout=0
else
  # No terminal (CI): the fatal path's key prompt would wait for ever.
  console=(--console stdout --fail-on "Key press reboots")
  timeout=${DEMO_TIMEOUT:-120}
fi

. "$here/board.sh"
need_file run-demo "$img"
board_load "${DEMO_BOARD:-}" || exit 2
machine=($BOARD_QEMU_MACHINE $BOARD_QEMU_ARGS -m "$mem")
tree=$(board_tree "${DEMO_DTB_DIR:-$here/../build/dtb}")
if [ -n "$tree" ]; then
  [ -f "$tree" ] || { echo "run-demo: $tree missing: run scripts/setup.sh" >&2; exit 2; }
  machine+=(-dtb "$tree")
fi

if [ -z "${BOARD_QEMU_FRAMEBUFFER:-}" ]; then
  # No frame buffer: console only, until the reset (the Pi 2's watchdog)
  # or the power-off ends QEMU (-no-reboot). The console on this terminal
  # with QEMU's monitor multiplexed on it (Ctrl-A), as -nographic has it.
  serial=(${BOARD_QEMU_SERIAL//stdio/mon:stdio})
  cmd=("$qemu" "${machine[@]}" -no-reboot -display none "${serial[@]}" -nic none
       -kernel "$img" "$@")
  rc=0
  if [ -t 0 ]; then
    "${cmd[@]}" | tee "$log" || rc=$?
  else
    timeout "${DEMO_TIMEOUT:-120}" "${cmd[@]}" </dev/null | tee "$log" || rc=$?
  fi
  python3 "$here/demo-summary.py" "$log" "$screen" "$rc"
  exit $rc
fi

# -net none: the default NIC wants an option ROM that Debian ships separately.
args=("${machine[@]}" -no-reboot -net none -kernel "$img" $BOARD_QEMU_FRAMEBUFFER)

run() {
  local hold=0
  [ "$1" = gtk ] && hold=${DEMO_HOLD:-10}
  python3 "$here/screenshot.py" --screen "$screen" \
    --expect "ROOTTASK framebuffer pattern=drawn" --timeout "$timeout" --hold "$hold" \
    --log "$log" "${console[@]}" -- "$qemu" "${args[@]}" -display "$1" "${@:2}"
}

rc=0
run "$display" "$@" || rc=$?
if [ $rc -eq 3 ] && [ "$display" = gtk ]; then
  echo "run-demo: the GTK window cannot be opened; running without a display" >&2
  rc=0
  run none "$@" || rc=$?
fi
python3 "$here/demo-summary.py" "$log" "$screen" "$rc"
exit $rc
