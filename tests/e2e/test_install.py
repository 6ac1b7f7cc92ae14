"""`cmake --install` into a fresh prefix, and the installed tools at work:
plain builds (no sanitizer, no build path inside), their versions and man
pages, the loaders under share/primeload/, an image of the installed loader
and the demo programs, inspected and booted, and the image tool's memory
for one large module."""

import filecmp
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import boards
import images
from bootlog import Boot_log, PLAIN_FILES
from qemu import boot

BUILD_DIR = os.environ.get('PRIMELOAD_BUILD_DIR', os.path.dirname(images.BIN_DIR))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = ('primeload-mkimage', 'primeload-dryrun')
MiB = 1 << 20


class Install(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix='prefix-', dir=images.work_path(''))
        p = subprocess.run(['cmake', '--install', BUILD_DIR, '--prefix', cls.prefix],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            raise AssertionError('cmake --install failed:\n' + p.stdout)
        cls.tool = os.path.join(cls.prefix, 'bin', 'primeload-mkimage')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_tools_are_plain_builds_without_build_paths(self):
        for name in TOOLS:
            with self.subTest(name):
                path = self.installed('bin', name)
                self.assertTrue(os.access(path, os.X_OK), path)
                needed = subprocess.run(['readelf', '-d', path], stdout=subprocess.PIPE,
                                        text=True, check=True).stdout
                self.assertNotRegex(needed, r'lib(a|ub)san', 'a sanitizer build')
                with open(path, 'rb') as f:
                    data = f.read()
                for d in {os.path.realpath(BUILD_DIR), os.path.realpath(SOURCE_DIR)}:
                    self.assertNotIn(d.encode(), data, 'a build path inside')
                v = subprocess.run([path, '--version'], stdout=subprocess.PIPE, text=True)
                self.assertEqual(v.returncode, 0)
                self.assertRegex(v.stdout, r'^%s \(primeload\) \S+\n$' % name)

    def test_man_pages_and_loaders_are_installed(self):
        pages = {}
        for name in TOOLS:
            with open(self.installed('share', 'man', 'man1', name + '.1')) as f:
                pages[name] = f.read()
            with self.subTest(name):
                self.assertIn('.TH %s "1"' % name.upper(), pages[name])
                for section in ('.SH "EXIT STATUS"', '.SH EXAMPLES', '.SH "SEE ALSO"'):
                    self.assertIn(section, pages[name])
        man = pages['primeload-mkimage']
        for text in ('\\-\\-inspect', '\\-\\-list', 'primeload-mkimage \\- build and inspect'):
            self.assertIn(text, man)
        # The list-file syntax one entry a line, each a tagged paragraph.
        for entry in ('kernel PATH [ARGS]', 'pivot0 PATH [ARGS]', 'roottask PATH [ARGS]',
                      'module PATH [ARGS]', 'cmdline TEXT'):
            self.assertIn('\n.TP\n%s\n' % entry, man)

        # The default board's loaders from build/bin, another board's (built
        # in build/arm-BOARD, products in build/BOARD/bin) into
        # share/primeload/BOARD/, byte for byte.
        built = [(p, self.installed('share', 'primeload', os.path.basename(p)))
                 for p in glob.glob(os.path.join(images.BIN_DIR, 'primeload*.elf'))]
        for p in glob.glob(os.path.join(BUILD_DIR, '*', 'bin', 'primeload*.elf')):
            board = os.path.basename(os.path.dirname(os.path.dirname(p)))
            if (board != boards.default_name()
                    and os.path.isdir(os.path.join(BUILD_DIR, 'arm-' + board))):
                built.append((p, self.installed('share', 'primeload', board, os.path.basename(p))))
        self.assertIn(os.path.realpath(images.LOADER), [os.path.realpath(p) for p, _ in built])
        for src, dst in built:
            with self.subTest(dst):
                self.assertTrue(filecmp.cmp(src, dst, shallow=False), dst)

    def test_the_installed_tool_builds_an_image_that_boots(self):
        v = subprocess.run([self.tool, '--version'], stdout=subprocess.PIPE, text=True)
        self.assertEqual(v.returncode, 0)
        self.assertTrue(v.stdout.startswith('primeload-mkimage (primeload) '), v.stdout)

        img = images.work_path('installed.img')
        cmd = [self.tool, '--loader', self.installed('share', 'primeload', 'primeload.elf'),
               '-o', img, '--kernel', images.bin_path('demo-kernel.elf'),
               '--pivot0', images.bin_path('demo-pivot0.elf'),
               '--roottask', images.bin_path('demo-roottask.elf')]
        for path, args in PLAIN_FILES:
            cmd += ['--module', (path + ' ' + args) if args else path]
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, '')
        self.assertRegex(p.stdout, r'^%s: raw image of %d bytes for board virt, 5 modules '
                         r'\(kernel demo-kernel.elf, pivot0 demo-pivot0.elf, roottask '
                         r'demo-roottask.elf, 2 more; \d+ payload bytes\)\n$'
                         % (re.escape(img), os.path.getsize(img)))

        i = subprocess.run([self.tool, '--inspect', img], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        self.assertEqual(i.returncode, 0, i.stderr)
        self.assertIn('5 modules', i.stdout)
        self.assertIn('\nboard: virt\n', i.stdout)
        self.assertRegex(i.stdout, r'\nbuild id: [0-9a-f]{32}\n')

        out, rc = boot(['-kernel', img])
        log = Boot_log(out)
        self.assertEqual(log.verdict('KERNEL'), 'OK', out)
        self.assertEqual(log.verdict('ROOTTASK'), 'OK', out)
        self.assertEqual(rc, 0, out)

    def test_the_tool_holds_a_large_module_once(self):
        """A 100 MiB module into both outputs: the tool's peak memory stays
        within the module's size plus 8 MiB. (The peak the kernel reports
        for a child counts its parent's up to the exec as well: this test
        holds no more than 1 MiB of the module at a time.)"""
        # On a RAM file system where there is one: the tool syncs what it
        # writes, and 200 MiB synced to a disk slow down the tests beside.
        shm = '/dev/shm'
        where = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else images.work_path('')
        work = tempfile.mkdtemp(prefix='primeload-large-', dir=where)
        try:
            big = os.path.join(work, 'big.bin')
            chunk = bytes(range(256)) * (MiB // 256)
            with open(big, 'wb') as f:
                for _ in range(100):
                    f.write(chunk)
            p = subprocess.Popen([self.tool, '--loader', images.LOADER,
                                  '-o', os.path.join(work, 'big.img'),
                                  '--elf', os.path.join(work, 'big.elf'),
                                  '--kernel', images.bin_path('demo-kernel.elf'),
                                  '--module', big],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            err = p.stderr.read()
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = 0
            self.assertEqual(os.waitstatus_to_exitcode(status), 0, err)
            peak = usage.ru_maxrss * 1024
            self.assertLessEqual(peak, 108 * MiB, 'peak memory %.1f MiB' % (peak / MiB))
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
