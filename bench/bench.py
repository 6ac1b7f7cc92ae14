#!/usr/bin/env python3
"""Boot benchmark of primeload: guest instructions from reset to kernel entry.

Every boot runs on the default board's QEMU machine (virt; the machine and
its arguments from the board's description) under `-icount shift=0,sleep=off`,
where the generic timer advances one tick per 16 guest instructions. The
demo kernel reads CNTPCT as its first act and prints
"KERNEL entry cntpct=N instructions=M"; M is the figure taken here. The
count is the same on every run.

For each case the harness also reads the loader's own count of the bytes it
copied, cleared and filled (block_op_stats, at its symbol in primeload.elf)
through QEMU's monitor once the kernel has printed its report, and boots a
floor program (bench/floor/) that copies and sets the same number of bytes
with 128-byte VFP blocks and enters the same kernel. U-Boot (Debian's
u-boot-qemu) boots the demo kernel with bootm as a peer.

    bench.py BUILD_DIR [--cases NAME,...] [--no-peer] [--no-wall]

BUILD_DIR is the build tree (BUILD_DIR/bin holds primeload.elf,
primeload-mkimage and demo-*.elf). Results: BUILD_DIR/bench/results.json,
results.csv and bench.png, in the build tree only (bench/update_readme.py
copies the figures into README.md and the plot to docs/).

A benchmark, not a test: it fails only when a boot does not reach the
kernel, never on a number.
"""

import argparse
import csv
import json
import os
import re
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import dryrun
import trees

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
# The boards' descriptions and the one QEMU launcher (tests/e2e).
sys.path.insert(0, os.path.join(REPO, 'tests', 'e2e'))
import boards  # noqa: E402
import qemu  # noqa: E402
QEMU = qemu.QEMU
UBOOT_BIN = '/usr/lib/u-boot/qemu_arm/u-boot.bin'

MiB = 1 << 20
BOOT_TIMEOUT = 300          # seconds for one boot to reach the kernel

# Where the floor program finds its parameters and does its work (see
# bench/floor/floor.S). The kernel lives at 0x40100000, the floor at
# 0x41000000, the device tree QEMU makes at 0x40000000.
FLOOR_PARAMS = 0x40fff000
FLOOR_COPY_SRC = 0x42000000
FLOOR_COPY_DST = 0x4a000000
FLOOR_FILL_DST = 0x41100000

UBOOT_IMAGE_ADDR = 0x50000000

# "On a board": the instructions at this clock, one a cycle, plus the
# loader's console bytes at this line rate, 10 bits a byte (start, 8 data
# bits, stop). With the FIFOs off every byte waits for the one before, so
# the two times add up.
BOARD_CLOCK_HZ = 1000000000
BOARD_BAUD = 115200
BITS_PER_BYTE = 10

# What the figures are held against (the table's last block).
TARGETS = {'demo': 300000, 'demo-noserial': 150000, 'per_node': 1000,
           'board_vs_virt_raw': 1.5, 'per_module': 8000, 'module_growth': 1.1,
           '16M-1/raw': 1900000, 'text_data': 64 * 1024, 'dryrun_speedup': 20}


class Progress:
    """"case N of M: NAME" as each case starts, so that a run of minutes
    says where it is; the result follows on the same line."""

    def __init__(self, total):
        self.total = total
        self.n = 0

    def start(self, name):
        self.n += 1
        print('  case %*d of %d: %-26s' % (len(str(self.total)), self.n, self.total, name),
              end='', flush=True)

    @staticmethod
    def done(text):
        print(' ' + text, flush=True)


def loader_console_bytes(out):
    """The bytes on the console before the kernel's first line: what the
    loader (and QEMU's board stub, which prints nothing) sent."""
    i = out.find('KERNEL entry')
    return len(out[:i if i >= 0 else len(out)].encode())


def on_board(instructions, console_bytes):
    """Seconds from reset to the kernel on a board: the instructions at
    BOARD_CLOCK_HZ plus the console bytes at BOARD_BAUD."""
    return instructions / BOARD_CLOCK_HZ + console_bytes * BITS_PER_BYTE / BOARD_BAUD


# ------------------------------------------------------------------ ELF

class Elf:
    """Symbols, sections and entry of a 32-bit little-endian ELF file."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            d = f.read()
        if d[:4] != b'\x7fELF' or d[4] != 1 or d[5] != 1:
            raise SystemExit('%s: not a 32-bit little-endian ELF file' % path)
        self.entry, phoff, shoff = struct.unpack_from('<III', d, 0x18)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from('<HHHHH', d, 0x2a)
        self.segments = []
        for i in range(phnum):
            p = struct.unpack_from('<IIIIIIII', d, phoff + i * phentsize)
            if p[0] == 1:                               # PT_LOAD
                self.segments.append({'offset': p[1], 'paddr': p[3],
                                      'filesz': p[4], 'memsz': p[5], 'flags': p[6]})
        secs = [struct.unpack_from('<IIIIIIIIII', d, shoff + i * shentsize)
                for i in range(shnum)]
        self.sections = secs
        self.symbols = {}
        for sh in secs:
            if sh[1] != 2:                              # SHT_SYMTAB
                continue
            strtab = secs[sh[6]]
            for off in range(sh[4], sh[4] + sh[5], 16):
                name, value = struct.unpack_from('<II', d, off)
                end = d.index(b'\0', strtab[4] + name)
                self.symbols[d[strtab[4] + name:end].decode()] = value
        self.data = d

    def flat(self):
        """(base, bytes of the loadable segments from the lowest address on,
        up to the end of the last one's file bytes)."""
        base = min(s['paddr'] for s in self.segments)
        end = max(s['paddr'] + s['filesz'] for s in self.segments)
        img = bytearray(end - base)
        for s in self.segments:
            a = s['paddr'] - base
            img[a:a + s['filesz']] = self.data[s['offset']:s['offset'] + s['filesz']]
        return base, bytes(img)

    def mem_end(self):
        return max(s['paddr'] + s['memsz'] for s in self.segments)


def loader_size(elf_path):
    """text, data and bss of the loader (Berkeley `size`), and its part of
    the raw image: _start to _end, and to the page where the modules begin."""
    line = subprocess.run(['arm-none-eabi-size', '-B', elf_path], check=True,
                          capture_output=True, text=True).stdout.splitlines()[1]
    text, data, bss = (int(x) for x in line.split()[:3])
    e = Elf(elf_path)
    start, end = e.symbols['_start'], e.symbols['_end']
    return {'text': text, 'data': data, 'bss': bss, 'text_data': text + data,
            'image_loader_bytes': end - start,
            'image_bytes_before_modules': ((end + 0xfff) & ~0xfff) - start}


# ------------------------------------------------------------------ QEMU

class Boot_error(Exception):
    pass


ENTRY_RE = re.compile(rb'KERNEL entry cntpct=(\d+) instructions=(\d+)')
CNTFRQ_RE = re.compile(rb'KERNEL timer cntfrq=(\d+)')


def run_qemu(args, mem, until, stats_addr=None, timeout=BOOT_TIMEOUT, board=None):
    """Boot with -icount until the console shows `until` (a regex on bytes).
    Returns (console output, guest instructions at kernel entry, the three
    loader counters or None). Under -icount shift=0 a guest instruction takes
    one nanosecond, so the instructions are the counter's ticks times 1e9 /
    CNTFRQ (the demo kernel prints both; 62.5 MHz: 16 a tick)."""
    tmp = tempfile.mkdtemp(prefix='primeload-bench-')
    mon = os.path.join(tmp, 'qmp.sock')
    cmd = qemu.command(['-qmp', 'unix:%s,server=on,wait=off' % mon, '-no-shutdown',
                        '-icount', 'shift=0,sleep=off'] + list(args), board=board, mem=mem)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out = bytearray()
    pattern = re.compile(until)
    deadline = time.monotonic() + timeout
    try:
        while not pattern.search(out):
            left = deadline - time.monotonic()
            if left <= 0:
                raise Boot_error('no %r within %d s' % (until, timeout))
            r, _, _ = select.select([proc.stdout], [], [], min(left, 1.0))
            if r:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    raise Boot_error('QEMU ended before %r: %s' %
                                     (until, proc.stderr.read().decode(errors='replace')))
                out += chunk
            if b'Key press reboots' in out:
                raise Boot_error('the loader stopped the boot')
        stats = None
        if stats_addr is not None:
            stats = read_counters(mon, stats_addr)
    except Boot_error as e:
        raise Boot_error('%s\ncommand: %s\nconsole:\n%s' %
                         (e, ' '.join(cmd), out.decode(errors='replace')))
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    m = ENTRY_RE.search(out)
    if not m:
        raise Boot_error('no entry line\ncommand: %s\nconsole:\n%s' %
                         (' '.join(cmd), out.decode(errors='replace')))
    f = CNTFRQ_RE.search(out)
    n = int(m.group(2)) if not f else int(m.group(1)) * 1000000000 // int(f.group(1))
    return out.decode(errors='replace'), n, stats


def read_counters(path, addr):
    """The three 64-bit counters at addr, saved from guest memory through
    QMP with the machine stopped."""
    q = qemu.Qmp(path)
    q.command('stop')
    out = path + '.mem'
    q.command('pmemsave', val=addr, size=24, filename=out)
    q.close()
    with open(out, 'rb') as f:
        copied, cleared, filled = struct.unpack('<QQQ', f.read())
    return {'copied': copied, 'cleared': cleared, 'filled': filled}


# --------------------------------------------------------------- images

def payload_files(work, total, count):
    """count files of total/count bytes each, pattern-filled."""
    d = os.path.join(work, 'payload')
    os.makedirs(d, exist_ok=True)
    each = total // count
    chunk = bytes(range(256)) * 4096        # 1 MiB
    files = []
    for i in range(count):
        p = os.path.join(d, 'blob%dk-%02d.bin' % (each // 1024, i))
        if not os.path.exists(p) or os.path.getsize(p) != each:
            with open(p, 'wb') as f:
                left = each
                while left:
                    n = min(left, len(chunk))
                    f.write(chunk[:n])
                    left -= n
        files.append(p)
    return files


def make_image(b, work, name, modules, cmdline='primeload'):
    img = os.path.join(work, name + '.img')
    elf = os.path.join(work, name + '.elf')
    cmd = [b.mkimage, '--loader', b.loader, '-o', img, '--elf', elf,
           '--cmdline', cmdline,
           '--kernel', b.path('demo-kernel.elf'),
           '--pivot0', b.path('demo-pivot0.elf'),
           '--roottask', b.path('demo-roottask.elf'),
           '--module', os.path.join(REPO, 'demo', 'files', 'hello.txt'),
           '--module', os.path.join(REPO, 'demo', 'files', 'bytes.bin') + ' all-byte-values']
    for m in modules:
        cmd += ['--module', m]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return img, elf


class Build:
    def __init__(self, build_dir):
        self.dir = os.path.abspath(build_dir)
        # The boards' descriptions of this build tree, for every launch.
        os.environ['PRIMELOAD_BUILD_DIR'] = self.dir
        self.bin = os.path.join(self.dir, 'bin')
        self.loader = self.path('primeload.elf')
        self.mkimage = self.path('primeload-mkimage')
        for p in (self.loader, self.mkimage, self.path('demo-kernel.elf')):
            if not os.path.exists(p):
                raise SystemExit('%s missing: build first (make build)' % p)
        self.work = os.path.join(self.dir, 'bench')
        os.makedirs(self.work, exist_ok=True)

    def path(self, name):
        return os.path.join(self.bin, name)


# ---------------------------------------------------------------- floor

def build_floor(b):
    out = os.path.join(b.work, 'floor.elf')
    src = os.path.join(HERE, 'floor', 'floor.S')
    ld = os.path.join(HERE, 'floor', 'floor.ld')
    subprocess.run(['arm-none-eabi-gcc', '-march=armv7-a+fp', '-mfloat-abi=hard',
                    '-nostdlib', '-nostartfiles', '-Wl,-T,' + ld, '-Wl,--build-id=none',
                    '-o', out, src], check=True)
    return out


def run_floor(b, floor, mem, copy, fill):
    ram_end = 0x40000000 + parse_mem(mem)
    if FLOOR_COPY_SRC + copy > FLOOR_COPY_DST or FLOOR_COPY_DST + copy > ram_end \
            or FLOOR_FILL_DST + fill > ram_end:
        raise Boot_error('floor: %d bytes to copy and %d to fill do not fit in %s'
                         % (copy, fill, mem))
    kernel = Elf(b.path('demo-kernel.elf'))
    params = [FLOOR_COPY_DST, FLOOR_COPY_SRC, copy, FLOOR_FILL_DST, fill, kernel.entry]
    args = ['-kernel', floor, '-device', 'loader,file=%s' % b.path('demo-kernel.elf')]
    for i, v in enumerate(params):
        args += ['-device', 'loader,addr=0x%x,data=0x%x,data-len=4' % (FLOOR_PARAMS + 4 * i, v)]
    _, n, _ = run_qemu(args, mem, rb'KERNEL handover none')
    return n


def parse_mem(mem):
    m = re.fullmatch(r'(\d+)([MG])', mem)
    return int(m.group(1)) << (20 if m.group(2) == 'M' else 30)


# --------------------------------------------------------------- U-Boot

def uboot_env(b, verify=True):
    """U-Boot's own default environment, asked from the binary once and
    kept in the work folder, with bootdelay and bootcmd changed (and
    verify=n when verify is false: bootm then skips the image checksum)."""
    cache = os.path.join(b.work, 'uboot', 'default-env.txt')
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    if not os.path.exists(cache):
        cmd = qemu.command(['-bios', UBOOT_BIN], mem='1G')
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        out = bytearray()
        sent = False
        deadline = time.monotonic() + 120
        try:
            while b'Environment size' not in out:
                if time.monotonic() > deadline:
                    raise SystemExit('U-Boot gave no prompt:\n' + out.decode(errors='replace'))
                r, _, _ = select.select([proc.stdout], [], [], 0.5)
                if r:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        raise SystemExit('U-Boot ended:\n' + out.decode(errors='replace'))
                    out += chunk
                if not sent and out.rstrip().endswith(b'=>'):
                    proc.stdin.write(b'env default -a\nprintenv\n')
                    proc.stdin.flush()
                    sent = True
        finally:
            proc.kill()
            proc.wait()
        text = out.decode(errors='replace').replace('\r', '')
        body = text.split('=> printenv\n', 1)[1].split('\nEnvironment size', 1)[0]
        lines = [l for l in body.split('\n') if re.match(r'^[A-Za-z0-9_]+=', l)]
        with open(cache, 'w') as f:
            f.write('\n'.join(lines) + '\n')
    with open(cache) as f:
        env = [l for l in f.read().split('\n') if l]
    env = [l for l in env if not l.startswith(('bootdelay=', 'bootcmd='))]
    env = [l for l in env if not l.startswith('verify=')]
    env += ['bootdelay=0', 'bootcmd=bootm 0x%x - ${fdtcontroladdr}' % UBOOT_IMAGE_ADDR]
    if not verify:
        env.append('verify=n')
    tag = '' if verify else '-noverify'
    txt = os.path.join(b.work, 'uboot', 'env%s.txt' % tag)
    img = os.path.join(b.work, 'uboot', 'env%s.img' % tag)
    with open(txt, 'w') as f:
        f.write('\n'.join(env) + '\n')
    subprocess.run(['mkenvimage', '-s', '0x40000', '-o', img, txt], check=True)
    os.truncate(img, 64 * MiB)
    return img


def uboot_image(b, name, payload):
    """A uImage of the demo kernel's flat image, followed, on the next page
    after the kernel's memory end, by payload bytes."""
    k = Elf(b.path('demo-kernel.elf'))
    base, flat = k.flat()
    data = bytearray(flat)
    if payload:
        data += bytes(((k.mem_end() + 0xfff) & ~0xfff) - base - len(data))
        chunk = bytes(range(256)) * 4096
        while payload:
            n = min(payload, len(chunk))
            data += chunk[:n]
            payload -= n
    d = os.path.join(b.work, 'uboot')
    raw = os.path.join(d, name + '.bin')
    with open(raw, 'wb') as f:
        f.write(data)
    uimg = os.path.join(d, name + '.uimg')
    env = dict(os.environ, SOURCE_DATE_EPOCH='0')
    subprocess.run(['mkimage', '-A', 'arm', '-O', 'linux', '-T', 'kernel', '-C', 'none',
                    '-a', '0x%x' % base, '-e', '0x%x' % k.entry, '-n', name, '-d', raw, uimg],
                   check=True, stdout=subprocess.DEVNULL, env=env)
    os.remove(raw)
    return uimg, len(data)


def run_uboot(b, env_img, uimg):
    args = ['-bios', UBOOT_BIN,
            '-drive', 'if=pflash,unit=1,format=raw,file=%s,readonly=on' % env_img,
            '-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (uimg, UBOOT_IMAGE_ADDR)]
    _, n, _ = run_qemu(args, '1G', rb'KERNEL handover none')
    return n


# ---------------------------------------------------------------- cases

SWEEP_COUNTS = (1, 16, 64, 122)
SWEEP_MODULE_BYTES = 4096
DEMO_MODULES = 5            # kernel, pivot0, root task, hello.txt, bytes.bin

# name, payload bytes, payload modules, boots, memory, extra loader options,
# extra QEMU arguments.
CASES = [
    ('demo',          0,        0,  ('elf', 'raw'), '1G',   '', []),
    ('demo-ramfb',    0,        0,  ('elf',),       '1G',   '', ['-device', 'ramfb']),
    ('1M-1',          1 * MiB,  1,  ('elf',),       '1G',   '', []),
    ('1M-64',         1 * MiB,  64, ('elf',),       '1G',   '', []),
    ('16M-1',         16 * MiB, 1,  ('elf', 'raw'), '1G',   '', []),
    ('16M-64',        16 * MiB, 64, ('elf', 'raw'), '1G',   '', []),
    ('64M-1',         64 * MiB, 1,  ('elf',),       '1G',   '', []),
    ('64M-64',        64 * MiB, 64, ('elf',),       '1G',   '', []),
    ('16M-1-preset',  16 * MiB, 1,  ('elf',),       '512M', '-presetmem=0x55', []),
    ('demo-verify',   0,        0,  ('elf',),       '1G',   '-verify', []),
    ('16M-1-verify',  16 * MiB, 1,  ('elf',),       '1G',   '-verify', []),
    ('demo-noserial', 0,        0,  ('elf',),       '1G',   '-noserial', []),
    # Only with a loader that knows the option (loader_knows()).
    ('demo-quiet',    0,        0,  ('elf',),       '1G',   '-quiet', []),
] + [
    # The module-count sweep: 4 KiB payload modules next to the demo's five
    # (kernel, pivot0, root task, two files); 122 of them make the image
    # tool's maximum of 127 modules.
    ('mods-%d' % n,   n * SWEEP_MODULE_BYTES, n, ('elf',), '1G', '', [])
    for n in SWEEP_COUNTS
]

VERIFIED_RE = re.compile(r'  Verified (\d+) modules, (\d+) bytes')


def loader_knows(loader, opts):
    """Whether the loader's binary holds the name of every option in opts
    (an option it does not know would only be warned about)."""
    with open(loader, 'rb') as f:
        data = f.read()
    return all(b'%s\0' % o.split('=')[0].encode() in data
               or b'%s=\0' % o.split('=')[0].encode() in data for o in opts.split())


def planned_cases(b, selected):
    """The (case, boot) pairs run_cases() boots, in order."""
    return [(name, boot) for name, _, _, boots, _, opts, _ in CASES
            if (not selected or name in selected) and loader_knows(b.loader, opts)
            for boot in boots]


def run_cases(b, floor, selected, progress):
    stats_addr = Elf(b.loader).symbols.get('block_op_stats')
    rows = []
    for name, payload, nmods, boots, mem, opts, qargs in CASES:
        if selected and name not in selected:
            continue
        if not loader_knows(b.loader, opts):
            print('  %s: the loader has no %s, skipped' % (name, opts))
            continue
        if payload == 0 and not opts:
            img, elf = b.path('demo.img'), b.path('demo.elf')
            made = False
        else:
            mods = payload_files(b.work, payload, nmods) if payload else []
            img, elf = make_image(b, b.work, 'bench-' + name, mods,
                                  'primeload ' + opts if opts else 'primeload')
            made = True
        for boot in boots:
            progress.start('%s/%s' % (name, boot))
            out, n, stats = run_qemu(['-kernel', elf if boot == 'elf' else img] + qargs,
                                     mem, rb'KERNEL VERDICT[^\n]*\n', stats_addr=stats_addr)
            verdict = re.search(r'KERNEL VERDICT: (\S+)', out).group(1)
            row = {'case': name, 'boot': boot, 'memory': mem, 'payload_bytes': payload,
                   'payload_modules': nmods, 'loader_options': opts,
                   'qemu_args': ' '.join(qargs), 'instructions': n,
                   'console_bytes': loader_console_bytes(out), 'kernel_verdict': verdict}
            v = VERIFIED_RE.search(out)
            if v:
                row['verified_modules'], row['verified_bytes'] = int(v.group(1)), int(v.group(2))
            if stats:
                row.update(stats)
                moved = stats['copied'] + stats['cleared'] + stats['filled']
                row['bytes'] = moved
                row['per_byte'] = n / moved if moved else None
                row['floor_instructions'] = run_floor(b, floor, mem, stats['copied'],
                                                      stats['cleared'] + stats['filled'])
                row['vs_floor'] = n / row['floor_instructions']
            rows.append(row)
            progress.done('%12d instructions' % n)
        if made:
            for p in (img, elf):
                os.remove(p)
    return rows


def other_boards(b, selected=None):
    """The boards besides the default one (their descriptions, boards.py)
    whose demo image and tree are there, and that the selection names (as
    demo-BOARD or tree-BOARD)."""
    out = []
    for name in boards.names(b.dir)[1:]:
        if selected and not {'demo-' + name, 'tree-' + name} & selected:
            continue
        board = boards.board(name, b.dir)
        img = board.bin_path('demo.img')
        dtb = os.path.join(b.dir, 'dtb', board.dtb) if board.dtb else None
        if not os.path.exists(img) or (dtb and not os.path.exists(dtb)):
            print('  board %s: %s or %s missing, skipped' % (name, img, dtb))
            continue
        out.append(board)
    return out


TIMER_RE = re.compile(r'KERNEL timer cntfrq=(\d+)(?: source=(\S+))?')


def run_boards(b, others, progress):
    """Each other board's demo image as QEMU boots it raw with -kernel and
    the board's own tree, counted from reset."""
    rows = []
    for board in others:
        stats_addr = Elf(board.bin_path('primeload.elf')).symbols.get('block_op_stats')
        progress.start('demo-%s/raw' % board.name)
        tree = board.tree()
        out, n, stats = run_qemu((['-dtb', tree] if tree else [])
                                 + ['-kernel', board.bin_path('demo.img')], '1G',
                                 rb'KERNEL VERDICT[^\n]*\n', stats_addr=stats_addr,
                                 board=board.name)
        t = TIMER_RE.search(out)
        row = {'case': 'demo-' + board.name, 'boot': 'raw', 'memory': '1G', 'payload_bytes': 0,
               'payload_modules': 0, 'loader_options': '',
               'qemu_args': ' '.join(board.qemu_machine),
               'instructions': n, 'console_bytes': loader_console_bytes(out),
               'cntfrq': int(t.group(1)) if t else None,
               'timer_source': (t.group(2) or 'generic') if t else None,
               'tree_nodes': trees.shape(trees.Tree(tree))[0] if tree else None,
               'kernel_verdict': re.search(r'KERNEL VERDICT: (\S+)', out).group(1)}
        if stats:
            row.update(stats)
        rows.append(row)
        progress.done('%12d instructions' % n)
    return rows


# The tree cases (bench/trees.py): flat trees of these many nodes in all,
# chains of these many buses.
TREE_TOTALS = (1000, 10000)
TREE_DEPTHS = (1000, 4000)


def planned_trees(others, selected):
    names = ['tree-machine'] + ['tree-' + bd.name for bd in others if bd.dtb]
    names += ['tree-%d' % n for n in TREE_TOTALS] + ['tree-deep-%d' % n for n in TREE_DEPTHS]
    return [n for n in names if not selected or n in selected or n == 'tree-machine']


def run_trees(b, others, selected, progress):
    """The demo image, raw, on the default machine's own tree and on that
    tree with nodes added; per node: the instructions over the machine's
    tree alone, divided by the nodes added."""
    dumped = os.path.join(b.work, 'machine.dtb')
    subprocess.run(qemu.command(mem='1G', machine_opts=['dumpdtb=' + dumped], console=False),
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    wanted = set(planned_trees(others, selected))
    cases = trees.tree_cases(b.work, dumped,
                             [(bd.name, bd.tree()) for bd in others
                              if bd.dtb and 'tree-' + bd.name in wanted],
                             [n for n in TREE_TOTALS if 'tree-%d' % n in wanted],
                             [n for n in TREE_DEPTHS if 'tree-deep-%d' % n in wanted])
    stats_addr = Elf(b.loader).symbols.get('block_op_stats')
    rows = []
    base = None
    for name, dtb, added, nodes, depth in cases:
        progress.start('%s/raw (%d nodes)' % (name, nodes))
        out, n, stats = run_qemu(['-dtb', dtb, '-kernel', b.path('demo.img')], '1G',
                                 rb'KERNEL VERDICT[^\n]*\n', stats_addr=stats_addr)
        row = {'case': name, 'boot': 'raw', 'memory': '1G', 'payload_bytes': 0,
               'payload_modules': 0, 'loader_options': '', 'qemu_args': '-dtb ' + name + '.dtb',
               'instructions': n, 'console_bytes': loader_console_bytes(out),
               'tree_nodes': nodes, 'tree_depth': depth, 'nodes_added': added,
               'kernel_verdict': re.search(r'KERNEL VERDICT: (\S+)', out).group(1)}
        if stats:
            row.update(stats)
        if base is None:
            base = row
        elif added:
            row['per_node'] = (n - base['instructions']) / added
        rows.append(row)
        progress.done('%12d instructions' % n)
    os.remove(dumped)
    return rows


def add_marginals(rows):
    """Per byte of payload moved: the instructions a case adds over the
    demo boot of the same kind, divided by its payload bytes; the same for
    the floor, and their ratio."""
    base = {(r['boot'], r['memory']): r for r in rows if r['case'] == 'demo'}
    for r in rows:
        b = base.get((r['boot'], '1G'))
        if not r['payload_bytes'] or not b or r['loader_options']:
            continue
        r['per_payload_byte'] = (r['instructions'] - b['instructions']) / r['payload_bytes']
        if 'floor_instructions' in r and 'floor_instructions' in b:
            f = (r['floor_instructions'] - b['floor_instructions']) / r['payload_bytes']
            r['floor_per_payload_byte'] = f
            r['per_payload_byte_vs_floor'] = r['per_payload_byte'] / f


def add_verify_costs(rows):
    """Per verified byte: the instructions a "-verify" case adds over the
    same case without the option."""
    by = {(r['case'], r['boot']): r for r in rows}
    for r in rows:
        base = by.get((r['case'][:-len('-verify')], r['boot'])) \
            if r['case'].endswith('-verify') else None
        if base and r.get('verified_bytes'):
            r['verify_instructions'] = r['instructions'] - base['instructions']
            r['verify_per_byte'] = r['verify_instructions'] / r['verified_bytes']


def add_module_sweep(rows):
    """The marginal cost of a module: between one sweep case and the one
    before it (the demo boot before the first), the extra instructions per
    extra module."""
    by = {r['case']: r for r in rows if r['boot'] == 'elf'}
    prev = by.get('demo')
    prev_n = 0
    for n in SWEEP_COUNTS:
        r = by.get('mods-%d' % n)
        if not r:
            continue
        r['modules'] = n + DEMO_MODULES
        if prev:
            r['per_module'] = (r['instructions'] - prev['instructions']) / (n - prev_n)
        prev, prev_n = r, n


def add_board_ratios(rows):
    """Each other board's demo boot over the default machine's raw demo
    boot (both from reset)."""
    base = next((r for r in rows if r['case'] == 'demo' and r['boot'] == 'raw'), None)
    for r in rows:
        if base and r.get('cntfrq') is not None and r['case'].startswith('demo-'):
            r['vs_virt_raw'] = r['instructions'] / base['instructions']


def add_on_board(rows):
    """The "on a board" time of every boot whose console was read."""
    for r in rows:
        if r.get('console_bytes') is not None:
            r['cpu_ms'] = r['instructions'] / BOARD_CLOCK_HZ * 1e3
            r['uart_ms'] = r['console_bytes'] * BITS_PER_BYTE / BOARD_BAUD * 1e3
            r['on_board_ms'] = r['cpu_ms'] + r['uart_ms']


def git_state():
    """The commit of the source tree and whether it has changes that are
    not committed (bench/update_readme.py publishes only a clean commit's
    figures)."""
    def git(*args):
        return subprocess.run(['git', '-C', REPO] + list(args), capture_output=True,
                              text=True).stdout.strip()
    return {'head': git('rev-parse', 'HEAD') or None,
            'dirty': bool(git('status', '--porcelain'))}


def targets(res):
    """[(what, figure, limit, met)] for what the figures are held against;
    figure None where the run has no case for it."""
    by = {(r['case'], r['boot']): r for r in res['cases']}

    def ins(case, boot='elf'):
        r = by.get((case, boot))
        return r['instructions'] if r else None

    out = [('demo boot (ELF), instructions', ins('demo'), TARGETS['demo'], '<='),
           ('demo -noserial, instructions', ins('demo-noserial'), TARGETS['demo-noserial'], '<='),
           ('demo -quiet, instructions (reported)', ins('demo-quiet'), None, '')]
    nodes = [r for r in res['cases'] if 'per_node' in r]
    for r in nodes:
        out.append(('%s (%d nodes, depth %d), per node' % (r['case'], r['tree_nodes'],
                                                           r['tree_depth']),
                    r['per_node'], TARGETS['per_node'], '<='))
    flat = {r['tree_nodes']: r['per_node'] for r in nodes if r['case'][5:].isdigit()}
    if len(flat) > 1:
        lo, hi = min(flat), max(flat)
        out.append(('per node at %d over per node at %d nodes (linear: 1)' % (hi, lo),
                    flat[hi] / flat[lo], None, ''))
    deep = {r['tree_depth']: r['per_node'] for r in nodes if r['case'].startswith('tree-deep-')}
    if len(deep) > 1:
        lo, hi = min(deep), max(deep)
        out.append(('per level at depth %d over per level at depth %d (linear: 1)' % (hi, lo),
                    deep[hi] / deep[lo], None, ''))
    for r in res['cases']:
        if 'vs_virt_raw' in r:
            out.append(('%s over virt\'s raw demo boot' % r['case'], r['vs_virt_raw'],
                        TARGETS['board_vs_virt_raw'], '<='))
    sweep = {r['modules']: r.get('per_module') for r in res['cases'] if 'modules' in r}
    first = 16 + DEMO_MODULES
    last = SWEEP_COUNTS[-1] + DEMO_MODULES
    out.append(('per further module up to %d modules' % last, sweep.get(last),
                TARGETS['per_module'], '<='))
    out.append(('per further module up to %d over up to %d modules' % (last, first),
                sweep[last] / sweep[first] if sweep.get(last) and sweep.get(first) else None,
                TARGETS['module_growth'], '<='))
    out.append(('16 MiB raw, instructions', ins('16M-1', 'raw'), TARGETS['16M-1/raw'], '<='))
    for name, sz in res.get('loader_sizes', {}).items():
        out.append(('loader text + data on %s, bytes' % name, sz['text_data'],
                    TARGETS['text_data'], '<='))
    demo_dry = next((r for r in res.get('dryrun', []) if r['case'].startswith('demo, 256')), None)
    out.append(('dry run over QEMU on the demo, speed-up', demo_dry and demo_dry['ratio'],
                TARGETS['dryrun_speedup'], '>='))
    return [(what, v, limit, rel, None if v is None or limit is None
             else (v <= limit if rel == '<=' else v >= limit))
            for what, v, limit, rel in out]


def wall_clock(b, runs=5):
    cmd = qemu.command(['-kernel', b.path('demo.img')], mem='1G')
    times = []
    for _ in range(runs):
        t = time.monotonic()
        subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=BOOT_TIMEOUT)
        times.append(time.monotonic() - t)
    return {'command': ' '.join(cmd), 'runs_s': times, 'median_s': statistics.median(times)}


# --------------------------------------------------------------- output

def fmt(v, form):
    return '-' if v is None else format(v, form)


def print_section(title, rows, line):
    """A titled block of lines below the table, one per row; none without rows."""
    if rows:
        print()
        print(title)
        for r in rows:
            print(line(r))


def print_table(res):
    rows = res['cases']
    print()
    print('primeload boot benchmark: guest instructions from reset to kernel entry')
    print('(qemu-system-arm %s -icount shift=0,sleep=off)'
          % ' '.join(boards.board().qemu_machine))
    print()
    # Every column is defined in bench/README.md.
    hdr = ('%-16s %-4s %-5s %12s %10s %9s %10s %8s %11s %7s %9s %11s %12s %7s %9s' %
           ('case', 'boot', 'mem', 'instructions', 'copied', 'cleared', 'filled',
            'ins/byte', 'floor', 'xfloor', 'ins/pbyte', 'floor/pbyte', 'xfloor/pbyte',
            'console', 'on-board'))
    print(hdr)
    print('-' * len(hdr))
    for r in rows:
        print('%-16s %-4s %-5s %12d %10s %9s %10s %8s %11s %7s %9s %11s %12s %7s %9s' % (
            r['case'], r['boot'], r['memory'], r['instructions'],
            fmt(r.get('copied'), 'd'), fmt(r.get('cleared'), 'd'), fmt(r.get('filled'), 'd'),
            fmt(r.get('per_byte'), '.4f'), fmt(r.get('floor_instructions'), 'd'),
            fmt(r.get('vs_floor'), '.2f'), fmt(r.get('per_payload_byte'), '.4f'),
            fmt(r.get('floor_per_payload_byte'), '.4f'),
            fmt(r.get('per_payload_byte_vs_floor'), '.2f'),
            fmt(r.get('console_bytes'), 'd'),
            fmt(r.get('on_board_ms'), '.2f') + ('ms' if r.get('on_board_ms') else '')))
    print()
    print('ins/byte: instructions / (copied + cleared + filled); floor: the same bytes')
    print('copied and set with 128-byte VFP blocks, then the kernel entered; xfloor:')
    print('instructions / floor; ins/pbyte, floor/pbyte: instructions over the demo boot')
    print('of the same kind per payload byte, for the loader and the floor; xfloor/pbyte:')
    print('their ratio. console: the bytes the loader printed; on-board: the instructions')
    print('at %g GHz, one a cycle, plus those bytes at %d baud, %d bits a byte (the UART\'s'
          % (BOARD_CLOCK_HZ / 1e9, BOARD_BAUD, BITS_PER_BYTE))
    print('FIFOs are off: each byte waits for the one before). bench/README.md defines'
          ' every column.')
    if res.get('peer'):
        print()
        print('U-Boot %s, bootm of a uImage at 0x%x:' % (res['peer']['version'], UBOOT_IMAGE_ADDR))
        for p in res['peer']['runs']:
            mine = p.get('primeload_instructions')
            print('  %-32s %12d instructions; primeload %s: %s (%s of U-Boot)' % (
                p['what'], p['instructions'], p['compare_with'], fmt(mine, 'd'),
                fmt(p.get('primeload_vs_uboot'), '.3f')))
        for p in res['peer']['runs']:
            if 'verify_per_byte' in p:
                print('  verification, %s: U-Boot %.2f instructions per image byte;'
                      ' primeload -verify %s per module byte (%s of U-Boot)' % (
                          p['what'], p['verify_per_byte'],
                          fmt(p.get('primeload_verify_per_byte'), '.2f'),
                          fmt(p.get('primeload_verify_vs_uboot'), '.2f')))
    print_section(
        '-verify: instructions over the same case without the option, per verified byte:',
        [r for r in rows if 'verify_per_byte' in r],
        lambda r: '  %-14s %-4s %10d bytes in %3d modules: %10d instructions, %.2f per byte' % (
            r['case'], r['boot'], r['verified_bytes'], r['verified_modules'],
            r['verify_instructions'], r['verify_per_byte']))
    print_section(
        'module-count sweep (4 KiB payloads; per module: over the case before):',
        [r for r in rows if 'modules' in r],
        lambda r: '  %-10s %3d modules: %10d instructions, %s per module' % (
            r['case'], r['modules'], r['instructions'], fmt(r.get('per_module'), '.0f')))
    print_section(
        'device trees (the demo image, raw, on the machine\'s own tree with nodes added;'
        ' per node: over tree-machine, per node added):',
        [r for r in rows if 'tree_depth' in r],
        lambda r: '  %-16s %6d nodes, depth %4d: %11d instructions, %s per node' % (
            r['case'], r['tree_nodes'], r['tree_depth'], r['instructions'],
            fmt(r.get('per_node'), '.0f')))
    print_section(
        'other boards (demo image, raw, with the board\'s Debian tree, from reset; over'
        ' virt\'s raw demo boot):',
        [r for r in rows if 'vs_virt_raw' in r],
        lambda r: '  %-16s %11d instructions, %.2fx; tree of %s nodes; count from the %s'
                  ' timer at %s Hz (ticks x 10^9 / Hz)' % (
                      r['case'], r['instructions'], r['vs_virt_raw'], fmt(r.get('tree_nodes'), 'd'),
                      r.get('timer_source'), fmt(r.get('cntfrq'), 'd')))
    s = res['loader_size']
    print()
    print('loader: text %d, data %d, bss %d bytes; text+data %d (%.1f KiB);'
          ' raw image before the modules %d bytes (loader part %d)' % (
              s['text'], s['data'], s['bss'], s['text_data'], s['text_data'] / 1024,
              s['image_bytes_before_modules'], s['image_loader_bytes']))
    for name, sz in res.get('loader_sizes', {}).items():
        print('  %-8s text %6d, data %5d, bss %6d; text + data %6d bytes (%.1f KiB)' % (
            name, sz['text'], sz['data'], sz['bss'], sz['text_data'], sz['text_data'] / 1024))
    if res.get('wall_clock'):
        w = res['wall_clock']
        print('wall clock, demo image, whole boot to power-off: median %.3f s of %d (%s)' % (
            w['median_s'], len(w['runs_s']), ', '.join('%.3f' % t for t in w['runs_s'])))
    if res.get('dryrun'):
        dryrun.print_rows(res['dryrun'])
    if res.get('targets'):
        print()
        print('held against (%s):' % ('commit %s%s' % (res['commit']['head'][:12],
                                                       ', with uncommitted changes'
                                                       if res['commit']['dirty'] else '')
                                      if res.get('commit', {}).get('head') else 'no commit'))
        for what, v, limit, rel, met in res['targets']:
            fig = '-' if v is None else ('%.2f' % v if isinstance(v, float) and v < 100
                                         else '{:,}'.format(round(v)))
            print('  %-62s %12s %s' % (what, fig, '' if limit is None else '%s %s  %s' % (
                rel, '{:,}'.format(limit) if limit >= 100 else limit,
                '-' if met is None else ('met' if met else 'NOT met'))))


def write_csv(path, rows):
    keys = ['case', 'boot', 'memory', 'payload_bytes', 'payload_modules', 'loader_options',
            'qemu_args', 'instructions', 'copied', 'cleared', 'filled', 'bytes', 'per_byte',
            'floor_instructions', 'vs_floor', 'per_payload_byte', 'floor_per_payload_byte',
            'per_payload_byte_vs_floor', 'verified_bytes', 'verify_instructions',
            'verify_per_byte', 'modules', 'per_module', 'tree_nodes', 'tree_depth',
            'nodes_added', 'per_node', 'vs_virt_raw', 'timer_source', 'cntfrq', 'console_bytes',
            'cpu_ms', 'uart_ms', 'on_board_ms', 'kernel_verdict']
    with open(path, 'w', newline='') as f:
        w = csv.DictWriter(f, fieldnames=keys, extrasaction='ignore')
        w.writeheader()
        for r in rows:
            w.writerow(r)


def plot(b, res, png):
    rows = [r for r in res['cases'] if r['boot'] == 'elf' and r['memory'] == '1G'
            and not r['qemu_args'] and not r['loader_options'] and 'modules' not in r]
    data = os.path.join(b.work, 'plot.dat')
    with open(data, 'w') as f:
        for series, pick in (('one', lambda r: r['payload_modules'] <= 1),
                             ('many', lambda r: r['payload_modules'] in (0, 64))):
            f.write('# %s\n' % series)
            for r in sorted((r for r in rows if pick(r)), key=lambda r: r['payload_bytes']):
                f.write('%g %g %g\n' % (r['payload_bytes'] / MiB, r['instructions'] / 1e6,
                                        r.get('floor_instructions', 0) / 1e6))
            f.write('\n\n')
        f.write('# uboot\n')
        for p in (res.get('peer') or {}).get('runs', []):
            f.write('%g %g\n' % (p['payload_bytes'] / MiB, p['instructions'] / 1e6))
        f.write('\n\n')
    have_peer = bool((res.get('peer') or {}).get('runs'))
    # The second panel: the demo on a board, with and without -quiet.
    board_rows = [r for r in res['cases'] if r['boot'] == 'elf' and 'on_board_ms' in r
                  and r['case'] in ('demo', 'demo-quiet', 'demo-noserial')]
    bars = os.path.join(b.work, 'plot-board.dat')
    with open(bars, 'w') as f:
        for r in board_rows:
            label = 'demo ' + r['case'][len('demo-'):] if r['case'] != 'demo' else 'demo'
            f.write('"%s" %g %g\n' % (label, r['cpu_ms'], r['uart_ms']))
    script = '''
set terminal pngcairo size 1200,560 font ",10"
set output "%s"
set multiplot layout 1,2 columns
set size 0.64,1
set origin 0,0
set title "primeload on QEMU virt: guest instructions from reset to kernel entry"
set xlabel "module payload (MiB)"
set ylabel "guest instructions (millions)"
set key left top
set grid
set logscale y
plot "%s" index 0 using 1:2 with linespoints pt 7 title "primeload, one module", \\
     "%s" index 1 using 1:2 with linespoints pt 5 title "primeload, 64 modules", \\
     "%s" index 0 using 1:3 with linespoints pt 9 dt 2 title "floor (VFP block copy, then kernel)"%s
''' % (png, data, data, data,
       (', \\\n     "%s" index 2 using 1:2 with points pt 13 ps 1.5 title "U-Boot bootm"' % data)
       if have_peer else '')
    if board_rows:
        script += '''
set size 0.36,1
set origin 0.64,0
unset logscale y
set title "demo on a board: %g GHz, %d baud"
set xlabel ""
set ylabel "milliseconds from reset to the kernel"
set style data histograms
set style histogram rowstacked
set style fill solid 0.7 border -1
set boxwidth 0.6
set key outside bottom center vertical
set yrange [0:*]
plot "%s" using 2:xtic(1) title "instructions, one a cycle", "" using 3 title "console bytes"
''' % (BOARD_CLOCK_HZ / 1e9, BOARD_BAUD, bars)
    script += 'unset multiplot\n'
    subprocess.run(['gnuplot'], input=script, text=True, check=True)


# ----------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('build')
    ap.add_argument('--cases', help='comma-separated case names (default: all)')
    ap.add_argument('--no-peer', action='store_true', help='skip the U-Boot runs')
    ap.add_argument('--no-wall', action='store_true', help='skip the wall-clock runs')
    ap.add_argument('--no-dryrun', action='store_true', help='skip the dry run against QEMU')
    a = ap.parse_args()

    b = Build(a.build)
    selected = set(a.cases.split(',')) if a.cases else None
    floor = build_floor(b)
    res = {'qemu': subprocess.run([QEMU, '--version'], capture_output=True,
                                  text=True).stdout.splitlines()[0],
           'loader': b.loader, 'loader_size': loader_size(b.loader)}
    if 'block_op_stats' not in Elf(b.loader).symbols:
        print('note: %s has no block_op_stats: no byte counts, no floor' % b.loader)

    res['commit'] = git_state()
    res['loader_sizes'] = {}
    for name in boards.names(b.dir):
        elf = boards.board(name, b.dir).bin_path('primeload.elf')
        if os.path.exists(elf):
            res['loader_sizes'][name] = loader_size(elf)
    others = other_boards(b, selected)
    trees_wanted = [n for n in planned_trees(others, selected)
                    if not selected or any(c.startswith('tree-') for c in selected)]
    dryrun_wanted = not a.no_dryrun and not selected
    total = (len(planned_cases(b, selected)) + len(others) + len(trees_wanted)
             + (0 if a.no_peer else 4) + (0 if a.no_wall else 1)
             + (len(dryrun.CASES) if dryrun_wanted else 0))
    progress = Progress(total)

    print('cases (%d):' % total)
    res['cases'] = run_cases(b, floor, selected, progress)
    res['cases'] += run_boards(b, others, progress)
    if trees_wanted:
        res['cases'] += run_trees(b, others, selected, progress)
    add_marginals(res['cases'])
    add_verify_costs(res['cases'])
    add_module_sweep(res['cases'])
    add_board_ratios(res['cases'])
    add_on_board(res['cases'])

    if not a.no_peer:
        if not os.path.exists(UBOOT_BIN):
            raise SystemExit('%s missing: scripts/setup.sh --bench' % UBOOT_BIN)
        env_img = uboot_env(b)
        version = 'unknown'
        with open(UBOOT_BIN, 'rb') as f:
            m = re.search(rb'U-Boot (\d{4}\.\d\d[^ \0]*)', f.read())
            if m:
                version = m.group(1).decode()
        peer = {'version': version, 'runs': []}
        by_case = {(r['case'], r['boot']): r for r in res['cases']}
        envs = {True: uboot_env(b, True), False: uboot_env(b, False)}
        for what, payload, compare in (('demo kernel', 0, 'demo'),
                                       ('demo kernel + 16 MiB payload', 16 * MiB, '16M-1')):
            uimg, size = uboot_image(b, 'kernel-%d' % payload, payload)
            counts = {}
            for verify in (True, False):
                label = what + ('' if verify else ', verify=n')
                progress.start('U-Boot bootm, ' + label)
                counts[verify] = n = run_uboot(b, envs[verify], uimg)
                progress.done('%12d instructions' % n)
                run = {'what': label, 'payload_bytes': payload, 'image_bytes': size,
                       'verify': verify, 'instructions': n,
                       'compare_with': compare + ('-verify' if verify else '') + '/elf'}
                mine = by_case.get((compare + ('-verify' if verify else ''), 'elf'))
                if mine:
                    run['primeload_instructions'] = mine['instructions']
                    run['primeload_vs_uboot'] = mine['instructions'] / n
                peer['runs'].append(run)
            os.remove(uimg)
            # U-Boot's checksum over the uImage against primeload's digests
            # of the same payload.
            uboot_per_byte = (counts[True] - counts[False]) / size
            peer['runs'][-2]['verify_per_byte'] = uboot_per_byte
            mine = by_case.get((compare + '-verify', 'elf'))
            if mine and mine.get('verify_per_byte'):
                peer['runs'][-2]['primeload_verify_per_byte'] = mine['verify_per_byte']
                peer['runs'][-2]['primeload_verify_vs_uboot'] = mine['verify_per_byte'] / uboot_per_byte
        res['peer'] = peer

    if not a.no_wall:
        progress.start('wall clock, demo image x5')
        res['wall_clock'] = wall_clock(b)
        progress.done('median %.3f s' % res['wall_clock']['median_s'])

    if dryrun_wanted:
        res['dryrun'] = dryrun.measure(b.dir, 5, progress)
    res['targets'] = targets(res)

    with open(os.path.join(b.work, 'results.json'), 'w') as f:
        json.dump(res, f, indent=2)
    write_csv(os.path.join(b.work, 'results.csv'), res['cases'])
    png = os.path.join(b.work, 'bench.png')
    plot(b, res, png)

    print_table(res)
    print()
    print('results: %s, %s, %s' % (os.path.join(b.work, 'results.json'),
                                   os.path.join(b.work, 'results.csv'), png))


if __name__ == '__main__':
    try:
        main()
    except Boot_error as e:
        sys.exit('bench: a boot failed: %s' % e)
