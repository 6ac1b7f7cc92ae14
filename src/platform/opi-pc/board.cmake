# The Orange Pi PC (Allwinner H3, 4x Cortex-A7; QEMU's orangepi-pc): the
# board's facts for the build. Its facts for the loader's core are in
# platform_opi_pc.cc (Board_facts).

# The SoC's entry of the tree's root "compatible" (the board's own,
# "xunlong,orangepi-pc", stands before it): the loader accepts any H3 board.
set(BOARD_COMPATIBLE "allwinner,sun8i-h3")
# RAM starts at 0x40000000 as on virt, so the link address, the module
# address and the demo payloads' addresses are the same.
set(BOARD_RAM_BASE 0x40000000)
set(BOARD_LINK_ADDRESS 0x41000000)
# The console (UART0, a DesignWare 16550 with 32-bit registers 4 bytes
# apart), also for the demo payloads.
set(BOARD_UART_BASE 0x01c28000)
set(BOARD_UART_KIND 16550)
set(BOARD_UART_SHIFT 2)
# How QEMU runs it (demo, tests): it has 1 GiB and no other size.
set(BOARD_QEMU_MACHINE -M orangepi-pc -m 1G)
