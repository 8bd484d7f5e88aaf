"""The floors of the C++ tree: every include runs down, never up or
sideways, and the two modules at the top meet only through the stream
floor's contract header, with one copy of every draw between them. And the
seams of replicate's package: the loop meets the engines only through what
they all offer, and the worker's side needs nothing of the caller's."""

import os
import re
import shutil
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


# What tavlinx may compile of the stream floor: the contract, and the
# object layout whose sizes the contract states and tavlinx checks.
CONTRACT_HEADERS = {"streams/contract.hpp", "streams/layout.hpp"}


def test_tavlinx_meets_the_streams_only_through_the_contract():
    files = {"%s/%s" % (folder, name): includes for folder, name, includes in sources()}
    wrong = []
    for path, includes in sorted(files.items()):
        # tavlinx's own files, and the contract's headers, which tavlinx
        # compiles too.
        if not path.startswith("tavlinx/") and path not in CONTRACT_HEADERS:
            continue
        for target in includes:
            if target.startswith("streams/") and target not in CONTRACT_HEADERS:
                wrong.append("%s includes %s" % (path, target))
    assert wrong == []


# The draws, fills, words, settling and kernel choice: tavlin's
# streams/draws.cpp and rand_int.cpp and arithmetic/fill.cpp and
# fill_avx2.cpp, whose symbols are all of tavlin::streams (bar the
# layout's one inline helper), the functions fill.hpp declares, the lanes,
# and fill.cpp's own (the arithmetic's headers have no unnamed namespace).
DRAW_SYMBOL = re.compile(
    r"^tavlin::(streams::(?!as_stream\()|arith::(fill_u01|fill_steps|use_kernel|active_kernel)\(|"
    r"arith::lanes::|arith::\(anonymous namespace\)::)"
)


def defined_functions(nm, path):
    out = subprocess.run(
        [nm, "-C", "--defined-only", path], stdout=subprocess.PIPE, universal_newlines=True, check=True, timeout=120
    ).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("t", "T"):
            names.add(parts[2])
    return names


def test_no_draw_is_compiled_into_both_modules():
    """One copy in the process of every draw and of the kernel choice:
    tavlin's, which tavlinx._core calls through the contract's table."""
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no nm (binutils) to list the modules' symbols with")
    import tavlin
    from tavlinx import _core

    tavlin_names = defined_functions(nm, tavlin.__file__)
    core_names = defined_functions(nm, _core.__file__)
    if not any(DRAW_SYMBOL.match(n) for n in tavlin_names):
        pytest.skip("the modules are stripped: their symbols cannot be compared")
    assert sorted(n for n in tavlin_names & core_names if DRAW_SYMBOL.match(n)) == []
    assert sorted(n for n in core_names if DRAW_SYMBOL.match(n)) == []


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
