#!/usr/bin/env bash
# Starts an image under QEMU's gdb stub (halted at reset, listening on
# 127.0.0.1 only) and attaches gdb-multiarch with the loader's symbols.
#   debug-demo.sh IMAGE LOADER.elf
#
# Environment:
#   GDB_PORT   the stub's TCP port on 127.0.0.1 (default 1234)
#   GDB_ARGS   gdb arguments after the loader's symbols and the connection,
#              split like a shell command line; with -batch gdb runs them
#              without a terminal and ends, e.g.
#              GDB_ARGS="-batch -ex 'break startup(char const*)' -ex continue -ex bt"
#              Unset, gdb stops at the boot sequence, startup(char const*),
#              and waits for commands.
#   DEMO_MEM   guest RAM (default 1G)
# The serial console goes to IMAGE's name with .serial.log (build/bin/
# demo.serial.log for make debug); the loader's console is not this terminal,
# which belongs to gdb.
set -euo pipefail
img=${1:?usage: debug-demo.sh IMAGE LOADER.elf}
elf=${2:?usage: debug-demo.sh IMAGE LOADER.elf}
port=${GDB_PORT:-1234}
log=${img%.*}.serial.log
qemu-system-arm -M virt -cpu cortex-a15 -m "${DEMO_MEM:-1G}" -no-reboot -net none -kernel "$img" \
  -display none -serial file:"$log" -monitor none -gdb tcp:127.0.0.1:"$port" -S &
qpid=$!
trap 'kill $qpid 2>/dev/null || true' EXIT
echo "serial console: $log"
echo "gdb stub: 127.0.0.1:$port"
# gdb retries the connection while QEMU opens the port.
if [ -n "${GDB_ARGS:-}" ]; then
  eval "extra=($GDB_ARGS)"
else
  extra=(-ex "break startup(char const*)" -ex continue)
fi
# The loader's debug information names sources relative to the source root.
root=$(cd "$(dirname "$0")/.." && pwd)
gdb-multiarch -q "$elf" -ex "directory $root" -ex "target remote 127.0.0.1:$port" "${extra[@]}"
