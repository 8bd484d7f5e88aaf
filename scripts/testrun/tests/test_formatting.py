"""The layout check finds the files that differ, and only those."""

import os
import sys

import pytest

from testrun import formatting

BIN = os.path.dirname(sys.executable)
HAVE_TOOLS = all(os.path.exists(os.path.join(BIN, t)) for t in ("ruff", "clang-format"))
needs_tools = pytest.mark.skipif(not HAVE_TOOLS, reason="ruff and clang-format are not beside this python")


@needs_tools
def test_clang_format_names_only_the_file_that_differs(tmp_path):
    with open(os.path.join(formatting.ROOT, ".clang-format")) as f:
        (tmp_path / ".clang-format").write_text(f.read())
    (tmp_path / "good.cpp").write_text("int f(int x) {\n    if (x) return 1;\n    return 0;\n}\n")
    (tmp_path / "bad.cpp").write_text("int f(int x) {\n  if (x) return 1;\n  return 0;\n}\n")
    differing = formatting.cpp_differing(os.path.join(BIN, "clang-format"), ["bad.cpp", "good.cpp"], cwd=str(tmp_path))
    assert differing == ["bad.cpp"]


def test_ruffs_reports_are_read_for_paths():
    lint = (
        "tests/test_a.py:3:1: F401 [*] `os` imported but unused\n"
        "python/tavlinx/_core.pyi:9:7: E741 Ambiguous variable name: `l`\n"
        "Found 2 errors.\n[*] 1 fixable with the `--fix` option.\n"
    )
    assert formatting.listed_paths(lint) == ["python/tavlinx/_core.pyi", "tests/test_a.py"]
    layout = (
        "scripts/x.py:26:13: unformatted: File would be reformatted\n"
        "Would reformat: tests/y.py\n2 files would be reformatted\n"
    )
    assert formatting.listed_paths(layout) == ["scripts/x.py", "tests/y.py"]
    assert formatting.listed_paths("All checks passed!\n") == []


def test_the_check_covers_the_trees_python_and_cpp():
    python, cpp = formatting.tracked(formatting.PYTHON), formatting.tracked(formatting.CPP)
    assert "scripts/testrun/formatting.py" in python and "python/tavlinx/_core.pyi" in python
    assert any(p.startswith("src/arithmetic/") for p in cpp) and not any(p.endswith(".py") for p in cpp)
