"""The commands the documentation prints: README.md, docs/*.md and
demo/README.md, read as a user reads them.

A command is a line of a code block (fenced or indented) or an inline code
span with arguments whose first word is a program a user runs: make, cmake,
ctest, qemu-system-arm, dd, the image and dry-run tools, or a path into
build/, scripts/ or bench/ (after any VAR=value assignments). A line with a
shell prompt ("$ ") is a command whatever it starts with, and in a block
with prompts only those lines are; lines ending in a backslash continue on
the next one; a trailing "# comment" is not part of the command, nor is
"$ echo $?", which shows the status of the command before it.
"""

import glob
import os
import re

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))

COMMAND_WORDS = {'make', 'cmake', 'ctest', 'qemu-system-arm', 'dd', 'primeload-mkimage',
                 'primeload-dryrun', 'gdb-multiarch'}
COMMAND_DIRS = ('build/', 'scripts/', 'bench/', 'examples/')


def doc_files():
    """The documents users read, relative to the source root."""
    files = ['README.md'] + sorted(glob.glob(os.path.join(SOURCE_DIR, 'docs', '*.md')))
    files.append('demo/README.md')
    return [os.path.relpath(os.path.join(SOURCE_DIR, f), SOURCE_DIR) for f in files]


def _first_word(cmd):
    """The program of a command line: its first word after VAR=value
    assignments (values may be quoted)."""
    rest = cmd.lstrip()
    while True:
        m = re.match(r'[A-Za-z_][A-Za-z0-9_]*=("[^"]*"|\'[^\']*\'|\S*)\s+', rest)
        if not m:
            break
        rest = rest[m.end():]
    return rest.split(' ', 1)[0] if rest else ''


def is_command(text):
    w = _first_word(text)
    if w.startswith('./'):
        w = w[2:]
    return w in COMMAND_WORDS or (w.startswith(COMMAND_DIRS) and not w.endswith('/'))


def _strip_comment(cmd):
    """A trailing '# comment' outside quotes goes."""
    quote = None
    for i, c in enumerate(cmd):
        if quote:
            if c == quote:
                quote = None
        elif c in '"\'':
            quote = c
        elif c == '#' and (i == 0 or cmd[i - 1] == ' '):
            return cmd[:i].rstrip()
    return cmd.rstrip()


def _block_commands(lines):
    """Commands of one code block: [(index of its first line, command)]."""
    prompted = any(l.lstrip().startswith('$ ') for l in lines)
    out = []
    i = 0
    while i < len(lines):
        start = i
        text = lines[i].strip()
        while text.endswith('\\') and i + 1 < len(lines):
            i += 1
            text = text[:-1].rstrip() + ' ' + lines[i].strip()
        i += 1
        if prompted:
            # "$ echo $?" shows the status of the command before it.
            if not text.startswith('$ ') or text == '$ echo $?':
                continue
            text = text[2:]
        elif not is_command(text):
            continue
        text = _strip_comment(text)
        if text:
            out.append((start, text))
    return out


def commands(path):
    """[(line number, command)] of one document (path relative to the
    source root)."""
    with open(os.path.join(SOURCE_DIR, path)) as f:
        lines = f.read().split('\n')
    found = []
    i = 0
    prev_blank = True
    while i < len(lines):
        line = lines[i]
        fence = re.match(r'\s*```', line)
        if fence:
            j = i + 1
            while j < len(lines) and not re.match(r'\s*```', lines[j]):
                j += 1
            found += [(i + 2 + k, c) for k, c in _block_commands(lines[i + 1:j])]
            i = j + 1
            prev_blank = False
            continue
        if prev_blank and line.startswith('    ') and line.strip():
            j = i
            while j < len(lines) and (lines[j].startswith('    ') or not lines[j].strip()):
                j += 1
            found += [(i + 1 + k, c) for k, c in _block_commands(lines[i:j])]
            i = j
            prev_blank = False
            continue
        # Prose up to the next code block: inline spans may break across
        # lines.
        j = i
        while j < len(lines) and not re.match(r'\s*```', lines[j]) and not (
                j > i and not lines[j - 1].strip() and lines[j].startswith('    ')
                and lines[j].strip()):
            j += 1
        text = '\n'.join(lines[i:j])
        for m in re.finditer(r'`([^`]+)`', text):
            span = ' '.join(m.group(1).split())
            if ' ' in span and is_command(span):
                found.append((i + 1 + text.count('\n', 0, m.start()), _strip_comment(span)))
        prev_blank = j > i and not lines[j - 1].strip()
        i = j
    return found


def all_commands():
    """{command: [(document, line)]} over every document."""
    where = {}
    for doc in doc_files():
        for n, c in commands(doc):
            where.setdefault(c, []).append((doc, n))
    return where


if __name__ == '__main__':
    for c, places in sorted(all_commands().items()):
        print('%-40s %s' % ('%s:%d' % places[0], c))
