"""Every Debian tree of each board's family (the board description's
BOARD_DTB_FAMILY, read from the trees setup fetched into build/dtb): the
board's demo image boots raw on the board's QEMU machine with each of them,
every UART QEMU has connected (to a file each), so that whichever UART the
tree names shows the boot.

A tree whose /chosen/stdout-path (or, without one, alias serial0) names an
enabled UART of the kind the board drives must reach both verdicts there:
on the serial port QEMU wires to that UART where the description lists the
machine's UARTs in -serial order (BOARD_QEMU_UARTS), on some port otherwise.
The others are listed, with the reason, in the test's output (the loader
then takes the board's own UART). The dry run goes first, on every tree: a
tree on which it sees the boot stop is not booted (its stop is the reason
listed), and where QEMU boots, the console the dry run's loader describes
to the kernel must be the one QEMU's does. The runs go in parallel.
"""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import boards
import images
import qemu
from bootlog import Boot_log

DRYRUN = images.bin_path('primeload-dryrun')

# As many -serial ports as any machine has UARTs (QEMU ignores the rest).
PORTS = 8
BOOT_TIMEOUT = 60
KOPTS_BASE = re.compile(r'KERNEL kopts uart .*base_address=0x([0-9a-f]+)')

# The "compatible" entries of the UARTs each driver takes.
KINDS = {
    'imx': ('fsl,imx21-uart', 'fsl,imx6q-uart'),
    'pl011': ('arm,pl011',),
    '16550': ('snps,dw-apb-uart', 'ns16550a'),
}


def fdtget(tree, node, prop, kind='s'):
    r = subprocess.run(['fdtget', '-t', kind, tree, node, prop], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def console_of(tree, uart_kind):
    """(node path, reason): the UART the tree names as its console, and why
    the loader cannot take it (None: it can)."""
    sp = fdtget(tree, '/chosen', 'stdout-path')
    name = sp.split(':')[0] if sp else 'serial0'
    path = name if name.startswith('/') else fdtget(tree, '/aliases', name)
    if not path:
        return None, 'names no console (stdout-path %r)' % sp
    status = fdtget(tree, path, 'status')
    if status not in (None, 'okay', 'ok'):
        return path, 'its console %s is "%s"' % (path, status)
    compatible = (fdtget(tree, path, 'compatible') or '').split()
    if not set(compatible) & set(KINDS[uart_kind]):
        return path, 'its console %s is %s, not a UART the board drives' % (
            path, ' '.join(compatible) or 'without "compatible"')
    if uart_kind == '16550' and fdtget(tree, path, 'reg-io-width', 'u') != '4':
        return path, 'its console %s has no 32-bit registers' % path
    return path, None


def dry_run(board, tree, work):
    """The dry run's kernel UART base address, or (None, its stop or why it
    could not run)."""
    out = os.path.join(work, 'dryrun.json')
    # QEMU writes its own memory node: the RAM size it runs the board with.
    args = list(board.qemu_args)
    ram = args[args.index('-m') + 1] if '-m' in args else '128M'
    p = subprocess.run([DRYRUN, board.bin_path('demo.img'), '--dtb', tree, '--board', board.name,
                        '--ram', ram, '--json', out], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True)
    if not os.path.exists(out):
        return None, 'the dry run cannot run it: ' + p.stderr.strip()
    with open(out) as f:
        rec = json.load(f)
    if rec.get('outcome') == 'unmodelled_console':
        return None, 'the dry run cannot tell: it models no UART at the console the tree names'
    if rec.get('outcome') != 'kernel':
        return None, 'the dry run stops: %s' % rec.get('stop_message')
    return int(rec['kernel_options']['uart']['base_address'], 16), None


def boot(board, tree, work):
    """Boot the board's demo image on tree; the text of each serial port."""
    ports = [os.path.join(work, 'serial%d' % i) for i in range(PORTS)]
    serial = []
    for p in ports:
        serial += ['-serial', 'file:' + p]
    cmd = qemu.command(['-display', 'none', '-monitor', 'none'] + serial
                       + ['-dtb', tree, '-kernel', board.bin_path('demo.img')],
                       board=board, console=False)
    try:
        subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=BOOT_TIMEOUT)
    except subprocess.TimeoutExpired:
        pass
    texts = []
    for p in ports:
        with open(p, 'rb') as f:
            texts.append(f.read().decode('utf-8', 'replace').replace('\r\n', '\n'))
    return texts


class Families(unittest.TestCase):

    def test_every_tree_of_each_family_boots(self):
        work = tempfile.mkdtemp(prefix='primeload-families-')
        self.addCleanup(shutil.rmtree, work, True)
        runs = []
        for name in boards.names():
            b = boards.board(name)
            if not b.dtb_family or not os.path.exists(b.bin_path('demo.img')):
                continue
            for tree in b.family_trees():
                runs.append((b, tree))
        self.assertTrue(runs, 'no family trees in build/dtb (scripts/setup.sh)')

        def one(i):
            b, tree = runs[i]
            d = os.path.join(work, str(i))
            os.mkdir(d)
            predicted, stop = dry_run(b, tree, d)
            if stop and stop.startswith('the dry run stops'):
                return predicted, stop, [''] * PORTS
            return predicted, stop, boot(b, tree, d)

        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            results = list(pool.map(one, range(len(runs))))

        booted, tried, others = {}, {}, []
        for (b, tree), (predicted, stop, texts) in zip(runs, results):
            name = os.path.basename(tree)
            tried[b.name] = tried.get(b.name, 0) + 1
            path, why = console_of(tree, b.uart_kind)
            if stop and stop.startswith('the dry run stops'):
                why = (why + '; ' if why else '') + stop
            ok = [i for i, t in enumerate(texts)
                  if Boot_log(t).kernel_ok and Boot_log(t).roottask_ok]
            if ok:
                booted[b.name] = booted.get(b.name, 0) + 1
            if why:
                others.append('%s %s: %s; %s' % (
                    b.name, name, why, 'booted on the board\'s UART' if ok else 'did not boot'))
                continue
            with self.subTest(board=b.name, tree=name):
                self.assertTrue(ok, '%s: no verdicts on any port:\n%s' % (
                    name, '\n'.join('--- serial%d\n%s' % (i, t[-2000:])
                                    for i, t in enumerate(texts) if t)))
                # The port QEMU wires to the UART the options page names.
                uarts = getattr(b, 'qemu_uarts', [])
                uarts = [int(u, 0) for u in (uarts.split() if isinstance(uarts, str) else uarts)]
                m = KOPTS_BASE.search(texts[ok[0]]) if ok else None
                if m and predicted is not None:
                    self.assertEqual(int(m.group(1), 16), predicted,
                                     '%s: the dry run describes another console' % name)
                if uarts and m:
                    base = int(m.group(1), 16)
                    self.assertIn(base, uarts, name)
                    self.assertEqual(ok, [uarts.index(base)], name)
        print('\nfamily trees that boot / tried: %s' % ', '.join(
            '%s %d/%d' % (n, booted.get(n, 0), tried[n]) for n in sorted(tried)))
        for line in others:
            print('  ' + line)


if __name__ == '__main__':
    unittest.main()
