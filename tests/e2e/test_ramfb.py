"""The ramfb frame buffer on QEMU's virt machine, end to end: what the
kernel finds in the boot information record (VBE fields and flag), where the
loader puts the frame buffer (".fb" at the top of RAM on a 2 MiB boundary,
".vbe" in the lowest free page), the resolution file, the root task's test
pattern as the display shows it (screendump through the monitor), a machine
without the display, and the demo script (scripts/run-demo.sh) as `make
demo` runs it without a terminal.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import zlib
from concurrent.futures import ThreadPoolExecutor

import images
from bootlog import DRAWN, KEY_PROMPT, STARTING, WAITKEY_PROMPT, Boot_log, numbers
from qemu import Qemu

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
RUN_DEMO = os.path.join(SOURCE_DIR, 'scripts', 'run-demo.sh')
QEMU = os.environ.get('QEMU', 'qemu-system-arm')

RES_FILE = 'opt/org.primeload/fb_res'
RAM_START = 0x40000000
MIB = 1 << 20
FB_ALIGN = 2 * MIB
PAGE = 0x1000
VBE_FLAG = 0x800

# The root task's picture: a white border, inside it eight bars.
WHITE = (255, 255, 255)
BARS = [WHITE, (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]


def align_up(v, a):
    return (v + a - 1) & ~(a - 1)


def align_down(v, a):
    return v & ~(a - 1)


# -- images and boots -------------------------------------------------------

def demo_file(name):
    return os.path.join(SOURCE_DIR, 'demo', 'files', name)


def pack(name, roottask_args=None, roottask=True):
    """The demo image (kernel, pivot0, root task, the two plain files);
    roottask_args are the root task's arguments, roottask=False leaves it
    out. Returns the raw image's path."""
    out = images.work_path(name + '.img')
    cmd = [images.MKIMAGE, '--loader', images.LOADER, '-o', out, '--cmdline', 'primeload',
           '--kernel', images.bin_path('demo-kernel.elf'),
           '--pivot0', images.bin_path('demo-pivot0.elf')]
    if roottask:
        arg = images.bin_path('demo-roottask.elf')
        if roottask_args:
            arg += ' ' + roottask_args
        cmd += ['--roottask', arg]
    cmd += ['--module', demo_file('hello.txt'),
            '--module', demo_file('bytes.bin') + ' all-byte-values']
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return out


def res_string(text):
    """QEMU arguments for a resolution file with this text."""
    return ['-fw_cfg', 'name=%s,string=%s' % (RES_FILE, text)]


def res_bytes(name, data):
    """QEMU arguments for a resolution file with these bytes (line ends and
    commas, which string= cannot carry)."""
    path = images.work_path(name)
    with open(path, 'wb') as f:
        f.write(data)
    return ['-fw_cfg', 'name=%s,file=%s' % (RES_FILE, path)]


def boot(img, extra=(), mem='1G', timeout=30):
    """Boot until QEMU ends; (console text, exit status or None)."""
    with Qemu(['-kernel', img] + list(extra), mem=mem) as q:
        rc = q.wait_exit(timeout)
        return q.output, rc


def boot_all(jobs):
    """{name: (img, extra, mem)} booted side by side: {name: (text, rc)}."""
    with ThreadPoolExecutor(max_workers=max(1, min(8, len(jobs)))) as ex:
        futs = {name: ex.submit(boot, *job) for name, job in jobs.items()}
        return {name: f.result() for name, f in futs.items()}


# -- pictures ---------------------------------------------------------------

def expected_rows(width, height):
    """The root task's pattern as RGB rows (bytes)."""
    border = 8 if width >= 64 and height >= 64 else 1
    edge = bytes(WHITE) * width
    inner = bytearray()
    for x in range(width):
        c = WHITE if x < border or x >= width - border else BARS[x * 8 // width]
        inner += bytes(c)
    inner = bytes(inner)
    return [edge if y < border or y >= height - border else inner for y in range(height)]


def read_ppm(path):
    """(width, height, RGB rows) of a binary PPM (P6, 8 bits a sample)."""
    with open(path, 'rb') as f:
        data = f.read()
    toks, pos = [], 0
    while len(toks) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        toks.append(data[start:pos])
    pos += 1
    if toks[0] != b'P6' or toks[3] != b'255':
        raise ValueError('%s: not an 8-bit P6 picture' % path)
    w, h = int(toks[1]), int(toks[2])
    return w, h, [data[pos + y * w * 3:pos + (y + 1) * w * 3] for y in range(h)]


def read_png(path):
    """(width, height, RGB rows) of an 8-bit RGB or RGBA PNG, not
    interlaced (what QEMU's screendump writes)."""
    with open(path, 'rb') as f:
        data = f.read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError('%s: not a PNG file' % path)
    pos, idat, ihdr = 8, bytearray(), None
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], 'big')
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if zlib.crc32(kind + body) != int.from_bytes(data[pos + 8 + n:pos + 12 + n], 'big'):
            raise ValueError('%s: bad CRC in %r' % (path, kind))
        if kind == b'IHDR':
            ihdr = body
        elif kind == b'IDAT':
            idat += body
        elif kind == b'IEND':
            break
        pos += 12 + n
    w, h = int.from_bytes(ihdr[0:4], 'big'), int.from_bytes(ihdr[4:8], 'big')
    depth, ctype, interlace = ihdr[8], ihdr[9], ihdr[12]
    if depth != 8 or ctype not in (2, 6) or interlace:
        raise ValueError('%s: depth %d, colour type %d, interlace %d' % (path, depth, ctype, interlace))
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(bytes(idat))
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xff
            elif f == 2:
                line[i] = (line[i] + b) & 0xff
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xff
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xff
            elif f != 0:
                raise ValueError('%s: filter %d' % (path, f))
        prev = line
        rows.append(bytes(line) if bpp == 3 else
                    b''.join(bytes(line[i:i + 3]) for i in range(0, stride, 4)))
    return w, h, rows


def first_difference(rows, want):
    """None, or (x, y, got, expected) of the first pixel that differs."""
    for y, (got, exp) in enumerate(zip(rows, want)):
        if got != exp:
            for x in range(len(exp) // 3):
                if got[3 * x:3 * x + 3] != exp[3 * x:3 * x + 3]:
                    return x, y, tuple(got[3 * x:3 * x + 3]), tuple(exp[3 * x:3 * x + 3])
            return 0, y, 'row length %d' % len(got), len(exp)
    return None


class Picture_check:
    def assert_pattern(self, picture, width, height):
        w, h, rows = picture
        self.assertEqual((w, h), (width, height), 'size of the picture')
        self.assertIsNone(first_difference(rows, expected_rows(width, height)),
                          'first pixel that differs: (x, y, got, expected)')


# -- the record, the regions, the resolution --------------------------------

class Frame_buffer_setup(unittest.TestCase):
    """With -device ramfb: what the loader prints, the regions it records,
    what the kernel finds in the record and the root task draws on, for a
    table of resolution files and RAM sizes."""

    # name: (extra QEMU arguments, RAM, width, height, frame buffer size,
    #        total_memory, warning line or None)
    CASES = {
        'no resolution file': ([], '1G', 1280, 720, 4 * MIB, 64, None),
        '1024x768': (res_string('1024x768'), '1G', 1024, 768, 4 * MIB, 64, None),
        '800x600 and a line end': (res_bytes('res-800x600', b'800x600\n'), '1G',
                                   800, 600, 2 * MIB, 32, None),
        '1920x1080': (res_string('1920x1080'), '1G', 1920, 1080, 8 * MIB, 128, None),
        'no x: the default': (res_string('1024'), '1G', 1280, 720, 4 * MIB, 64, None),
        'empty file: the default': (res_bytes('res-empty', b''), '1G', 1280, 720, 4 * MIB, 64,
                                    None),
        'x before the width: unusable, the default': (
            res_string('x600'), '1G', 1280, 720, 4 * MIB, 64,
            '  ramfb: Warning: Unusable resolution 0x600, using 1280x720.'),
        # The record's VBE fields hold 16 bits: 99999 would read as 34463.
        'width above 65535: unusable, the default': (
            res_string('99999x10'), '1G', 1280, 720, 4 * MIB, 64,
            '  ramfb: Warning: Unusable resolution 99999x10, using 1280x720.'),
        # The height's digits cross the 31st byte: 0...0480 is read, not 0...04800.
        'only 31 bytes read': (res_string('640x' + '0' * 24 + '4800'), '1G',
                               640, 480, 2 * MIB, 32, None),
        'RAM of 512 MiB': ([], '512M', 1280, 720, 4 * MIB, 64, None),
        'RAM that does not end on 2 MiB': ([], '1001M', 1280, 720, 4 * MIB, 64, None),
        'RAM clipped at the loader\'s limit': ([], '3G', 1280, 720, 4 * MIB, 64, None),
    }

    @classmethod
    def setUpClass(cls):
        cls.img = pack('ramfb')
        cls.boots = boot_all({name: (cls.img, ['-device', 'ramfb'] + c[0], c[1])
                              for name, c in cls.CASES.items()})

    def cases(self):
        for name, (_, mem, w, h, size, total, warning) in self.CASES.items():
            out, rc = self.boots[name]
            with self.subTest(name):
                yield Boot_log(out), rc, w, h, size, total, warning

    def test_boot_runs_through(self):
        for log, rc, *_ in self.cases():
            self.assertEqual(rc, 0, log.text)
            self.assertTrue(log.has_line('KERNEL VERDICT: OK'), log.text)
            self.assertTrue(log.has_line('ROOTTASK VERDICT: OK'), log.text)
            self.assertTrue(log.has_line('ROOTTASK poweroff conduit=hvc source=fdt'), log.text)

    def test_resolution_message_and_warnings(self):
        for log, _, w, h, _, _, warning in self.cases():
            ramfb = [l for l in log.lines if l.startswith('  ramfb: ')]
            want = ([warning] if warning else []) + ['  ramfb: Resolution configured to %dx%d.' % (w, h)]
            self.assertEqual(ramfb, want, log.text)

    def test_kernel_sees_the_vbe_fields_and_flag(self):
        for log, _, w, h, size, total, _ in self.cases():
            mbi = numbers(log.merged('KERNEL', 'mbi'))
            self.assertEqual(mbi['flags'] & VBE_FLAG, VBE_FLAG, log.text)
            self.assertEqual(mbi['vbe_mode_info'] - mbi['vbe_ctrl_info'], 512)
            self.assertEqual(numbers(log.merged('KERNEL', 'vbe', 'ctrl')), {'total_memory': total})
            mode = numbers(log.merged('KERNEL', 'vbe', 'mode'))
            fb = log.the_region('fb')
            self.assertIsNotNone(fb, log.text)
            self.assertEqual(mode, {
                'phys_base': fb[0], 'x_resolution': w, 'y_resolution': h,
                'bytes_per_scanline': w * 4, 'bits_per_pixel': 32,
                'red_mask_size': 8, 'red_field_position': 16,
                'green_mask_size': 8, 'green_field_position': 8,
                'blue_mask_size': 8, 'blue_field_position': 0})
            self.assertFalse(log.has_line('KERNEL vbe none'))

    def test_frame_buffer_at_the_top_of_ram_on_2_mib(self):
        for log, _, _, _, size, _, _ in self.cases():
            ram = log.ram
            self.assertTrue(ram, log.text)
            top = max(r[1] for r in ram) + 1
            begin, end, kind, _ = log.the_region('fb')
            self.assertEqual(kind, 'Arch')
            self.assertEqual(begin % FB_ALIGN, 0)
            self.assertEqual(end - begin + 1, size)
            self.assertEqual(begin, align_down(top - size, FB_ALIGN),
                             'the highest 2 MiB-aligned block below %x' % top)
            others = [r for r in log.regions if r[3] != 'fb' and r[0] <= end and r[1] >= begin]
            self.assertEqual(others, [], 'regions that overlap the frame buffer')
            self.assertIn(('Arch', 0, begin, end), log.memdescs, 'the kernel\'s descriptor')

    def test_vbe_block_in_the_lowest_free_page(self):
        for log, *_ in self.cases():
            mbi = numbers(log.merged('KERNEL', 'mbi'))
            begin, end, kind, _ = log.the_region('vbe')
            self.assertEqual((kind, begin, end - begin + 1), ('Root', mbi['vbe_ctrl_info'], 0x300))
            self.assertEqual(begin % PAGE, 0)
            # Every page below it is taken by some other region.
            used = [r for r in log.regions if r[3] != 'vbe']
            for page in range(RAM_START, begin, PAGE):
                self.assertTrue(any(r[0] <= page and r[1] >= page + PAGE - 1 for r in used),
                                'page %x below the VBE block is free' % page)
            descs = [d for d in log.memdescs if d[0] == 'Bootloader' and d[1] == 6]
            self.assertEqual(descs, [('Bootloader', 6, begin, align_up(end + 1, 0x400) - 1)])

    def test_root_task_draws_on_what_the_kernel_saw(self):
        for log, _, w, h, _, _, _ in self.cases():
            fb = log.the_region('fb')
            self.assertTrue(log.has_line(
                'ROOTTASK framebuffer phys_base=0x%08x width=%d height=%d bytes_per_scanline=%d '
                'bits_per_pixel=32 red=8@16 green=8@8 blue=8@0' % (fb[0], w, h, w * 4)), log.text)
            self.assertIn(DRAWN, log.text)
            self.assertEqual(numbers(log.merged('ROOTTASK', 'mbi'))['flags'] & VBE_FLAG, VBE_FLAG)


class Without_frame_buffer(unittest.TestCase):
    """No ramfb display: no frame buffer, the record's VBE fields and flag
    stay 0, and the boot goes on."""

    CASES = {
        'no display': ([], []),
        'no display, a resolution file': (res_string('1024x768'), []),
        # A file of that name without the device: too short for the record.
        'etc/ramfb of the wrong size': (['-fw_cfg', 'name=etc/ramfb,string=abc'],
                                        ['  ramfb: Invalid config size.']),
    }

    @classmethod
    def setUpClass(cls):
        cls.img = pack('no-ramfb')
        cls.boots = boot_all({name: (cls.img, c[0], '1G') for name, c in cls.CASES.items()})

    def test_no_frame_buffer_and_the_boot_goes_on(self):
        for name, (_, ramfb_lines) in self.CASES.items():
            out, rc = self.boots[name]
            log = Boot_log(out)
            with self.subTest(name):
                self.assertEqual(rc, 0, out)
                self.assertEqual([l for l in log.lines if 'ramfb:' in l], ramfb_lines, out)
                self.assertTrue(log.has_line('KERNEL vbe none'), out)
                mbi = numbers(log.merged('KERNEL', 'mbi'))
                self.assertEqual((mbi['flags'], mbi['vbe_ctrl_info'], mbi['vbe_mode_info']),
                                 (0, 0, 0))
                self.assertFalse([l for l in log.lines if l.startswith('KERNEL vbe mode')])
                self.assertIsNone(log.the_region('fb'))
                self.assertIsNone(log.the_region('vbe'))
                self.assertFalse([d for d in log.memdescs if d[0] == 'Arch'])
                self.assertTrue(log.has_line('ROOTTASK framebuffer none'), out)
                self.assertTrue(log.has_line('KERNEL VERDICT: OK'), out)
                self.assertTrue(log.has_line('ROOTTASK VERDICT: OK'), out)


class No_room(unittest.TestCase):
    """A frame buffer larger than RAM stops the boot."""

    def test_frame_buffer_larger_than_ram_is_fatal(self):
        img = pack('ramfb-huge')
        with Qemu(['-kernel', img, '-device', 'ramfb'] + res_string('8192x8192'),
                  mem='128M') as q:
            self.assertTrue(q.wait_for(KEY_PROMPT), q.output)
            out = q.output
            self.assertIn('  ramfb: Resolution configured to 8192x8192.\n'
                          'fatal: could not allocate memory for frame buffer.\n', out)
            self.assertNotIn(STARTING, out)
            q.send(b'k')
            self.assertEqual(q.wait_exit(), 0, 'the reset ends QEMU (-no-reboot)')


# -- the display ------------------------------------------------------------

class Screen(unittest.TestCase, Picture_check):
    """The display as the monitor's screendump shows it while the root task
    waits for a key: its pattern, pixel for pixel, at the resolution the
    kernel was told."""

    # name: (resolution file arguments, width, height)
    CASES = {
        'default 1280x720': ([], 1280, 720),
        '1024x768': (res_string('1024x768'), 1024, 768),
        'bars of unequal width (100x70)': (res_string('100x70'), 100, 70),
        'below 64x64: a 1-pixel border (48x40)': (res_string('48x40'), 48, 40),
    }

    @classmethod
    def setUpClass(cls):
        cls.img = pack('ramfb-waitkey', roottask_args='-waitkey')

    def screen_of(self, name, extra):
        ppm = images.work_path('screen-%s.ppm' % re.sub(r'\W+', '-', name))
        if os.path.exists(ppm):
            os.unlink(ppm)
        with Qemu(['-kernel', self.img, '-device', 'ramfb'] + extra, mem='1G', qmp=True) as q:
            self.assertTrue(q.wait_for(WAITKEY_PROMPT), q.output + q.stderr)
            self.assertIn(DRAWN, q.output)
            q.hmp('screendump %s' % ppm)
            q.send(b' ')
            self.assertEqual(q.wait_exit(), 0, q.output)
            self.assertIn('ROOTTASK key=0x20\n', q.output)
            mode = numbers(Boot_log(q.output).merged('KERNEL', 'vbe', 'mode'))
        return read_ppm(ppm), mode

    def test_pattern_on_the_display(self):
        for name, (extra, w, h) in self.CASES.items():
            with self.subTest(name):
                picture, mode = self.screen_of(name, extra)
                self.assertEqual((mode['x_resolution'], mode['y_resolution']), (w, h))
                self.assert_pattern(picture, w, h)

    def test_display_programmed_by_the_loader_alone(self):
        """Without a root task nothing draws: the display still has the
        configured size, and the loader has cleared it to black."""
        img = pack('ramfb-no-roottask', roottask=False)
        ppm = images.work_path('screen-no-roottask.ppm')
        args = ['-kernel', img, '-device', 'ramfb', '-action', 'shutdown=pause'] + \
            res_string('640x480')
        with Qemu(args, mem='1G', qmp=True) as q:
            self.assertTrue(q.wait_for('KERNEL call roottask none\n'), q.output)
            deadline = time.monotonic() + 30
            while 'shutdown' not in q.hmp('info status'):
                self.assertLess(time.monotonic(), deadline, 'no power-off')
                time.sleep(0.05)
            # On a loaded host QEMU has been seen to answer the first
            # screendump of the paused machine without writing the file:
            # ask again until it is there, with QEMU's answer on failure.
            while True:
                answer = q.hmp('screendump %s' % ppm)
                if os.path.exists(ppm):
                    break
                self.assertLess(time.monotonic(), deadline, 'no screendump: %r' % answer)
                time.sleep(0.1)
        w, h, rows = read_ppm(ppm)
        self.assertEqual((w, h), (640, 480))
        self.assertEqual(set(rows), {bytes(640 * 3)})


# -- the demo script --------------------------------------------------------

DEMO_LOG = images.work_path('demo-console.log')


def demo_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ('DISPLAY', 'WAYLAND_DISPLAY') and not k.startswith('DEMO_')}
    env['DEMO_LOG'] = DEMO_LOG
    env.update(extra)
    return env


def run_demo(img, *qemu_args, env=None, timeout=90):
    """scripts/run-demo.sh as `make demo` runs it in CI: no standard input,
    output through pipes. Returns the finished process."""
    return subprocess.run([RUN_DEMO, img] + list(qemu_args), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          timeout=timeout)


def gtk_front_end():
    p = subprocess.run([QEMU, '-display', 'help'], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return 'gtk' in p.stdout.split()


class Demo_script(unittest.TestCase, Picture_check):
    """`make demo` without a terminal: the console on stdout, the screen
    saved as a PNG once the root task has drawn, and an end by itself."""

    @classmethod
    def setUpClass(cls):
        cls.img = pack('demo-script')
        cls.waitkey = pack('demo-script-waitkey', roottask_args='-waitkey')
        cls.no_roottask = pack('demo-script-no-roottask', roottask=False)

    def screen_path(self, name):
        path = images.work_path(name + '.png')
        if os.path.exists(path):
            os.unlink(path)
        return path

    def test_headless_run_saves_the_pattern_and_ends(self):
        cases = [
            ('default resolution', (), 1280, 720),
            ('resolution file', res_string('1024x768'), 1024, 768),
        ]
        for name, args, w, h in cases:
            with self.subTest(name):
                png = self.screen_path('demo-%dx%d' % (w, h))
                p = run_demo(self.img, *args, env=demo_env(DEMO_SCREEN=png))
                out = p.stdout.decode('utf-8', 'replace').replace('\r\n', '\n')
                err = p.stderr.decode('utf-8', 'replace')
                self.assertEqual(p.returncode, 0, out + err)
                self.assertIn(DRAWN, out)
                self.assertIn('ROOTTASK VERDICT: OK\n', out)
                # The console to the power-off, then the one summary line.
                self.assertTrue(out.endswith(
                    'ROOTTASK poweroff conduit=hvc source=fdt\n'
                    'demo: OK: loader, kernel, pivot0 and root task; screen in %s; console in %s\n'
                    % (png, DEMO_LOG)), out)
                self.assertNotIn('option rom', err, 'the ramfb option ROM is installed')
                self.assertIn('screen saved to %s (%dx%d)' % (png, w, h), err)
                self.assert_pattern(read_png(png), w, h)

    def test_default_screen_next_to_the_image(self):
        folder = tempfile.mkdtemp(prefix='demo-', dir=images.work_path(''))
        img = os.path.join(folder, 'demo.img')
        shutil.copy(self.img, img)
        p = run_demo(img, env=demo_env())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assert_pattern(read_png(os.path.join(folder, 'demo-screen.png')), 1280, 720)
        shutil.rmtree(folder)

    def test_display_that_cannot_be_opened_falls_back_to_none(self):
        # No X server behind this name: either QEMU has no GTK front end, or
        # GTK fails to start and the script boots again without a display.
        png = self.screen_path('demo-no-x')
        p = run_demo(self.img, env=demo_env(DISPLAY=':%d' % free_x_display(), DEMO_SCREEN=png))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.count(b'ROOTTASK poweroff'), 1)
        self.assert_pattern(read_png(png), 1280, 720)

    def test_failures_end_with_an_error_and_no_picture(self):
        cases = [
            ('fatal path: no key waited for', images.LOADER, {},
             "the console shows 'Key press reboots': the boot failed",
             'demo: FAILED (status 1): loader stopped: primeload ELF file post-processing'
             ' did not run, kernel no verdict, pivot0 did not run, root task no verdict;'
             ' no screen saved'),
            ('power-off without a picture', self.no_roottask, {},
             "the guest powered off without 'ROOTTASK framebuffer pattern=drawn'",
             'demo: FAILED (status 1): loader OK, kernel OK, pivot0 OK, root task no verdict;'
             ' no screen saved'),
            # The time-out must outlast the boot to the key prompt on a
            # loaded machine: the root task's verdict is part of the summary.
            ('no power-off in time', self.waitkey, {'DEMO_TIMEOUT': '10'},
             'the guest did not power off within 10 s',
             'demo: FAILED (status 1): loader OK, kernel OK, pivot0 OK, root task OK;'
             ' screen in'),
        ]
        for name, img, env, message, summary in cases:
            with self.subTest(name):
                png = self.screen_path('demo-failed')
                with open(png, 'wb') as f:
                    f.write(b'an old picture')
                p = run_demo(img, env=demo_env(DEMO_SCREEN=png, **env))
                err = p.stderr.decode('utf-8', 'replace')
                self.assertEqual(p.returncode, 1, err)
                self.assertIn(message, err)
                last = p.stdout.decode('utf-8', 'replace').rstrip('\n').rsplit('\n', 1)[-1]
                self.assertTrue(last.startswith(summary), last)
                if img is self.waitkey:
                    # Drawn, then stuck at the key prompt: the picture is there.
                    self.assert_pattern(read_png(png), 1280, 720)
                else:
                    self.assertFalse(os.path.exists(png), 'an old picture left behind')

    @unittest.skipUnless(shutil.which('Xvfb') and gtk_front_end(),
                         'needs Xvfb and QEMU\'s GTK front end')
    def test_window_on_a_display(self):
        n = free_x_display()
        xvfb = subprocess.Popen(['Xvfb', ':%d' % n, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while not os.path.exists('/tmp/.X11-unix/X%d' % n):
                self.assertLess(time.monotonic(), deadline, 'Xvfb did not start')
                time.sleep(0.05)
            png = self.screen_path('demo-window')
            p = run_demo(self.img, env=demo_env(DISPLAY=':%d' % n, DEMO_SCREEN=png, DEMO_HOLD='1'))
            err = p.stderr.decode('utf-8', 'replace')
            self.assertEqual(p.returncode, 0, err)
            self.assertIn('the window closes in 1 s', err)
            self.assertNotIn('cannot be opened', err)
            self.assert_pattern(read_png(png), 1280, 720)
        finally:
            xvfb.terminate()                    # lets it remove its socket and lock
            try:
                xvfb.wait(10)
            except subprocess.TimeoutExpired:
                xvfb.kill()
                xvfb.wait()


def free_x_display():
    """A display number with no X server behind it."""
    for n in range(90, 200):
        if not os.path.exists('/tmp/.X11-unix/X%d' % n) and not os.path.exists('/tmp/.X%d-lock' % n):
            return n
    raise RuntimeError('no free X display number')


if __name__ == '__main__':
    unittest.main()
