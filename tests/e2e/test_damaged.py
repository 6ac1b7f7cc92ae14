"""The dry run against QEMU on damaged images: each case of damage.py boots
the demo image with one field or place damaged in qemu-system-arm (virt,
256 MiB) and in the dry run, and both must end the same way (the kernel
entered at the same address, the boot stopped with the same failure's
first line, or no word at all) with the same console. The cases that
damage the image's first instructions or the loader's own code are out of
any simulation of the loader's C++ code: they are listed, and run, but not
held to agree.
"""

import json
import os
import subprocess
import time
import unittest

import damage
import images
import test_dryrun
from bootlog import KEY_PROMPT, STARTING, parallel
from qemu import Qemu

# Nothing on the console for this long after the last byte (FIRST before
# the first one, for a loaded machine): the boot waits for good.
QUIET = 5.0
FIRST = 30.0


def qemu_outcome(img):
    with Qemu(['-kernel', img], mem='256M', verdicts=False) as q:
        last, seen = time.time(), ''
        while True:
            out = q.output
            if KEY_PROMPT in out:
                return 'stopped', out[:out.index(KEY_PROMPT) + len(KEY_PROMPT)]
            if STARTING in out and '\n' in out[out.index(STARTING):]:
                i = out.index(STARTING)
                return 'kernel', out[:out.index('\n', i) + 1]
            if out != seen:
                last, seen = time.time(), out
            elif time.time() - last > (QUIET if out else FIRST) or not q.running:
                return 'hung', out
            time.sleep(0.05)


def dry_outcome(img, tree, json_path):
    p = subprocess.run([test_dryrun.DRYRUN_TABLE, img, '--dtb', tree, '--json', json_path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=120)
    if p.returncode == 2:
        return 'refused', p.stderr.strip(), None
    with open(json_path) as f:
        rec = json.load(f)
    return rec['outcome'], rec['console'].replace('\r\n', '\n'), rec


def first_line(text):
    return test_dryrun.demo_summary.stop_message(text)


class Damaged_images(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.made = damage.write_all(images.work_path('damaged'))
        tree = test_dryrun.dump_tree(test_dryrun.Case('raw', '256M'))

        def both(item):
            name, (path, case) = item
            q = qemu_outcome(path)
            d = dry_outcome(path, tree, images.work_path('damaged/%s.json' % name))
            return name, (q, d)

        cls.results = dict(parallel(both, sorted(cls.made.items()),
                                    workers=max(4, (os.cpu_count() or 8) // 2)))

    def test_the_dry_run_ends_as_qemu_does(self):
        for name, (path, case) in sorted(self.made.items()):
            if case.sim_blind:
                continue
            with self.subTest(name, what=case.what):
                (q_out, q_console), (d_out, d_console, rec) = self.results[name]
                self.assertEqual(d_out, q_out, d_console)
                if q_out == 'stopped':
                    self.assertEqual(rec['stop_message'], first_line(q_console))
                self.assertEqual(test_dryrun.without_build_line(d_console),
                                 test_dryrun.without_build_line(q_console))


if __name__ == '__main__':
    unittest.main()
