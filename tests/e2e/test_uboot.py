"""U-Boot as the first stage: Debian's U-Boot loads the image and enters it
with bootz, as on a real board. The loader is entered away from its link
address (it moves itself down) with U-Boot's device tree in r2, and must
boot on that tree.

These boots wait for U-Boot itself (seconds each): the file keeps them few,
and runs its boots side by side.
"""

import os
import re
import subprocess
import unittest

from bootlog import SOURCE_DIR, Boot_log, demo_image
import boards
from images import work_path
from qemu import Qemu

UBOOT_VIRT = '/usr/lib/u-boot/qemu_arm/u-boot.bin'
AUTOBOOT = 'Hit any key to stop autoboot'
PROMPT = '=> '
LOAD_ADDR = 0x42000000

# U-Boot's report of the tree it hands over: used in place, or copied.
_FDT_AT = re.compile(r'Booting using the fdt blob at 0x([0-9a-f]+)\n')
_FDT_COPIED = re.compile(r'Loading Device Tree to ([0-9a-f]+),')
MAKE_SDCARD = os.path.join(SOURCE_DIR, 'scripts', 'make-sdcard.sh')

# A U-Boot boot: its own waits plus the loader and the demo.
UBOOT_TIMEOUT = 120


def uboot_fdt(text):
    m = _FDT_COPIED.search(text) or _FDT_AT.search(text)
    return int(m.group(1), 16) if m else None


class Virt_bootz(unittest.TestCase):
    """virt with U-Boot as -bios: the image is put in RAM by QEMU's generic
    loader device, and bootz is typed at U-Boot's prompt."""

    def test_bootz_at_the_prompt(self):
        img, _ = demo_image('uboot-virt')
        args = ['-bios', UBOOT_VIRT,
                '-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (img, LOAD_ADDR)]
        with Qemu(args, mem='1G') as q:
            self.assertTrue(q.wait_for(AUTOBOOT, UBOOT_TIMEOUT), q.output + q.stderr)
            q.send(b' ')
            self.assertTrue(q.wait_for(PROMPT), q.output)
            q.send(b'bootz 0x%x - ${fdtcontroladdr}\n' % LOAD_ADDR)
            rc = q.wait_exit(UBOOT_TIMEOUT)
            text = q.output
        log = Boot_log(text)
        self.assertTrue(log.kernel_ok, text)
        self.assertTrue(log.roottask_ok, text)
        self.assertEqual(rc, 0, text)
        self.assertIn('KERNEL cpu mode=svc', text)
        # The loader booted on the tree U-Boot handed over (not on QEMU's
        # copy at the start of RAM), and passed that one on.
        fdt = uboot_fdt(text)
        self.assertIsNotNone(fdt, text)
        self.assertEqual([r.begin for r in log.region('dtb')], [fdt], text)
        self.assertEqual(log.module('.fdt').start, fdt, text)



class Opi_pc_sdcard(unittest.TestCase):
    """The Orange Pi PC from an SD card written by scripts/make-sdcard.sh, as
    on the real board: the H3's boot ROM starts U-Boot's SPL, U-Boot runs
    boot.scr, which loads the image and the PC's tree from the card and
    enters the image with bootz at 0x42000000 in HYP mode."""

    def test_sdcard_boot(self):
        img, _ = demo_image('uboot-opi-pc', board='opi-pc')
        card = work_path('uboot-opi-pc.sd')
        subprocess.run([MAKE_SDCARD, img, card, boards.board('opi-pc').tree()],
                       check=True, stdout=subprocess.DEVNULL)
        with Qemu(['-drive', 'if=sd,format=raw,file=%s' % card], board='opi-pc', mem=None) as q:
            # The PSCI firmware is U-Boot's now: it has no SYSTEM_OFF on this
            # SoC, so the demo's power-off returns and the machine stays on.
            q.wait_for('ROOTTASK poweroff', UBOOT_TIMEOUT)
            text = q.output
        log = Boot_log(text)
        self.assertIn('Kernel image @ 0x%x' % LOAD_ADDR, text)
        self.assertTrue(log.kernel_ok, text)
        self.assertTrue(log.roottask_ok, text)
        self.assertIn('Non-HYP kernel detected but running in HYP mode, switching back.', text)
        self.assertIn('KERNEL cpu mode=svc', text)
        # The tree is the PC's, where U-Boot copied it, kept by the loader
        # while it moved itself down from 0x42000000.
        fdt = uboot_fdt(text)
        self.assertIsNotNone(fdt, text)
        self.assertEqual([r.begin for r in log.region('dtb')], [fdt], text)
        self.assertIn('ROOTTASK fdt module=', text)


if __name__ == '__main__':
    unittest.main()
