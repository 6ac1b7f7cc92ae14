"""Module verification ("-verify") end to end: the demo image with the
option boots to both verdicts after one "Verified" line; copies of it with
one payload byte flipped, or with a record's digest string made malformed,
stop before anything moves with a message that names the module and both
digests. Without the option nothing is verified."""

import hashlib
import unittest

import report
from bootlog import Boot_log, demo_image
from images import work_path

VERIFIED = '  Verified 5 modules, '


def patched(img, name, edit):
    """A copy of img with edit(bytearray) applied."""
    with open(img, 'rb') as f:
        data = bytearray(f.read())
    edit(data)
    out = work_path(name + '.img')
    with open(out, 'wb') as f:
        f.write(data)
    return out


class Verify_test(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.img, _ = demo_image('verify', cmdline='primeload -verify')
        cls.plain, _ = demo_image('no-verify')
        cls.info = report.inspect(cls.img)
        cls.by_name = {m.name: m for m in cls.info.modules}

    def file_offset(self, addr):
        return addr - self.info.loader[0]

    def test_good_image_boots_to_both_verdicts(self):
        jobs = {'verify': (report.boot_image, self.img), 'plain': (report.boot_image, self.plain)}
        results = report.run_parallel(jobs)
        out, rc = results['verify']
        log = Boot_log(out)
        self.assertTrue(log.kernel_ok and log.roottask_ok, out)
        total = sum(m.size for m in self.info.modules)
        self.assertIn('%s%d bytes\n' % (VERIFIED, total), out)
        # The check comes before the first module moves.
        self.assertLess(out.index(VERIFIED), out.index('  moving module'), out)
        out, rc = results['plain']
        self.assertTrue(Boot_log(out).kernel_ok, out)
        self.assertNotIn('Verified', out)

    def test_damaged_images_stop_naming_the_module(self):
        hello = self.by_name['hello.txt']
        root = self.by_name['demo-roottask.elf']
        off = self.file_offset(hello.addr)
        good = root.md5.encode()
        # One digit made upper case (or a letter where it has none); one
        # digit short.
        upper = good[:5] + (good[5:6].upper() if good[5:6].isalpha() else b'X') + good[6:]
        short = good[:31] + b'\0'

        def flip(data):
            data[off + 7] ^= 0x01

        def digest(new):
            def edit(data):
                self.assertIn(good, data)
                data[:] = data.replace(good, new)
            return edit

        malformed = ('Module 2 (demo-roottask.elf): malformed MD5 digest "%s" in its record '
                     '(32 lowercase hexadecimal digits expected), computed %s')
        cases = {
            'flipped': flip,
            'upper': digest(upper),
            'short': digest(short),
        }
        imgs = {n: patched(self.img, 'verify-' + n, edit) for n, edit in cases.items()}
        with open(imgs['flipped'], 'rb') as f:
            data = f.read()
        damaged = hashlib.md5(data[off:off + hello.size]).hexdigest()
        messages = {
            'flipped': 'Module 3 (hello.txt): MD5 digest mismatch: expected %s, computed %s'
                       % (hello.md5, damaged),
            'upper': malformed % (upper.decode(), root.md5),
            'short': malformed % (short[:31].decode(), root.md5),
        }
        results = report.run_parallel({n: (report.boot_fatal, img) for n, img in imgs.items()})
        for n, message in messages.items():
            with self.subTest(n):
                before = report.assert_fatal(self, results[n], message)
                self.assertNotIn('moving module', before)
                self.assertNotIn(VERIFIED, before)


if __name__ == '__main__':
    unittest.main()
