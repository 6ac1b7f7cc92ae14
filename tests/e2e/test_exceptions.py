"""Faults while the loader runs: its own vectors report the exception, the
PC, the fault address and status on the console and stop (through the
fatal path once the C runtime is up); a machine without RAM at the link
address is told as such; and the kernel finds the vector bases as the
firmware left them, in SVC and in HYP mode.
"""

import struct
import unittest

import boards
import images
from bootlog import KEY_PROMPT, REBOOTING, Boot_log, demo_image
from images import LINK_ADDRESS, LOADER
from qemu import Qemu, boot

THUMB_UDF = 0xde00      # udf #0, 16-bit Thumb: the loader's C code is Thumb


def symbol(prefix, loader=LOADER):
    """The one symbol of the loader whose (mangled) name starts with prefix."""
    found = [(n, a) for n, a in images.Elf32(loader).symbols.items() if n.startswith(prefix)]
    if len(found) != 1:
        raise KeyError('%s: %r' % (prefix, found))
    return found[0][1]


class No_ram_at_the_link_address(unittest.TestCase):
    """With -m 16M RAM ends at the link address: the self-relocation's first
    store faults, and the report says where the loader is linked."""

    def test_16m_reports_the_abort_and_the_link_address(self):
        img, _ = demo_image('exc-16m')
        with Qemu(['-kernel', img], mem='16M') as q:
            self.assertTrue(q.wait_for('minimum RAM).\n'), q.output + q.stderr)
            self.assertRegex(
                q.output,
                r'\A\nException: data abort at pc 0x4001[0-9a-f]{4}, address 0x41[0-9a-f]{6}, '
                r'status 0x[0-9a-f]{8}\n'
                r'  The loader is linked at 0x41000000: the machine may have no RAM there '
                r'\(see the README for each board\'s minimum RAM\)\.\n\Z')
            # Then it stops: no fatal path (no C runtime yet), no restart.
            self.assertFalse(q.wait_for('Kx Primeloader', timeout=1.5), q.output)
            self.assertTrue(q.running())


class Damaged_end_slot(unittest.TestCase):
    """An end slot that names an end where nothing can be read (no RAM, no
    device): the entry code's read of the image trailer faults, and the
    report blames the image, not the RAM. Ends it can read but that hold no
    trailer make the entry code move the loader alone, and the C side
    reports the cut."""

    def image(self, name, slot_lo):
        with open(images.bin_path('demo.img'), 'rb') as f:
            data = bytearray(f.read())
        at = images.Elf32(LOADER).symbols['crt_end_bin'] - LINK_ADDRESS + 4
        struct.pack_into('<I', data, at, slot_lo)
        path = images.work_path('exc-slot-%s.img' % name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def test_the_report_names_the_cause(self):
        # QEMU loads a raw image 64 KiB above the start of RAM; with 256 MiB
        # nothing answers at 0x60000000.
        load = boards.board().ram_base + 0x10000
        hole = 0x60000000
        cases = [
            ('unreadable', LINK_ADDRESS + (hole + 16 - load), 'short.\n',
             r'\A\nException: data abort at pc 0x4001[0-9a-f]{4}, address 0x%08x, '
             r'status 0x[0-9a-f]{8}\n'
             r'  The image end slot names an end that cannot be read: the image is damaged '
             r'or cut short\.\n\Z' % hole),
            ('readable, no trailer', LINK_ADDRESS + 0x100000, KEY_PROMPT,
             r'Image truncated: no image trailer below its end address 0x%08x'
             % (LINK_ADDRESS + 0x100000)),
        ]
        for name, slot, until, expect in cases:
            with self.subTest(name):
                with Qemu(['-kernel', self.image(name, slot)], mem='256M') as q:
                    self.assertTrue(q.wait_for(until, timeout=10), q.output)
                    self.assertRegex(q.output, expect)
                    self.assertNotIn('no RAM there', q.output)


class Undefined_instruction(unittest.TestCase):
    """An undefined instruction planted at the start of the boot sequence:
    reported with its PC, then the fatal path (key, reset). In HYP mode the
    report comes through HVBAR, with the same line; on the Orange Pi PC
    (entered in HYP) through its 16550."""

    def planted(self, board):
        at = symbol('_Z7startup', images.board_bin_path(board, 'primeload.elf')) & ~1
        img, _ = demo_image('exc-udf-' + board, board=board)
        with open(img, 'rb') as f:
            data = bytearray(f.read())
        struct.pack_into('<H', data, at - LINK_ADDRESS, THUMB_UDF)
        path = images.work_path('exc-udf-planted-%s.img' % board)
        with open(path, 'wb') as f:
            f.write(data)
        return at, path

    def test_its_pc_is_reported(self):
        virt_at, virt = self.planted('virt')
        opi_at, opi = self.planted('opi-pc')
        cases = [
            ('virt, SVC', virt_at, ['-kernel', virt], dict()),
            ('virt, HYP', virt_at, ['-kernel', virt], dict(hyp=True)),
            ('Orange Pi PC, HYP', opi_at, ['-kernel', opi],
             dict(board='opi-pc', tree=True, mem=None)),
        ]
        for name, at, args, kw in cases:
            with self.subTest(name):
                out, rc = boot(args, keys=b'x', wait_text=KEY_PROMPT, **kw)
                self.assertEqual(out, '\nException: undefined instruction at pc 0x%08x\n' % at
                                 + KEY_PROMPT + REBOOTING)
                self.assertEqual(rc, 0)


class Vector_bases_at_the_kernel(unittest.TestCase):
    """QEMU starts the CPU with VBAR and HVBAR 0; the loader points them at
    its own vectors and gives them back before the kernel starts, whether it
    leaves HYP mode for an SVC kernel or stays in it for a HYP kernel."""

    def test_entry_values_are_back(self):
        svc, _ = demo_image('exc-vectors')
        hyp, _ = demo_image('exc-vectors-hyp', kernel='demo-kernel-hyp.elf')
        cases = [
            ('SVC entry, SVC kernel', svc, False, 'svc', 'vbar=0x00000000'),
            ('HYP entry, SVC kernel', svc, True, 'svc', 'vbar=0x00000000'),
            ('HYP entry, HYP kernel', hyp, True, 'hyp', 'vbar=0x00000000 hvbar=0x00000000'),
        ]
        for name, img, hyp_entry, mode, vectors in cases:
            with self.subTest(name):
                out, rc = boot(['-kernel', img], hyp=hyp_entry, mem='1G')
                log = Boot_log(out)
                self.assertEqual(rc, 0, out)
                self.assertIn('KERNEL cpu mode=%s ' % mode, out)
                self.assertIn('KERNEL vectors %s\n' % vectors, out)
                self.assertTrue(log.kernel_ok, out)
                self.assertTrue(log.roottask_ok, out)


if __name__ == '__main__':
    unittest.main()
