"""`cmake --install` into a fresh prefix, and the installed tool at work:
its version and man page, the loaders under share/primeload/, and an image
of the installed loader and the demo programs, inspected and booted."""

import filecmp
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

import images
from bootlog import Boot_log, PLAIN_FILES
from qemu import boot

BUILD_DIR = os.environ.get('PRIMELOAD_BUILD_DIR', os.path.dirname(images.BIN_DIR))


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

    def test_tools_man_page_and_loaders_are_installed(self):
        self.assertTrue(os.access(self.tool, os.X_OK), self.tool)
        if os.path.exists(images.bin_path('primeload-dryrun')):
            self.assertTrue(os.access(self.installed('bin', 'primeload-dryrun'), os.X_OK))

        with open(self.installed('share', 'man', 'man1', 'primeload-mkimage.1')) as f:
            man = f.read()
        self.assertIn('.TH PRIMELOAD-MKIMAGE "1"', man)
        for text in ('\\-\\-inspect', '\\-\\-list', 'primeload-mkimage \\- build and inspect'):
            self.assertIn(text, man)

        # The default board's loaders from build/bin, another board's (built
        # in build/arm-BOARD, products in build/BOARD/bin) into
        # share/primeload/BOARD/, byte for byte.
        built = [(p, self.installed('share', 'primeload', os.path.basename(p)))
                 for p in glob.glob(os.path.join(images.BIN_DIR, 'primeload*.elf'))]
        for p in glob.glob(os.path.join(BUILD_DIR, '*', 'bin', 'primeload*.elf')):
            board = os.path.basename(os.path.dirname(os.path.dirname(p)))
            if os.path.isdir(os.path.join(BUILD_DIR, 'arm-' + board)):
                built.append((p, self.installed('share', 'primeload', board, os.path.basename(p))))
        self.assertIn(images.LOADER, [p for p, _ in built])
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

        i = subprocess.run([self.tool, '--inspect', img], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        self.assertEqual(i.returncode, 0, i.stderr)
        self.assertIn('5 modules', i.stdout)

        out, rc = boot(['-kernel', img])
        log = Boot_log(out)
        self.assertEqual(log.verdict('KERNEL'), 'OK', out)
        self.assertEqual(log.verdict('ROOTTASK'), 'OK', out)
        self.assertEqual(rc, 0, out)


if __name__ == '__main__':
    unittest.main()
