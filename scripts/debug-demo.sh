#!/usr/bin/env bash
# Starts an image under QEMU's gdb stub on a board's machine (halted at
# reset, listening on 127.0.0.1 only) and attaches gdb-multiarch with the
# loader's symbols.
#   debug-demo.sh IMAGE LOADER.elf [BOARD]
#
# BOARD: the board whose QEMU machine, arguments and tree run the image
# (src/platform/BOARD/board.conf; default: the default board). LOADER.elf is
# the loader the image was packed with (its symbols).
#
# Environment:
#   GDB_PORT   the stub's TCP port on 127.0.0.1 (default 1234); a port that
#              is already in use stops the script at once
#   GDB_ARGS   gdb arguments after the loader's symbols and the connection,
#              split like a shell command line; with -batch gdb runs them
#              without a terminal and ends, e.g.
#              GDB_ARGS="-batch -ex 'break startup(char const*)' -ex continue -ex bt"
#              Unset, gdb stops at the boot sequence, startup(char const*),
#              and waits for commands.
#   DEMO_MEM   guest RAM (default 1G)
#   DEMO_DTB_DIR  where the board's tree is (default build/dtb)
#   QEMU       the emulator (default qemu-system-arm)
# The serial console goes to IMAGE's name with .debug.log (make demo's log
# is IMAGE's name with .serial.log and stays as it is); the loader's console
# is not this terminal, which belongs to gdb.
set -euo pipefail
usage="usage: debug-demo.sh IMAGE LOADER.elf [BOARD]"
img=${1:?$usage}
elf=${2:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/board.sh"
board_load "${3:-}" || exit 2
qemu=${QEMU:-qemu-system-arm}
port=${GDB_PORT:-1234}
log=${img%.*}.debug.log
for f in "$img" "$elf"; do
  need_file debug-demo "$f"
done

# Is anything on this port (a listener of any kind: another QEMU's stub
# would take gdb's connection)?
port_in_use() {
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
try:
    s.bind(('127.0.0.1', int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)
PY
}
# Does something listen on 127.0.0.1:PORT (or on every address)?
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  grep -qE "^ *[0-9]+: (0100007F|00000000):$hex 00000000:0000 0A " /proc/net/tcp
}

if port_in_use "$port"; then
  echo "debug-demo: port $port is in use, set GDB_PORT" >&2
  exit 2
fi

machine=($BOARD_QEMU_MACHINE $BOARD_QEMU_ARGS -m "${DEMO_MEM:-1G}")
tree=$(board_tree "${DEMO_DTB_DIR:-$here/../build/dtb}")
if [ -n "$tree" ]; then
  [ -f "$tree" ] || { echo "debug-demo: $tree missing: run scripts/setup.sh" >&2; exit 2; }
  machine+=(-dtb "$tree")
fi
serial=(${BOARD_QEMU_SERIAL//stdio/file:$log})
errlog=$(mktemp)
"$qemu" "${machine[@]}" -no-reboot -nic none -kernel "$img" -display none "${serial[@]}" \
  -monitor none -gdb tcp:127.0.0.1:"$port" -S 2>"$errlog" &
qpid=$!
trap 'kill $qpid 2>/dev/null || true; rm -f "$errlog"' EXIT

# QEMU is alive and its stub listens before gdb connects.
for _ in $(seq 100); do
  if ! kill -0 $qpid 2>/dev/null; then
    echo "debug-demo: QEMU ended before its gdb stub was up:" >&2
    cat "$errlog" >&2
    exit 1
  fi
  listening "$port" && break
  sleep 0.1
done
if ! listening "$port"; then
  echo "debug-demo: QEMU's gdb stub does not listen on 127.0.0.1:$port" >&2
  exit 1
fi
echo "board: $BOARD_NAME"
echo "serial console: $log"
echo "gdb stub: 127.0.0.1:$port"
if [ -n "${GDB_ARGS:-}" ]; then
  eval "extra=($GDB_ARGS)"
else
  extra=(-ex "break startup(char const*)" -ex continue)
fi
# The loader's debug information names sources relative to the source root.
root=$(cd "$here/.." && pwd)
gdb-multiarch -q "$elf" -ex "directory $root" -ex "target remote 127.0.0.1:$port" "${extra[@]}"
