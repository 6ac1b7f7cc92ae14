#!/usr/bin/env bash
# Boots a primeload image on QEMU's virt machine with a ramfb display, shows
# the serial console and saves the screen as a PNG once the root task has
# drawn its test pattern. Ends when the guest powers off, with one line on
# stdout saying what happened (loader, kernel, pivot0, root task) and where
# the screen and the console log (IMAGE's name with .serial.log) are.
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
#   DEMO_BOARD     the machine: virt (default), rpi2 (QEMU raspi2b) or opi-pc
#                  (QEMU orangepi-pc), the latter two with the board's tree
#                  from DEMO_DTB_DIR, default build/dtb; no frame buffer
#                  there: the serial console only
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

board=${DEMO_BOARD:-virt}
case $board in
  virt) ;;
  rpi2|opi-pc)
    # No frame buffer through fw_cfg on either: console only, until the
    # reset (Pi 2: the watchdog) or the power-off (Orange Pi PC: PSCI) ends
    # QEMU (-no-reboot).
    if [ "$board" = rpi2 ]; then
      tree=bcm2836-rpi-2-b.dtb machine=(-M raspi2b -m 1G)
    else
      tree=sun8i-h3-orangepi-pc.dtb machine=(-M orangepi-pc -m 1G)
    fi
    dtb=${DEMO_DTB_DIR:-$here/../build/dtb}/$tree
    [ -f "$dtb" ] || { echo "run-demo: $dtb missing: run scripts/setup.sh" >&2; exit 2; }
    cmd=("$qemu" "${machine[@]}" -no-reboot -nographic -nic none -dtb "$dtb" -kernel "$img" "$@")
    rc=0
    if [ -t 0 ]; then
      "${cmd[@]}" | tee "$log" || rc=$?
    else
      timeout "${DEMO_TIMEOUT:-120}" "${cmd[@]}" </dev/null | tee "$log" || rc=$?
    fi
    python3 "$here/demo-summary.py" "$log" "$screen" "$rc"
    exit $rc ;;
  *) echo "run-demo: unknown DEMO_BOARD $board (virt, rpi2, opi-pc)" >&2; exit 2 ;;
esac

# -net none: the default NIC wants an option ROM that Debian ships separately.
args=(-M virt -cpu cortex-a15 -m "$mem" -no-reboot -net none -kernel "$img" -device ramfb)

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
