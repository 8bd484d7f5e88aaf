"""No leaks: each operation, succeeding and failing, runs many times while
the interpreter's count of allocated blocks and tracemalloc's traced memory
are watched.  A leak of one object per call shows as thousands of blocks;
what is allowed is the noise of a few.  (The block count is 0 throughout
where the interpreter allocates with malloc; tracemalloc still sees.)"""

import gc
import io
import pickle
import sys
import tracemalloc

import threading

import pytest

import tavlin
import tavlinx
from tavlinx import _core as tavlinx_core
import entry_points
from support import PY37

CALLS = 4000
# Blocks and bytes that may come and go whatever the module does (free
# lists, caches of the interpreter that fill slowly, as pickle's do on
# 3.12); a twentieth of a block per call, where a leak costs at least one.
BLOCK_NOISE = CALLS // 20
# A leak of the smallest object per call shows as 64 KB; tracemalloc's
# total moves by up to about 14 KB between batches of calls that leak
# nothing (seen on 3.13 and 3.14 around exceptions and method caches).
BYTE_NOISE = 32768


class Sub(tavlin.Tavlin):
    pass


class Override(tavlin.Tavlin):
    def RandU01(self):
        return 0.25


class Boom(Exception):
    pass


class Raises(object):
    def __int__(self):
        raise Boom

    __float__ = __int__


def keeps_own_generator():
    s = Sub("leaks")
    s.rng = numpy.random.Generator(tavlinx.BitGenerator(s))
    s.rng.random(3)


def new_stream(cls=tavlin.Tavlin):
    return cls("leaks")


def nan_stream():
    g = new_stream()
    g.SetSeed([float("nan")] * 6)
    return g


SUB_STATE = (1, [1.0] * 6, [2.0] * 6, [3.0] * 6, 0, "x", {"a": 1})

# name -> (make the target, the call on it); a failing form raises and the
# exception is dropped.
OPERATIONS = [
    ("class call", lambda: None, lambda _: tavlin.Tavlin("n")),
    ("class call, bad name", lambda: None, lambda _: tavlin.Tavlin(b"n")),
    ("class call, bad keyword", lambda: None, lambda _: tavlin.Tavlin(name="n")),
    ("__init__ again", new_stream, lambda g: g.__init__("again")),
    ("__new__", lambda: None, lambda _: tavlin.Tavlin.__new__(Sub, "n")),
    ("subclass call", lambda: None, lambda _: Sub("n")),
    ("RandU01", new_stream, lambda g: g.RandU01()),
    ("RandInt", new_stream, lambda g: g.RandInt(i=1, j=6)),
    ("RandInt, overriding subclass", lambda: new_stream(Override), lambda g: g.RandInt(-(10**12), 10)),
    ("RandInt, bad bound", new_stream, lambda g: g.RandInt(1, Raises())),
    ("RandInt, NaN state", nan_stream, lambda g: g.RandInt(1, 6)),
    ("SetAntithetic", new_stream, lambda g: g.SetAntithetic(7)),
    ("SetAntithetic, too large", new_stream, lambda g: g.SetAntithetic(2**80)),
    ("IncreasedPrecis, bad", new_stream, lambda g: g.IncreasedPrecis("1")),
    ("navigation", new_stream, lambda g: (g.ResetNextSubstream(), g.ResetStartSubstream(), g.ResetStartStream())),
    ("SetSeed", new_stream, lambda g: g.SetSeed({0: 1, 1: 2, 2: 3, 3: 4, 4: 5, 5: 6})),
    ("SetSeed, rejected", new_stream, lambda g: g.SetSeed([0] * 6)),
    ("SetSeed, bad entry", new_stream, lambda g: g.SetSeed([1] * 5 + [Raises()])),
    ("SetPackageSeed, rejected", lambda: None, lambda _: tavlin.SetPackageSeed((1, 1, 1, 1, 1, "1"))),
    ("GetState", new_stream, lambda g: g.GetState([None] * 7)),
    ("GetState, too short", new_stream, lambda g: g.GetState([None] * 5)),
    ("WriteState", new_stream, lambda g: g.WriteState()),
    ("WriteStateFull, NaN state", nan_stream, lambda g: g.WriteStateFull()),
]


def fails_in_two(r, g):
    if r == 2:
        raise Boom
    return g.RandU01()


OPERATIONS += [
    ("tavlinx advance", new_stream, lambda g: tavlinx.advance(g, -(2**200))),
    ("tavlinx advance, NaN state", nan_stream, lambda g: tavlinx.advance(g, 5)),
    ("tavlinx advance, bad n", new_stream, lambda g: tavlinx.advance(g, Raises())),
    ("tavlinx substream", new_stream, lambda g: tavlinx.substream(g, 2**100)),
    ("tavlinx substream, negative", new_stream, lambda g: tavlinx.substream(g, -(2**70))),
    ("tavlinx stream_seed", lambda: None, lambda _: tavlinx.stream_seed(10**30)),
    ("tavlinx stream_seed, bad seed", lambda: None, lambda _: tavlinx.stream_seed(1, [0, 0, 0, 1, 1, 1])),
    (
        "tavlinx placer and place",
        lambda: (new_stream(), new_stream()),
        lambda gs: tavlinx_core.place(tavlinx_core.placer(gs), 5),
    ),
    (
        "tavlinx run, model error",
        lambda: tavlinx_core.placer((new_stream(),)),
        lambda p: tavlinx_core.run(p, fails_in_two, (), 0, 5, []),
    ),
    ("tavlinx replicate", lambda: None, lambda _: tavlinx.replicate(lambda r, g: g.RandU01(), 3, ["a"])),
    ("tavlinx replicate, model error", lambda: None, lambda _: tavlinx.replicate(fails_in_two, 3, ["a"])),
    ("tavlinx TaskStreams", lambda: None, lambda _: tavlinx.TaskStreams(["a"], seed=3)(5)),
    ("tavlinx TaskStreams, bad k", lambda: tavlinx.TaskStreams(["a"], seed=3), lambda t: t(-1)),
    ("tavlinx _kernel", lambda: None, lambda _: tavlinx_core._kernel()),
    ("tavlinx _use_kernel", lambda: None, lambda _: tavlinx_core._use_kernel("automatic")),
    ("tavlinx _use_kernel, unknown", lambda: None, lambda _: tavlinx_core._use_kernel("fastest")),
    ("tavlinx _use_kernel, not a name", lambda: None, lambda _: tavlinx_core._use_kernel(b"avx2")),
]

if PY37:
    OPERATIONS += [
        ("__reduce__ and restore", lambda: new_stream(Sub), lambda g: pickle.loads(pickle.dumps(g))),
        ("__setstate__", lambda: new_stream(Sub), lambda g: g.__setstate__(SUB_STATE)),
        (
            "__setstate__, short vector",
            new_stream,
            lambda g: g.__setstate__((1, [1.0] * 6, iter([2.0] * 5), [3.0] * 6, 0, None)),
        ),
        ("__setstate__, bad update", lambda: new_stream(Sub), lambda g: g.__setstate__(SUB_STATE[:6] + (5,))),
        (
            "__pyx_unpickle_Tavlin, bad checksum",
            lambda: None,
            lambda _: tavlin.__pyx_unpickle_Tavlin(tavlin.Tavlin, 2**40, None),
        ),
        (
            "__pyx_unpickle_Tavlin, bad state",
            lambda: None,
            lambda _: tavlin.__pyx_unpickle_Tavlin(Sub, 188104092, SUB_STATE[:5] + (1,)),
        ),
    ]


# The companion package's entry points.
import array  # noqa: E402

import numpy  # noqa: E402


DOUBLES = array.array("d", [0.0] * 64)
READ_ONLY = memoryview(bytes(64)).cast("d")


def random_round(g):
    r = tavlinx.Random(g)
    saved = r.getstate()
    r.gauss(0, 1), r.getrandbits(300), r.shuffle([1, 2, 3]), r.seed(2)
    r.setstate(saved)


def base_round(g):
    b = tavlinx_core.RandomBase(1)
    b._bind(g, threading.Lock())
    b.random(), b.getrandbits(300), b.stream
    b.gauss_next = 0.5


def base_refused(g):
    b = tavlinx_core.RandomBase(1)
    for call in (
        b.random,
        lambda: b.getrandbits(3),
        lambda: b._bind(Override(), threading.Lock()),
        lambda: b._bind(g, threading.Lock()),
        lambda: b._bind(g, None),
        lambda: b.getrandbits(-1),
        lambda: b.getrandbits(Raises()),
    ):
        try:
            call()
        except Exception:
            pass


OPERATIONS += [
    ("tavlinx RandomBase", new_stream, base_round),
    ("tavlinx RandomBase, refused", new_stream, base_refused),
    ("tavlinx.fill", new_stream, lambda g: tavlinx.fill(g, DOUBLES)),
    ("tavlinx.fill, overriding subclass", lambda: new_stream(Override), lambda g: tavlinx.fill(g, DOUBLES)),
    ("tavlinx.fill, read-only", new_stream, lambda g: tavlinx.fill(g, READ_ONLY)),
    ("tavlinx.fill, not a buffer", new_stream, lambda g: tavlinx.fill(g, [1.0])),
    ("tavlinx.uniforms", new_stream, lambda g: tavlinx.uniforms(g, 50)),
    ("tavlinx.uniforms, bad count", new_stream, lambda g: tavlinx.uniforms(g, Raises())),
    ("tavlinx.integers", new_stream, lambda g: tavlinx.integers(g, 1, 6, 50)),
    ("tavlinx.integers, overriding subclass", lambda: new_stream(Override), lambda g: tavlinx.integers(g, 1, 6, 5)),
    ("tavlinx.integers, NaN state", nan_stream, lambda g: tavlinx.integers(g, 1, 6, 5)),
    ("tavlinx.integers, bad bound", new_stream, lambda g: tavlinx.integers(g, Raises(), 6, 5)),
    ("tavlinx.BitGenerator", new_stream, lambda g: tavlinx.BitGenerator(g)),
    (
        "tavlinx.BitGenerator, Generator draws",
        lambda: numpy.random.Generator(tavlinx.BitGenerator(new_stream())),
        lambda rng: (rng.standard_normal(10), rng.integers(1, 7, 10), rng.random(10)),
    ),
    ("tavlinx.BitGenerator, refused", lambda: new_stream(Override), lambda g: tavlinx.BitGenerator(g)),
    ("tavlinx.BitGenerator, NaN state refused", nan_stream, lambda g: tavlinx.BitGenerator(g)),
    ("tavlinx seed", lambda: None, lambda _: tavlinx.seed(2026)),
    ("tavlinx seed, bad", lambda: None, lambda _: tavlinx.seed([0, 0, 0, 1, 1, 1])),
    # A stream that keeps its own Generator: a cycle through the bit
    # generator, which the collector must see.
    ("tavlinx.BitGenerator, a stream keeping its Generator", lambda: None, lambda _: keeps_own_generator()),
    ("tavlinx.Random", new_stream, random_round),
    ("tavlinx.Random, bad state", new_stream, lambda g: tavlinx.Random(g).setstate(("tavlinx.Random 1", (1,), None))),
    ("tavlinx.Random, NaN state refused", nan_stream, lambda g: tavlinx.Random(g)),
    (
        "tavlinx.Random, NaN state set",
        new_stream,
        lambda g: tavlinx.Random(g).setstate(("tavlinx.Random 1", ((float("nan"),) * 6,) * 3 + (0, 0), None)),
    ),
]
if PY37:
    OPERATIONS += [
        ("tavlinx.BitGenerator, pickled", new_stream, lambda g: pickle.loads(pickle.dumps(tavlinx.BitGenerator(g)))),
        ("tavlinx.Random, pickled", new_stream, lambda g: pickle.loads(pickle.dumps(tavlinx.Random(g)))),
    ]


def run(call, target, times):
    for _ in range(times):
        try:
            call(target)
        except Exception:
            pass


@pytest.fixture
def package_seed_kept():
    s = [None] * 6
    tavlin.Tavlin().GetState(s)
    tavlin.SetPackageSeed(s)
    yield
    tavlin.SetPackageSeed(s)


def settled(out):
    out.seek(0)
    out.truncate()
    gc.collect()
    return sys.getallocatedblocks(), tracemalloc.get_traced_memory()[0]


@pytest.mark.parametrize("name, make, call", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_no_growth(name, make, call, package_seed_kept):
    # Two equal batches, compared after the first: caches of the
    # interpreter fill during the first, a leak grows in both alike.
    target = make()
    out = io.StringIO()
    saved, sys.stdout = sys.stdout, out
    tracemalloc.start()
    try:
        run(call, target, CALLS)
        blocks, traced = settled(out)
        run(call, target, CALLS)
        blocks_after, traced_after = settled(out)
    finally:
        tracemalloc.stop()
        sys.stdout = saved
    assert blocks_after - blocks < BLOCK_NOISE, "%d blocks more after %d calls" % (blocks_after - blocks, CALLS)
    assert traced_after - traced < BYTE_NOISE, "%d bytes more traced after %d calls" % (traced_after - traced, CALLS)


def test_every_entry_point_has_a_case_here():
    assert entry_points.uncovered("leaks", [o[0] for o in OPERATIONS]) == []
