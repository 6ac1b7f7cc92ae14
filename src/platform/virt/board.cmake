# QEMU's virt machine (32-bit ARM): the board's facts for the build. Its
# facts for the loader's core are in platform_arm_virt.cc (Board_facts).

# The root "compatible" entry of the machine's device tree: the loader runs
# only on a tree that lists it (or without a tree).
set(BOARD_COMPATIBLE "linux,dummy-virt")
# RAM starts at 0x40000000; the loader sits 16 MiB above, its modules go
# 1 MiB above it (Board_facts), the demo payloads at RAM + 1, 2, 3 MiB.
set(BOARD_RAM_BASE 0x40000000)
set(BOARD_LINK_ADDRESS 0x41000000)
# The console, also for the demo payloads and the exception report of the
# entry code: a PL011 (BOARD_UART_KIND pl011, the default).
set(BOARD_UART_BASE 0x09000000)
set(BOARD_UART_KIND pl011)
# How QEMU runs it (demo, tests).
set(BOARD_QEMU_MACHINE -M virt -cpu cortex-a15)
