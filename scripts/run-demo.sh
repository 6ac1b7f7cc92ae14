#!/usr/bin/env bash
# Boots a primeload image on QEMU's virt machine and shows the serial console.
# Ends when the guest powers off or resets (-no-reboot).
#   run-demo.sh IMAGE [extra qemu arguments...]
set -euo pipefail
img=${1:?usage: run-demo.sh IMAGE [qemu args...]}
shift
qemu=${QEMU:-qemu-system-arm}
mem=${DEMO_MEM:-1G}

# -net none: the default NIC wants an option ROM that Debian ships separately.
args=(-M virt -cpu cortex-a15 -m "$mem" -no-reboot -net none -kernel "$img")
if [ -t 0 ]; then
  # Interactive: the console is this terminal (Ctrl-A X quits).
  exec "$qemu" "${args[@]}" -nographic "$@"
else
  exec "$qemu" "${args[@]}" -display none -serial stdio -monitor none "$@"
fi
