"""Checks this build against files that tests/platform_values.py wrote on
other platforms: the same values bit for bit, and their pickles load here
and continue exactly as the originals did there.

Run by the test command's platform rows, never by the plain suite (the name
keeps pytest from collecting it):

    TAVLIN_PLATFORM_FILES=a.json:b.json python -m pytest tests/across_platforms.py
"""

import base64
import json
import os
import pickle

import pytest

import platform_values

_names = [p for p in os.environ.get("TAVLIN_PLATFORM_FILES", "").split(os.pathsep) if p]
if not _names:
    raise pytest.UsageError("TAVLIN_PLATFORM_FILES names no file of another platform's values")
FILES = {}
for _name in _names:
    with open(_name) as _f:
        FILES[os.path.basename(_name)] = json.load(_f)


def where(data):
    return "%s (%s-endian), CPython %s, numpy %s" % (data["machine"], data["byteorder"], data["python"], data["numpy"])


def first_difference(mine, theirs, path="value"):
    """Where two JSON values first differ, for a message that shows it
    rather than two thousand numbers."""
    if type(mine) is not type(theirs):
        return "%s: %r here, %r there" % (path, mine, theirs)
    if isinstance(mine, list):
        for k, (a, b) in enumerate(zip(mine, theirs)):
            if a != b:
                return first_difference(a, b, "%s[%d]" % (path, k))
        return "%s: %d items here, %d there" % (path, len(mine), len(theirs))
    if isinstance(mine, dict):
        for key in sorted(set(mine) | set(theirs)):
            if mine.get(key) != theirs.get(key):
                return first_difference(mine.get(key), theirs.get(key), "%s[%r]" % (path, key))
    return "%s: %r here, %r there" % (path, mine, theirs)


@pytest.fixture(scope="module")
def here():
    return platform_values.record()


@pytest.mark.parametrize("name", sorted(FILES))
def test_same_values_as_there(here, name):
    """Every value, word, byte string and reduce layout the other platform
    drew, this build draws too, bit for bit."""
    there = FILES[name]
    assert there["format"] == platform_values.FORMAT
    assert sorted(here["values"]) == sorted(there["values"])
    wrong = [
        first_difference(here["values"][k], there["values"][k], k)
        for k in sorted(here["values"])
        if here["values"][k] != there["values"][k]
    ]
    assert not wrong, "differs from %s:\n%s" % (where(there), "\n".join(wrong))


CASES = [(name, k) for name in sorted(FILES) for k in range(len(FILES[name]["pickles"]))]


@pytest.mark.parametrize(
    "name, k",
    CASES,
    ids=[
        "%s: %s, protocol %d" % (n, FILES[n]["pickles"][k]["name"], FILES[n]["pickles"][k]["protocol"])
        for n, k in CASES
    ],
)
def test_pickle_from_there_continues_here(name, k):
    """A pickle made there loads here and draws on as the original did."""
    case = FILES[name]["pickles"][k]
    obj = pickle.loads(base64.b64decode(case["data"]))
    drawn = platform_values.after(case["kind"], obj)
    assert drawn == case["after"], "pickle from %s: %s" % (where(FILES[name]), first_difference(drawn, case["after"]))
