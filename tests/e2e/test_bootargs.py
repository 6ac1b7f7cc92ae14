"""Loader options from the tree's /chosen/bootargs, as QEMU's -append and
U-Boot's bootargs put them there: one table of cases, each booted on every
board this build made (virt, the Pi 2, the Orange Pi PC) with -append, and
the cases marked for it also through U-Boot (setenv bootargs, then bootz)
on virt. Each case says which loader lines must show, which must not, what
the kernel and the root task get as the kernel's command line, and how the
kernel's options page reads it.
"""

import collections
import os
import unittest

import boards
from bootlog import KEY_PROMPT, Boot_log, demo_image, parallel
from qemu import Qemu
from test_uboot import AUTOBOOT, LOAD_ADDR, PROMPT, UBOOT_TIMEOUT, UBOOT_VIRT

# Every board this build made, as its description gives it.
BOARDS = {b.name: b for b in map(boards.board, boards.names())
          if os.path.exists(b.bin_path('demo.img'))}

BANNER = ['', 'Kx Primeloader']
KERNEL = 'demo-kernel.elf'
CUT_WORDS = ' '.join('w%03d' % i for i in range(230))    # 1,149 bytes

# bootargs: the text (None: no -append); image: the image's loader command
# line; lines: loader lines that must show, in this order ({base}: the
# board's RAM base, {base_hex}: as the loader prints it); absent: texts the
# loader's console must not hold; kernel: the kernel's command line the
# kernel and the root task see (None: the boot stops before the kernel);
# kopts: texts of the kernel's options-page lines; only: the loader prints
# exactly the banner and the lines; uboot: also booted through U-Boot.
Case = collections.namedtuple('Case', 'bootargs image lines absent kernel kopts only uboot')
Case.__new__.__defaults__ = ('primeload', (), (), KERNEL, (), False, False)

CASES = {
    'no bootargs': Case(None, kopts=('kmemsize=0',)),
    # A bootargs written for Linux changes nothing and says nothing.
    'linux words': Case('console=ttyS0,115200 root=/dev/mmcblk0p2 rw', absent=('WARNING',)),
    'marker: kernel words': Case(
        '-verify +kernel -kmemsize=64 -kdsh_cmd=hi',
        lines=('  Verified 5 modules, ',),
        kernel=KERNEL + ' -kmemsize=64 -kdsh_cmd=hi',
        kopts=('kmemsize=64', 'kdsh_cmd="hi"'), absent=('WARNING',), uboot=True),
    # Words after the marker are not the loader's: "-wait" there is the
    # kernel's flag, not a wait for a key.
    'marker: loader options after it are the kernel\'s': Case(
        '+kernel -wait', kernel=KERNEL + ' -wait', absent=('waiting for key input',)),
    'bootargs come first': Case('-maxmem=256', image='primeload -maxmem=512',
                                lines=('  Total RAM: 256MB',)),
    'bootargs -mem= replace the image\'s': Case(
        '-mem=256M@{base}', image='primeload -mem=128M@{base_plus_256m}',
        lines=('  RAM: {base_num:016x} - {base_end:016x}: 262144kB', '  Total RAM: 256MB')),
    'warnings': Case(
        '-verfy -maxmem 64 -- -s',
        image='primeload -Verify',
        lines=("  WARNING: unknown loader option '-verfy' (ignored)",
               "  WARNING: loader option '-maxmem': the value must follow '=' ('-maxmem=...'), "
               "not a blank; ignored",
               "  WARNING: unknown loader option '-Verify' (ignored)"),
        absent=("'-s'",), uboot=True),
    'quiet': Case('-quiet', lines=('  Build: #',), only=True),
    'quiet with a warning': Case(
        '-quiet -verfy',
        lines=('  Build: #', "  WARNING: unknown loader option '-verfy' (ignored)"), only=True),
    'noserial': Case('-noserial', absent=('Kx Primeloader',)),
    'module address in no RAM range': Case(
        '-modaddr 0x42000000', kernel=None,
        lines=('  WARNING: module address {mod_hex} lies in no RAM range',
               "  WARNING: '-modaddr' counts from the board's RAM base {base_hex}: "
               "'-modaddr 0x42000000' asks for {mod_hex}",
               'fatal: could not find free RAM region for modules',
               "Regions of list 'RAM'")),
    'quiet: a fatal path prints whole': Case(
        '-quiet -modaddr 0x42000000', kernel=None,
        lines=('  WARNING: module address {mod_hex} lies in no RAM range',
               'fatal: could not find free RAM region for modules',
               "Regions of list 'RAM'", "Regions of list 'regions'"),
        absent=('  Scanning ', '  Total RAM')),
    'bootargs cut at a word boundary': Case(
        CUT_WORDS + ' -noserial',
        lines=("  WARNING: /chosen/bootargs do not fit the loader's command line (1024 bytes): "
               "cut before 'w",)),
}


def fields(board):
    base = BOARDS[board].ram_base
    return dict(base='0x%x' % base, base_plus_256m='0x%x' % (base + 0x10000000),
                base_num=base, base_end=base + 0x0fffffff, base_hex='%x' % base,
                mod_hex='%x' % (base + 0x42000000))


def fill(text, board):
    return text.format(**fields(board))


def images():
    """The demo image of each board with each image command line in use."""
    out = {}
    for board in BOARDS:
        for cmdline in sorted({c.image for c in CASES.values()}):
            if cmdline == 'primeload':
                out[board, cmdline] = BOARDS[board].bin_path('demo.img')
            else:
                name = 'bootargs-%s-%d' % (board, len(out))
                out[board, cmdline], _ = demo_image(name, cmdline=fill(cmdline, board),
                                                    board=board)
    return out


def boot_append(item):
    board, name, img = item
    c = CASES[name]
    args = ['-kernel', img]
    if c.bootargs is not None:
        args += ['-append', fill(c.bootargs, board)]
    with Qemu(args, board=board, tree=True, mem='1G') as q:
        if c.kernel is None:
            q.wait_for(KEY_PROMPT, 60)
        else:
            q.wait_for('ROOTTASK VERDICT', 60)
            q.wait_exit(10)
        return q.output


def boot_uboot(item):
    _, name, img = item
    c = CASES[name]
    args = ['-bios', UBOOT_VIRT,
            '-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (img, LOAD_ADDR)]
    with Qemu(args, board='virt', mem='1G') as q:
        if not q.wait_for(AUTOBOOT, UBOOT_TIMEOUT):
            return q.output
        q.send(b' ')
        q.wait_for(PROMPT)
        q.send(b"setenv bootargs '%s'\n" % fill(c.bootargs, 'virt').encode())
        q.wait_for(PROMPT)
        q.send(b'bootz 0x%x - ${fdtcontroladdr}\n' % LOAD_ADDR)
        q.wait_for('ROOTTASK VERDICT', UBOOT_TIMEOUT)
        q.wait_exit(10)
        out = q.output
    # The loader's console starts with its banner.
    return out[out.index('\nKx Primeloader') - 1:] if '\nKx Primeloader' in out else out


def loader_lines(text):
    """The loader's console: what comes before the kernel's first line."""
    cut = text.find('KERNEL ')
    return (text if cut < 0 else text[:cut]).split('\n')


def first_line(log, who, prefix):
    for line in log.text.split('\n'):
        if line.startswith(who + ' ' + prefix):
            return line
    return None


class Bootargs(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        imgs = images()
        runs = [(b, n, imgs[b, c.image]) for b in BOARDS for n, c in CASES.items()]
        cls.append = dict(zip([(b, n) for b, n, _ in runs], parallel(boot_append, runs, 8)))
        ub = [('virt', n, imgs['virt', c.image]) for n, c in CASES.items()
              if c.uboot and 'virt' in BOARDS]
        cls.uboot = dict(zip([n for _, n, _ in ub], parallel(boot_uboot, ub, 4)))

    def check(self, board, name, text):
        c = CASES[name]
        lines = loader_lines(text)
        want = [fill(l, board) for l in c.lines]
        # In this order, each a line of its own (or its start, where it
        # ends in a number or a word the case does not pin).
        at = 0
        for w in want:
            hits = [i for i in range(at, len(lines)) if lines[i] == w
                    or (w.endswith((' ', '#', "'w")) and lines[i].startswith(w))]
            self.assertTrue(hits, '%r missing after line %d:\n%s' % (w, at, text))
            at = hits[0] + 1
        loader = '\n'.join(lines)
        for a in c.absent:
            self.assertNotIn(a, loader, text)
        if c.only:
            self.assertEqual(lines[:2], BANNER, text)
            rest = [l for l in lines[2:] if l]
            self.assertEqual(len(rest), len(want), text)
        log = Boot_log(text)
        if c.kernel is None:
            self.assertNotIn('KERNEL entry', text)
            return
        self.assertEqual(log.verdict('KERNEL'), 'OK', text)
        self.assertEqual(log.verdict('ROOTTASK'), 'OK', text)
        # The boot information record's first entry: what the kernel reads
        # and what the root task sees.
        for who in ('KERNEL', 'ROOTTASK'):
            m = first_line(log, who, 'module 0 ')
            self.assertIsNotNone(m, text)
            self.assertTrue(m.endswith(' cmdline="%s"' % c.kernel), '%s: %s' % (who, m))
        kopts = ' '.join(l for l in text.split('\n') if l.startswith('KERNEL kopts'))
        for k in c.kopts:
            self.assertIn(k, kopts, text)

    def test_append_on_every_board(self):
        for (board, name), text in self.append.items():
            with self.subTest(board=board, case=name):
                self.check(board, name, text)

    def test_linux_words_change_nothing(self):
        for board in BOARDS:
            with self.subTest(board=board):
                plain = loader_lines(self.append[board, 'no bootargs'])
                linux = loader_lines(self.append[board, 'linux words'])
                self.assertEqual(linux, plain)

    def test_uboot_setenv_bootargs(self):
        if not os.path.exists(UBOOT_VIRT):
            self.skipTest('%s missing' % UBOOT_VIRT)
        for name, text in self.uboot.items():
            with self.subTest(case=name):
                self.check('virt', name, text)


if __name__ == '__main__':
    unittest.main()
