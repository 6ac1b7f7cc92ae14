#!/usr/bin/env python3
"""Refresh the README's performance figures from a benchmark run.

    bench/update_readme.py [BUILD_DIR]        (make bench-readme)

Reads BUILD_DIR/bench/results.json (written by `make bench`), rewrites the
part of README.md between the markers "<!-- bench:begin -->" and
"<!-- bench:end -->" and copies BUILD_DIR/bench/bench.png to
docs/bench.png. Nothing else changes; the figures can so not go stale by
hand-editing. A case missing from the results (a partial run with --cases)
is left out of the table.
"""

import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BEGIN, END = '<!-- bench:begin -->', '<!-- bench:end -->'

# (case, boot, text) in the order of the table.
ROWS = [
    ('demo', 'elf', 'demo image'),
    ('demo', 'raw', 'demo image, raw with `-kernel` (moves itself up)'),
    ('demo-noserial', 'elf', 'demo image with `-noserial`'),
    ('demo-ramfb', 'elf', 'demo image with `-device ramfb` (frame buffer cleared)'),
    ('demo-verify', 'elf', 'demo image with `-verify`'),
    ('16M-1', 'elf', '16 MiB in one module'),
    ('16M-1', 'raw', '16 MiB in one module, raw'),
    ('16M-1-verify', 'elf', '16 MiB in one module with `-verify`'),
    ('16M-64', 'elf', '16 MiB in 64 modules'),
    ('64M-1', 'elf', '64 MiB in one module'),
    ('64M-64', 'elf', '64 MiB in 64 modules'),
    ('16M-1-preset', 'elf', '16 MiB + `-presetmem=0x55` on 512 MiB'),
    ('demo-rpi2', 'raw', 'Raspberry Pi 2 demo image, raw on its QEMU machine with its tree'),
    ('demo-opi-pc', 'raw', 'Orange Pi PC demo image, raw on its QEMU machine with its tree (entered in HYP)'),
]


def n(v):
    return '{:,}'.format(v) if isinstance(v, int) else ('-' if v is None else '%.2f' % v)


def block(res):
    by = {(r['case'], r['boot']): r for r in res['cases']}
    out = ['| case (`-m 1G` unless said; ELF at the link address unless raw) '
           '| instructions | floor | ratio to floor |', '|---|---:|---:|---:|']
    for case, boot, text in ROWS:
        r = by.get((case, boot))
        if not r:
            continue
        out.append('| %s | %s | %s | %s |' % (text, n(r['instructions']),
                                              n(r.get('floor_instructions')),
                                              n(r.get('vs_floor'))))
    peer = res.get('peer') or {}
    for p in peer.get('runs', []):
        out.append('| U-Boot %s `bootm`: %s | %s | | |' % (peer.get('version', ''), p['what'],
                                                       n(p['instructions'])))
    out.append('')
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
    s = res['loader_size']
    out.append('Loader: text %s, data %s, bss %s bytes (text + data %.1f KiB).' % (
        n(s['text']), n(s['data']), n(s['bss']), s['text_data'] / 1024))
    if res.get('wall_clock'):
        out.append('Wall clock of a whole demo boot: median %.3f s.' % res['wall_clock']['median_s'])
    return '\n'.join(out) + '\n'


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, 'build'))
    results = os.path.join(build, 'bench', 'results.json')
    if not os.path.exists(results):
        sys.exit('update_readme: %s missing: run make bench first' % results)
    with open(results) as f:
        res = json.load(f)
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
