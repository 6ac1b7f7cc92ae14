"""i.MX7 (QEMU's mcimx7d-sabre, the SABRE board's tree): the board checks
of board_checks.py. A raw image is entered in non-secure HYP with QEMU's
PSCI (an "arm:hyp" kernel stays in HYP, power-off through PSCI over SMC),
an ELF image in Secure SVC without PSCI (WDOG1 powers off)."""

import unittest

from board_checks import Board_checks, Facts


class Imx7(Board_checks, unittest.TestCase):
    FACTS = Facts('imx7', uart=(0x30860000, 3, 58, 24000000),
                  poweroff='ROOTTASK poweroff conduit=smc source=fdt', hyp='hyp',
                  timer='generic', wrong_machine='imx6',
                  elf_poweroff='ROOTTASK poweroff reset=imx-wdog',
                  max_ram=('2G', 0xffffefff))


if __name__ == '__main__':
    unittest.main()
