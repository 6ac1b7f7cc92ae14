"""Demo images and what their boots print.

demo_image() packs the demo kernel, pivot0 and root task with the two plain
files (as the default demo image does) under a loader command line of the
test's choice. Boot_log parses a boot's console text: the loader's RAM map,
its map of used regions and its "Presetting memory" lines, and the demo
kernel's and root task's report lines (demo/README.md).
"""

import collections
import concurrent.futures
import hashlib
import os
import re
import subprocess

from images import MKIMAGE, LOADER, bin_path, work_path

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLAIN_FILES = [
    (os.path.join(SOURCE_DIR, 'demo', 'files', 'hello.txt'), ''),
    (os.path.join(SOURCE_DIR, 'demo', 'files', 'bytes.bin'), 'all-byte-values'),
]

KEY_PROMPT = '\n\x1b[1mKey press reboots...\x1b[m\n'
REBOOTING = 'Rebooting.\n'
WAITKEY_PROMPT = 'ROOTTASK: press a key to power off\n'

# The RAM list's address limit: RAM at and above it is dropped or clipped.
MEM_END = 0xBD000000


def demo_image(out_name, cmdline='primeload', roottask_args='', elf=False,
               kernel='demo-kernel.elf'):
    """The demo image with this loader command line; returns (raw path,
    ELF path or None)."""
    out = work_path(out_name + '.img')
    roottask = bin_path('demo-roottask.elf')
    if roottask_args:
        roottask += ' ' + roottask_args
    cmd = [MKIMAGE, '--loader', LOADER, '-o', out, '--cmdline', cmdline,
           '--kernel', bin_path(kernel), '--pivot0', bin_path('demo-pivot0.elf'),
           '--roottask', roottask]
    for path, args in PLAIN_FILES:
        cmd += ['--module', (path + ' ' + args) if args else path]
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


Region = collections.namedtuple('Region', 'begin end type name')
Memdesc = collections.namedtuple('Memdesc', 'type sub start end')
Module = collections.namedtuple('Module', 'index kind start end size md5 cmdline')

_RAM = re.compile(r'^  RAM: ([0-9a-f]{16}) - ([0-9a-f]{16}): (\d+)kB$', re.M)
_TOTAL = re.compile(r'^  Total RAM: (\d+)MB$', re.M)
_REGION = re.compile(r'^    \[\s*([0-9a-f]+),\s*([0-9a-f]+)\] \{\s*([0-9a-f]+)\} '
                     r'(Gap   |Kern  |Pivot0|Boot  |Root  |Arch  |Ram   |Info  ) ?(.*)$')
_MEMDESC = re.compile(r'^KERNEL memdesc \d+ type=(\S+) sub=(\d+) '
                      r'start=0x([0-9a-f]{8}) end=0x([0-9a-f]{8})$', re.M)
_MODULE = re.compile(r'^(KERNEL|ROOTTASK) module (\d+) kind=(\d+) start=0x([0-9a-f]{8}) '
                     r'end=0x([0-9a-f]{8}) size=(\d+)(?: md5=([0-9a-f]{32}))? '
                     r'cmdline=(?:"(.*)"|none)$', re.M)
_PRESET = re.compile(r"^Presetting memory +([0-9a-f]+) - +([0-9a-f]+) to '0x([0-9a-f]+)'$", re.M)
_SPIN = re.compile(r'^KERNEL kopts core_spin_addr=0x([0-9a-f]{16})$', re.M)
_FDT = re.compile(r'^ROOTTASK fdt module=(\d+) addr=0x([0-9a-f]{8}) size=(\d+) header=(\S+)', re.M)


class Boot_log:
    """The facts of one boot's console text (LF line ends)."""

    def __init__(self, text):
        self.text = text
        self.ram = [(int(b, 16), int(e, 16), int(kb)) for b, e, kb in _RAM.findall(text)]
        m = _TOTAL.search(text)
        self.total_mb = int(m.group(1)) if m else None
        self.regions = self._regions(text)
        self.memdescs = [Memdesc(t, int(s), int(b, 16), int(e, 16))
                         for t, s, b, e in _MEMDESC.findall(text)]
        self.kernel_modules = []
        self.roottask_modules = []
        for who, i, kind, b, e, size, md5, cmdline in _MODULE.findall(text):
            mod = Module(int(i), int(kind), int(b, 16), int(e, 16), int(size),
                         md5 or None, cmdline)
            (self.kernel_modules if who == 'KERNEL' else self.roottask_modules).append(mod)
        self.presets = [(int(b, 16), int(e, 16), int(v, 16)) for b, e, v in _PRESET.findall(text)]
        m = _SPIN.search(text)
        self.core_spin_addr = int(m.group(1), 16) if m else None
        m = _FDT.search(text)
        self.fdt = (int(m.group(2), 16), int(m.group(3)), m.group(4)) if m else None

    @staticmethod
    def _regions(text):
        lines = text.split('\n')
        try:
            start = lines.index("Regions of list 'regions'") + 1
        except ValueError:
            return None
        regions = []
        for line in lines[start:]:
            m = _REGION.match(line)
            if not m:
                break
            b, e, size = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16)
            if size != e - b + 1:
                raise ValueError('region line with a wrong size: %r' % line)
            regions.append(Region(b, e, m.group(4).strip(), m.group(5)))
        return regions

    def region(self, name):
        """The used regions of that name."""
        return [r for r in (self.regions or []) if r.name == name]

    def memdesc_ranges(self, type_name, sub=None):
        return [(d.start, d.end) for d in self.memdescs
                if d.type == type_name and (sub is None or d.sub == sub)]

    def module(self, cmdline, who='KERNEL'):
        mods = self.kernel_modules if who == 'KERNEL' else self.roottask_modules
        found = [m for m in mods if m.cmdline == cmdline]
        return found[0] if len(found) == 1 else None

    @property
    def kernel_ok(self):
        return '\nKERNEL VERDICT: OK\n' in self.text

    @property
    def roottask_ok(self):
        return '\nROOTTASK VERDICT: OK\n' in self.text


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
