# The Raspberry Pi 2 Model B (QEMU raspi2b): the board's facts for the
# build. Its facts for the loader's core are in platform_rpi2.cc
# (Board_facts).

# The root "compatible" entry of the Pi 2's device tree.
set(BOARD_COMPATIBLE "brcm,bcm2836")
# RAM starts at 0. The loader sits at 16 MiB, as on virt 16 MiB above the
# start of RAM: clear of the first page (the firmware's reserved page),
# of the Pi firmware's load address 0x8000 and QEMU's 0x10000 (the loader
# moves itself up from there), of the 1 MiB below the kernel demo's
# addresses, and far below the tree QEMU places at 128 MiB. Its modules go
# 1 MiB above it (Board_facts), the demo payloads at 1, 2, 3 MiB.
set(BOARD_RAM_BASE 0x00000000)
set(BOARD_LINK_ADDRESS 0x01000000)
# The console's fixed address (the tree's serial0), for the demo payloads.
set(BOARD_UART_BASE 0x3f201000)
# The PM block, whose watchdog resets the board (the demo's power-off).
set(BOARD_PM_BASE 0x3f100000)
# How QEMU runs it (demo, tests): the Pi 2's own tree from Debian's armmp
# kernel, fetched by scripts/setup.sh.
set(BOARD_QEMU_MACHINE -M raspi2b)
set(BOARD_DTB bcm2836-rpi-2-b.dtb)
