"""The boards as their descriptions give them (src/platform/BOARD/board.conf,
which the build turns into build/boards/BOARD.json): what scripts, the
benchmark and the tests need to run a board's image under QEMU.

    b = boards.board('rpi2')
    b.machine_args(mem='1G')   # the machine (-M ...), its arguments, -m 1G
    b.tree()                   # build/dtb/<its BOARD_DTB>, or None
"""

import json
import os

_HERE = os.path.dirname(os.path.abspath(__file__))


def build_dir():
    """The build tree: PRIMELOAD_BUILD_DIR, else the source tree's build/."""
    return os.environ.get('PRIMELOAD_BUILD_DIR',
                          os.path.join(os.path.dirname(os.path.dirname(_HERE)), 'build'))


def _boards_dir(build=None):
    d = os.path.join(build or build_dir(), 'boards')
    if not os.path.exists(os.path.join(d, 'boards.json')):
        raise FileNotFoundError('%s: no board descriptions; build first (make build)' % d)
    return d


def names(build=None):
    """Every board, the default first."""
    with open(os.path.join(_boards_dir(build), 'boards.json')) as f:
        return json.load(f)['boards']


def default_name(build=None):
    with open(os.path.join(_boards_dir(build), 'boards.json')) as f:
        return json.load(f)['default']


class Board:
    """One board's facts: the description's keys in lower case without the
    BOARD_ prefix (name, cpu, ram_base, qemu_machine, dtb, ...), as
    attributes."""

    def __init__(self, facts, build):
        self.__dict__.update(facts)
        self.build = build

    def bin_path(self, name):
        """A product of the board's build (build/BOARD/bin/NAME)."""
        return os.path.join(self.build, self.name, 'bin', name)

    def tree(self):
        """The board's Debian tree in the build tree (build/dtb), None for a
        board whose emulator makes its own; a clear error when missing."""
        if not self.dtb:
            return None
        path = os.path.join(os.environ.get('PRIMELOAD_DTB_DIR', os.path.join(self.build, 'dtb')),
                            self.dtb)
        if not os.path.exists(path):
            raise FileNotFoundError('%s missing: scripts/setup.sh fetches it' % path)
        return path

    def family_trees(self):
        """Every Debian tree of the board's family (build/dtb), sorted."""
        import glob
        d = os.environ.get('PRIMELOAD_DTB_DIR', os.path.join(self.build, 'dtb'))
        found = set()
        for pattern in self.dtb_family:
            found.update(glob.glob(os.path.join(d, pattern)))
        return sorted(found)

    def machine_name(self):
        """QEMU's name of the machine (the word after -M)."""
        m = self.qemu_machine
        return m[m.index('-M') + 1]

    def machine_args(self, mem=None, hyp=False, machine_opts=(), tree=False):
        """QEMU's arguments for this board's machine: the machine (and CPU),
        the board's own arguments, then mem (-m, which wins over the
        board's), hyp (the machine's switch for HYP entry), machine_opts
        (more -machine options, e.g. 'secure=on') and with tree its Debian
        tree (-dtb)."""
        args = list(self.qemu_machine) + list(self.qemu_args)
        if mem:
            args += ['-m', str(mem)]
        if hyp:
            if not self.qemu_hyp_switch:
                raise ValueError('%s: the machine has no switch for HYP entry' % self.name)
            args += list(self.qemu_hyp_switch)
        if isinstance(machine_opts, str):
            machine_opts = [machine_opts]
        for o in machine_opts:
            args += ['-machine', o]
        if tree and self.dtb:
            args += ['-dtb', self.tree()]
        return args


def board(name=None, build=None):
    """The board's facts (the default board without a name)."""
    build = build or build_dir()
    name = name or default_name(build)
    path = os.path.join(_boards_dir(build), name + '.json')
    if not os.path.exists(path):
        raise KeyError('unknown board %r (boards: %s)' % (name, ', '.join(names(build))))
    with open(path) as f:
        facts = json.load(f)
    return Board(facts, build)
