"""Hostile arguments for the robustness tests: hypothesis strategies for
plain values of every odd kind, containers of them, and objects whose
protocol methods raise, return the wrong type or return the wrong thing.

HostileError is raised only by these objects, so a test can tell their own
exceptions (which must pass through) from the module's.
"""

import io
import math
import struct
import sys

from hypothesis import strategies as st

import tavlin
from support import PY37


class HostileError(Exception):
    pass


# How often a hostile object has called back into the module while an
# operation was running; a test that sees it move cannot expect the
# operation's target to be unchanged.
reentered = [0]
# The stream that re-entrant objects act on, set by the test.
target = [None]

# Protocol methods a hostile object may define, and what each may do.
DUNDERS = ("__int__", "__index__", "__float__", "__len__", "__getitem__", "__iter__", "__eq__", "__ge__", "__bool__")
BEHAVIOURS = ("raise", "wrong type", "wrong value", "payload", "reenter")


class IntSub(int):
    pass


class FloatSub(float):
    pass


def _wrong_type(name):
    return {
        "__int__": 1.5,
        "__index__": "7",
        "__float__": 3,
        "__len__": 2.0,
        "__getitem__": object(),
        "__iter__": 5,
        "__eq__": None,
        "__ge__": NotImplemented,
        "__bool__": 1,
    }[name]


def _wrong_value(name):
    # Right type, wrong thing: subclasses where exact types are wanted,
    # sizes that do not fit, iterators that lie about their length.
    return {
        "__int__": IntSub(3),
        "__index__": 2**70,
        "__float__": FloatSub(2.5),
        "__len__": -1,
        "__getitem__": float("nan"),
        "__iter__": iter([1.0] * 9),
        "__eq__": Hostile({"__bool__": "raise"}),
        "__ge__": Hostile({"__bool__": "raise"}),
        "__bool__": -1,
    }[name]


# Calls back into the module on the stream under test.
_REENTRY = [
    lambda g: g.RandU01(),
    lambda g: g.SetSeed([7, 7, 7, 7, 7, 7]),
    lambda g: g.ResetNextSubstream(),
    lambda g: g.SetAntithetic(1),
    lambda g: tavlin.Tavlin.__init__(g, "again"),
    lambda g: tavlin.SetPackageSeed([9, 9, 9, 9, 9, 9]),
]
if PY37:
    _REENTRY.append(lambda g: g.__setstate__((3, [1.0] * 6, [2.0] * 6, [3.0] * 6, 4, None)))


class _Iterator(object):
    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise StopIteration
        return self.items.pop(0)


_classes = {}


def _hostile_class(names):
    cls = _classes.get(names)
    if cls is None:
        ns = {"__slots__": ("plan", "payload", "calls"), "__repr__": Hostile.__repr__}
        for name in names:
            ns[name] = _make_dunder(name)
        if "__eq__" in names:
            ns["__hash__"] = lambda self: 0
        cls = _classes[names] = type("Hostile", (object,), ns)
    return cls


def _make_dunder(name):
    def dunder(self, *args):
        self.calls += 1
        what = self.plan[name]
        if what == "raise":
            raise HostileError(name)
        if what == "wrong type":
            return _wrong_type(name)
        if what == "wrong value":
            return _wrong_value(name)
        if what == "reenter":
            g = target[0]
            if g is not None:
                reentered[0] += 1
                _REENTRY[self.calls % len(_REENTRY)](g)
            return {
                "__int__": 1,
                "__index__": 1,
                "__float__": 1.0,
                "__len__": 6,
                "__getitem__": 1.0,
                "__iter__": iter([1.0] * 6),
                "__eq__": False,
                "__ge__": False,
                "__bool__": True,
            }[name]
        # "payload": the plain value the object carries, whatever it is.
        if name == "__iter__":
            return _Iterator(self.payload if isinstance(self.payload, list) else [self.payload])
        return self.payload

    dunder.__name__ = name
    return dunder


class Hostile(object):
    """Factory: Hostile(plan, payload) makes an instance of a class that
    defines exactly the dunders named in `plan` (a dict name -> behaviour)."""

    def __new__(cls, plan, payload=None):
        obj = object.__new__(_hostile_class(tuple(sorted(plan))))
        obj.plan = dict(plan)
        obj.payload = payload
        obj.calls = 0
        return obj

    def __repr__(self):
        return "Hostile(%r, %r)" % (self.plan, self.payload)


class HostileStr(str):
    """A text that compares with its own __eq__: as a keyword name or a
    dictionary key it makes lookups run user code."""

    def __hash__(self):
        return str.__hash__(str(self))

    def __eq__(self, other):
        if isinstance(other, HostileStr):
            return self is other
        raise HostileError("__eq__ of a keyword")

    def __ne__(self, other):
        return not self.__eq__(other)


class HostileKey(object):
    """A dictionary key that collides with a small int and cannot compare."""

    def __init__(self, k):
        self.k = k

    def __hash__(self):
        return hash(self.k)

    def __eq__(self, other):
        if isinstance(other, HostileKey):
            return self is other
        raise HostileError("__eq__ of a key")

    def __repr__(self):
        return "HostileKey(%r)" % self.k


class HostileWriter(object):
    """A sys.stdout whose write raises, or returns nonsense."""

    def __init__(self, raises):
        self.raises = raises

    def write(self, text):
        if self.raises:
            raise HostileError("write")
        return "not a count"

    def flush(self):
        pass

    def __repr__(self):
        return "HostileWriter(%r)" % self.raises


# --- strategies ---------------------------------------------------------------

EDGE_INTS = [
    0,
    1,
    -1,
    2**31 - 1,
    2**31,
    -(2**31),
    -(2**31) - 1,
    2**32,
    2**53 + 1,
    2**63 - 1,
    2**63,
    -(2**63),
    -(2**63) - 1,
    2**64,
    4294967086,
    4294967087,
    4294944442,
    4294944443,
    188104092,
    True,
    False,
]
EDGE_FLOATS = [
    0.0,
    -0.0,
    float("nan"),
    -float("nan"),
    float("inf"),
    -float("inf"),
    0.9,
    -1.5,
    2.0**31,
    -(2.0**31) - 1.0,
    1e300,
    -1e300,
    5e-324,
    4294967086.0,
    4294967087.0,
]

# Beyond any double; kept out of the table so that strategy reprs stay short.
huge_ints = st.sampled_from([1, -1]).map(lambda sign: sign * 10**400)
ints = st.one_of(st.sampled_from(EDGE_INTS), huge_ints, st.integers(), st.integers(min_value=-(2**70), max_value=2**70))
floats = st.one_of(st.sampled_from(EDGE_FLOATS), st.floats())
scalars = st.one_of(
    ints,
    floats,
    st.text(max_size=8),
    st.binary(max_size=8),
    st.none(),
    st.builds(IntSub, st.integers(-(2**40), 2**40)),
    st.builds(FloatSub, st.floats()),
    st.complex_numbers(max_magnitude=1e10),
)


def hostile(payloads):
    return st.builds(
        Hostile, st.dictionaries(st.sampled_from(DUNDERS), st.sampled_from(BEHAVIOURS), max_size=5), payloads
    )


def _containers(children):
    lists = st.lists(children, max_size=7)
    return st.one_of(
        lists,
        lists.map(tuple),
        lists.map(iter),
        lists.map(lambda xs: (x for x in xs)),
        lists.map(_Iterator),
        st.dictionaries(st.sampled_from([-1, 0, 1, 2, 3, 4, 5, 6, "0", "k"]), children, max_size=7),
        st.dictionaries(st.integers(0, 6).map(HostileKey), children, max_size=3),
        hostile(children),
    )


# Anything at all, nested a little.
values = st.recursive(st.one_of(scalars, hostile(scalars)), _containers, max_leaves=6)

# Six-entry things that look like seeds or state vectors, hostile in places.
sixes = st.one_of(
    st.lists(st.integers(0, 4294944442), min_size=6, max_size=7),
    st.lists(st.one_of(ints, floats), min_size=5, max_size=7),
    st.lists(st.one_of(ints, floats), min_size=6, max_size=6).map(tuple),
    st.lists(values, min_size=6, max_size=6),
    st.lists(st.one_of(ints, floats, hostile(st.one_of(ints, floats))), min_size=5, max_size=7).flatmap(
        lambda xs: st.sampled_from(
            [
                xs,
                tuple(xs),
                iter(xs),
                _Iterator(xs),
                dict(enumerate(xs)),
                Hostile({"__getitem__": "payload", "__len__": "payload"}, xs),
            ]
        )
    ),
    values,
)

# Finite state entries of odd kinds: negative, fractional, huge, or not
# finite at all.  Only what a seed or a restored state can bring in.
odd_entries = st.one_of(
    st.sampled_from(EDGE_FLOATS),
    st.floats(),
    st.integers(-(2**60), 2**60).map(float),
    st.integers(0, 4294967086).map(float),
)


def names():
    return st.one_of(st.none(), st.text(max_size=6), st.sampled_from(["", "\ud800", "g" * 300]))


# --- observing the module --------------------------------------------------------


def bits(vector):
    """A vector as exact bit patterns, so that NaN and -0.0 compare."""
    return struct.pack("<6d", *vector)


def unbits(b):
    return struct.unpack("<6d", b)


def snapshot(g):
    """Everything a stream holds, comparable with ==: the three vectors and
    both switches from the state tuple (3.7+, where the stream can be
    reduced), else the full report; and the current state exactly."""
    s = [None] * 6
    g.GetState(s)
    if PY37:
        try:
            reduced = g.__reduce__()
        except HostileError:  # a subclass whose __dict__ raises
            pass
        else:
            state = reduced[2] if len(reduced) == 3 else reduced[1][2]
            return (state[0], bits(state[1]), bits(state[2]), bits(state[3]), state[4], id(state[5]), bits(s))
    out = io.StringIO()
    stdout, sys.stdout = sys.stdout, out
    try:
        g.WriteStateFull()
    except (ValueError, OverflowError):
        pass  # %d of NaN or an infinity: the lines before it still tell
    finally:
        sys.stdout = stdout
    return out.getvalue(), bits(s)


def package_seed():
    """The package seed, read by creating a probe stream and then set back
    to the probe's start, so reading it changes nothing (unless an earlier
    operation stored entries that no seed check would let back in)."""
    probe = tavlin.Tavlin()
    s = [None] * 6
    probe.GetState(s)
    try:
        tavlin.SetPackageSeed(s)
    except RuntimeError:
        pass
    return bits(s)


def is_plain_number(x):
    return type(x) in (int, float, bool) and not (type(x) is float and math.isnan(x))
