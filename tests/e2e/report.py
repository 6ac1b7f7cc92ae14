"""What a full boot prints, read back into values: the loader's own lines
(RAM map, module moves, loading lines, the final region map) and the
reports of the demo kernel, pivot0 and the root task (see demo/README.md
for their format). Also: images packed with every kind of module, the
image tool's --inspect listing, host digests and boots run side by side.

    out, rc = boot_image(img)
    r = Report(out)
    r.verdict('KERNEL')                 # 'OK' or 'FAIL ...'
    r.modules('ROOTTASK')[0].md5
"""

import concurrent.futures
import hashlib
import os
import re
import struct
import subprocess

import images
from qemu import Qemu

KEY_PROMPT = '\n\x1b[1mKey press reboots...\x1b[m\n'
REBOOTING = 'Rebooting.\n'

RAM_START = 0x40000000
DEFAULT_MOD_ADDR = 0x41100000
PAGE = 0x1000

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))


def align_up(v, a):
    return (v + a - 1) & ~(a - 1)


def align_down(v, a):
    return v & ~(a - 1)


def md5_file(path):
    with open(path, 'rb') as f:
        return hashlib.md5(f.read()).hexdigest()


def demo_file(name):
    """A plain file of the demo image (demo/files)."""
    return os.path.join(SOURCE_DIR, 'demo', 'files', name)


# -- images -----------------------------------------------------------------

def pack(out_name, kernel, pivot0=None, roottask=None, modules=(), cmdline=None):
    """An image packed by the image tool; module arguments are SPECs ("PATH
    ARGS"). Returns the raw image's path."""
    out = images.work_path(out_name + '.img')
    cmd = [images.MKIMAGE, '--loader', images.LOADER, '-o', out, '--kernel', kernel]
    if pivot0:
        cmd += ['--pivot0', pivot0]
    if roottask:
        cmd += ['--roottask', roottask]
    for m in modules:
        cmd += ['--module', m]
    if cmdline is not None:
        cmd += ['--cmdline', cmdline]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode:
        raise RuntimeError('%s failed (%d): %s' % (' '.join(cmd), p.returncode, p.stderr))
    return out


def demo_programs(kernel='demo-kernel.elf', pivot0='demo-pivot0.elf',
               roottask='demo-roottask.elf'):
    """The modules of the demo image (demo/demo.list.in), as keyword
    arguments of pack(); program names are files of the build, None drops
    the program."""
    return dict(
        kernel=images.bin_path(kernel),
        pivot0=pivot0 and images.bin_path(pivot0),
        roottask=roottask and images.bin_path(roottask),
        modules=[demo_file('hello.txt'), demo_file('bytes.bin') + ' all-byte-values'])


PT_DYNAMIC = 2


def program_headers(data):
    """[(offset of the header in the file, p_type, p_offset, p_vaddr,
    p_paddr, p_filesz, p_memsz, p_flags, p_align)] of a 32-bit little-endian
    ELF file's bytes."""
    phoff, = struct.unpack_from('<I', data, 0x1c)
    phentsize, phnum = struct.unpack_from('<HH', data, 0x2a)
    out = []
    for i in range(phnum):
        off = phoff + i * phentsize
        out.append((off,) + struct.unpack_from('<IIIIIIII', data, off))
    return out


def module_path(arg):
    return arg.split(' ', 1)[0]


class Packed:
    """One module as the image tool lists it."""

    def __init__(self, idx, kind, addr, size, md5, name, cmdline):
        self.idx, self.kind, self.addr, self.size = idx, kind, addr, size
        self.md5, self.name, self.cmdline = md5, name, cmdline

    def __repr__(self):
        return 'Packed(%d %s 0x%x+0x%x %s)' % (self.idx, self.kind, self.addr, self.size, self.name)


class Inspection:
    KINDS = {'kernel': 1, 'pivot0': 2, 'roottask': 3, 'module': 0}
    _MOD = re.compile(r'^\s+(\d+) (\w+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+([0-9a-f]{32}) "(.*)" "(.*)"$')
    _LOADER = re.compile(r'^\s+loader\s+0x([0-9a-f]+)-0x([0-9a-f]+)$')
    _DATA = re.compile(r'^\s+module data\s+0x([0-9a-f]+)-0x([0-9a-f]+), header at 0x([0-9a-f]+)$')

    def __init__(self, text):
        self.text = text
        self.modules = []
        self.loader = self.data = None
        self.header = None
        for line in text.splitlines():
            m = self._MOD.match(line)
            if m:
                self.modules.append(Packed(int(m[1]), self.KINDS[m[2]], int(m[3], 16),
                                           int(m[4], 16), m[5], m[6], m[7]))
                continue
            m = self._LOADER.match(line)
            if m:
                self.loader = (int(m[1], 16), int(m[2], 16))
                continue
            m = self._DATA.match(line)
            if m:
                self.data = (int(m[1], 16), int(m[2], 16))
                self.header = int(m[3], 16)


def inspect(img):
    p = subprocess.run([images.MKIMAGE, '--inspect', img], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    if p.returncode:
        raise RuntimeError('--inspect %s failed: %s%s' % (img, p.stdout, p.stderr))
    return Inspection(p.stdout)


# -- boots ------------------------------------------------------------------

def boot_image(img, machine='virt', mem='1G', timeout=30, extra=()):
    """Boot a raw image with -kernel until QEMU ends (the root task powers the
    machine off). Returns (console text, exit status or None on timeout)."""
    with Qemu(['-kernel', img] + list(extra), machine=machine, mem=mem) as q:
        rc = q.wait_exit(timeout)
        return q.output, rc


def boot_fatal(img, machine='virt', mem='1G', timeout=30):
    """Boot until the fatal path asks for a key, send one, wait for QEMU to
    end. Returns (text up to the prompt, full text, exit status,
    still running at the prompt)."""
    with Qemu(['-kernel', img], machine=machine, mem=mem) as q:
        if not q.wait_for(KEY_PROMPT, timeout):
            return q.output, q.output, None, q.running()
        before = q.output
        waiting = q.running()
        q.send(b'k')
        rc = q.wait_exit(timeout)
        return before, q.output, rc, waiting


def assert_fatal(test, result, message):
    """result of boot_fatal: the boot printed message last, then the key
    prompt, waited, and after the key reset the machine (QEMU ends). The
    text up to the prompt."""
    before, out, rc, waiting = result
    test.assertTrue(before.endswith(message + '\n' + KEY_PROMPT), out)
    test.assertTrue(waiting, 'the fatal path waits for a key')
    test.assertEqual(out[len(before):len(before) + len(REBOOTING)], REBOOTING, out)
    test.assertEqual(rc, 0, out)
    test.assertNotIn('Starting kernel', out)
    return before


def run_parallel(jobs):
    """jobs: {name: (function, args...)}; runs them in threads, returns
    {name: result}."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(8, len(jobs)))) as ex:
        futs = {name: ex.submit(job[0], *job[1:]) for name, job in jobs.items()}
        return {name: f.result() for name, f in futs.items()}


# -- the demo programs' reports --------------------------------------------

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


def number(v):
    return int(v, 0)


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
        return number(self.fields[key])

    def __repr__(self):
        return 'Line(%r)' % self.text


class Region:
    def __init__(self, begin, end, size, type, name):
        self.begin, self.end, self.size, self.type, self.name = begin, end, size, type, name

    def __repr__(self):
        return '[%x, %x] %s %s' % (self.begin, self.end, self.type, self.name)


MEM_TYPES = {'Undefined': 0, 'Conventional': 1, 'Reserved': 2, 'Dedicated': 3,
             'Shared': 4, 'Info': 13, 'Bootloader': 14, 'Arch': 15}

REGION_LINE = _REGION = re.compile(r'^    \[\s*([0-9a-f]+),\s*([0-9a-f]+)\] \{\s*([0-9a-f]+)\} (.{6}) ?(.*)$')
_RAM = re.compile(r'^  RAM: ([0-9a-f]{16}) - ([0-9a-f]{16}): (\d+)kB$')
_MOVE = re.compile(r'^  moving module (\d\d) \{ ([0-9a-f]+)-([0-9a-f]+) \} -> '
                   r'\{ ([0-9a-f]+)-([0-9a-f]+) \} \[(\d+)\]$')


class Report:
    def __init__(self, output):
        self.output = output
        self.text_lines = output.split('\n')
        self.lines = [Line(l) for l in self.text_lines
                      if l.startswith('KERNEL ') or l.startswith('ROOTTASK ')]

    def of(self, who, topic=None):
        return [l for l in self.lines if l.who == who and (topic is None or l.topic == topic)]

    def one(self, who, topic, **match):
        """The first line of who/topic whose fields equal match."""
        for l in self.of(who, topic):
            if all(l.fields.get(k) == v for k, v in match.items()):
                return l
        raise KeyError('no %s %s line with %r in:\n%s' % (who, topic, match, self.output))

    def merged(self, who, topic):
        """The fields of all who/topic lines in one dict (kip, kopts)."""
        d = {}
        for l in self.of(who, topic):
            d.update(l.fields)
        return d

    def verdict(self, who):
        for l in self.text_lines:
            if l.startswith(who + ' VERDICT: '):
                return l[len(who) + len(' VERDICT: '):]
        return None

    def modules(self, who):
        return [l for l in self.of(who, 'module')]

    def memdescs(self):
        """[(type number, subtype, start, end)] as the kernel read them."""
        out = []
        for l in self.of('KERNEL', 'memdesc'):
            if l.index is None:
                continue
            t = l['type']
            out.append((MEM_TYPES[t] if t in MEM_TYPES else int(t), int(l['sub']),
                        l.num('start'), l.num('end')))
        return out

    def features(self):
        return [(l.words[0], int(l['length'])) for l in self.of('KERNEL', 'feature')]

    def ram(self):
        """The loader's RAM map: [(begin, end)]."""
        out = []
        for l in self.text_lines:
            m = _RAM.match(l)
            if m:
                out.append((int(m[1], 16), int(m[2], 16)))
        return out

    def moves(self):
        """The loader's module moves, in order: [(index, src, dst, size)]."""
        out = []
        for l in self.text_lines:
            m = _MOVE.match(l)
            if m:
                out.append((int(m[1]), int(m[2], 16), int(m[4], 16), int(m[6])))
        return out

    def regions(self, list_name='regions'):
        """The last dump of a region list."""
        head = "Regions of list '%s'" % list_name
        starts = [i for i, l in enumerate(self.text_lines) if l == head]
        if not starts:
            return None
        out = []
        for l in self.text_lines[starts[-1] + 1:]:
            m = _REGION.match(l)
            if not m:
                break
            out.append(Region(int(m[1], 16), int(m[2], 16), int(m[3], 16), m[4].strip(), m[5]))
        return out


def index_in_order(test, text, parts):
    """Assert that parts appear in text in this order; their positions."""
    pos, found = 0, []
    for p in parts:
        i = text.find(p, pos)
        test.assertNotEqual(i, -1, 'missing, or out of order: %r\n%s' % (p, text))
        found.append(i)
        pos = i + len(p)
    return found
