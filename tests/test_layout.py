"""The floors of the C++ tree: every include runs down, never up or
sideways, and the two modules at the top meet only through the stream
floor's contract header. And the seams of replicate's package: the loop
meets the engines only through what they all offer, and the worker's side
needs nothing of the caller's."""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
# From the bottom up; the two top folders share a floor.
FLOORS = {"arithmetic": 0, "py": 1, "streams": 2, "tavlin": 3, "tavlinx": 3}
INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^>"]+)[>"]', re.M)


def sources():
    if not os.path.isdir(SRC):
        pytest.skip("the sources are not beside the tests")
    for folder in sorted(os.listdir(SRC)):
        path = os.path.join(SRC, folder)
        for name in sorted(os.listdir(path)) if os.path.isdir(path) else []:
            if name.endswith((".cpp", ".hpp")):
                with open(os.path.join(path, name)) as f:
                    yield folder, name, INCLUDE.findall(f.read())


def test_every_include_runs_down():
    wrong = []
    for folder, name, includes in sources():
        assert folder in FLOORS, "a folder without a floor: " + folder
        for target in includes:
            top = target.split("/")[0]
            if top not in FLOORS or top == folder:
                continue
            if FLOORS[top] >= FLOORS[folder]:
                wrong.append("%s/%s includes %s" % (folder, name, target))
    assert wrong == []


def test_the_arithmetic_has_no_python():
    for folder, name, includes in sources():
        if folder == "arithmetic":
            assert not [i for i in includes if "Python" in i or i.startswith("py/")], name


# --- replicate's package --------------------------------------------------------

REPLICATE = os.path.join(ROOT, "python", "tavlinx", "_replicate")
ENGINES = {"_here", "_futures", "_dask"}
WORKER_SIDE = {"_worker", "_kept"}
IMPORT = re.compile(r"^(?:from \.(\w*) import (.*)|import (\S+))", re.M)


def replicate_imports():
    """{module: the names of the package's modules it imports}."""
    if not os.path.isdir(REPLICATE):
        pytest.skip("the sources are not beside the tests")
    found = {}
    for name in sorted(os.listdir(REPLICATE)):
        if name.endswith(".py"):
            with open(os.path.join(REPLICATE, name)) as f:
                text = f.read()
            found[name[:-3]] = {m.group(1) for m in IMPORT.finditer(text) if m.group(1)}
    return found


def test_the_loop_knows_no_engine_and_no_engine_another():
    imports = replicate_imports()
    assert ENGINES < set(imports)
    assert not imports["_loop"] & ENGINES
    for engine in ENGINES:
        assert not imports[engine] & (ENGINES | {"_loop", "_engines"}), engine


def test_the_worker_side_imports_nothing_of_the_callers():
    imports = replicate_imports()
    for module in WORKER_SIDE:
        assert imports[module] <= WORKER_SIDE, module


@pytest.mark.timeout(60)
def test_the_worker_side_imports_without_numpy_or_dask():
    code = (
        "import sys\n"
        "for name in ('numpy', 'dask', 'distributed', 'pandas'):\n"
        "    sys.modules[name] = None\n"
        "import tavlinx._replicate._worker\n"
        "print(sorted(n for n in ('numpy', 'dask', 'distributed', 'pandas') if sys.modules[n] is not None))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=50,
    )
    assert (out.returncode, out.stdout) == (0, "[]\n"), out.stderr[-2000:]
