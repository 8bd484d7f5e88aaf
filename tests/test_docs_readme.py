"""The README's examples run as printed, each in a fresh interpreter as a
script of its own, and print what the README shows below them; the
citation file names the licence's authors."""

import importlib.util
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def examples():
    """(code, the text block after it, or None) for every Python block."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    blocks = re.findall(r"^```(\w+)\n(.*?)^```$", text, re.M | re.S)
    found = []
    for k, (language, body) in enumerate(blocks):
        if language == "python":
            after = blocks[k + 1] if k + 1 < len(blocks) else None
            found.append((body, after[1] if after and after[0] == "text" else None))
    return found


def test_the_readme_has_its_examples():
    assert len(examples()) == 3
    assert all(shown is not None for _, shown in examples())


@pytest.mark.timeout(200)
@pytest.mark.parametrize("code, shown", examples(), ids=["first", "numpy", "replications"])
def test_readme_example_runs_and_prints_what_is_shown(code, shown, tmp_path):
    if "import numpy" in code and importlib.util.find_spec("numpy") is None:
        pytest.skip("numpy does not install on this interpreter")
    script = tmp_path / "example.py"
    script.write_text(code)
    proc = subprocess.run(
        [sys.executable, str(script)],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        cwd=str(tmp_path),
        timeout=180,
    )
    assert proc.returncode == 0, proc.stdout
    assert proc.stdout == shown


def test_the_citation_names_the_licence_holders_and_no_version():
    # tavlinx.__version__ is the one place of the version (a copy here would
    # go stale at the next release); the authors are those of the licence.
    with open(os.path.join(ROOT, "CITATION.cff"), encoding="utf-8") as f:
        citation = f.read()
    with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as f:
        holders = re.search(r"^Copyright \(c\) \d+ (.+)$", f.read(), re.M).group(1)
    assert re.findall(r'^  - name: "(.+)"$', citation, re.M) == [holders]
    assert not re.search(r"^version:", citation, re.M)
    assert citation.startswith("# ") and "\ncff-version: 1.2.0\n" in citation
