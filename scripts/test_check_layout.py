"""check-layout.py on a tiny tree: clean it passes, each planted fault fails it
with the file, the line and the rule named."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "check-layout.py"

README = """# tiny

| package | what it is |
| --- | --- |
| base | the bottom |
| top | the top |

The folders of `packages/top`, upper ones first:

| folder | what it holds |
| --- | --- |
| `app/` | the program |
| `lib/` | what it uses |
"""

CLEAN = {
    "README.md": README,
    "packages/base/include/vorn/base/a.hpp": "#pragma once\n",
    "packages/base/src/a.cpp": '#include "vorn/base/a.hpp"\n',
    "packages/base/tests/a_test.cpp": '#include "vorn/base/a.hpp"\n#include "vorn/test_support/dir.hpp"\n',
    "packages/top/include/vorn/top/lib/x.hpp": '#pragma once\n#include <vector>\n#include "vorn/base/a.hpp"\n',
    "packages/top/src/lib/x.cpp": '#include "vorn/top/lib/x.hpp"\n',
    "packages/top/src/lib/x_more.cpp": '#include "vorn/top/lib/x.hpp"\n#include "other_lib/thing.h"\n',
    "packages/top/include/vorn/top/app/run.hpp": '#pragma once\n#include "vorn/top/lib/x.hpp"\n',
    "packages/top/src/app/run.cpp": '#include "vorn/top/app/run.hpp"\n#include "app/detail.hpp"\n',
    "packages/top/src/app/detail.hpp": '#pragma once\n#include "vorn/top/lib/x.hpp"\n',
    "packages/top/tests/lib/x_test.cpp": '#include "fixture.hpp"\n',
    "packages/top/tests/lib/fixture.hpp": '#pragma once\n#include "vorn/top/lib/x.hpp"\n',
    "packages/top/tests/app/startup_test.cpp": '#include "../lib/fixture.hpp"\n#include "vorn/top/app/run.hpp"\n',
    "packages/top/bench/top_bench.cpp": '#include "vorn/top/app/run.hpp"\n',
    "tests/support/include/vorn/test_support/dir.hpp": "#pragma once\n",
    "tests/support/src/dir.cpp": '#include "vorn/test_support/dir.hpp"\n',
}

# (what is planted, files written over the clean tree, the finding expected)
FAULTS = [
    ("a source with no header",
     {"packages/top/src/lib/orphan.cpp": "\n"},
     "packages/top/src/lib/orphan.cpp: no header include/vorn/top/lib/orphan.hpp or src/lib/orphan.hpp"),
    ("a piece of a header with no main source",
     {"packages/top/include/vorn/top/lib/w.hpp": "\n", "packages/top/src/lib/w_part.cpp": "\n"},
     "packages/top/src/lib/w_part.cpp: a piece of w.hpp, but there is no src/lib/w.cpp"),
    ("tests in a folder with no source folder",
     {"packages/top/tests/gone/z_test.cpp": "\n"},
     "packages/top/tests/gone/: no src/gone/ or include/vorn/top/gone/ to test"),
    ("a package including one above it",
     {"packages/base/src/a.cpp": '#include "vorn/base/a.hpp"\n#include <vorn/top/lib/x.hpp>\n'},
     "packages/base/src/a.cpp:2: includes vorn/top/... (top is above base)"),
    ("a source including a private header of an upper folder",
     {"packages/top/src/lib/x.cpp": '#include "vorn/top/lib/x.hpp"\n\n#include "app/detail.hpp"\n'},
     "packages/top/src/lib/x.cpp:3: includes app/detail.hpp (app/ is above lib/)"),
    ("a public header including one of an upper folder",
     {"packages/top/include/vorn/top/lib/x.hpp": '#pragma once\n#include "vorn/top/app/run.hpp"\n'},
     "packages/top/include/vorn/top/lib/x.hpp:2: includes vorn/top/app/run.hpp (app/ is above lib/)"),
    ("a test fixture reaching up by a relative path",
     {"packages/top/tests/lib/fixture.hpp": '#pragma once\n#include "../app/startup_test.cpp"\n'},
     "packages/top/tests/lib/fixture.hpp:2: includes ../app/startup_test.cpp (app/ is above lib/)"),
    ("library code including test support",
     {"packages/base/src/a.cpp": '#include "vorn/test_support/dir.hpp"\n'},
     "packages/base/src/a.cpp:1: includes vorn/test_support/dir.hpp (test support is for tests only)"),
    ("a folder missing from its table",
     {"packages/top/src/extra/e.hpp": "\n"},
     "README.md: extra/ of packages/top is missing from its folder table"),
    ("a package with folders and no table",
     {"README.md": README.split("The folders")[0]},
     "README.md: no table \"The folders of `packages/top`, upper ones first:\" for its folders app/, lib/"),
    ("a folder table naming a folder with no code",
     {"README.md": README + "| `gone/` | nothing any more |\n"},
     "README.md: the folder table of packages/top names gone/, which has no code"),
    ("a package missing from the package table",
     {"packages/extra/include/vorn/extra/e.hpp": "\n"},
     "README.md: package extra is missing from the package table"),
]


def run_checker(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for rel, text in files.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayoutTest(unittest.TestCase):
    def test_clean_tree_passes_with_one_line(self):
        code, out = run_checker(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertEqual(len(out.splitlines()), 1, out)

    def test_each_planted_fault_is_named(self):
        for what, planted, finding in FAULTS:
            with self.subTest(what):
                code, out = run_checker({**CLEAN, **planted})
                self.assertEqual(code, 1, out)
                self.assertEqual(out.splitlines(), [finding])


if __name__ == "__main__":
    unittest.main()
