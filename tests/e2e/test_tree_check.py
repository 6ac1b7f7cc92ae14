"""The board check on a damaged device tree, one table through both checks:
the C side's (the platform's probe and the tree's structure check, run by
the dry run over the real code) and the entry code's, end to end under
QEMU with the tree handed over untouched in r2 (QEMU's -dtb would rewrite
it: the tree is put in place by QEMU's generic loader, and a few
instructions set r0-r2 and enter the image at its load address, below its
link address, so that the entry code checks the board before it moves the
image). A tree neither can read is no verdict on the board: the boot goes
on and the C side says what is wrong with the tree. Only a readable tree of
another board ends in the silent wait.
"""

import collections
import os
import struct
import subprocess
import time
import unittest

import boards
import images
import malformed
import qemu
from bootlog import KEY_PROMPT, parallel
from qemu import Qemu

MEM = '256M'
RAM = boards.board().ram_base
# 1 MiB below the link address (clear of the tree QEMU puts at the start of
# RAM): the entry code checks the board, then moves the image up.
LOAD = images.LINK_ADDRESS - 0x100000
TREE_AT = RAM + 0x8000000
STUB_AT = RAM + 0xf000000
SILENT = 3.0                  # seconds without a byte: the wrong-board wait
TREE_CHECK = os.path.join(images.BUILD_DIR, 'tests', 'primeload-tree-check')

FDT_PROP = 3


def stub(r2, entry):
    """r0 := 0, r1 := ~0, r2 := r2, then on at entry (ARM state)."""
    return struct.pack('<6I', 0xe59f2008,      # ldr r2, [pc, #8]
                       0xe3a00000,             # mov r0, #0
                       0xe3e01000,             # mvn r1, #0
                       0xe59ff000,             # ldr pc, [pc, #0]
                       r2, entry)


def root_prop(blob, n):
    """Offset of the root's n-th property tag (n from 0)."""
    off_struct = struct.unpack_from('>I', blob, 8)[0]
    off = off_struct + 8                # the root's tag and its empty name
    for _ in range(n):
        tag, length = struct.unpack_from('>II', blob, off)
        assert tag == FDT_PROP
        off += 12 + (length + 3 & ~3)
    assert struct.unpack_from('>I', blob, off)[0] == FDT_PROP
    return off


def patched(blob, where, value):
    b = bytearray(blob)
    struct.pack_into('>I', b, where(b), value % (1 << 32))
    return bytes(b)


def prop_len(n, value):
    return lambda blob: patched(blob, lambda b: root_prop(b, n) + 4, value)


def prop_name(n, value):
    return lambda blob: patched(blob, lambda b: root_prop(b, n) + 8, value)


def header(off, value):
    return lambda blob: patched(blob, lambda b: off, value)


def dts_edit(old, new):
    return ('dts', old, new)


# name: (damage, the C check's verdict (its probe and opening the tree),
# what the boot through the entry code shows (None: the silent wait)).
Case = collections.namedtuple('Case', 'damage probe opened boot')
STRUCT_FAILED = 'DT: FDT structure check failed at structure offset'
HEADER_FAILED = 'DT: FDT sanity check failed'
BOOTS = 'Kx Primeloader'
CASES = {
    'the root\'s first property wraps to its own tag':
        Case(prop_len(0, -12), 'yes', STRUCT_FAILED, STRUCT_FAILED),
    'a property length of 0x10000000':
        Case(prop_len(0, 0x10000000), 'yes', STRUCT_FAILED, STRUCT_FAILED),
    'a property length of 0x40000000':
        Case(prop_len(0, 0x40000000), 'yes', STRUCT_FAILED, STRUCT_FAILED),
    'a length one past the structure block':
        Case(lambda b: prop_len(0, struct.unpack_from('>I', b, 0x24)[0])(b), 'yes',
             STRUCT_FAILED, STRUCT_FAILED),
    'a name offset of 0x80000000':
        Case(prop_name(0, 0x80000000), 'yes', 'tree: usable', BOOTS),
    'a name offset at the strings block\'s end':
        Case(lambda b: prop_name(0, struct.unpack_from('>I', b, 0x20)[0])(b), 'yes',
             'tree: usable', BOOTS),
    # (QEMU's own copy at the start of RAM serves the boot on virt then.)
    'the structure block past the tree':
        Case(header(0x24, 0x7ffffff0), 'yes', HEADER_FAILED, BOOTS),
    'another board\'s root compatible':
        Case(dts_edit('compatible = "linux,dummy-virt";', 'compatible = "brcm,bcm2836";'),
             'no', 'tree: usable', None),
    'no root compatible':
        Case(dts_edit('compatible = "linux,dummy-virt";', ''), 'no', 'tree: usable', None),
    'the board\'s compatible after another one':
        Case(dts_edit('compatible = "linux,dummy-virt";',
                      'compatible = "vendor,board", "linux,dummy-virt";'),
             'yes', 'tree: usable', BOOTS),
}


def make_tree(name, damage, base_dts):
    path = images.work_path('tree-check-%d.dtb' % abs(hash(name)))
    if isinstance(damage, tuple):
        _, old, new = damage
        assert old in base_dts
        dts = base_dts.replace(old, new, 1)
        subprocess.run(['dtc', '-q', '-I', 'dts', '-O', 'dtb', '-o', path, '-'],
                       input=dts.encode(), check=True, timeout=30)
        return path
    with open(images.work_path('tree-check-base.dtb'), 'rb') as f:
        blob = f.read()
    with open(path, 'wb') as f:
        f.write(damage(blob))
    return path


def entry_code_boot(img, tree):
    """The image entered at LOAD with r2 = TREE_AT, the tree as it is."""
    st = images.work_path('tree-check-stub-%d.bin' % abs(hash(tree)))
    with open(st, 'wb') as f:
        f.write(stub(TREE_AT, LOAD))
    args = ['-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (tree, TREE_AT),
            '-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (img, LOAD)]
    args += images.generic_loader_args(st, STUB_AT)
    with Qemu(args, mem=MEM, verdicts=False) as q:
        last, seen = time.time(), ''
        while q.running():
            out = q.output
            if KEY_PROMPT in out or 'Starting kernel' in out:
                break
            if out != seen:
                last, seen = time.time(), out
            elif time.time() - last > (SILENT if not out else 10):
                break
            time.sleep(0.05)
        return q.output


def c_check(tree):
    """The C side's verdict on the tree: its probe and opening it."""
    p = subprocess.run([TREE_CHECK, boards.default_name(), tree], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=60)
    return p.stdout


class Damaged_trees(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        base = images.work_path('tree-check-base.dtb')
        subprocess.run(qemu.command(mem=MEM, machine_opts=['dumpdtb=' + base]), check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        base_dts = malformed.machine_dts(MEM)
        img = images.bin_path('demo.img')
        trees = {n: make_tree(n, c.damage, base_dts) for n, c in CASES.items()}
        cls.results = dict(parallel(
            lambda n: (n, (c_check(trees[n]), entry_code_boot(img, trees[n]))),
            sorted(CASES)))

    def test_both_checks_give_the_same_verdict(self):
        for name, case in sorted(CASES.items()):
            c, entry = self.results[name]
            with self.subTest(name):
                self.assertIn('probe: %s\n' % case.probe, c)
                self.assertIn(case.opened, c)
                if case.boot is None:
                    self.assertEqual(entry, '', 'the wrong-board wait is silent')
                else:
                    self.assertIn(case.boot, entry)
                    self.assertNotIn('Exception: ', entry)


if __name__ == '__main__':
    unittest.main()
