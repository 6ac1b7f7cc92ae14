#!/usr/bin/env python3
"""The dry run against QEMU: wall-clock time to the kernel's entry, and the
dry run's peak memory.

For each case the demo image boots RUNS times (5) in qemu-system-arm (from the
start of the process until the console shows "Starting kernel") and RUNS
times in primeload-dryrun over the tree QEMU dumps for the same machine
(the whole process). The medians, their ratio and the largest resident set
of the dry runs are printed as a table and kept in
BUILD_DIR/bench/dryrun.json.

    dryrun.py BUILD_DIR [--runs N]

bench.py runs the same cases (measure()) and puts them in its table.

A benchmark, not a test: it fails only when a boot does not reach the
kernel, never on a number.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

# The one QEMU launcher and the boards' descriptions (tests/e2e).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                'tests', 'e2e'))
import qemu  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU = os.environ.get('QEMU', 'qemu-system-arm')
STARTING = b'  Starting kernel '
TIMEOUT = 60

# name, -m, loader command line (None: the demo image as built)
CASES = [
    ('demo, 256 MiB', '256M', None),
    ('demo, 3 GiB', '3G', None),
    ('demo, 3 GiB, -presetmem', '3G', 'primeload -presetmem=0x5a'),
]


def qemu_to_kernel(img, mem):
    """Seconds from QEMU's start until the console shows "Starting kernel"."""
    t0 = time.monotonic()
    p = subprocess.Popen(qemu.command(['-kernel', img], mem=mem),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    buf = b''
    try:
        while STARTING not in buf or not buf[buf.index(STARTING):].count(b'\n'):
            chunk = p.stdout.read1(4096)
            if not chunk or time.monotonic() - t0 > TIMEOUT:
                raise RuntimeError('QEMU did not reach the kernel:\n' + buf.decode('utf-8', 'replace'))
            buf += chunk
        return time.monotonic() - t0
    finally:
        p.kill()
        p.wait()


def dry_run(dryrun, img, tree):
    """(seconds, peak resident set in KiB) of one dry run to the kernel."""
    t0 = time.monotonic()
    p = subprocess.Popen([dryrun, img, '--dtb', tree], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - t0
    if p.returncode != 0:
        raise RuntimeError('the dry run of %s did not reach the kernel (status %d)'
                           % (img, p.returncode))
    return seconds, usage.ru_maxrss


def image_for(build, name, cmdline):
    bin_dir = os.path.join(build, 'bin')
    if cmdline is None:
        return os.path.join(bin_dir, 'demo.img')
    out = os.path.join(build, 'bench', 'dryrun-%s.img' % name.replace(' ', '').replace(',', '-'))
    list_file = os.path.join(build, qemu.boards.default_name(build), 'demo.list')
    with open(list_file) as f:
        lines = [l for l in f if not l.startswith('cmdline ')]
    own_list = out + '.list'
    with open(own_list, 'w') as f:
        f.writelines(lines + ['cmdline %s\n' % cmdline])
    subprocess.run([os.path.join(bin_dir, 'primeload-mkimage'), '--loader',
                    os.path.join(bin_dir, 'primeload.elf'), '--list', own_list, '-o', out],
                   check=True, cwd=bin_dir, stdout=subprocess.DEVNULL)
    return out


def measure(build, runs=5, progress=None):
    """One row a case: the medians of runs boots in QEMU and in the dry run,
    their ratio, the dry runs' peak resident set. progress (bench.py's)
    is told of each case."""
    build = os.path.abspath(build)
    os.environ['PRIMELOAD_BUILD_DIR'] = build
    out_dir = os.path.join(build, 'bench')
    os.makedirs(out_dir, exist_ok=True)
    dryrun = os.path.join(build, 'bin', 'primeload-dryrun')
    rows = []
    for name, mem, cmdline in CASES:
        if progress:
            progress.start('dry run vs QEMU: ' + name)
        img = image_for(build, name, cmdline)
        tree = os.path.join(out_dir, 'machine-%s.dtb' % mem)
        subprocess.run(qemu.command(mem=mem, machine_opts=['dumpdtb=' + tree]),
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        boots = [qemu_to_kernel(img, mem) for _ in range(runs)]
        dry = [dry_run(dryrun, img, tree) for _ in range(runs)]
        q, d = statistics.median(boots), statistics.median(s for s, _ in dry)
        rows.append(dict(case=name, qemu_median_s=q, dryrun_median_s=d, ratio=q / d,
                         dryrun_peak_rss_kib=max(k for _, k in dry), runs=runs))
        if progress:
            progress.done('%.1fx' % (q / d))
    with open(os.path.join(out_dir, 'dryrun.json'), 'w') as f:
        json.dump(rows, f, indent=2)
    return rows


def print_rows(rows):
    print('\nDry run against QEMU, wall clock to the kernel\'s entry (median of %d runs)'
          % rows[0]['runs'])
    print('%-28s %10s %10s %7s %14s' % ('case', 'QEMU', 'dry run', 'ratio', 'dry-run peak'))
    for r in rows:
        print('%-28s %8.1fms %8.1fms %6.1fx %11.1f MiB'
              % (r['case'], r['qemu_median_s'] * 1e3, r['dryrun_median_s'] * 1e3, r['ratio'],
                 r['dryrun_peak_rss_kib'] / 1024))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('build')
    ap.add_argument('--runs', type=int, default=5)
    a = ap.parse_args()
    print_rows(measure(a.build, a.runs))
    return 0


if __name__ == '__main__':
    sys.exit(main())
