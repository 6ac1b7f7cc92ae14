"""The scripts that write a user's path or use a shared resource:
scripts/make-sdcard.sh never touches a device node it is not told to write
(and then only a whole removable disk nobody mounted) and refuses another
board's image, naming the board it is for; scripts/debug-demo.sh (make
debug) stops at once on a port another program listens on, runs any
board's machine, and logs the console where make demo's log stays;
scripts/run.sh boots any image on a board's machine and shows the console
as it comes.
"""

import os
import socket
import stat
import subprocess
import tempfile
import unittest

import boards
import images
from bootlog import SOURCE_DIR

MAKE_SDCARD = os.path.join(SOURCE_DIR, 'scripts', 'make-sdcard.sh')
DEBUG_DEMO = os.path.join(SOURCE_DIR, 'scripts', 'debug-demo.sh')
RUN = os.path.join(SOURCE_DIR, 'scripts', 'run.sh')
SDCARD_BOARD = 'opi-pc'


def run(cmd, timeout=60, **env):
    e = dict(os.environ, PRIMELOAD_MKIMAGE=images.MKIMAGE, **env)
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=timeout, env=e)


class Make_sdcard(unittest.TestCase):

    def setUp(self):
        self.img = boards.board(SDCARD_BOARD).bin_path('demo.img')
        if not os.path.exists(self.img):
            self.skipTest('no %s build' % SDCARD_BOARD)
        self.dir = tempfile.mkdtemp(dir=images.work_path(''))

    def test_a_device_node_is_never_touched(self):
        node = os.path.join(self.dir, 'sdX')
        try:
            os.mknod(node, 0o600 | stat.S_IFBLK, os.makedev(7, 200))
        except PermissionError:
            self.skipTest('mknod needs privileges this run does not have')
        before = os.lstat(node)
        cases = [
            ('named as the output', [MAKE_SDCARD, self.img, node],
             'a block device; not touched (a card is written only with --device %s)' % node),
            # Not a disk the system knows (no /sys/class/block entry): refused.
            ('named by --device', [MAKE_SDCARD, '--device', node, self.img],
             'cannot tell what disk it is; nothing written'),
        ]
        for name, cmd, words in cases:
            with self.subTest(name):
                p = run(cmd)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn(words, p.stderr)
                after = os.lstat(node)
                self.assertTrue(stat.S_ISBLK(after.st_mode), 'the node is still a device')
                self.assertEqual((after.st_ino, after.st_rdev, after.st_mtime_ns),
                                 (before.st_ino, before.st_rdev, before.st_mtime_ns))
        self.assertEqual(sorted(os.listdir(self.dir)), ['sdX'], 'nothing left beside it')

    def test_another_boards_image_is_refused_with_its_board(self):
        out = os.path.join(self.dir, 'card.img')
        with open(out, 'wb') as f:
            f.write(b'the old card')
        for board in boards.names():
            img = boards.board(board).bin_path('demo.img')
            if board == SDCARD_BOARD or not os.path.exists(img):
                continue
            with self.subTest(board):
                p = run([MAKE_SDCARD, img, out])
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn('%s: an image for %s, not for %s' % (img, board, SDCARD_BOARD),
                              p.stderr)
                with open(out, 'rb') as f:
                    self.assertEqual(f.read(), b'the old card')
        p = run([MAKE_SDCARD, self.img, out])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn('image for %s' % SDCARD_BOARD, p.stdout)
        self.assertEqual(os.path.getsize(out), 32 << 20)
        self.assertEqual(sorted(os.listdir(self.dir)), ['card.img'])


class Debug_demo(unittest.TestCase):

    def test_a_busy_port_stops_it_at_once(self):
        with socket.socket() as s:
            s.bind(('127.0.0.1', 0))
            s.listen(1)
            port = s.getsockname()[1]
            img = images.work_path('debug-busy.img')
            with open(images.bin_path('demo.img'), 'rb') as f, open(img, 'wb') as o:
                o.write(f.read())
            p = run([DEBUG_DEMO, img, images.LOADER], timeout=20, GDB_PORT=str(port),
                    GDB_ARGS='-batch')
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn('port %d is in use, set GDB_PORT' % port, p.stderr)
        self.assertFalse(os.path.exists(img[:-4] + '.debug.log'), 'QEMU was started')

    def test_any_board_its_machine_and_its_own_log(self):
        # A free port, gdb in batch mode: it connects, reads the PC, ends.
        with socket.socket() as s:
            s.bind(('127.0.0.1', 0))
            port = s.getsockname()[1]
        for board in ('rpi2', boards.default_name()):
            b = boards.board(board)
            if not os.path.exists(b.bin_path('demo.img')):
                continue
            with self.subTest(board):
                img = images.work_path('debug-%s.img' % board)
                with open(b.bin_path('demo.img'), 'rb') as f, open(img, 'wb') as o:
                    o.write(f.read())
                demo_log = img[:-4] + '.serial.log'
                with open(demo_log, 'w') as f:
                    f.write('make demo\'s log\n')
                p = run([DEBUG_DEMO, img, b.bin_path('primeload.elf'), board], timeout=60,
                        GDB_PORT=str(port), GDB_ARGS="-batch -ex 'info registers pc'",
                        DEMO_DTB_DIR=images.DTB_DIR)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn('board: %s' % board, p.stdout)
                self.assertRegex(p.stdout, r'pc\s+0x[0-9a-f]+')
                with open(demo_log) as f:
                    self.assertEqual(f.read(), 'make demo\'s log\n')
                self.assertTrue(os.path.exists(img[:-4] + '.debug.log'))

    def test_make_debug_passes_board_and_image(self):
        p = subprocess.run(['make', '-n', '-C', SOURCE_DIR, 'debug', 'BOARD=rpi2',
                            'IMAGE=my.img', 'BUILD=' + images.BUILD_DIR],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn('./scripts/debug-demo.sh my.img %s/rpi2/bin/primeload.elf rpi2'
                      % images.BUILD_DIR, p.stdout)


class Run_script(unittest.TestCase):

    def test_any_image_on_any_board_shown_as_it_comes(self):
        for board in boards.names():
            b = boards.board(board)
            img = b.bin_path('demo.img')
            if not os.path.exists(img) or (b.dtb and not os.path.exists(
                    os.path.join(images.DTB_DIR, b.dtb))):
                continue
            with self.subTest(board):
                p = run([RUN, img, board], timeout=120, RUN_TIMEOUT='60',
                        DEMO_DTB_DIR=images.DTB_DIR)
                self.assertIn('Kx Primeloader', p.stdout, p.stderr)
                self.assertIn('KERNEL VERDICT: OK', p.stdout)
                self.assertIn('ROOTTASK VERDICT: OK', p.stdout)
        p = run([RUN, images.bin_path('demo.img'), 'no-such-board'])
        self.assertEqual(p.returncode, 2)
        self.assertIn("unknown board 'no-such-board'", p.stderr)

    def test_an_image_that_is_no_file_stops_each_script_with_one_line(self):
        dir = tempfile.mkdtemp(dir=images.work_path(''))
        folder = os.path.join(dir, 'folder.img')
        os.mkdir(folder)
        fifo = os.path.join(dir, 'fifo.img')
        os.mkfifo(fifo)
        missing = os.path.join(dir, 'missing.img')
        for script, name in ((RUN, 'run'), (os.path.join(SOURCE_DIR, 'scripts', 'run-demo.sh'),
                                            'run-demo'), (DEBUG_DEMO, 'debug-demo')):
            for img, words in ((missing, 'no such file'), (folder, 'not a regular file'),
                               (fifo, 'not a regular file')):
                with self.subTest(script=name, image=os.path.basename(img)):
                    args = [script, img] + ([images.LOADER] if script == DEBUG_DEMO else [])
                    p = run(args, timeout=30)
                    self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                    self.assertEqual(p.stderr, '%s: %s: %s\n' % (name, img, words))
        self.assertEqual(sorted(os.listdir(dir)), ['fifo.img', 'folder.img'],
                         'no log beside the image')


if __name__ == '__main__':
    unittest.main()
