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

import threading

import pytest

import tavlin
from tavlinx import _core as tavlinx_core
import entry_points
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
    "RandInt, overriding subclass": op(on(Override, "RandInt", -(10**6), 10**6)),
    "RandInt, subclass": op(on(Sub, "RandInt", 1, 6)),
    "RandInt, bad bound": op(on(T, "RandInt", 1, "6"), TypeError, True),
    "RandInt, NaN state": op(on_odd(nan_stream, "RandInt", 1, 6), ValueError),
    "SetAntithetic": op(on(T, "SetAntithetic", Int(3)), (), True),
    "SetAntithetic, too large": op(on(T, "SetAntithetic", 2**40), OverflowError, True),
    "IncreasedPrecis, huge": op(on(T, "IncreasedPrecis", 2**100), OverflowError, True),
    "ResetStartStream": op(on(T, "ResetStartStream")),
    "ResetStartSubstream": op(on(T, "ResetStartSubstream")),
    "ResetNextSubstream": op(on(T, "ResetNextSubstream")),
    "SetSeed": op(on(T, "SetSeed", [1, 2, 3.5, 4, 5, 6]), (), True),
    "SetSeed from a mapping": op(on(T, "SetSeed", dict((k, k + 1) for k in range(6))), (), True),
    "SetSeed, rejected": op(on(T, "SetSeed", [0, 0, 0, 1, 1, 1]), RuntimeError, True),
    "SetSeed, entry beyond a double": op(on(T, "SetSeed", [1] * 5 + [-(10**400)]), OverflowError, True),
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
OPERATIONS.update(
    {
        "tavlinx advance": op(with_stream(tavlinx_core.advance, 5), (), True),
        "tavlinx advance, huge and negative": op(with_stream(tavlinx_core.advance, -(2**200)), (), True),
        "tavlinx advance, NaN state": op(
            with_stream(tavlinx_core.advance, 5, make=lambda: nan_stream(T)), ValueError, True
        ),
        "tavlinx substream": op(with_stream(tavlinx_core.substream, 10**9), (), True),
        "tavlinx substream, huge": op(with_stream(tavlinx_core.substream, 2**100), (), True),
        "tavlinx stream_seed": op(plain(tavlinx_core.stream_seed, 10**40, None), (), True),
        "tavlinx stream_seed of a seed": op(plain(tavlinx_core.stream_seed, -3, tuple(int(x) for x in SEED)), (), True),
        "tavlinx stream_seed, bad seed": op(plain(tavlinx_core.stream_seed, 1, (0, 0, 0, 1, 1, 1)), ValueError, True),
        "tavlinx placer": op(lambda: (stream(), partial(tavlinx_core.placer, (stream(), stream()))), (), True),
        "tavlinx place, next": op(placed(4)),
        "tavlinx place, far": op(placed(10**6)),
        "tavlinx run": op(
            lambda: (lambda g: (g, partial(tavlinx_core.run, tavlinx_core.placer((g,)), draw_twice, ("s",), 2, 6, [])))(
                stream()
            )
        ),
    }
)

if PY37:
    GOOD_STATE = (5, [1.0] * 6, [2.0] * 6, [3.0] * 6, -1, "restored")
    SUB_STATE = GOOD_STATE + ({"attribute": 1},)
    SHORT_STATE = (1, [1.0] * 6, (1.0,) * 5, [1.0] * 6, 0, None)
    OPERATIONS.update(
        {
            "__reduce__": op(on(T, "__reduce__"), (), True),
            "__reduce__, subclass": op(on_odd(with_attribute, "__reduce__"), (), True),
            "__setstate__": op(on(T, "__setstate__", GOOD_STATE), (), True),
            "__setstate__, subclass": op(on(Sub, "__setstate__", SUB_STATE), (), True),
            "__setstate__, short vector": op(on(T, "__setstate__", SHORT_STATE), IndexError, True),
            "__setstate__, bad update": op(on(Sub, "__setstate__", GOOD_STATE + ([1, 2],)), TypeError, True),
            "__pyx_unpickle_Tavlin": op(plain(tavlin.__pyx_unpickle_Tavlin, Sub, 188104092, SUB_STATE), (), True),
            "__pyx_unpickle_Tavlin by keyword": op(
                lambda: (
                    stream(),
                    partial(
                        tavlin.__pyx_unpickle_Tavlin, __pyx_type=T, __pyx_checksum=188104092, __pyx_state=GOOD_STATE
                    ),
                ),
                (),
                True,
            ),
            "__pyx_unpickle_Tavlin, bad checksum": op(
                plain(tavlin.__pyx_unpickle_Tavlin, T, 1, None), pickle.PickleError, True
            ),
            # pickle reports a failed import of the module as its own error,
            # and object.__reduce_ex__ of 3.7 a failed lookup as "can't pickle".
            "pickle.loads": op(
                lambda: (lambda g: (g, partial(pickle.loads, pickle.dumps(g))))(stream()),
                (),
                True,
                pickle.UnpicklingError,
            ),
            "pickle.dumps": op(
                lambda: (lambda g: (g, partial(pickle.dumps, g)))(stream()), (), True, (pickle.PicklingError, TypeError)
            ),
        }
    )


# The companion package's entry points, called in its private extension
# directly: Python frames between the sweep and the failing allocation
# would meet the interpreter's own losses described above.
import array  # noqa: E402

import numpy  # noqa: E402

import tavlinx  # noqa: E402
from tavlinx import _core  # noqa: E402

NEW_DOUBLES = partial(numpy.empty, dtype=numpy.float64)
NEW_INT64S = partial(numpy.empty, dtype=numpy.int64)


def companion(make, call, *args):
    """Prepares call(stream, *args) for a stream made by `make`; `args`
    that are callables of no arguments are made first."""

    def prepare():
        g = make(tavlin.Tavlin)
        return g, partial(call, g, *[a() if callable(a) and a not in (NEW_DOUBLES, NEW_INT64S) else a for a in args])

    return prepare


def doubles():
    return array.array("d", [0.0] * 10)


def with_override(cls):
    return stream(Override)


def base_random(method):
    """Prepares a method of a tavlinx._core.RandomBase bound to a new stream,
    called directly, not through tavlinx.Random."""

    def prepare():
        g = stream()
        b = _core.RandomBase(12345)
        b._bind(g, threading.Lock())
        return g, method(b)

    return prepare


def bind_prepared(make=stream):
    made = tavlinx.BitGenerator(stream()).__class__
    g = make(tavlin.Tavlin)
    bg = numpy.random.BitGenerator.__new__(made)
    numpy.random.BitGenerator.__init__(bg, 0)
    from tavlinx import _bitgen

    return g, partial(_core.bind, bg, g, _bitgen._holder)


STATE = ((1.0,) * 6, (2.0,) * 6, (3.0,) * 6, 1, 0)
# numpy 1.19 (the last for 3.6) crashes when an allocation fails inside its
# own buffer export of an array (its buffer-info cache is then freed with a
# null key); later releases export without that cache.
NUMPY_EXPORT_CRASHES = tuple(int(p) for p in numpy.__version__.split(".")[:2]) < (1, 20)

OPERATIONS.update(
    {
        "tavlinx fill": op(companion(stream, _core.fill, doubles)),
        "tavlinx fill, overriding subclass": op(companion(with_override, _core.fill, doubles)),
        "tavlinx fill, read-only": op(
            companion(stream, _core.fill, lambda: memoryview(bytes(80)).cast("d")), ValueError, True
        ),
        "tavlinx fill, not a buffer": op(companion(stream, _core.fill, lambda: [0.0]), TypeError, True),
        "tavlinx uniforms": op(companion(incprec_stream, _core.uniforms, 100, NEW_DOUBLES)),
        "tavlinx uniforms, negative": op(companion(stream, _core.uniforms, -1, NEW_DOUBLES), ValueError, True),
        "tavlinx uniforms, too many": op(companion(stream, _core.uniforms, 2**80, NEW_DOUBLES), MemoryError, True),
        "tavlinx integers": op(companion(stream, _core.integers, -(2**31), 2**31 - 1, 100, NEW_INT64S)),
        "tavlinx integers, overriding subclass": op(companion(with_override, _core.integers, 1, 6, 10, NEW_INT64S)),
        "tavlinx integers, bad bound": op(companion(stream, _core.integers, 1, "6", 10, NEW_INT64S), TypeError, True),
        "tavlinx integers, NaN state": op(companion(nan_stream, _core.integers, 1, 6, 10, NEW_INT64S), ValueError),
        "tavlinx bind": op(bind_prepared, (), True),
        "tavlinx bind, NaN state": op(partial(bind_prepared, nan_stream), ValueError, True),
        "tavlinx own_draw, overriding subclass": op(companion(with_override, _core.own_draw, "x"), TypeError, True),
        "tavlinx getrandbits": op(companion(stream, _core.getrandbits, 1000)),
        "tavlinx RandomBase": op(plain(_core.RandomBase, 12345), (), True),
        "tavlinx RandomBase random": op(base_random(lambda b: b.random)),
        "tavlinx RandomBase getrandbits": op(base_random(lambda b: partial(b.getrandbits, 1000))),
        "tavlinx RandomBase getrandbits, refused": op(
            base_random(lambda b: partial(b.getrandbits, -1)), ValueError, True
        ),
        "tavlinx RandomBase _bind": op(base_random(lambda b: partial(b._bind, stream(), threading.Lock())), (), True),
        "tavlinx RandomBase _bind, overriding subclass": op(
            base_random(lambda b: partial(b._bind, stream(Override), threading.Lock())), TypeError, True
        ),
        "tavlinx get_state": op(companion(stream, _core.get_state), (), True),
        "tavlinx word_pool": op(base_random(lambda b: partial(_core.word_pool, b)), (), True),
        "tavlinx set_word_pool": op(base_random(lambda b: partial(_core.set_word_pool, b, 0, 5, 1, 0)), (), True),
        "tavlinx set_word_pool, bad": op(
            base_random(lambda b: partial(_core.set_word_pool, b, 1, 0, 1, 0)), ValueError, True
        ),
        "tavlinx word_pool, bit generator": op(
            lambda: (lambda g: (g, partial(_core.word_pool, tavlinx.BitGenerator(g))))(stream()), (), True
        ),
        "tavlinx set_state": op(companion(stream, _core.set_state, STATE), (), True),
        "tavlinx set_state, bad": op(companion(stream, _core.set_state, STATE[:4] + ("0",)), TypeError, True),
        "tavlinx set_state, NaN state": op(
            companion(stream, _core.set_state, STATE[:1] + ((float("nan"),) * 6,) + STATE[2:]), ValueError, True
        ),
        "tavlinx _kernel": op(plain(_core._kernel), (), True),
        "tavlinx _use_kernel": op(plain(_core._use_kernel, "automatic"), (), True),
        "tavlinx _use_kernel, unknown": op(plain(_core._use_kernel, "fastest"), ValueError, True),
    }
)
# The operations that export a new numpy array's buffer.
NUMPY_ARRAYS = {
    "tavlinx uniforms",
    "tavlinx integers",
    "tavlinx integers, overriding subclass",
    "tavlinx integers, NaN state",
}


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
    if NUMPY_EXPORT_CRASHES and name in NUMPY_ARRAYS:
        pytest.skip("numpy %s crashes when an allocation fails in its buffer export" % numpy.__version__)
    env = dict(os.environ)
    if name in INTERPRETER_LEAKS and "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    proc = subprocess.run(
        [
            sys.executable,
            "-X",
            "dev",
            "-W",
            "error",
            "-W",
            "ignore::DeprecationWarning:attr",
            os.path.abspath(__file__),
            name,
        ],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.startswith("points "), proc.stdout


def test_every_entry_point_has_a_case_here():
    assert entry_points.uncovered("nomemory", list(OPERATIONS)) == []


# The import itself, swept in a process that has not imported the module:
# every attempt fails from its k-th allocation on and the next one, in the
# same process, retries on what the failed one left behind, until one
# succeeds. Then the module must be whole (pickling installed, the package
# seed at its start) and exact. From 3.7 on the two slots are swept apart
# ("create": the create slot fails, exec then runs; "exec": create runs,
# the exec slot fails): only one call of the interpreter may run while
# allocations fail, or the interpreter itself breaks.
IMPORT_SWEEP = r"""
import _imp, gc, importlib.util, pickle, sys
import _testcapi


def failing(k, call, arg):
    # A function of its own: unwinding an exception at a large code offset
    # allocates, which would fail too and never end.
    _testcapi.set_nomemory(k, 0)
    try:
        result = call(arg)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return None, exc
    _testcapi.remove_mem_hooks()
    return result, None


sys.path[:0] = [sys.argv[1]]
import model as M

phase = sys.argv[2]
spec = importlib.util.find_spec("tavlin")
assert "tavlin" not in sys.modules
two_slots = sys.version_info >= (3, 7)
outcomes = set()
k = 0
while True:
    gc.collect()
    if phase == "exec":
        module = _imp.create_dynamic(spec)
        done, failure = failing(k, _imp.exec_dynamic, module)
    else:
        module, failure = failing(k, _imp.create_dynamic, spec)
        if failure is None and two_slots:
            _imp.exec_dynamic(module)
    if failure is None:
        break
    outcomes.add(type(failure).__name__)
    seen, cause = [], failure
    while cause is not None:
        seen.append(type(cause))
        cause = cause.__cause__ or cause.__context__
    assert MemoryError in seen, "allocation %d: %r" % (k, failure)
    assert "tavlin" not in sys.modules, "allocation %d left a module behind: %r" % (k, failure)
    k += 1
    assert k < 5000, "no end to the allocations"

import tavlin
assert tavlin is module
T = tavlin.Tavlin
if two_slots:
    assert "__reduce__" in vars(T) and "__setstate__" in vars(T), sorted(vars(T))
    assert "__reduce_tavlin__" not in vars(T) and "__setstate_tavlin__" not in vars(T)
g = T("swept")
s = [0] * 6
g.GetState(s)
assert s == [12345.0] * 6, s
model = M.Stream()
assert [g.RandU01() for _ in range(5)] == [model.u01() for _ in range(5)]
if two_slots:
    copy = pickle.loads(pickle.dumps(g))
    assert [copy.RandU01() for _ in range(3)] == [g.RandU01() for _ in range(3)]
try:
    g.SetSeed([0, 0, 0, 1, 1, 1])
except RuntimeError as exc:
    assert str(exc) == "First seeds = 0"
else:
    raise AssertionError("seed accepted")
print("attempts %d outcomes %s" % (k + 1, ",".join(sorted(outcomes))))
"""


@pytest.mark.skipif(not HAS_HOOK, reason="this interpreter has no _testcapi.set_nomemory")
@pytest.mark.parametrize("phase", ["create", "exec"] if PY37 else ["create"])
def test_allocation_failures_during_import(phase):
    proc = subprocess.run(
        [
            sys.executable,
            "-X",
            "dev",
            "-W",
            "error",
            "-W",
            "ignore::DeprecationWarning:attr",
            "-c",
            IMPORT_SWEEP,
            os.path.dirname(os.path.abspath(__file__)),
            phase,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.startswith("attempts "), proc.stdout


if __name__ == "__main__":
    sweep(sys.argv[1])
