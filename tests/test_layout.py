"""The floors of the C++ tree: every include runs down, never up or
sideways, and the two modules at the top meet only through the stream
floor's contract header."""

import os
import re

import pytest

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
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
