"""The registry of entry points (entry_points.py) names every callable
that the two packages offer, so that the robustness suites, which check
their coverage against it, cannot miss a new one."""

import sys

import tavlin
import tavlinx
from tavlinx import _core

import entry_points


def callables(namespace, prefix, public_only=False):
    return {
        prefix + name
        for name, obj in vars(namespace).items()
        if callable(obj) and not (public_only and name.startswith("_"))
    }


def offered():
    """Every callable of the two C modules, tavlin and tavlinx._core (their
    functions, their types and every method of those), and of tavlinx (its
    public names and their public methods; an exception class is raised by
    them, not called)."""
    found = set()
    for module, prefix in ((tavlin, "tavlin."), (_core, "tavlinx._core.")):
        found |= callables(module, prefix)
        for name, obj in vars(module).items():
            if isinstance(obj, type):
                found |= callables(obj, "%s%s." % (prefix, name))
    public = set(tavlinx.__all__) | {
        name
        for name, obj in vars(tavlinx).items()
        if not name.startswith("_") and getattr(obj, "__module__", "").startswith("tavlinx")
    }
    for name in public:
        obj = getattr(tavlinx, name)
        if isinstance(obj, type) and issubclass(obj, BaseException):
            continue
        found.add("tavlinx." + name)
        if isinstance(obj, type):
            found |= callables(obj, "tavlinx.%s." % name, public_only=True)
    return found


def resolve(name):
    module, _, rest = name.partition(".")
    obj = {"tavlin": tavlin, "tavlinx": tavlinx}[module]
    for part in rest.split("."):
        obj = getattr(obj, part)
    return obj


def test_every_callable_is_registered():
    missing = sorted(offered() - set(entry_points.BY_NAME))
    assert missing == [], "add these to tests/entry_points.py (see tests/README.md)"


def test_every_registered_entry_point_exists_here_and_is_callable():
    for entry in entry_points.present():
        assert callable(resolve(entry.name)), entry.name
    for entry in entry_points.ENTRY_POINTS:
        if sys.version_info[:2] < entry.since:
            assert entry.name not in offered()


def test_the_registry_is_consistent():
    names = [e.name for e in entry_points.ENTRY_POINTS]
    assert len(names) == len(set(names))
    for entry in entry_points.ENTRY_POINTS:
        # Only the Python layer reaches further, and only into C.
        assert not (entry.in_c and entry.reaches), entry.name
        assert all(entry_points.BY_NAME[r].in_c for r in entry.reaches), entry.name
        for suite, cases in entry.cases.items():
            assert isinstance(cases, (str, list, tuple)), (entry.name, suite)


def test_a_suite_that_leaves_an_entry_point_out_is_told_which():
    full = entry_points.uncovered(
        "leaks",
        [c for e in entry_points.ENTRY_POINTS if not isinstance(e.cases["leaks"], str) for c in e.cases["leaks"]],
    )
    assert full == []
    problems = entry_points.uncovered("leaks", ["tavlinx.fill"])
    assert "tavlin.Tavlin.RandU01: no case named 'RandU01' in leaks" in problems
    assert "tavlin.Tavlin.RandU01: no case in leaks calls it" not in problems  # named, only missing
    # Reached through tavlinx.fill's case; nothing reaches place.
    assert not any(p.startswith("tavlinx._core.fill:") for p in problems)
    assert "tavlinx._core.place: no case named 'tavlinx placer and place' in leaks" in problems
