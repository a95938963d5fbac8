#!/usr/bin/env python3
"""Checks rules of the source tree that the compiler does not see.

  check_tree.py [ROOT]

Error codes: every module's codes stand in one list, a macro NAME_ERRORS(X) (or _RESULTS,
_STATUSES) of X(NAME, CODE, "text") entries; a value is listed once in the whole tree, every list
has its line in a catalogue (the engine's, or that of a layer above it), and no code or test writes a listed code as a bare number
where its name belongs (comments and strings aside; numbers below 1000 and powers of two are left
alone, as they are mostly sizes and counts).

Prints each breach as FILE:LINE: what, and exits 1 when there is any.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
SOURCE_DIRS = ['common', 'xml', 'platform', 'download_engine', 'app']
LITERAL_DIRS = ['download_engine', 'tests', 'tools', 'bench']
CATALOGUE = 'download_engine/src/build/engine_errors.cpp'
EXTENSIONS = ('.h', '.hpp', '.c', '.cc', '.cpp')

LIST_HEAD = re.compile(r'^#define ([A-Z][A-Z0-9_]*_(?:ERRORS|RESULTS|STATUSES))\(X\)')
ENTRY = re.compile(r'X\(\s*([A-Z][A-Z0-9_]*)\s*,\s*(-?[0-9]+)\s*,')


def sources(dirs):
    for top in dirs:
        base = os.path.join(ROOT, top)
        for folder, subdirs, files in os.walk(base):
            subdirs[:] = sorted(d for d in subdirs if d != '.git')
            for name in sorted(files):
                if name.endswith(EXTENSIONS):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, ROOT)


def read(rel):
    with open(os.path.join(ROOT, rel), encoding='utf-8', errors='replace') as f:
        return f.read()


def error_lists():
    """{list name: (file, line, [(name, code, line)])}"""
    lists = {}
    for rel in sources(SOURCE_DIRS):
        lines = read(rel).split('\n')
        i = 0
        while i < len(lines):
            m = LIST_HEAD.match(lines[i])
            if not m:
                i += 1
                continue
            start = i
            entries = []
            while True:
                for e in ENTRY.finditer(lines[i]):
                    entries.append((e.group(1), int(e.group(2)), i + 1))
                if not lines[i].rstrip().endswith('\\'):
                    break
                i += 1
            lists[m.group(1)] = (rel, start + 1, entries)
            i += 1
    return lists


def strip_comments_and_strings(text):
    """The text with comments and string and character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == '"' or c == "'":
            if c == '"' and i > 0 and text[i - 1] == 'R':
                m = re.match(r'"([^(]*)\(', text[i:])
                end = text.find(')' + m.group(1) + '"', i) if m else -1
                j = n if end < 0 else end + len(m.group(1)) + 2
            elif c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)  # a digit separator
                i += 1
                continue
            else:
                j = i + 1
                while j < n and text[j] != c and text[j] != '\n':
                    j += 2 if text[j] == '\\' else 1
                j = min(j, n)
                if j < n and text[j] == c:
                    j += 1
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def check_errors(problems):
    lists = error_lists()
    owner = {}
    list_lines = set()
    for lst, (rel, line, entries) in sorted(lists.items()):
        if not entries:
            problems.append(f'{rel}:{line}: {lst} holds no X(NAME, CODE, "text") entry')
        for name, code, eline in entries:
            list_lines.add((rel, eline))
            if code in owner:
                o = owner[code]
                problems.append(f'{rel}:{eline}: {code} ({name}) is listed already as {o[0]} '
                                f'({o[1]}:{o[2]}); name it there and alias it here')
            else:
                owner[code] = (name, rel, eline)
    # The engine's catalogue holds the lists of the engine and below; a layer above keeps its own.
    catalogues = ''.join(read(rel) for rel in sources(SOURCE_DIRS) if 'NB_ERROR_ROW)' in read(rel))
    for lst, (rel, line, _) in sorted(lists.items()):
        if f'{lst}(NB_ERROR_ROW)' not in catalogues:
            problems.append(f'{rel}:{line}: {lst} has no line in a catalogue ({CATALOGUE})')
    # Numbers below 1000 and powers of two read as sizes and counts far more often than as codes.
    codes = {code for code in owner if code >= 1000 and code & (code - 1) != 0}
    number = re.compile(r'(?<![\w.])([0-9]+)(?:[uU]?[lL]{0,2}|[lL]{1,2}[uU])(?![\w.])')
    for rel in sources(LITERAL_DIRS):
        text = strip_comments_and_strings(read(rel))
        for lineno, line in enumerate(text.split('\n'), 1):
            if (rel, lineno) in list_lines:
                continue
            for m in number.finditer(line):
                value = int(m.group(1))
                if value in codes and not line[:m.start()].rstrip().endswith('['):
                    problems.append(f'{rel}:{lineno}: bare code {value}; write '
                                    f'{owner[value][0]} (or its alias of this module)')


def main():
    problems = []
    check_errors(problems)
    for p in problems:
        print(p)
    if problems:
        print(f'check_tree: {len(problems)} problem(s)', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
