"""Every example group of the documentation runs as printed in a fresh
interpreter: the pages carry their imports and their seeds, and nothing is
set up for them. (The documentation build runs all pages in one process, in
which a page could lean on what an earlier one left behind; here each group
runs alone.) The outputs are those of the interpreter and numpy the pages
are built with, so this runs where the build does: CPython 3.13 and newer
with numpy 2."""

import glob
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, "docs")


def groups():
    """(page, group, text) for every doctest group of a page without testcode
    blocks (those pages say that their blocks run top to bottom, and the
    build runs them so)."""
    found = []
    for path in sorted(glob.glob(os.path.join(DOCS, "**", "*.rst"), recursive=True)):
        with open(path) as f:
            lines = f.read().split("\n")
        if any(".. testcode::" in line for line in lines):
            continue
        texts = {}
        i = 0
        while i < len(lines):
            m = re.match(r"^(\s*)\.\. doctest::\s*(\S*)", lines[i])
            if not m:
                i += 1
                continue
            indent, group = len(m.group(1)), m.group(2) or "default"
            body, skipif, i = [], None, i + 1
            while i < len(lines) and not (lines[i].strip() and len(lines[i]) - len(lines[i].lstrip()) <= indent):
                stripped = lines[i].strip()
                if stripped.startswith(":skipif:"):
                    skipif = stripped[len(":skipif:") :].strip()
                elif not stripped.startswith(":"):
                    body.append(lines[i])
                i += 1
            if skipif and eval(skipif):
                continue
            least = min(len(b) - len(b.lstrip()) for b in body if b.strip())
            texts.setdefault(group, []).append("\n".join(b[least:] for b in body))
        page = os.path.relpath(path, DOCS)
        found += [(page, group, "\n".join(blocks)) for group, blocks in texts.items()]
    return found


RUN = """
import doctest, sys
test = doctest.DocTestParser().get_doctest(sys.stdin.read(), {}, "example", "example", 0)
runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.DONT_ACCEPT_TRUE_FOR_1)
runner.run(test)
sys.exit(1 if runner.failures else 0)
"""


def has_metadata():
    from importlib import metadata

    try:
        metadata.version("tavlin")
    except metadata.PackageNotFoundError:
        return False
    return True


def numpy_major():
    try:
        import numpy
    except ImportError:
        return 0
    return int(numpy.__version__.split(".")[0])


@pytest.mark.skipif(
    sys.version_info < (3, 13) or numpy_major() < 2, reason="the pages' outputs are those of CPython 3.13+ with numpy 2"
)
@pytest.mark.timeout(120)
@pytest.mark.parametrize("page, group, text", groups(), ids=lambda v: v if len(v) < 40 else "")
def test_example_group_runs_alone_in_a_fresh_interpreter(page, group, text, tmp_path):
    if 'metadata.version("tavlin")' in text and not has_metadata():
        pytest.skip("tavlin is installed here without its distribution's metadata (the sanitizer build)")
    proc = subprocess.run(
        [sys.executable, "-c", RUN],
        input=text,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        cwd=str(tmp_path),
        timeout=100,
    )
    assert proc.returncode == 0, proc.stdout
