"""What a boot prints, read back into values, and the texts tests wait for.

Boot_log is the one reader of a boot's console text: the loader's own lines
(its RAM map, the module moves, the dumps of its region lists, the
"Presetting memory" lines) and the report lines of the demo kernel and root
task (WHO TOPIC [INDEX] words... key=value..., see demo/README.md).

    log = Boot_log(out)
    log.verdict('KERNEL')               # 'OK' or 'FAIL ...'
    log.modules('ROOTTASK')[0].md5
    log.region('dtb')                   # [Region(begin, end, 'Root', 'dtb')]

demo_image() packs the demo kernel, pivot0 and root task with the two plain
files (as the default demo image does) under a loader command line of the
test's choice.
"""

import collections
import concurrent.futures
import hashlib
import os
import re
import subprocess

import boards
from images import MKIMAGE, board_bin_path, work_path

# -- what the loader and the demo programs print, as the tests expect it ----

# The build number is the commit count, "-dirty" when the tree had changes.
BANNER = re.compile(r'\nKx Primeloader\n  Build: #\d+(?:-dirty)? \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, gcc \S.*\n')
WAIT_PROMPT = '\nKx Primeloader is waiting for key input to continue...\n'
KEY_PROMPT = '\n\x1b[1mKey press reboots...\x1b[m\n'
REBOOTING = 'Rebooting.\n\n'
STARTING = '  Starting kernel '
WAITKEY_PROMPT = 'ROOTTASK: press a key to power off\n'
DRAWN = 'ROOTTASK framebuffer pattern=drawn\n'

# The RAM list's address limit: RAM at and above it is dropped or clipped.
MEM_END = 0xBD000000

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLAIN_FILES = [
    (os.path.join(SOURCE_DIR, 'demo', 'files', 'hello.txt'), ''),
    (os.path.join(SOURCE_DIR, 'demo', 'files', 'bytes.bin'), 'all-byte-values'),
]


def demo_image(out_name, cmdline='primeload', roottask_args='', elf=False,
               kernel='demo-kernel.elf', board=None, modules=()):
    """The demo image of that board (the default board without one) with
    this loader command line, and the further modules behind the plain
    files; returns (raw path, ELF path or None)."""
    def product(name):
        return board_bin_path(board or boards.default_name(), name)
    out = work_path(out_name + '.img')
    roottask = product('demo-roottask.elf')
    if roottask_args:
        roottask += ' ' + roottask_args
    cmd = [MKIMAGE, '--loader', product('primeload.elf'), '-o', out, '--cmdline', cmdline,
           '--kernel', product(kernel), '--pivot0', product('demo-pivot0.elf'),
           '--roottask', roottask]
    for path, args in PLAIN_FILES:
        cmd += ['--module', (path + ' ' + args) if args else path]
    for m in modules:
        cmd += ['--module', m]
    elf_out = None
    if elf:
        elf_out = work_path(out_name + '.elf')
        cmd += ['--elf', elf_out]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return out, elf_out


def parallel(fn, items, workers=4):
    """fn applied to every item, several boots at a time; the results in
    the order of items (an exception in fn comes out here)."""
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(fn, items))


def file_md5(path):
    with open(path, 'rb') as f:
        return hashlib.md5(f.read()).hexdigest()


def region_text(begin, end):
    """How the loader prints a region's bounds and size."""
    return '  [%9x, %9x] {%9x}' % (begin, end, end - begin + 1)


# -- the demo programs' report lines ------------------------------------------

_TOKEN = re.compile(r'\s*(?:(\w+)=)?("(?:[^"\\]|\\.)*"|\S+)')


def unquote(tok):
    """A report value: quoted text unescaped, `none` as None, else as is."""
    if tok == 'none':
        return None
    if not tok.startswith('"'):
        return tok
    body = tok[1:-1]
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == '\\' and body[i + 1] == 'x':
            out.append(chr(int(body[i + 2:i + 4], 16)))
            i += 4
        elif c == '\\':
            out.append(body[i + 1])
            i += 2
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def numbers(fields):
    """The fields with every value that reads as a number (decimal, 0x...)
    converted to it."""
    out = {}
    for k, v in fields.items():
        try:
            out[k] = int(v, 0)
        except (TypeError, ValueError):
            out[k] = v
    return out


class Line:
    """One report line: WHO TOPIC [INDEX] words... key=value..."""

    def __init__(self, text):
        self.text = text
        toks = [(m[1], m[2]) for m in _TOKEN.finditer(text)]
        self.who = toks[0][1]
        self.topic = toks[1][1] if len(toks) > 1 else ''
        rest = toks[2:]
        self.index = None
        if rest and rest[0][0] is None and rest[0][1].isdigit():
            self.index = int(rest[0][1])
            rest = rest[1:]
        self.words = [unquote(v) for k, v in rest if k is None]
        self.fields = {k: unquote(v) for k, v in rest if k is not None}

    def __getitem__(self, key):
        return self.fields[key]

    def num(self, key):
        return int(self.fields[key], 0)

    def __repr__(self):
        return 'Line(%r)' % self.text


# -- the loader's lines -------------------------------------------------------

class Region(collections.namedtuple('Region', 'begin end type name')):
    """One line of a region list's dump (inclusive bounds)."""

    @property
    def size(self):
        return self.end - self.begin + 1


Memdesc = collections.namedtuple('Memdesc', 'type sub start end')
Module = collections.namedtuple('Module', 'index kind start end size md5 cmdline')

REGION_LINE = re.compile(r'^    \[\s*([0-9a-f]+),\s*([0-9a-f]+)\] \{\s*([0-9a-f]+)\} '
                         r'(Gap   |Kern  |Pivot0|Boot  |Root  |Arch  |Ram   |Info  ) ?(.*)$')
_RAM = re.compile(r'^  RAM: ([0-9a-f]{16}) - ([0-9a-f]{16}): (\d+)kB$', re.M)
_TOTAL = re.compile(r'^  Total RAM: (\d+)MB$', re.M)
_PRESET = re.compile(r"^Presetting memory +([0-9a-f]+) - +([0-9a-f]+) to '0x([0-9a-f]+)'$", re.M)
_MOVE = re.compile(r'^  moving module (\d\d) \{ ([0-9a-f]+)-([0-9a-f]+) \} -> '
                   r'\{ ([0-9a-f]+)-([0-9a-f]+) \} \[(\d+)\]$', re.M)


class Boot_log:
    """The facts of one boot's console text (LF line ends).

    The loader's: ram [(begin, end, kB)], total_mb, moves [(index, from, to,
    size)], presets [(begin, end, value)], regions (the final dump of the
    used regions, None if there is none) and dump() for any list. The demo
    programs': their report lines (of, one, merged, verdict), memdescs,
    modules(), features, core_spin_addr, fdt."""

    def __init__(self, text):
        self.text = text
        self.lines = text.split('\n')
        self.reports = [Line(l) for l in self.lines
                        if l.startswith('KERNEL ') or l.startswith('ROOTTASK ')]
        self.ram = [(int(b, 16), int(e, 16), int(kb)) for b, e, kb in _RAM.findall(text)]
        m = _TOTAL.search(text)
        self.total_mb = int(m.group(1)) if m else None
        self.moves = [(int(i), int(b, 16), int(d, 16), int(size))
                      for i, b, _, d, _, size in _MOVE.findall(text)]
        self.presets = [(int(b, 16), int(e, 16), int(v, 16)) for b, e, v in _PRESET.findall(text)]
        self.regions = self.dump('regions')
        self.memdescs = [Memdesc(l['type'], int(l['sub']), l.num('start'), l.num('end'))
                         for l in self.of('KERNEL', 'memdesc') if l.index is not None]
        self.features = [(l.words[0], int(l['length'])) for l in self.of('KERNEL', 'feature')]
        spin = self.merged('KERNEL', 'kopts').get('core_spin_addr')
        self.core_spin_addr = int(spin, 16) if spin is not None else None
        fdt = [l for l in self.of('ROOTTASK', 'fdt') if 'addr' in l.fields]
        self.fdt = (fdt[0].num('addr'), int(fdt[0]['size']), fdt[0]['header']) if fdt else None

    # -- the loader's region lists

    def dump(self, list_name):
        """The last dump of a region list, [Region]; None if there is none."""
        head = "Regions of list '%s'" % list_name
        starts = [i for i, l in enumerate(self.lines) if l == head]
        if not starts:
            return None
        out = []
        for line in self.lines[starts[-1] + 1:]:
            m = REGION_LINE.match(line)
            if not m:
                break
            b, e, size = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16)
            if size != e - b + 1:
                raise ValueError('region line with a wrong size: %r' % line)
            out.append(Region(b, e, m.group(4).strip(), m.group(5)))
        return out

    def region(self, name):
        """The used regions of that name."""
        return [r for r in (self.regions or []) if r.name == name]

    def the_region(self, name):
        """The one used region of that name; None if there is none or more."""
        found = self.region(name)
        return found[0] if len(found) == 1 else None

    # -- the demo programs' report lines

    def of(self, who, topic=None):
        return [l for l in self.reports if l.who == who and (topic is None or l.topic == topic)]

    def one(self, who, topic, **match):
        """The first line of who/topic whose fields equal match."""
        for l in self.of(who, topic):
            if all(l.fields.get(k) == v for k, v in match.items()):
                return l
        raise KeyError('no %s %s line with %r in:\n%s' % (who, topic, match, self.text))

    def merged(self, who, topic, word=None):
        """The fields of all who/topic lines (those whose first word is
        word, if given) in one dict (kip, kopts, vbe mode)."""
        d = {}
        for l in self.of(who, topic):
            if word is None or l.words[:1] == [word]:
                d.update(l.fields)
        return d

    def verdict(self, who):
        for l in self.lines:
            if l.startswith(who + ' VERDICT: '):
                return l[len(who) + len(' VERDICT: '):]
        return None

    @property
    def kernel_ok(self):
        return self.verdict('KERNEL') == 'OK'

    @property
    def roottask_ok(self):
        return self.verdict('ROOTTASK') == 'OK'

    def has_line(self, line):
        return line in self.lines

    def modules(self, who='KERNEL'):
        """The record's entries as who lists them, [Module]."""
        return [Module(l.index, int(l['kind']), l.num('start'), l.num('end'), int(l['size']),
                       l.fields.get('md5'), l['cmdline'])
                for l in self.of(who, 'module') if l.index is not None]

    def module(self, cmdline, who='KERNEL'):
        """The one entry with this command line, or None."""
        found = [m for m in self.modules(who) if m.cmdline == cmdline]
        return found[0] if len(found) == 1 else None

    def memdesc_ranges(self, type_name, sub=None):
        return [(d.start, d.end) for d in self.memdescs
                if d.type == type_name and (sub is None or d.sub == sub)]


def index_in_order(test, text, parts):
    """Assert that parts appear in text in this order; their positions."""
    pos, found = 0, []
    for p in parts:
        i = text.find(p, pos)
        test.assertNotEqual(i, -1, 'missing, or out of order: %r\n%s' % (p, text))
        found.append(i)
        pos = i + len(p)
    return found


def conventional_of(ram):
    """The Conventional descriptors the kernel must get for these RAM
    entries: whole KiB units inside each."""
    return [((b + 0x3ff) & ~0x3ff, ((e + 1) & ~0x3ff) - 1) for b, e, _ in ram]


def descriptor_of(region):
    """The descriptor bounds of a used region: whole KiB units over it."""
    return (region.begin & ~0x3ff, (region.end & 0xffffffff) | 0x3ff)


def free_ranges(ram, used):
    """RAM (list of (begin, end, ...)) below MEM_END minus the used regions:
    the free ranges, inclusive bounds, in address order."""
    free = []
    for r in ram:
        b, e = r[0], min(r[1], MEM_END - 1)
        if b > e:
            continue
        pieces = [(b, e)]
        for u in used:
            cut = []
            for pb, pe in pieces:
                if u.end < pb or u.begin > pe:
                    cut.append((pb, pe))
                    continue
                if pb < u.begin:
                    cut.append((pb, u.begin - 1))
                if u.end < pe:
                    cut.append((u.end + 1, pe))
            pieces = cut
        free += pieces
    return sorted(free)
