#!/usr/bin/env bash
# Starts an image under QEMU's gdb stub (halted at reset) and attaches
# gdb-multiarch with the loader's symbols.
#   debug-demo.sh IMAGE LOADER.elf
set -euo pipefail
img=${1:?usage: debug-demo.sh IMAGE LOADER.elf}
elf=${2:?usage: debug-demo.sh IMAGE LOADER.elf}
port=${GDB_PORT:-1234}
qemu-system-arm -M virt -cpu cortex-a15 -m "${DEMO_MEM:-1G}" -no-reboot -net none -kernel "$img" \
  -display none -serial file:"${img%.*}.serial.log" -monitor none -gdb tcp::"$port" -S &
qpid=$!
trap 'kill $qpid 2>/dev/null || true' EXIT
echo "serial console: ${img%.*}.serial.log"
gdb-multiarch -q "$elf" -ex "target remote :$port" -ex "break startup"
