#!/usr/bin/env python3
"""Refresh the README's performance figures from a benchmark run.

    bench/update_readme.py [BUILD_DIR]        (make bench-readme)

Reads BUILD_DIR/bench/results.json (written by `make bench`), rewrites the
part of README.md between the markers "<!-- bench:begin -->" and
"<!-- bench:end -->" and copies BUILD_DIR/bench/bench.png to
docs/bench.png. Nothing else changes; the figures can so not go stale by
hand-editing. A case missing from the results (a partial run with --cases)
is left out of the table.

It refuses a work tree with uncommitted changes (tracked or untracked), and
results that make bench took at another commit or in a tree with
uncommitted changes: the published figures are always a commit's, and the
README names it.
"""

import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BEGIN, END = '<!-- bench:begin -->', '<!-- bench:end -->'

# (case, boot, text) in the order of the table.
ROWS = [
    ('demo', 'elf', 'demo image'),
    ('demo', 'raw', 'demo image, raw with `-kernel` (moves itself up)'),
    ('demo-noserial', 'elf', 'demo image with `-noserial`'),
    ('demo-quiet', 'elf', 'demo image with `-quiet`'),
    ('demo-ramfb', 'elf', 'demo image with `-device ramfb` (frame buffer cleared)'),
    ('demo-verify', 'elf', 'demo image with `-verify`'),
    ('16M-1', 'elf', '16 MiB in one module'),
    ('16M-1', 'raw', '16 MiB in one module, raw'),
    ('16M-1-verify', 'elf', '16 MiB in one module with `-verify`'),
    ('16M-64', 'elf', '16 MiB in 64 modules'),
    ('64M-1', 'elf', '64 MiB in one module'),
    ('64M-64', 'elf', '64 MiB in 64 modules'),
    ('16M-1-preset', 'elf', '16 MiB + `-presetmem=0x55` on 512 MiB'),
]


def n(v):
    return '{:,}'.format(v) if isinstance(v, int) else ('-' if v is None else '%.2f' % v)


def ms(v):
    return '-' if v is None else '%.2f ms' % v


def rows_of(res):
    """(row, text) in the order of the table: the fixed cases, then each
    other board's demo boot, then the trees."""
    by = {(r['case'], r['boot']): r for r in res['cases']}
    out = [(by[(c, b)], t) for c, b, t in ROWS if (c, b) in by]
    for r in res['cases']:
        if 'vs_virt_raw' in r:
            out.append((r, '%s demo image, raw on `%s` with its Debian tree (%.2fx virt\'s raw)' % (
                r['case'][len('demo-'):], r['qemu_args'], r['vs_virt_raw'])))
    for r in res['cases']:
        if 'tree_depth' in r:
            out.append((r, 'demo image, raw, on a tree of %d nodes, depth %d (`%s`)%s' % (
                r['tree_nodes'], r['tree_depth'], r['case'],
                ': %s per node added' % n(round(r['per_node'])) if 'per_node' in r else '')))
    return out


def block(res):
    out = ['| case (`-m 1G` unless said; ELF at the link address unless raw) '
           '| instructions | floor | ratio to floor | on a board |', '|---|---:|---:|---:|---:|']
    for r, text in rows_of(res):
        out.append('| %s | %s | %s | %s | %s |' % (text, n(r['instructions']),
                                                   n(r.get('floor_instructions')),
                                                   n(r.get('vs_floor')), ms(r.get('on_board_ms'))))
    peer = res.get('peer') or {}
    for p in peer.get('runs', []):
        out.append('| U-Boot %s `bootm`: %s | %s | | | |' % (peer.get('version', ''), p['what'],
                                                         n(p['instructions'])))
    out.append('')
    out.append('On a board: the instructions at 1 GHz, one a cycle, plus the bytes the loader '
               'prints at 115200 baud, 10 bits a byte (bench/README.md).')
    for r in res['cases']:
        if 'verify_per_byte' in r:
            out.append('`-verify` on %s: %.2f instructions per verified byte.' % (
                r['case'], r['verify_per_byte']))
    for p in peer.get('runs', []):
        if 'verify_per_byte' in p:
            out.append('U-Boot\'s default image check (%s): %.2f instructions per image byte.'
                       % (p['what'], p['verify_per_byte']))
    sweep = [r for r in res['cases'] if r.get('per_module')]
    if sweep:
        out.append('Each further module (4 KiB payloads, console line included): %s.' % ', '.join(
            '%s instructions at %d modules' % (n(round(r['per_module'])),
                                               r['payload_modules'] + 5) for r in sweep))
    sizes = res.get('loader_sizes') or {'virt': res['loader_size']}
    out.append('Loader text + data: %s.' % ', '.join(
        '%s %s bytes (%.1f KiB)' % (b, n(s['text_data']), s['text_data'] / 1024)
        for b, s in sizes.items()))
    if res.get('wall_clock'):
        out.append('Wall clock of a whole demo boot: median %.3f s.' % res['wall_clock']['median_s'])
    for r in res.get('dryrun', []):
        out.append('Dry run against QEMU (%s, median of %d): %.1f ms against %.1f ms, %.1fx.' % (
            r['case'], r['runs'], r['dryrun_median_s'] * 1e3, r['qemu_median_s'] * 1e3, r['ratio']))
    out.append('')
    out.append('From `make bench` at commit %s.' % res['commit']['head'][:12])
    return '\n'.join(out) + '\n'


def git(*args):
    return subprocess.run(['git', '-C', REPO] + list(args), capture_output=True,
                          text=True).stdout.strip()


def refuse_unclean(res):
    """Stop unless the work tree is clean and the results are this
    commit's."""
    status = git('status', '--porcelain')
    if status:
        sys.exit('update_readme: the work tree has uncommitted changes; commit them, run '
                 'make bench, then make bench-readme:\n' + status)
    head = git('rev-parse', 'HEAD')
    c = res.get('commit') or {}
    if c.get('head') != head or c.get('dirty'):
        sys.exit('update_readme: the results come from %s%s, not from the commit checked out '
                 '(%s): run make bench here first' % (
                     (c.get('head') or 'no commit')[:12],
                     ' with uncommitted changes' if c.get('dirty') else '', head[:12]))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, 'build'))
    results = os.path.join(build, 'bench', 'results.json')
    if not os.path.exists(results):
        sys.exit('update_readme: %s missing: run make bench first' % results)
    with open(results) as f:
        res = json.load(f)
    refuse_unclean(res)
    readme = os.path.join(REPO, 'README.md')
    with open(readme) as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        sys.exit('update_readme: README.md has no %s ... %s section' % (BEGIN, END))
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(readme, 'w') as f:
        f.write(head + BEGIN + '\n' + block(res) + END + tail)
    png = os.path.join(build, 'bench', 'bench.png')
    if os.path.exists(png):
        shutil.copyfile(png, os.path.join(REPO, 'docs', 'bench.png'))
    print('update_readme: README.md and docs/bench.png refreshed from %s' % results)


if __name__ == '__main__':
    main()
