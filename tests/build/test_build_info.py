"""The banner's build identification (cmake/build_info.cmake) read from a
small git repository in each state a checkout can be in."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                      'cmake', 'build_info.cmake')
CMAKE = os.environ.get('CMAKE', 'cmake')
GIT = shutil.which('git')
DATE = '2020-02-03 04:05:06'
EPOCH_1970_01_02 = '86400'


def git(repo, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME='t', GIT_AUTHOR_EMAIL='t@t',
               GIT_COMMITTER_NAME='t', GIT_COMMITTER_EMAIL='t@t',
               GIT_AUTHOR_DATE=DATE + ' +0000', GIT_COMMITTER_DATE=DATE + ' +0000')
    subprocess.run([GIT, '-C', repo, *args], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def build_info(src, git_path=GIT, epoch=None, out=None):
    """(number, date) the script writes for src."""
    out = out or os.path.join(src, '..', 'build_info.cc')
    env = {k: v for k, v in os.environ.items() if k != 'SOURCE_DATE_EPOCH'}
    if epoch is not None:
        env['SOURCE_DATE_EPOCH'] = epoch
    subprocess.run([CMAKE, '-DOUT=' + out, '-DSRC=' + src, '-DGIT=' + (git_path or ''),
                    '-P', SCRIPT], check=True, env=env)
    with open(out) as f:
        text = f.read()
    number = re.search(r'primeload_build_number\[\] = "([^"]*)"', text).group(1)
    date = re.search(r'primeload_build_date\[\] = "([^"]*)"', text).group(1)
    return number, date


@unittest.skipUnless(GIT, 'git not installed')
class BuildInfo(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.repo = os.path.join(self.tmp, 'src')
        os.makedirs(os.path.join(self.repo, 'sub'))
        git(self.repo, 'init', '-q')
        for name in ('a.c', 'sub/b.c'):
            with open(os.path.join(self.repo, name), 'w') as f:
                f.write('int x;\n')
            git(self.repo, 'add', name)
            git(self.repo, 'commit', '-q', '-m', name)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, name, text):
        with open(os.path.join(self.repo, name), 'w') as f:
            f.write(text)

    def test_states_of_a_checkout(self):
        def modified():
            self.write('a.c', 'int y;\n')

        def staged():
            modified()
            git(self.repo, 'add', 'a.c')

        def untracked():
            self.write('new.c', 'int z;\n')

        cases = [
            # name, change to the checkout, SOURCE_DATE_EPOCH, expected
            ('clean', None, None, ('2', DATE)),
            ('tracked file changed', modified, None, ('2-dirty', DATE)),
            ('change staged', staged, None, ('2-dirty', DATE)),
            ('untracked file only', untracked, None, ('2', DATE)),
            ('SOURCE_DATE_EPOCH set', None, EPOCH_1970_01_02, ('2', '1970-01-02 00:00:00')),
        ]
        for name, change, epoch, expect in cases:
            with self.subTest(name):
                git(self.repo, 'reset', '-q', '--hard')
                git(self.repo, 'clean', '-q', '-fd')
                if change:
                    change()
                self.assertEqual(build_info(self.repo, epoch=epoch), expect)

    def test_no_usable_history_gives_number_0(self):
        clone = os.path.join(self.tmp, 'shallow')
        subprocess.run([GIT, 'clone', '-q', '--depth', '1', 'file://' + self.repo, clone],
                       check=True, stderr=subprocess.DEVNULL)
        cases = [
            # name, source folder, git, SOURCE_DATE_EPOCH, expected
            ('no git', self.repo, None, None, ('0', '1970-01-01 00:00:00')),
            ('no git, SOURCE_DATE_EPOCH set', self.repo, None, EPOCH_1970_01_02,
             ('0', '1970-01-02 00:00:00')),
            ('folder inside another repository', os.path.join(self.repo, 'sub'), GIT, None,
             ('0', '1970-01-01 00:00:00')),
            ('shallow clone', clone, GIT, None, ('0', '1970-01-01 00:00:00')),
            ('git fails', self.repo, '/bin/false', None, ('0', '1970-01-01 00:00:00')),
        ]
        for name, src, git_path, epoch, expect in cases:
            with self.subTest(name):
                self.assertEqual(build_info(src, git_path, epoch), expect)

    def test_unchanged_file_is_not_rewritten(self):
        out = os.path.join(self.tmp, 'build_info.cc')
        build_info(self.repo, out=out)
        os.utime(out, ns=(1, 1))
        build_info(self.repo, out=out)
        self.assertEqual(os.stat(out).st_mtime_ns, 1, 'rewritten with the same text')
        self.write('a.c', 'int y;\n')
        self.assertEqual(build_info(self.repo, out=out), ('2-dirty', DATE))
        self.assertNotEqual(os.stat(out).st_mtime_ns, 1)


if __name__ == '__main__':
    unittest.main()
