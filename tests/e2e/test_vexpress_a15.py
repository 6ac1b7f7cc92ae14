"""Versatile Express V2P-CA15 (QEMU's vexpress-a15, the TC1 tree): the board
checks of board_checks.py. The console is the PL011 the alias serial0
names through three nested "ranges", its interrupt through the
motherboard bus's interrupt-map; entered in Secure SVC,
so an "arm:hyp" kernel finds no way into HYP; the system registers power
off."""

import unittest

from board_checks import Board_checks, Facts, NO_SWITCH


class Vexpress_a15(Board_checks, unittest.TestCase):
    FACTS = Facts('vexpress-a15', uart=(0x1c090000, 0, 37, 24000000),
                  poweroff='ROOTTASK poweroff reset=vexpress-sysreg', hyp=NO_SWITCH,
                  timer='generic', wrong_machine='vexpress-a9', max_ram=('2G', 0xffffefff))


if __name__ == '__main__':
    unittest.main()
