"""Allocation failure: every operation is run with the k-th allocation made
after the call starts failing, for k = 0, 1, ... until the call no longer
allocates enough to fail; once with every allocation from the k-th on
failing, once with only the k-th failing.  Each call either does its work or
raises MemoryError (or its own exception), a failed all-or-nothing call
changes nothing, and the process stays healthy.

Each operation is swept in a fresh interpreter (this file run as a script),
so that a crash is one failed test, not a lost run."""

import gc
import io
import os
import pickle
import struct
import subprocess
import sys
from functools import partial

import pytest

import tavlin
from tavlinx import _core as tavlinx_core
import model as M
from support import PY37, state

try:
    import _testcapi
except ImportError:
    _testcapi = None

HAS_HOOK = _testcapi is not None and hasattr(_testcapi, "set_nomemory")
# No operation comes near this many allocations; reaching it means the
# sweep never ends.
LIMIT = 2000
SEED = [float(x) for x in M.jump(M.DEFAULT_SEED, 7 * M.STREAM_STEPS)]


class Sub(tavlin.Tavlin):
    pass


class Override(tavlin.Tavlin):
    def RandU01(self):
        return 0.5


class Int(object):
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


def stream(cls=None):
    cls = cls or tavlin.Tavlin
    tavlin.SetPackageSeed(SEED)
    g = cls("swept")
    g.RandU01()
    return g


def op(prepare, raises=(), all_or_nothing=False, instead=()):
    """`prepare` makes (stream or None, the call) before any allocation
    fails; the call is a bound method or partial with its arguments already
    made, since the interpreter itself does not survive a failed
    allocation while making a function (3.12, 3.13).  `raises` is what the
    call raises when memory does not run out; `instead` what the
    interpreter's own code may raise in place of MemoryError."""
    return prepare, raises, all_or_nothing, instead


def on(cls, method, *args):
    """Prepares `method` of a new stream of `cls` with these arguments."""
    def prepare():
        g = stream(cls)
        return g, partial(getattr(g, method), *args)
    return prepare


def incprec_stream(cls):
    g = stream(cls)
    g.IncreasedPrecis(1)
    return g


def nan_stream(cls):
    g = stream(cls)
    g.SetSeed([float("nan")] * 6)
    return g


def with_attribute(cls):
    g = stream(cls)
    g.attribute = 1
    return g


def on_odd(make, method, *args):
    def prepare():
        g = make(Sub if method == "__reduce__" else tavlin.Tavlin)
        return g, partial(getattr(g, method), *args)
    return prepare


def plain(call, *args):
    return lambda: (stream(), partial(call, *args))


T = tavlin.Tavlin
OPERATIONS = {
    "class call": op(plain(T, "n"), (), True),
    "class call with keyword": op(lambda: (stream(), partial(T, gname="n")), (), True),
    "class call, bad name": op(plain(T, 5), TypeError, True),
    "subclass call": op(plain(Sub, "n"), (), True),
    "__init__ again": op(on(T, "__init__", "m"), (), True),
    "__new__": op(plain(T.__new__, T), (), True),
    "RandU01": op(on(T, "RandU01")),
    "RandU01, increased precision": op(on_odd(incprec_stream, "RandU01")),
    "RandInt": op(on(T, "RandInt", 1, 6)),
    "RandInt by keyword": op(lambda: (lambda g: (g, partial(g.RandInt, j=6, i=1)))(stream())),
    "RandInt, overriding subclass": op(on(Override, "RandInt", -10 ** 6, 10 ** 6)),
    "RandInt, subclass": op(on(Sub, "RandInt", 1, 6)),
    "RandInt, bad bound": op(on(T, "RandInt", 1, "6"), TypeError, True),
    "RandInt, NaN state": op(on_odd(nan_stream, "RandInt", 1, 6), ValueError),
    "SetAntithetic": op(on(T, "SetAntithetic", Int(3)), (), True),
    "SetAntithetic, too large": op(on(T, "SetAntithetic", 2 ** 40), OverflowError, True),
    "IncreasedPrecis, huge": op(on(T, "IncreasedPrecis", 2 ** 100), OverflowError, True),
    "ResetStartStream": op(on(T, "ResetStartStream")),
    "ResetStartSubstream": op(on(T, "ResetStartSubstream")),
    "ResetNextSubstream": op(on(T, "ResetNextSubstream")),
    "SetSeed": op(on(T, "SetSeed", [1, 2, 3.5, 4, 5, 6]), (), True),
    "SetSeed from a mapping": op(on(T, "SetSeed", dict((k, k + 1) for k in range(6))), (), True),
    "SetSeed, rejected": op(on(T, "SetSeed", [0, 0, 0, 1, 1, 1]), RuntimeError, True),
    "SetSeed, entry beyond a double": op(on(T, "SetSeed", [1] * 5 + [-10 ** 400]), OverflowError, True),
    "SetSeed, short": op(on(T, "SetSeed", [1] * 5), IndexError, True),
    "SetPackageSeed": op(plain(tavlin.SetPackageSeed, (9, 8, 7, 6, 5, 4)), (), True),
    "SetPackageSeed, rejected": op(plain(tavlin.SetPackageSeed, [1] * 3 + [M.M2] * 3), RuntimeError, True),
    "GetState": op(on(T, "GetState", [0] * 6), (), True),
    "GetState into a mapping": op(on(T, "GetState", {}), (), True),
    "GetState into a tuple": op(on(T, "GetState", (0,) * 6), TypeError, True),
    "WriteState": op(on_odd(stream, "WriteState"), (), True),
    "WriteStateFull": op(on_odd(stream, "WriteStateFull"), (), True),
    "WriteStateFull, NaN state": op(on_odd(nan_stream, "WriteStateFull"), ValueError, True),
}



def with_stream(call, *args, **kwargs):
    """Prepares `call` of a new stream (its first argument), or of a NaN one."""
    make = kwargs.get("make", stream)

    def prepare():
        g = make()
        return g, partial(call, g, *args)
    return prepare


def draw_twice(scenario, r, g):
    return g.RandU01() + g.RandU01()


def placed(r):
    def prepare():
        g = stream()
        placer = tavlinx_core.placer((g, stream()))
        tavlinx_core.place(placer, 3)
        return g, partial(tavlinx_core.place, placer, r)
    return prepare


# The companion's entry points, the C ones called directly.
OPERATIONS.update({
    "tavlinx advance": op(with_stream(tavlinx_core.advance, 5), (), True),
    "tavlinx advance, huge and negative": op(with_stream(tavlinx_core.advance, -(2 ** 200)), (), True),
    "tavlinx advance, NaN state": op(with_stream(tavlinx_core.advance, 5, make=lambda: nan_stream(T)),
                                     ValueError, True),
    "tavlinx substream": op(with_stream(tavlinx_core.substream, 10 ** 9), (), True),
    "tavlinx substream, huge": op(with_stream(tavlinx_core.substream, 2 ** 100), (), True),
    "tavlinx stream_seed": op(plain(tavlinx_core.stream_seed, 10 ** 40, None), (), True),
    "tavlinx stream_seed of a seed": op(plain(tavlinx_core.stream_seed, -3, tuple(int(x) for x in SEED)), (), True),
    "tavlinx stream_seed, bad seed": op(plain(tavlinx_core.stream_seed, 1, (0, 0, 0, 1, 1, 1)), ValueError, True),
    "tavlinx placer": op(lambda: (stream(), partial(tavlinx_core.placer, (stream(), stream()))), (), True),
    "tavlinx place, next": op(placed(4)),
    "tavlinx place, far": op(placed(10 ** 6)),
    "tavlinx run": op(lambda: (lambda g: (g, partial(tavlinx_core.run, tavlinx_core.placer((g,)), draw_twice, ("s",),
                                                     2, 6, [])))(stream())),
})

if PY37:
    GOOD_STATE = (5, [1.0] * 6, [2.0] * 6, [3.0] * 6, -1, "restored")
    SUB_STATE = GOOD_STATE + ({"attribute": 1},)
    SHORT_STATE = (1, [1.0] * 6, (1.0,) * 5, [1.0] * 6, 0, None)
    OPERATIONS.update({
        "__reduce__": op(on(T, "__reduce__"), (), True),
        "__reduce__, subclass": op(on_odd(with_attribute, "__reduce__"), (), True),
        "__setstate__": op(on(T, "__setstate__", GOOD_STATE), (), True),
        "__setstate__, subclass": op(on(Sub, "__setstate__", SUB_STATE), (), True),
        "__setstate__, short vector": op(on(T, "__setstate__", SHORT_STATE), IndexError, True),
        "__setstate__, bad update": op(on(Sub, "__setstate__", GOOD_STATE + ([1, 2],)), TypeError, True),
        "__pyx_unpickle_Tavlin": op(plain(tavlin.__pyx_unpickle_Tavlin, Sub, 188104092, SUB_STATE), (), True),
        "__pyx_unpickle_Tavlin by keyword": op(
            lambda: (stream(), partial(tavlin.__pyx_unpickle_Tavlin, __pyx_type=T, __pyx_checksum=188104092,
                                       __pyx_state=GOOD_STATE)), (), True),
        "__pyx_unpickle_Tavlin, bad checksum": op(plain(tavlin.__pyx_unpickle_Tavlin, T, 1, None),
                                                  pickle.PickleError, True),
        # pickle reports a failed import of the module as its own error,
        # and object.__reduce_ex__ of 3.7 a failed lookup as "can't pickle".
        "pickle.loads": op(lambda: (lambda g: (g, partial(pickle.loads, pickle.dumps(g))))(stream()),
                           (), True, pickle.UnpicklingError),
        "pickle.dumps": op(lambda: (lambda g: (g, partial(pickle.dumps, g)))(stream()),
                           (), True, (pickle.PicklingError, TypeError)),
    })


def bits(vector):
    # Exact and comparable, NaN included.
    return struct.pack("<6d", *vector)


def snapshot(g):
    """The stream's fields (all of them where the state tuple shows them)
    and the package seed, read with allocation working again."""
    fields = None
    if g is not None:
        fields = bits(state(g))
        if PY37:
            reduced = g.__reduce__()
            st = reduced[2] if len(reduced) == 3 else reduced[1][2]
            fields = (fields, st[0], bits(st[1]), bits(st[2]), bits(st[3]), st[4], st[5])
    probe = tavlin.Tavlin()
    package = state(probe)
    tavlin.SetPackageSeed(package)
    return fields, bits(package)


def out_of_memory(exc):
    """MemoryError, or what the interpreter made of one (pickle, say,
    reports a failed import of the module as PicklingError from it)."""
    while exc is not None:
        if isinstance(exc, MemoryError):
            return True
        exc = exc.__cause__ or exc.__context__
    return False


def attempt(call, start, stop):
    # The reports write into a buffer that already has its room.  No Python
    # code of the test runs while allocations fail: from 3.11 on, the
    # interpreter can lose an exception that passes a try/finally then
    # (SystemError "error return without exception set").
    sink = io.StringIO()
    sink.write(" " * 4096)
    sink.seek(0)
    saved, sys.stdout = sys.stdout, sink
    _testcapi.set_nomemory(start, stop)
    try:
        call()
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        sys.stdout = saved
        return exc
    _testcapi.remove_mem_hooks()
    sys.stdout = saved
    return None


def sweep(name):
    prepare, raises, all_or_nothing, instead = OPERATIONS[name]
    raises = raises if isinstance(raises, tuple) else (raises,)
    seen = set()
    points = None
    for mode in ("from", "single"):
        k = 0
        while True:
            g, call = prepare()
            before = snapshot(g) if all_or_nothing else None
            gc.collect()
            exc = attempt(call, k, 0 if mode == "from" else k + 1)
            seen.add(type(exc).__name__ if exc is not None else "success")
            if exc is not None and not isinstance(exc, raises):
                assert out_of_memory(exc) or isinstance(exc, instead), "allocation %d (%s): %r" % (k, mode, exc)
                if all_or_nothing:
                    assert snapshot(g) == before, "allocation %d (%s) failed half done" % (k, mode)
            if mode == "from" and (exc is None or isinstance(exc, raises)):
                points = k  # nothing from the k-th allocation on failed it
                break
            k += 1
            if mode == "single" and k >= points:
                break
            assert k < LIMIT, "no end to the allocations"
    # Healthy: exact numbers from a new stream, and a clean collection.
    gc.collect()
    tavlin.SetPackageSeed(M.DEFAULT_SEED)
    g = tavlin.Tavlin()
    model = M.Stream()
    assert [g.RandU01() for _ in range(5)] == [model.u01() for _ in range(5)]
    print("points %d outcomes %s" % (points, ",".join(sorted(seen))))


# The pickle module's own failure paths leak what they had made (3.13.0:
# the memo table of a new pickler, a float being loaded), so a sweep through
# them cannot be leak-checked under the sanitizers.
INTERPRETER_LEAKS = {"pickle.dumps", "pickle.loads"}


@pytest.mark.skipif(not HAS_HOOK, reason="this interpreter has no _testcapi.set_nomemory")
@pytest.mark.parametrize("name", sorted(OPERATIONS))
def test_allocation_failures(name):
    env = dict(os.environ)
    if name in INTERPRETER_LEAKS and "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    proc = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-W", "ignore::DeprecationWarning:attr",
                           os.path.abspath(__file__), name], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.startswith("points "), proc.stdout


if __name__ == "__main__":
    sweep(sys.argv[1])
