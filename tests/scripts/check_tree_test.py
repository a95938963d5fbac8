#!/usr/bin/env python3
"""The tree rules on small scratch trees: a clean tree passes, and each planted breach (an
include that points up, an include of a library not linked, LINKS in a circle, a CALLS_UP entry
no longer needed, a stale docs/layers.md, a code listed twice, a bare code) is found."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'scripts'))
import check_tree  # noqa: E402

CLEAN = {
    'common/src/low/CMakeLists.txt': 'nb_add_library(low)\n',
    'common/src/low/low.h': '#define LOW_ERRORS(X) X(LOW_ERR_A, 4242, "a")\n',
    'common/src/low/low.cpp': '#include "low/low.h"\n',
    'common/src/mid/CMakeLists.txt': 'nb_add_library(mid LINKS low)\n',
    'common/src/mid/mid.h': '#include "low/low.h"\n',
    'download_engine/src/high/CMakeLists.txt': '# the top\nnb_add_library(high\n  LINKS mid)\n',
    'download_engine/src/high/high.cpp': '#include "mid/mid.h"\n#include "low/low.h"\n'
                                         'int f() { return LOW_ERR_A; }\n',
    'download_engine/src/build/engine_errors.cpp': 'LOW_ERRORS(NB_ERROR_ROW)\n',
}

# (what is planted: {file: text, or None to delete}, a part of the breach it must print)
CASES = [
    ({'common/src/low/low.cpp': '#include "low/low.h"\n#include "mid/mid.h"\n'},
     'common/src/low/low.cpp:2: includes mid/mid.h of mid, which lies above low'),
    ({'common/src/mid/CMakeLists.txt': 'nb_add_library(mid)\n'},
     "common/src/mid/mid.h:1: includes low/low.h of low, which mid does not link: add low"),
    ({'common/src/low/CMakeLists.txt': 'nb_add_library(low LINKS high)\n'},
     'the LINKS of low run in a circle'),
    ({'common/src/mid/CMakeLists.txt': 'nb_add_library(mid LINKS low CALLS_UP high)\n'},
     'mid no longer includes high: take it off CALLS_UP'),
    ({'common/src/mid/CMakeLists.txt': 'nb_add_library(mid LINKS low nowhere)\n'},
     'mid links nowhere, which no folder makes'),
    ({'docs/layers.md': 'old\n'}, 'docs/layers.md: does not match'),
    ({'common/src/mid/mid.h': '#define MID_ERRORS(X) X(MID_ERR_B, 4242, "b")\n#include "low/low.h"\n'},
     '4242 (MID_ERR_B) is listed already as LOW_ERR_A'),
    ({'download_engine/src/high/high.cpp': '#include "mid/mid.h"\nint f() { return 4242; }\n'},
     'high.cpp:2: bare code 4242; write LOW_ERR_A'),
]


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        if text is None:
            os.remove(path)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)


def problems(root):
    check_tree.ROOT = root
    found = []
    check_tree.check_errors(found)
    check_tree.check_layers(found)
    return found


class TreeRules(unittest.TestCase):
    def tree(self, planted):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        write(tmp.name, CLEAN)
        check_tree.ROOT = tmp.name
        write(tmp.name, {'docs/layers.md': check_tree.layers_text(check_tree.libraries())})
        write(tmp.name, planted)
        return tmp.name

    def test_clean_tree_passes(self):
        self.assertEqual(problems(self.tree({})), [])

    def test_each_breach_is_found(self):
        for planted, expected in CASES:
            with self.subTest(expected=expected):
                found = problems(self.tree(planted))
                self.assertTrue(any(expected in p for p in found), found)

    def test_the_base_header_is_open_to_every_library_and_includes_nothing_of_the_tree(self):
        self.addCleanup(setattr, check_tree, 'BASE_HEADERS', check_tree.BASE_HEADERS)
        check_tree.BASE_HEADERS = ['common/src/mid/base.h']
        root = self.tree({'common/src/mid/base.h': '#include <stdint.h>\n',
                          'common/src/low/low.cpp': '#include "low/low.h"\n#include "mid/base.h"\n'})
        self.assertEqual(problems(root), [])
        write(root, {'common/src/mid/base.h': '#include <stdint.h>\n#include "low/low.h"\n'})
        self.assertTrue(any('common/src/mid/base.h:2: includes low/low.h, but a base header' in p
                            for p in problems(root)), problems(root))

    def test_a_calls_up_breach_is_allowed_and_listed(self):
        root = self.tree({
            'common/src/low/CMakeLists.txt': 'nb_add_library(low CALLS_UP mid)\n',
            'common/src/low/low.cpp': '#include "low/low.h"\n#include "mid/mid.h"\n'})
        write(root, {'docs/layers.md': check_tree.layers_text(check_tree.libraries())})
        self.assertEqual(problems(root), [])
        self.assertIn('- common/low includes common/mid', check_tree.layers_text(check_tree.libraries()))


if __name__ == '__main__':
    unittest.main()
