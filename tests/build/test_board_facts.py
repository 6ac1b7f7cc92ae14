"""A board's facts are written in its description only: scripts, the
benchmark, the tools, the build's CMake files, the Makefile and the QEMU
tests read src/platform/BOARD/board.conf (or build/boards/BOARD.json) and
never name a board's QEMU machine, CPU or Debian tree themselves. Each
board's own QEMU test (tests/e2e/test_BOARD*.py) is the exception. Prose
(*.md, the man pages' texts *.h2m) is not code and may name them."""

import glob
import os
import re
import subprocess
import unittest

SRC = os.environ.get('PRIMELOAD_SOURCE_DIR',
                     os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CHECKED = ['scripts', 'bench', 'tools', 'cmake', 'Makefile', 'tests/e2e']
PROSE = ('.md', '.h2m')
CONF_LINE = re.compile(r'^([A-Z][A-Z0-9_]*)=(?:"([^"]*)"|(\S*))\s*(?:#.*)?$')


def read_conf(path):
    """The KEY=value lines of a board description (the shell's syntax)."""
    facts = {}
    with open(path) as f:
        for line in f:
            m = CONF_LINE.match(line.strip())
            if m:
                facts[m.group(1)] = m.group(2) if m.group(2) is not None else m.group(3)
    return facts


def boards():
    return {os.path.basename(os.path.dirname(p)): read_conf(p)
            for p in sorted(glob.glob(os.path.join(SRC, 'src', 'platform', '*', 'board.conf')))}


def own_test(board, path):
    """tests/e2e/test_BOARD*.py, the board's name with '-' as '_' or left out."""
    name = os.path.basename(path)
    return any(re.match(r'test_%s(_|\.py$)' % re.escape(n), name)
               for n in (board.replace('-', '_'), board.replace('-', '')))


def patterns(board, facts, all_names):
    """Regular expressions that name this board's machine, CPU or tree."""
    machine = re.search(r'-M\s+(\S+)', facts['BOARD_QEMU_MACHINE']).group(1)
    out = []
    words = [machine] if machine not in all_names else []
    if facts.get('BOARD_DTB'):
        words.append(facts['BOARD_DTB'])
    for w in words:
        out.append(r'(?<![\w.-])%s(?![\w-])' % re.escape(w))
    # A name that is also a board's name only where it stands as QEMU's.
    for opt, value in (('-M', machine), ('-machine', machine), ('-cpu', facts['BOARD_CPU'])):
        v = re.escape(value)
        out += [r'%s\s+%s\b' % (re.escape(opt), v),
                r'[\'"]%s[\'"],\s*[\'"]%s\b' % (re.escape(opt), v)]
    out += [r'\bmachine\s*=\s*[\'"]%s\b' % re.escape(machine),
            r'\bcpu\s*=\s*[\'"]%s\b' % re.escape(facts['BOARD_CPU']),
            r'[\'"]%s,[a-z-]+=' % re.escape(machine)]
    return [re.compile(p) for p in out]


def checked_files():
    files = subprocess.run(['git', '-C', SRC, 'ls-files', '--cached', '--others',
                            '--exclude-standard', '--'] + CHECKED, check=True,
                           stdout=subprocess.PIPE, text=True).stdout.split()
    return [f for f in files if not f.endswith(PROSE) and os.path.isfile(os.path.join(SRC, f))]


class Board_facts_in_one_place(unittest.TestCase):

    def test_no_board_machine_cpu_or_tree_outside_its_description(self):
        all_boards = boards()
        self.assertTrue(all_boards, 'no board descriptions found below ' + SRC)
        files = checked_files()
        found = []
        for board, facts in all_boards.items():
            pats = patterns(board, facts, set(all_boards))
            for f in files:
                if f.startswith('tests/e2e/') and own_test(board, f):
                    continue
                try:
                    with open(os.path.join(SRC, f), encoding='utf-8') as fh:
                        lines = fh.read().splitlines()
                except UnicodeDecodeError:
                    continue
                for n, line in enumerate(lines, 1):
                    for p in pats:
                        m = p.search(line)
                        if m:
                            found.append('%s:%d: %s names %r (read it from %s\'s board.conf)'
                                         % (f, n, board, m.group(0), board))
                            break
        self.assertEqual(found, [], '\n' + '\n'.join(found))

    def test_the_check_finds_what_it_looks_for(self):
        facts = {'BOARD_QEMU_MACHINE': '-M raspi2b', 'BOARD_CPU': 'cortex-a7',
                 'BOARD_DTB': 'bcm2836-rpi-2-b.dtb'}
        virt = {'BOARD_QEMU_MACHINE': '-M virt -cpu cortex-a15', 'BOARD_CPU': 'cortex-a15',
                'BOARD_DTB': ''}
        names = {'rpi2', 'virt'}
        cases = [
            (facts, "machine=('-M', 'raspi2b')", True),
            (facts, "tree = 'bcm2836-rpi-2-b.dtb'", True),
            (facts, "QEMU's raspi2b", True),
            (facts, "board = 'rpi2'", False),
            (facts, "bcm2836-rpi-2-b.dtbo", False),
            (virt, "qemu-system-arm -M virt -cpu cortex-a15", True),
            (virt, "[QEMU, '-M', 'virt,dumpdtb=' + out]", True),
            (virt, "machine='virt,virtualization=on'", True),
            (virt, "cpu='cortex-a15'", True),
            (virt, "board='virt'", False),
            (virt, "the virt board's products", False),
        ]
        for f, line, hit in cases:
            with self.subTest(line):
                b = 'rpi2' if f is facts else 'virt'
                self.assertEqual(any(p.search(line) for p in patterns(b, f, names)), hit)

    def test_a_board_test_is_its_own(self):
        self.assertTrue(own_test('opi-pc', 'tests/e2e/test_opipc.py'))
        self.assertTrue(own_test('opi-pc', 'tests/e2e/test_opi_pc_family.py'))
        self.assertFalse(own_test('rpi2', 'tests/e2e/test_rpi2x.py'))
        self.assertFalse(own_test('virt', 'tests/e2e/test_dryrun.py'))


if __name__ == '__main__':
    unittest.main()
