"""The example root task (examples/roottask), written from docs/payloads.md
alone, on every board the build made: packed in place of the demo root
task, it prints every entry of the boot information record read through the
documented offsets, and that list must be the image as primeload-mkimage
--inspect lists it (the loader's own tree module added at the end) and,
address for address, the record the dry run reports for the same image on
the same tree.
"""

import json
import os
import re
import subprocess
import unittest

import boards
import bootlog
import images
import qemu
from images import MKIMAGE, board_bin_path, work_path
from qemu import Qemu

DRYRUN = images.bin_path('primeload-dryrun')

KINDS = {'kernel': 1, 'pivot0': 2, 'roottask': 3, 'module': 0}

# The root task's own arguments, and plain modules with arguments that need
# quoting on the way back.
ROOTTASK_ARGS = '-x "quoted" back\\slash'
MODULES = [('hello.txt', ''), ('bytes.bin', 'all-byte-values "q"')]


def boards_built():
    return [b for b in boards.names() if os.path.exists(board_bin_path(b, 'example-roottask.elf'))]


def machine(board):
    """Qemu's keywords for the board's machine with its own tree and 1 GiB
    (unless the machine has its own size)."""
    b = boards.board(board)
    return dict(board=board, tree=True, mem=None if '-m' in b.qemu_args else '1G')


def boot(board, img):
    """Boot img on the board's machine to its end: (exit status, console)."""
    with Qemu(['-kernel', img], **machine(board)) as q:
        rc = q.wait_exit(60)
        return rc, q.output


def pack(board):
    b = lambda name: board_bin_path(board, name)
    out = work_path('example-%s.img' % board)
    cmd = [MKIMAGE, '--loader', b('primeload.elf'), '-o', out,
           '--kernel', b('demo-kernel.elf'), '--pivot0', b('demo-pivot0.elf'),
           '--roottask', b('example-roottask.elf') + ' ' + ROOTTASK_ARGS]
    files = os.path.join(os.path.dirname(__file__), '..', '..', 'demo', 'files')
    for name, args in MODULES:
        cmd += ['--module', os.path.join(files, name) + (' ' + args if args else '')]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return out


def example_lines(text):
    """The EXAMPLE module lines: [(kind, start, end, cmdline or None)]."""
    mods = []
    for line in text.split('\n'):
        if line.startswith('EXAMPLE module '):
            l = bootlog.Line(line.strip())
            c = l['cmdline']
            mods.append((int(l['kind']), int(l['start'], 16), int(l['end'], 16),
                         None if c == 'none' else bootlog.unquote(c)))
    return mods


def inspect(img):
    """primeload-mkimage --inspect's module table: [(kind, size, cmdline)]."""
    out = subprocess.run([MKIMAGE, '--inspect', img], check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE).stdout.decode()
    rows = []
    for line in out.split('\n'):
        m = re.match(r'\s+\d+ (kernel|pivot0|roottask|module)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+'
                     r'[0-9a-f]{32} ("(?:[^"\\]|\\.)*") ("(?:[^"\\]|\\.)*")$', line)
        if m:
            rows.append((KINDS[m.group(1)], int(m.group(2), 16), bootlog.unquote(m.group(4))))
    return rows


def dry_run(img, board):
    """The record the dry run reports for img on the tree QEMU hands over."""
    tree = work_path('example-%s.dtb' % board)
    subprocess.run(qemu.command(machine_opts=['dumpdtb=' + tree], **machine(board)), check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    json_path = work_path('example-%s.json' % board)
    p = subprocess.run([DRYRUN, img, '--dtb', tree, '--board', board, '--json', json_path],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(json_path) as f:
        rec = json.load(f)
    return p.returncode, rec


class Example_roottask(unittest.TestCase):

    def test_every_board_lists_the_record_as_the_tools_do(self):
        built = boards_built()
        self.assertIn(boards.default_name(), built)

        def one(board):
            img = pack(board)
            return (img,) + boot(board, img)

        for board, (img, rc, text) in zip(built, bootlog.parallel(one, built)):
            with self.subTest(board=board):
                self.assertIsNotNone(rc, text)
                self.assertIn('KERNEL VERDICT: OK', text)
                self.assertIn('EXAMPLE done', text)
                self.assertNotIn('EXAMPLE FAIL', text)
                mods = example_lines(text)

                # The image's modules in the documented order, then the tree.
                tool = inspect(img)
                self.assertEqual([(k, e - s, c) for k, s, e, c in mods[:len(tool)]], tool, text)
                self.assertEqual(len(mods), len(tool) + 1, text)
                self.assertEqual(mods[-1][0], 0)
                self.assertEqual(mods[-1][3], '.fdt')
                self.assertEqual(mods[2][3], 'example-roottask.elf ' + ROOTTASK_ARGS)

                # Address for address what the dry run hands over.
                status, rec = dry_run(img, board)
                self.assertEqual(status, 0, rec.get('stop_message'))
                record = re.search(r'EXAMPLE record addr=0x([0-9a-f]+)', text)
                self.assertEqual(int(record.group(1), 16), int(rec['mbi']['address'], 16))
                self.assertEqual(
                    mods, [(m['kind'], int(m['start'], 16), int(m['end'], 16), m['cmdline'])
                           for m in rec['mbi']['modules']], text)


if __name__ == '__main__':
    unittest.main()
