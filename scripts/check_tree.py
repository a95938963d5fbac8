#!/usr/bin/env python3
"""Checks rules of the source tree that the compiler does not see.

  check_tree.py [ROOT]            checks the tree
  check_tree.py [ROOT] --layers   prints docs/layers.md as the LINKS make it

Error codes: every module's codes stand in one list, a macro NAME_ERRORS(X) (or _RESULTS,
_STATUSES) of X(NAME, CODE, "text") entries; a value is listed once in the whole tree, every list
has its line in a catalogue (the engine's, or that of a layer above it), and no code or test writes a listed code as a bare number
where its name belongs (comments and strings aside; numbers below 1000 and powers of two are left
alone, as they are mostly sizes and counts).

Layers: every library folder's CMakeLists.txt says what it links, as
nb_add_library(NAME LINKS lib... [CALLS_UP lib...]). A file of a library may include headers of its
own folder and of the libraries its LINKS reach (with what those link, and so on down); the LINKS
never run in a circle; CALLS_UP lists a library above that it still includes, a breach kept on
the list until a hook table filled in from above replaces it, and an entry goes as soon as the
include does. The base header (common/ob_define.h: types and shared codes) may be included by
every library, and includes only the C and C++ library. docs/layers.md holds the order these lists make (check_tree.py --layers writes it).

Prints each breach as FILE:LINE: what, and exits 1 when there is any.
"""
import os
import re
import sys

ARGS = [a for a in sys.argv[1:] if not a.startswith('--')]
ROOT = os.path.abspath(ARGS[0] if ARGS else os.path.join(os.path.dirname(__file__), '..'))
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


# The include roots of the build (cmake/nb.cmake) beside the including file's own folder.
INCLUDE_ROOTS = ['common/src', '.', 'download_engine/src']
LIBRARY_AREAS = ['common', 'xml', 'platform', 'download_engine', 'app']
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
ADD_LIBRARY = re.compile(r'nb_add_library\(([^)]*)\)', re.S)
HOOK_EXAMPLE = 'data_manager/dm_task_hooks.h'
# The base types and shared codes: plain declarations that every library includes, whichever
# folder holds them. A base header includes nothing but the C and C++ library.
BASE_HEADERS = ['common/src/common/ob_define.h']


def libraries():
    """{folder: {'name', 'links', 'calls_up', 'line'}} of every folder that makes a library."""
    libs = {}
    for top in LIBRARY_AREAS:
        for folder, subdirs, files in os.walk(os.path.join(ROOT, top)):
            subdirs[:] = sorted(subdirs)
            if 'CMakeLists.txt' not in files:
                continue
            rel = os.path.relpath(folder, ROOT)
            text = read(os.path.join(rel, 'CMakeLists.txt'))
            code = re.sub(r'#[^\n]*', '', text)
            m = ADD_LIBRARY.search(code)
            if not m:
                continue
            words = m.group(1).split()
            lib = {'name': words[0], 'links': [], 'calls_up': [],
                   'line': code[:m.start()].count('\n') + 1}
            into = None
            for w in words[1:]:
                if w in ('LINKS', 'CALLS_UP'):
                    into = lib['links'] if w == 'LINKS' else lib['calls_up']
                elif into is not None:
                    into.append(w)
            libs[rel] = lib
    return libs


def folder_includes(folder):
    """(file, line, include text, repository path it names) of every project include in folder."""
    for name in sorted(os.listdir(os.path.join(ROOT, folder))):
        if not name.endswith(EXTENSIONS):
            continue
        rel = os.path.join(folder, name)
        for lineno, line in enumerate(read(rel).split('\n'), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            for base in [folder] + INCLUDE_ROOTS:
                target = os.path.normpath(os.path.join(base, m.group(1)))
                if os.path.isfile(os.path.join(ROOT, target)):
                    yield rel, lineno, m.group(1), target
                    break


def reach(by_name, start, edges):
    """Every library name reached from start along edges ('links', or both kinds)."""
    seen, todo = set(), [start]
    while todo:
        lib = by_name.get(todo.pop())
        if lib is None:
            continue
        for kind in edges:
            for n in lib[kind]:
                if n not in seen:
                    seen.add(n)
                    todo.append(n)
    return seen


def layer_levels(libs):
    """{name: level}: 0 for a library that links nothing, else one above the highest it links."""
    by_name = {lib['name']: lib for lib in libs.values()}
    level = {}

    def of(name, path=()):
        if name in level:
            return level[name]
        if name in path or name not in by_name:
            return 0
        level[name] = 1 + max([of(n, path + (name,)) for n in by_name[name]['links']], default=-1)
        return level[name]

    for name in sorted(by_name):
        of(name)
    return level


def layers_text(libs):
    by_name = {lib['name']: (folder, lib) for folder, lib in libs.items()}
    level = layer_levels(libs)
    out = ['# The layers', '',
           'Each library links only what lies below it: a line names the libraries of one level,',
           'each of which links (through its LINKS) at least one library of the level just below',
           'and none above. A header may be included only by its own library and the libraries',
           'above it that link it. Where a lower library must reach one above, the upper one',
           'fills in a hook table at its start (data_manager/dm_task_hooks.h,',
           'http_data_pipe/http_pipe_hooks.h, download_task.h\'s dt_kind_hooks; the pipe kinds',
           'and data sinks register with connect_manager/cm_kind_table.h, the sinks fill the',
           'pipe function tables of connect_manager/pipe_function_tables.h). The base header',
           'common/ob_define.h (types and shared codes) is open to every library and includes',
           'only the C and C++ library.',
           '',
           'This file is written by `python3 scripts/check_tree.py --layers > docs/layers.md`',
           'from the LINKS of every CMakeLists.txt, which the ctest tree_rules holds against the',
           'includes; after a change of LINKS or CALLS_UP, write it again.', '',
           '```']

    def short(name):
        folder = by_name[name][0] if name in by_name else name
        for area, shown in (('download_engine/src/', ''), ('common/src/', 'common/')):
            if folder.startswith(area):
                return shown + folder[len(area):]
        return folder

    for lv in range(max(level.values(), default=-1), -1, -1):
        names = sorted(short(n) for n in level if level[n] == lv)
        out.append(f'{lv:2}  ' + '  '.join(names))
    out.append('```')
    out += ['', 'Folders of download_engine/src are named without it, those of common/src as common/;',
            'each folder is one library (nb_add_library in its CMakeLists.txt).']
    breaches = [(short(lib['name']), short(up)) for lib in libs.values() for up in lib['calls_up']]
    out += ['', '## Breaches still open', '']
    if not breaches:
        out.append('None.')
    else:
        out.append('A library below that still includes one above (CALLS_UP), each to be replaced')
        out.append('by a hook table:')
        out.append('')
        for name, up in sorted(breaches):
            out.append(f'- {name} includes {up}')
    return '\n'.join(out) + '\n'


def check_layers(problems):
    libs = libraries()
    by_name = {lib['name']: lib for lib in libs.values()}
    owner = {folder: lib['name'] for folder, lib in libs.items()}
    for folder, lib in sorted(libs.items()):
        cm = f'{folder}/CMakeLists.txt:{lib["line"]}'
        for n in lib['links'] + lib['calls_up']:
            if n not in by_name:
                problems.append(f'{cm}: {lib["name"]} links {n}, which no folder makes '
                                f'(libraries: nb_add_library names, as {", ".join(sorted(by_name)[:4])}...)')
        if lib['name'] in reach(by_name, lib['name'], ['links']):
            problems.append(f'{cm}: the LINKS of {lib["name"]} run in a circle back to it; the '
                            f'library below must reach the one above through a hook table, '
                            f'named in CALLS_UP until then')
        for up in lib['calls_up']:
            if up in by_name and lib['name'] not in reach(by_name, up, ['links']):
                problems.append(f'{cm}: {up} is on the CALLS_UP list of {lib["name"]} but does '
                                f'not lie above it (it does not link {lib["name"]}): name it in LINKS')
        # What the LINKS reach, and each CALLS_UP library with what its own LINKS reach (a
        # breach allows only itself, not what other breaches above it reach).
        allowed = reach(by_name, lib['name'], ['links'])
        for up in lib['calls_up']:
            allowed |= {up} | reach(by_name, up, ['links'])
        used_up = set()
        for rel, lineno, text, target in folder_includes(folder):
            there = os.path.dirname(target)
            if there == folder or there not in owner or target in BASE_HEADERS:
                continue
            other = owner[there]
            if other in lib['calls_up']:
                used_up.add(other)
            if other in allowed:
                continue
            if lib['name'] in reach(by_name, other, ['links']):
                problems.append(f'{rel}:{lineno}: includes {text} of {other}, which lies above '
                                f'{lib["name"]} ({other} links it): reach it through a hook table '
                                f'that {other} fills in at its start (as {HOOK_EXAMPLE}), or move '
                                f'what both need down into {lib["name"]}')
            else:
                problems.append(f'{rel}:{lineno}: includes {text} of {other}, which {lib["name"]} '
                                f'does not link: add {other} to the LINKS of nb_add_library in '
                                f'{folder}/CMakeLists.txt (then write docs/layers.md again: '
                                f'python3 scripts/check_tree.py --layers > docs/layers.md)')
        for up in lib['calls_up']:
            if up in by_name and up not in used_up:
                problems.append(f'{cm}: {lib["name"]} no longer includes {up}: take it off '
                                f'CALLS_UP (and write docs/layers.md again)')
    for base in BASE_HEADERS:
        if not os.path.isfile(os.path.join(ROOT, base)):
            continue
        for lineno, line in enumerate(read(base).splitlines(), 1):
            m = INCLUDE.match(line)
            if m and '"' in line.split('include', 1)[1]:
                problems.append(f'{base}:{lineno}: includes {m.group(1)}, but a base header, '
                                f'which every library includes, may include only the C and C++ '
                                f'library')
    doc = os.path.join(ROOT, 'docs', 'layers.md')
    want = layers_text(libs)
    have = read('docs/layers.md') if os.path.isfile(doc) else ''
    if have != want:
        problems.append('docs/layers.md: does not match the LINKS of the CMakeLists.txt files; '
                        'write it again: python3 scripts/check_tree.py --layers > docs/layers.md')


def main():
    if len(sys.argv) > 1 and sys.argv[-1] == '--layers':
        sys.stdout.write(layers_text(libraries()))
        return 0
    problems = []
    check_errors(problems)
    check_layers(problems)
    for p in problems:
        print(p)
    if problems:
        print(f'check_tree: {len(problems)} problem(s)', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
