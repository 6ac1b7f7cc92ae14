"""Images packed with every kind of module, the image tool's --inspect
listing, and boots run side by side: to the kernel (boot_image) or to the
fatal path and its reset (boot_fatal, assert_fatal). What the boots print
is read by bootlog.Boot_log.

    out, rc = boot_image(img)
    Boot_log(out).verdict('KERNEL')     # 'OK' or 'FAIL ...'
"""

import concurrent.futures
import os
import re
import struct
import subprocess

import boards
import images
from bootlog import KEY_PROMPT, REBOOTING, STARTING
from qemu import Qemu

# The default board's (these tests boot its images).
RAM_START = boards.board().ram_base
DEFAULT_MOD_ADDR = boards.board().module_address
PAGE = 0x1000

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))


def align_up(v, a):
    return (v + a - 1) & ~(a - 1)


def align_down(v, a):
    return v & ~(a - 1)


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

def boot_image(img, machine=None, mem='1G', timeout=30, extra=()):
    """Boot a raw image with -kernel until QEMU ends (the root task powers the
    machine off); machine: Qemu's keywords of the machine (board, hyp,
    machine_opts, tree), None for the default board's plain machine.
    Returns (console text, exit status or None on timeout)."""
    with Qemu(['-kernel', img] + list(extra), mem=mem, **(machine or {})) as q:
        rc = q.wait_exit(timeout)
        return q.output, rc


def boot_fatal(img, machine=None, mem='1G', timeout=30):
    """Boot until the fatal path asks for a key, send one, wait for QEMU to
    end (machine as for boot_image). Returns (text up to the prompt, full
    text, exit status, still running at the prompt)."""
    with Qemu(['-kernel', img], mem=mem, **(machine or {})) as q:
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
    test.assertNotIn(STARTING, out)
    return before


def run_parallel(jobs):
    """jobs: {name: (function, args...)}; runs them in threads, returns
    {name: result}."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(8, len(jobs)))) as ex:
        futs = {name: ex.submit(job[0], *job[1:]) for name, job in jobs.items()}
        return {name: f.result() for name, f in futs.items()}
