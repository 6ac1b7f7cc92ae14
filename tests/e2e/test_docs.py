"""Every command the documentation prints runs as printed.

doc_commands.py finds the commands in README.md, docs/*.md and
demo/README.md; each must have a row in COMMANDS below:

- Run(status, out, file): run with bash from the repository's root (a
  scratch copy of it whose build/ is this build), bounded; the exit status
  must be status, and every text of out must appear in its output, or the
  file must have been made. status None: the command keeps running by
  design (a QEMU that does not end); it passes once its output has
  appeared, and is then stopped. Commands of one group share a scratch
  folder and run one after the other in the documents' order (a later one
  uses what an earlier one made); the groups run side by side.
- Skip(reason): cannot run inside make test; the documents say so in the
  lines around one of its places ("not run by the tests").
- Form(reason): a synopsis with placeholders, not a command to type as it
  stands.

A command no row lists fails the test with the place it is printed: add
its row. A row no document prints any more fails as well.
"""

import collections
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import doc_commands
import images

Run = collections.namedtuple('Run', 'status out file group timeout')
Run.__new__.__defaults__ = ((), None, None, 120)
Skip = collections.namedtuple('Skip', 'reason')
Form = collections.namedtuple('Form', 'reason')

# Both verdicts of a demo boot.
DEMO_OK = ('KERNEL VERDICT: OK', 'ROOTTASK VERDICT: OK')
SKIP_MARK = 'not run by the tests'

COMMANDS = {
    # --- make targets
    'make test': Skip('runs this test itself'),
    'make build': Run(0, group='build'),
    'make demo': Run(0, 'demo: OK', group='build'),
    'make demo BOARD=rpi2': Run(0, 'demo: OK', group='build'),
    'make demo BOARD=opi-pc': Run(0, 'demo: OK', group='build'),
    'make demo BOARD=<board>': Form('<board> stands for a board folder\'s name'),
    'make debug': Skip('gdb on a fixed TCP port (1234) and a terminal'),
    'make debug GDB_PORT=N': Skip('gdb on a TCP port; N stands for its number'),
    'make debug GDB_ARGS="-batch -ex \'break startup(char const*)\' -ex continue -ex bt"':
        Skip('gdb on a fixed TCP port (1234)'),
    'make bench': Skip('the benchmark: minutes of QEMU runs'),
    'make bench-readme': Skip('rewrites README.md and docs/bench.png from the last make bench'),
    'make fuzz': Skip('a clang build of its own and a minute a fuzz target'),
    'make install PREFIX=DIR': Form('DIR stands for the prefix (tests/e2e/test_install.py '
                                    'installs into a scratch prefix)'),
    'cmake --install build --prefix DIR': Form('DIR stands for the prefix'),
    'cmake --build build': Run(0, group='build'),
    'cmake -DPRIMELOAD_BOARD=virt|rpi2|opi-pc|all': Form('one of the boards, or all'),
    'make build && DEMO_SCREEN=docs/ramfb-demo.png ./scripts/run-demo.sh build/bin/demo.img </dev/null':
        Run(0, 'demo: OK', file='docs/ramfb-demo.png', group='build'),
    './scripts/run-demo.sh build/bin/demo.img -fw_cfg name=opt/org.primeload/fb_res,string=1024x768':
        Run(0, 'demo: OK', group='build'),

    # --- QEMU
    'qemu-system-arm -M virt -cpu cortex-a15 -m 1G -nographic -kernel build/bin/demo.img':
        Run(0, DEMO_OK),
    'qemu-system-arm -M virt -cpu cortex-a15 -m 1G -nographic -no-reboot -kernel build/bin/demo.img':
        Run(0, DEMO_OK),
    'qemu-system-arm -M raspi2b -m 1G -nographic -no-reboot -dtb build/dtb/bcm2836-rpi-2-b.dtb '
    '-kernel build/rpi2/bin/demo.img': Run(0, DEMO_OK),
    'qemu-system-arm -M orangepi-pc -m 1G -nographic -no-reboot -dtb '
    'build/dtb/sun8i-h3-orangepi-pc.dtb -kernel build/opi-pc/bin/demo.img': Run(0, DEMO_OK),
    'qemu-system-arm -M virt -kernel IMAGE': Form('IMAGE stands for an image'),
    'qemu-system-arm -M virt -icount shift=0,sleep=off': Form('the options the benchmark '
                                                              'runs QEMU with'),
    'qemu-system-arm -M virt,dumpdtb=virt.dtb -m 256M': Run(0, file='virt.dtb'),

    # --- the Orange Pi PC from an SD card (U-Boot's PSCI cannot power off:
    # QEMU keeps running)
    'scripts/make-sdcard.sh build/opi-pc/bin/demo.img sd.img && qemu-system-arm -M orangepi-pc '
    '-nographic -nic none -drive if=sd,format=raw,file=sd.img':
        Run(None, DEMO_OK + ('poweroff failed',), group='sd'),
    'qemu-system-arm -M orangepi-pc -nographic -nic none -drive if=sd,format=raw,file=sd.img':
        Run(None, DEMO_OK + ('poweroff failed',), group='sd'),
    'scripts/make-sdcard.sh IMAGE OUT [DTB]': Form('IMAGE, OUT and the optional DTB stand for '
                                                   'files'),
    'UBOOT=.../u-boot-sunxi-with-spl.bin scripts/make-sdcard.sh IMAGE sd.img':
        Skip('needs a U-Boot built for the real board'),
    'dd if=sd.img of=/dev/sdX bs=1M conv=fsync': Skip('writes a real SD card'),

    # --- making an image
    'build/bin/primeload-mkimage --loader build/bin/primeload.elf -o my.img --elf my.elf '
    '--kernel build/bin/demo-kernel.elf --pivot0 build/bin/demo-pivot0.elf --roottask '
    '"build/bin/demo-roottask.elf -v" --module demo/files/hello.txt --module '
    '"demo/files/bytes.bin all-byte-values" --cmdline "primeload -modaddr 0x01100000"':
        Run(0, file='my.elf', group='my.img'),
    'build/bin/primeload-mkimage --loader build/bin/primeload.elf -o list.img --list '
    'build/virt/demo.list': Run(0, file='list.img', group='my.img'),
    'build/bin/primeload-mkimage --inspect my.img':
        Run(0, ('"demo-roottask.elf -v"', 'as expected'), group='my.img'),
    'build/bin/primeload-mkimage --loader build/bin/primeload.elf -o /dev/null --list '
    'build/virt/demo.list': Run(0),
    'qemu-system-arm -M virt -cpu cortex-a15 -m 1G -nographic -nic none -kernel my.img':
        Run(0, DEMO_OK, group='my.img'),
    'primeload-mkimage --help': Run(0, 'Usage: primeload-mkimage'),
    'primeload-mkimage --inspect': Form('names the option; the command is above'),
    'primeload-mkimage --inspect IMAGE': Form('IMAGE stands for an image'),
    'primeload-mkimage --list': Form('names the option'),

    # --- the dry run
    'primeload-dryrun IMAGE --dtb TREE [--board virt|rpi2|opi-pc] [--ram SIZE]':
        Form('the synopsis'),
    'primeload-dryrun IMAGE --dtb NEW.dtb --board virt --force-board':
        Form('IMAGE and NEW.dtb stand for the port\'s image and tree'),
    'qemu-system-arm -M virt,dumpdtb=virt.dtb -cpu cortex-a15 -m 256M -nographic':
        Run(0, file='virt.dtb', group='dryrun'),
    'build/bin/primeload-dryrun build/bin/demo.img --dtb virt.dtb':
        Run(0, 'Result: the kernel is entered', group='dryrun'),
    'build/bin/primeload-mkimage --loader build/bin/primeload.elf -o smmu.img --kernel '
    'build/bin/demo-kernel-smmu.elf --pivot0 build/bin/demo-pivot0.elf --roottask '
    'build/bin/demo-roottask.elf': Run(0, file='smmu.img', group='dryrun'),
    'build/bin/primeload-dryrun smmu.img --dtb virt.dtb':
        Run(1, "Result: the boot stops: Error: Microkernel uses SMMU-v3", group='dryrun'),

    # --- an example root task (docs/payloads.md)
    'build/bin/primeload-mkimage --loader build/bin/primeload.elf -o example.img --kernel '
    'build/bin/demo-kernel.elf --pivot0 build/bin/demo-pivot0.elf --roottask '
    '"build/bin/example-roottask.elf -x" --module demo/files/hello.txt --module '
    'demo/files/bytes.bin': Run(0, file='example.img', group='example'),
    'qemu-system-arm -M virt -cpu cortex-a15 -m 1G -nographic -no-reboot -kernel example.img':
        Run(0, ('KERNEL VERDICT: OK', 'EXAMPLE done'), group='example'),
}

# The repository's top level as the scratch copies see it; docs/ is a
# folder of their own (commands write there).
LINKED = ('Makefile', 'CMakeLists.txt', 'bench', 'cmake', 'demo', 'examples', 'fuzz',
          'scripts', 'src', 'tests', 'third_party', 'tools')


def scratch_root():
    d = tempfile.mkdtemp(prefix='primeload-docs-', dir=images.WORK_DIR
                         if os.path.isdir(images.WORK_DIR) else None)
    for name in LINKED:
        src = os.path.join(doc_commands.SOURCE_DIR, name)
        if os.path.exists(src):
            os.symlink(src, os.path.join(d, name))
    os.symlink(images.BUILD_DIR, os.path.join(d, 'build'))
    os.mkdir(os.path.join(d, 'docs'))
    return d


def run(cmd, row, cwd):
    """Run one command; a text saying what went wrong, or None."""
    env = dict(os.environ)
    for k in ('DISPLAY', 'WAYLAND_DISPLAY', 'MAKEFLAGS', 'MFLAGS', 'MAKELEVEL'):
        env.pop(k, None)
    # The tools as the README names them once installed: the build's.
    env['PATH'] = images.BIN_DIR + os.pathsep + env.get('PATH', '')
    outs = (row.out,) if isinstance(row.out, str) else tuple(row.out)
    p = subprocess.Popen(['bash', '-c', cmd], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         start_new_session=True)
    buf = bytearray()
    reader = threading.Thread(target=lambda: [buf.extend(b) for b in iter(
        lambda: p.stdout.read1(4096), b'')], daemon=True)
    reader.start()
    deadline = time.monotonic() + row.timeout
    status = 'running'
    while time.monotonic() < deadline:
        if p.poll() is not None:
            status = p.returncode
            break
        if row.status is None and all(o.encode() in buf for o in outs):
            break
        time.sleep(0.1)
    if p.poll() is None:
        os.killpg(p.pid, 9)
        p.wait()
    reader.join(5)
    p.stdout.close()
    if os.environ.get('PRIMELOAD_DOCS_TIMES'):
        print('%6.1f s  %s' % (row.timeout - (deadline - time.monotonic()), cmd), flush=True)
    text = buf.decode('utf-8', 'replace')
    tail = '\n'.join(text.split('\n')[-30:])
    if status == 'running' and row.status is not None:
        return 'still running after %d s:\n%s' % (row.timeout, tail)
    if row.status is not None and status != row.status:
        return 'exit status %s, not %d:\n%s' % (status, row.status, tail)
    missing = [o for o in outs if o not in text]
    if missing:
        return 'no %r in its output:\n%s' % (missing, tail)
    if row.file and not os.path.exists(os.path.join(cwd, row.file)):
        return 'made no %s:\n%s' % (row.file, tail)
    return None


class Documented_commands(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.where = doc_commands.all_commands()

    def place(self, cmd):
        return ', '.join('%s:%d' % p for p in self.where[cmd])

    def test_every_printed_command_has_a_row(self):
        unlisted = ['%s: `%s`' % (self.place(c), c) for c in self.where if c not in COMMANDS]
        self.assertEqual(unlisted, [], 'commands the docs print but COMMANDS in %s does not '
                         'list; add a row for each (Run: exit status and an output text or a '
                         'file it makes; Skip: why it cannot run here, and say so in the doc; '
                         'Form: a synopsis)' % __file__)
        stale = [c for c in COMMANDS if c not in self.where]
        self.assertEqual(stale, [], 'rows of COMMANDS that no document prints any more')

    def test_commands_that_cannot_run_here_say_so_in_the_doc(self):
        """One of the places that print such a command says so, in the
        lines around it (its paragraph, or the one after its block)."""
        lines_of = {}

        def marked(doc, n):
            if doc not in lines_of:
                with open(os.path.join(doc_commands.SOURCE_DIR, doc)) as f:
                    lines_of[doc] = f.read().split('\n')
            lines = lines_of[doc]
            return SKIP_MARK in ' '.join(l.strip() for l in lines[max(0, n - 5):n + 12])

        unmarked = ['%s: `%s` (%s)' % (self.place(cmd), cmd, row.reason)
                    for cmd, row in COMMANDS.items()
                    if isinstance(row, Skip) and cmd in self.where
                    and not any(marked(doc, n) for doc, n in self.where[cmd])]
        self.assertEqual(unmarked, [], 'say "%s" near one place of each' % SKIP_MARK)

    def test_commands_run_as_printed(self):
        if os.path.realpath(images.BUILD_DIR) != os.path.realpath(
                os.path.join(doc_commands.SOURCE_DIR, 'build')):
            self.skipTest('the docs name build/; this build is %s' % images.BUILD_DIR)
        # Commands in the documents' order, by group; each group in a scratch
        # root of its own, an ungrouped command alone.
        order = sorted((p, c) for c, places in self.where.items() for p in places[:1])
        groups = collections.OrderedDict()
        for _, cmd in order:
            row = COMMANDS.get(cmd)
            if isinstance(row, Run):
                groups.setdefault(row.group or cmd, []).append(cmd)
        results = {}

        slots = threading.Semaphore(6)

        def run_group(cmds):
            slots.acquire()
            root = scratch_root()
            try:
                for cmd in cmds:
                    results[cmd] = run(cmd, COMMANDS[cmd], root)
            finally:
                shutil.rmtree(root, ignore_errors=True)
                slots.release()

        threads = [threading.Thread(target=run_group, args=(cmds,)) for cmds in groups.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        failed = ['%s: `%s`: %s' % (self.place(c), c, r) for c, r in results.items() if r]
        self.assertEqual(failed, [], '\n\n'.join(failed))


if __name__ == '__main__':
    unittest.main()
