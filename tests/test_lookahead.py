"""A stream in bulk use draws its steps ahead, many at a time, and every way
of drawing takes them in order. Nothing of that may show: every value is
the exact model's, and every look at the stream (its state, reports,
pickles, getstate, the bit generator's state, advance) and every store
(seeds, resets, set-states) finds or puts the stream exactly where the
draws so far leave it. Scripts of mixed calls, long enough to cross many
fills of the look-ahead, are run against the model."""

import array
import copy
import functools
import gc
import io
import pickle
import random
import re
import sys
import threading
import tracemalloc
from contextlib import redirect_stdout

import pytest

import tavlin
import tavlinx
import model as M
import companion
from support import PY37, state

try:
    import numpy as np
except ImportError:  # the numpy steps of the scripts are left out
    np = None

SEED = [12345, 67890, 13579, 24680, 11223, 44556]


class Twin(object):
    """A stream and its model, driven together."""

    def __init__(self, seed=SEED):
        self.s = tavlin.Tavlin("twin")
        self.s.SetSeed(seed)
        self.m = M.Stream(seed)
        self.rng = np.random.Generator(tavlinx.BitGenerator(self.s)) if np else None
        self.random = tavlinx.Random(self.s)
        # Each consumer's pool of digits, as the model keeps them.
        self.bit_pool = self.random_pool = M.EMPTY_POOL

    def words(self, bits, n):
        w = M.Words(self.m.Cg, self.bit_pool)
        out = [w.word(bits) for _ in range(n)]
        self.m.Cg, self.bit_pool = w.state, w.pool
        return out

    def getrandbits(self, k):
        w = M.Words(self.m.Cg, self.random_pool)
        out = w.getrandbits(k)
        self.m.Cg, self.random_pool = w.state, w.pool
        return out

    def check_position(self):
        assert state(self.s) == [float(x) for x in self.m.Cg]


def draw_steps(t, n):
    """Each way of drawing n values (or words), the stream's and the model's."""
    return [
        (lambda: [t.s.RandU01() for _ in range(n)], lambda: [t.m.rand_u01() for _ in range(n)]),
        (lambda: [t.s.RandInt(-3, 1000) for _ in range(n)], lambda: [t.m.rand_int(-3, 1000) for _ in range(n)]),
        (lambda: list(tavlinx.uniforms(t.s, n)), lambda: t.m.draws(n)),
        (lambda: list(tavlinx.integers(t.s, 1, 6, n)), lambda: [t.m.rand_int(1, 6) for _ in range(n)]),
        (lambda: [t.random.random() for _ in range(n)], lambda: [t.m.rand_u01() for _ in range(n)]),
        (lambda: [t.random.getrandbits(45) for _ in range(n)], lambda: [t.getrandbits(45) for _ in range(n)]),
    ] + (
        [
            (lambda: t.rng.random(n).tolist(), lambda: t.m.draws(n)),
            (lambda: t.rng.bit_generator.random_raw(n).tolist(), lambda: t.words(64, n)),
            (
                lambda: t.rng.integers(0, 2**32, n, dtype=np.uint32).tolist(),
                lambda: t.words(32, n),
            ),
        ]
        if np
        else []
    )


def look_steps(t):
    """Each way of looking at the stream, with the model's answer checked or
    the look's own continuation compared."""

    def get_state():
        t.check_position()

    def reports():
        out = io.StringIO()
        with redirect_stdout(out):
            t.s.WriteState()
            t.s.WriteStateFull()
        shown = re.findall(r"Cg = \{ ([^}]*) \}", out.getvalue())
        assert shown == [", ".join("%d" % x for x in t.m.Cg)] * 2

    def pickled():
        copy = pickle.loads(pickle.dumps(t.s))
        assert state(copy) == [float(x) for x in t.m.Cg]
        follow = M.Stream(t.m.Cg)
        follow.anti, follow.incprec = t.m.anti, t.m.incprec
        assert [copy.RandU01() for _ in range(300)] == [follow.rand_u01() for _ in range(300)]

    def getstate():
        st = t.random.getstate()
        other = tavlinx.Random(tavlin.Tavlin())
        other.setstate(st)
        assert state(other.stream) == [float(x) for x in t.m.Cg]

    def bit_state():
        if np:
            assert t.rng.bit_generator.state["state"]["Cg"] == tuple(float(x) for x in t.m.Cg)

    def advance():
        tavlinx.advance(t.s, 1000)
        t.m.Cg = M.jump(t.m.Cg, 1000)

    looks = [get_state, reports, getstate, bit_state, advance]
    return looks + [pickled] if PY37 else looks


def store_steps(t):
    def set_seed():
        seed = [random.randrange(1, M.M2) for _ in range(6)]
        t.s.SetSeed(seed)
        t.m.set_seed(seed)

    def resets():
        t.s.ResetNextSubstream()
        t.m.reset_next_substream()

    def restart_substream():
        t.s.ResetStartSubstream()
        t.m.reset_start_substream()

    def set_bit_state():
        if np:
            fields = {"Cg": tuple(range(7, 13)), "Bg": tuple(range(7, 13)), "Ig": tuple(range(7, 13))}
            st = {
                "bit_generator": "tavlinx.BitGenerator",
                "state": dict(fields, Anti=int(t.m.anti), IncPrec=int(t.m.incprec)),
            }
            t.rng.bit_generator.state = st  # no pool given: an empty one
            t.m.Ig = t.m.Bg = t.m.Cg = tuple(range(7, 13))
            t.bit_pool = M.EMPTY_POOL

    def switches():
        t.m.anti = not t.m.anti if random.random() < 0.5 else t.m.anti
        t.m.incprec = not t.m.incprec if random.random() < 0.5 else t.m.incprec
        t.s.SetAntithetic(int(t.m.anti))
        t.s.IncreasedPrecis(int(t.m.incprec))

    return [set_seed, resets, restart_substream, set_bit_state, switches]


# Counts around the bulk threshold and the sizes of the look-ahead's fills.
COUNTS = [1, 2, 3, 255, 256, 257, 700, 767, 768, 769, 1279, 1281, 2500, 4353]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("script", range(4))
def test_mixed_calls_follow_the_model(script):
    random.seed(script)
    t = Twin()
    looks, stores = look_steps(t), store_steps(t)
    for _ in range(120):
        n = random.choice(COUNTS)
        got, want = random.choice(draw_steps(t, n))
        assert got() == want()
        r = random.random()
        if r < 0.35:
            random.choice(looks)()
        elif r < 0.5:
            random.choice(stores)()
    t.check_position()


@pytest.mark.parametrize("taken", [255, 256, 257, 1024, 1025, 256 + 768, 256 + 768 + 1, 256 + 768 + 1280 + 2303])
@pytest.mark.parametrize("incprec", [0, 1])
def test_the_state_is_exact_anywhere_in_a_fill(taken, incprec):
    t = Twin()
    t.s.IncreasedPrecis(incprec)
    t.m.incprec = bool(incprec)
    for _ in range(taken):
        assert t.s.RandU01() == t.m.rand_u01()
    t.check_position()
    # And once more after the look, which dropped what was drawn ahead.
    assert [t.s.RandU01() for _ in range(1000)] == [t.m.rand_u01() for _ in range(1000)]


def test_a_fill_after_single_draws_splits_a_precise_value_across_the_block_end():
    """A value of increased precision whose first step is the block's last."""
    t = Twin()
    singles = 256 + 767  # the threshold, then one odd step short of a fill of 768
    assert [t.s.RandU01() for _ in range(singles)] == [t.m.rand_u01() for _ in range(singles)]
    t.s.IncreasedPrecis(1)
    t.m.incprec = True
    assert list(tavlinx.uniforms(t.s, 5)) == t.m.draws(5)
    t.check_position()


VALUE_WAYS = [
    ("RandU01", lambda t, n: [t.s.RandU01() for _ in range(n)]),
    ("RandInt", lambda t, n: [t.s.RandInt(0, 10**9) for _ in range(n)]),
    ("Random.random", lambda t, n: [t.random.random() for _ in range(n)]),
    ("uniforms", lambda t, n: list(tavlinx.uniforms(t.s, n))),
] + ([("next_double", lambda t, n: [t.rng.random() for _ in range(n)])] if np else [])


def model_values(t, name, n):
    if name == "RandInt":
        return [t.m.rand_int(0, 10**9) for _ in range(n)]
    return [t.m.rand_u01() for _ in range(n)]


@pytest.mark.parametrize("name,draw", VALUE_WAYS, ids=[w[0] for w in VALUE_WAYS])
@pytest.mark.parametrize("switch,field", [("SetAntithetic", "anti"), ("IncreasedPrecis", "incprec")])
@pytest.mark.parametrize("on", [1, -7])
def test_a_switch_flipped_inside_a_block_counts_from_the_next_value(name, draw, switch, field, on):
    """The plain draw reads the block's steps as they are: a switch turned
    on between two of them applies from the next value, and turned off
    again, the plain values come back, inside one fill and across the
    next."""
    t = Twin()
    assert [t.s.RandU01() for _ in range(300)] == [t.m.rand_u01() for _ in range(300)]  # in a fill of 768
    for value, n in [(on, 7), (0, 5), (on, 1), (0, 1), (on, 900), (0, 900)]:
        getattr(t.s, switch)(value)
        setattr(t.m, field, bool(value))
        assert draw(t, n) == model_values(t, name, n)
    t.check_position()


def test_a_failed_restore_puts_back_the_position_it_found():
    """setstate keeps a copy to put back when the update of the instance's
    dictionary fails; that update may draw from the stream itself, far
    enough to fill the look-ahead anew, so the copy must be of the settled
    position."""
    if not PY37:
        pytest.skip("serialisation exists from 3.7 on")

    class Named(tavlin.Tavlin):
        pass

    s = Named()
    s.SetSeed(SEED)
    m = M.Stream(SEED)
    fields = s.__reduce__()[2]
    for _ in range(1000):
        assert s.RandU01() == m.rand_u01()
    found = m.Cg

    class Drawing(object):
        def keys(self):
            for _ in range(3000):
                s.RandU01()
            raise RuntimeError("refused")

    with pytest.raises(RuntimeError, match="refused"):
        s.__setstate__(fields[:6] + (Drawing(),))
    assert state(s) == [float(x) for x in found]
    assert [s.RandU01() for _ in range(2000)] == [m.rand_u01() for _ in range(2000)]


def blocks_traced(make, draws):
    tracemalloc.start()
    try:
        streams = [make() for _ in range(50)]
        before = tracemalloc.get_traced_memory()[0]
        for s in streams:
            for _ in range(draws):
                s.RandU01()
        return (tracemalloc.get_traced_memory()[0] - before) / len(streams)
    finally:
        tracemalloc.stop()


def test_only_streams_in_bulk_use_get_a_look_ahead():
    assert sys.getsizeof(tavlin.Tavlin()) <= 0.1 * sys.getsizeof(random.Random())
    assert blocks_traced(tavlin.Tavlin, 200) < 100
    per_stream = blocks_traced(tavlin.Tavlin, 20000)
    assert 8 * 768 < per_stream < 40000


@pytest.mark.timeout(60)
def test_threads_racing_on_one_stream_stay_inside_the_stream(capfd):
    """numpy draws without the interpreter lock; another thread drawing or
    looking meanwhile races with it, which may give wrong values but must
    never read or write outside the stream (the sanitizer build checks)."""
    if np is None:
        pytest.skip("the race needs numpy's Generator")
    s = tavlin.Tavlin()
    rng = np.random.Generator(tavlinx.BitGenerator(s))
    stop = threading.Event()

    def numpy_side():
        while not stop.is_set():
            rng.random(20000)
            rng.integers(0, 10, 5000)

    worker = threading.Thread(target=numpy_side)
    worker.start()
    try:
        for k in range(20000):
            u = s.RandU01()
            assert 0.0 < u < 1.0
            if k % 97 == 0:
                state(s)
            if k % 1001 == 0:
                s.ResetStartSubstream()
    finally:
        stop.set()
        worker.join(30)
    assert not worker.is_alive()


# --- each rule on its own ------------------------------------------------------
#
# The block is seen by tracemalloc (it comes from the raw allocator, about
# 34 KB): counted as the traces of the block's own size, so that what else
# a look or a store may leave (a table that grew) is not taken for one.


@functools.lru_cache(maxsize=None)
def block_size():
    """The bytes of one block: the largest trace a stream's bulk use leaves."""
    s = tavlin.Tavlin()
    gc.collect()
    tracemalloc.start()
    try:
        for _ in range(300):
            s.RandU01()
        return max(t.size for t in tracemalloc.take_snapshot().traces)
    finally:
        tracemalloc.stop()


def blocks(run):
    """How many blocks run() leaves held."""
    size = block_size()
    # Garbage that the cycle collector has yet to find (bit generators made
    # in run() and dropped) is not held: collect it on both sides, or the
    # result depends on where the collector's counts stand.
    gc.collect()
    tracemalloc.start()
    try:
        run()
        gc.collect()
        return sum(1 for t in tracemalloc.take_snapshot().traces if t.size == size)
    finally:
        tracemalloc.stop()


def singles(t, n):
    assert [t.s.RandU01() for _ in range(n)] == [t.m.rand_u01() for _ in range(n)]


def word_steps(bits):
    """One word of `bits` bits through the bit generator's own functions, the
    stream's and the model's, and the steps it takes."""

    def way(t):
        c = t.rng.bit_generator.ctypes
        got = c.next_uint32(c.state) if bits == 32 else c.next_uint64(c.state)
        return got, t.words(bits, 1)[0]

    return way


def single_ways():
    """(name, steps per draw, draw) for every way of drawing one value or
    word; draw(t) returns the stream's answer and the model's."""

    def precise(t):
        t.s.IncreasedPrecis(1)
        t.m.incprec = True
        got, want = t.s.RandU01(), t.m.rand_u01()
        t.s.IncreasedPrecis(0)
        t.m.incprec = False
        return got, want

    ways = [
        ("RandU01", 1, lambda t: (t.s.RandU01(), t.m.rand_u01())),
        ("RandU01, increased precision", 2, precise),
        ("RandInt", 1, lambda t: (t.s.RandInt(1, 6), t.m.rand_int(1, 6))),
        ("Random.random", 1, lambda t: (t.random.random(), t.m.rand_u01())),
        # The first word of an empty pool: three steps for 32 bits (m1**2 is
        # below 2**64), four for 64.
        ("Random.getrandbits", 3, lambda t: (t.random.getrandbits(32), t.getrandbits(32))),
    ]
    if np:
        ways += [
            ("next_double", 1, lambda t: (t.rng.random(), t.m.rand_u01())),
            ("next_uint32", 3, word_steps(32)),
            ("next_uint64", 4, word_steps(64)),
        ]
    return ways


@pytest.mark.parametrize("name,steps,draw", single_ways(), ids=[w[0] for w in single_ways()])
@pytest.mark.parametrize("total,block", [(256, False), (257, True)])
def test_a_block_comes_after_more_than_256_single_steps_exactly(name, steps, draw, total, block):
    t = Twin()

    def run():
        singles(t, total - steps)
        got, want = draw(t)
        assert got == want

    assert blocks(run) == int(block)
    t.check_position()


def look_ways():
    """Every look at a stream, and every array draw: each restarts the count
    of single steps."""
    target = [0.0] * 6

    def report(method):
        def look(s):
            with redirect_stdout(io.StringIO()):
                method(s)

        return look

    ways = [
        ("GetState", lambda s: s.GetState(target)),
        ("WriteState", report(tavlin.Tavlin.WriteState)),
        ("WriteStateFull", report(tavlin.Tavlin.WriteStateFull)),
        ("get_state", lambda s: tavlinx._core.get_state(s)),
        ("advance", lambda s: tavlinx.advance(s, 0)),
        ("Random.getstate", lambda s: tavlinx.Random(s).getstate()),
        ("fill", lambda s: tavlinx.fill(s, array.array("d", [0.0]))),
        ("uniforms", lambda s: tavlinx.uniforms(s, 1)),
        ("integers", lambda s: tavlinx.integers(s, 1, 6, 1)),
    ]
    if PY37:
        ways += [("pickling", pickle.dumps), ("copy", copy.copy)]
    if np:
        ways += [("BitGenerator.state", lambda s: tavlinx.BitGenerator(s).state)]
    return ways


@pytest.mark.parametrize("name,look", look_ways(), ids=[w[0] for w in look_ways()])
def test_a_look_or_an_array_restarts_the_count(name, look):
    """A model that checkpoints its stream every few draws holds no block,
    and the look itself moves nothing."""
    s = tavlin.Tavlin()
    s.SetSeed(SEED)

    def run():
        for _ in range(300):
            s.RandU01()
            look(s)

    look(tavlin.Tavlin())  # what a first look imports or caches is not the stream's
    assert blocks(run) == 0
    # And in bulk use, the look finds the stream where single draws leave it.
    twin = tavlin.Tavlin()
    twin.SetSeed(state(s))
    for _ in range(1000):
        assert s.RandU01() == twin.RandU01()
    look(s)
    look(twin)
    assert state(s) == state(twin)
    assert [s.RandU01() for _ in range(300)] == [twin.RandU01() for _ in range(300)]


def test_without_a_look_the_count_goes_on():
    s = tavlin.Tavlin()
    assert blocks(lambda: [s.RandU01() for _ in range(300)]) == 1


def store_ways():
    def set_state(s):
        s.__setstate__(s.__reduce__()[2])

    def placer(s):
        tavlinx._core.place(tavlinx._core.placer((s,)), 3)

    ways = [
        ("SetSeed", lambda s: s.SetSeed(SEED)),
        ("ResetStartStream", tavlin.Tavlin.ResetStartStream),
        ("ResetStartSubstream", tavlin.Tavlin.ResetStartSubstream),
        ("ResetNextSubstream", tavlin.Tavlin.ResetNextSubstream),
        ("substream", lambda s: tavlinx.substream(s, 5)),
        ("advance", lambda s: tavlinx.advance(s, 12345)),
        ("placer", placer),
        ("Random.seed", lambda s: tavlinx.Random(s).seed(2)),
        ("set_state", lambda s: tavlinx._core.set_state(s, tavlinx._core.get_state(s))),
    ]
    if PY37:
        ways += [("__setstate__", set_state)]
    if np:
        ways += [
            (
                "BitGenerator.state",
                lambda s: setattr(
                    tavlinx.BitGenerator(s),
                    "state",
                    {
                        "bit_generator": "tavlinx.BitGenerator",
                        "state": dict(zip(("Cg", "Bg", "Ig", "Anti", "IncPrec"), tavlinx._core.get_state(s))),
                    },
                ),
            )
        ]
    return ways


def model_after(name, m):
    """The model moved as the store of that name moves the stream."""
    if name in ("SetSeed", "ResetStartStream"):
        m.set_seed(SEED)
    elif name == "ResetStartSubstream":
        m.reset_start_substream()
    elif name == "ResetNextSubstream":
        m.reset_next_substream()
    elif name == "substream":
        m.Bg = m.Cg = M.jump(m.Ig, 5 * M.SUBSTREAM_STEPS)
    elif name == "Random.seed":
        m.Bg = m.Cg = M.jump(m.Ig, 2 * M.SUBSTREAM_STEPS)
    elif name == "placer":
        m.Bg = m.Cg = M.jump(m.Ig, 3 * M.SUBSTREAM_STEPS)
    elif name == "advance":
        m.Cg = M.jump(m.Cg, 12345)


@pytest.mark.parametrize("name,store", store_ways(), ids=[w[0] for w in store_ways()])
def test_a_store_in_bulk_use_drops_the_block_s_steps(name, store):
    """A store after bulk use (steps drawn ahead) puts the stream exactly
    where it says, and a stream drawn a few times between stores holds no
    block: copying the vectors in place of placing them would keep steps
    of the old position."""
    t = Twin()
    singles(t, 1000)  # 744 steps into the first fill of 768
    store(t.s)
    model_after(name, t.m)
    t.check_position()
    singles(t, 3000)

    def run():
        for _ in range(300):
            t.s.RandU01()
            store(t.s)

    s = tavlin.Tavlin()
    s.SetSeed(SEED)
    t.s = s
    store(tavlin.Tavlin())  # what a first store imports or caches is not the stream's
    assert blocks(run) == 0


def reader_ways():
    """Each reader of the position, on its own, as the model's Cg."""

    def written(method):
        def read(s):
            out = io.StringIO()
            with redirect_stdout(out):
                method(s)
            (cg,) = re.findall(r"Cg = \{ ([^}]*) \}", out.getvalue())
            return [float(x) for x in cg.split(", ")]

        return read

    ways = [
        ("GetState", state),
        ("WriteState", written(tavlin.Tavlin.WriteState)),
        ("WriteStateFull", written(tavlin.Tavlin.WriteStateFull)),
        ("get_state", lambda s: list(tavlinx._core.get_state(s)[0])),
        ("Random.getstate", lambda s: list(tavlinx.Random(s).getstate()[1][0])),
        ("advance", lambda s: (tavlinx.advance(s, -3), state(s))[1]),
    ]
    if PY37:
        ways += [
            ("pickling", lambda s: state(pickle.loads(pickle.dumps(s)))),
            ("__reduce__", lambda s: s.__reduce__()[2][2]),
        ]
    if np:
        ways += [("BitGenerator.state", lambda s: list(tavlinx.BitGenerator(s).state["state"]["Cg"]))]
    return ways


@pytest.mark.parametrize("name,read", reader_ways(), ids=[w[0] for w in reader_ways()])
@pytest.mark.parametrize("taken", [256 + 1, 256 + 767, 256 + 768 + 1280 + 5])
def test_each_reader_settles_the_stream(name, read, taken):
    t = Twin()
    singles(t, taken)
    back = 3 if name == "advance" else 0
    want = t.m.Cg
    for _ in range(back):
        want = M.step_back(want)
    assert read(t.s) == [float(x) for x in want]
    t.m.Cg = want
    singles(t, 2000)


# Pools one word short of the edges of acceptance (test_bitgen's cases):
# the largest x accepted, the first and the last rejected.
BOUNDS = [
    (bits, where)
    for bits in (32, 64)
    for where in ("largest accepted", "first rejected", "last rejected", "short range")
]


def crafted_at(digits, ahead):
    """A seed from which steps ahead+1.. have these digits."""
    seed = M.seed_for_digits(digits)
    for _ in range(ahead):
        seed = M.step_back(seed)
    return seed


def word_readers(bits):
    ways = [("Random.getrandbits", lambda t: t.random.getrandbits(bits))] if bits == 32 else []
    if np:

        def bit_generator(t):
            c = t.rng.bit_generator.ctypes
            return c.next_uint32(c.state) if bits == 32 else c.next_uint64(c.state)

        ways.append(("bit generator", bit_generator))
    return ways


def put_pool(t, name, pool):
    """The consumer's pool, stored without a store into the stream (which
    would drop the look-ahead's steps)."""
    from tavlinx import _pool

    _pool.set_pool(t.random if name == "Random.getrandbits" else t.rng.bit_generator, pool)


@pytest.mark.parametrize("bits,where", BOUNDS)
@pytest.mark.parametrize(
    "ahead",
    [100, 300, 1024 - 1, 1024 - 2],
    ids=["single steps", "in a block", "across the block's end", "last two of a block"],
)
def test_words_at_their_bounds_on_every_path(bits, where, ahead):
    """The rejection bound, exactly at it, on the fast path of the look-ahead
    (the digits inside a block), on single steps and where the word's steps
    cross from one fill into the next."""
    readers = word_readers(bits)
    if not readers:
        pytest.skip("no reader of %d-bit words here" % bits)
    pool, digits = M.edge_case(bits, where)
    for name, read in readers:
        t = Twin(crafted_at(digits, ahead))
        singles(t, ahead)
        put_pool(t, name, pool)
        w = M.Words(t.m.Cg, pool)
        want = [w.word(bits) for _ in range(3)]
        assert [read(t) for _ in range(3)] == want, name
        t.m.Cg = w.state
        t.check_position()
        singles(t, 50)


ODD = [
    ("nan", (float("nan"),) * 6),
    ("infinite", (float("inf"), 1.0, 2.0, 3.0, -float("inf"), 5.0)),
    ("fractional", (1.5, 2.25, 3.125, 4.5, 5.75, 6.875)),
    ("above the moduli", (4294967087.0, 4294967088.0, 9e9, 4294944443.0, 4294944444.0, 8e9)),
]


def array_of(s, n):
    return list(tavlinx.fill(s, array.array("d", bytes(8 * n))))


def at_odd(cg):
    s = tavlin.Tavlin()
    companion.store(s, cg)
    return s


@pytest.mark.parametrize("name,cg", ODD, ids=[o[0] for o in ODD])
def test_an_odd_state_never_gets_a_block(name, cg):
    """Its steps are the double arithmetic's; the lane kernels of a fill take
    residues only. An array of the same state, with no look-ahead, is the
    reference."""
    s, ref = at_odd(cg), at_odd(cg)
    got = array.array("d", bytes(8 * 3000))

    def run():
        for k in range(3000):
            got[k] = s.RandU01()

    assert blocks(run) == 0
    assert repr(list(got)) == repr(array_of(ref, 3000))
    assert repr(state(s)) == repr(state(ref))


@pytest.mark.parametrize("name,cg", ODD, ids=[o[0] for o in ODD])
def test_a_stream_in_bulk_use_set_to_an_odd_state_and_back(name, cg):
    t = Twin()
    singles(t, 1000)  # steps drawn ahead
    ref = at_odd(cg)
    companion.store(t.s, cg)
    assert repr([t.s.RandU01() for _ in range(1500)]) == repr(array_of(ref, 1500))
    t.s.SetSeed(SEED)
    t.m.set_seed(SEED)
    singles(t, 3000)
    t.check_position()


# --- the process's budget ------------------------------------------------------
#
# All blocks together hold at most 4 MiB (120 blocks), whatever the number of
# streams; a stream drawn in turn with many others takes single steps.

BUDGET = 4 << 20


def seeded(k):
    s = tavlin.Tavlin()
    s.SetSeed([k + 1, 2, 3, 4, 5, 6])
    return s


def test_blocks_together_stay_within_the_budget_and_return_with_their_streams():
    streams = [tavlin.Tavlin() for _ in range(2000)]

    def run():
        for s in streams:
            for _ in range(300):
                s.RandU01()

    assert 0 < blocks(run) * block_size() <= BUDGET
    # A stream that finds the budget spent still draws exactly.
    t = Twin()
    singles(t, 3000)
    t.check_position()
    # Released streams give their blocks back: a new stream in bulk use gets one.
    del streams[:]
    s = tavlin.Tavlin()
    assert blocks(lambda: [s.RandU01() for _ in range(300)]) == 1


def test_streams_drawn_in_turn_with_many_others_get_no_block():
    streams = [seeded(k) for k in range(200)]
    checked = {k: array.array("d", bytes(8 * 300)) for k in (0, 77, 199)}

    def run():
        for i in range(300):
            for s in streams:
                s.RandU01()
            for k, out in checked.items():
                out[i] = streams[k].RandU01()

    assert blocks(run) == 0
    for k, out in checked.items():
        twin = seeded(k)
        want = []
        for i in range(300):
            want += list(tavlinx.uniforms(twin, 2))[1:]
        assert list(out) == want
    # A few streams drawn in turn are still in bulk use, each with its block.
    few = [seeded(k) for k in range(3)]
    assert blocks(lambda: [s.RandU01() for _ in range(300) for s in few]) == 3


@pytest.mark.timeout(120)
def test_bit_generators_in_threads_while_others_take_and_return_blocks():
    """numpy draws without the interpreter lock, making its streams' first
    blocks, while another thread's streams take blocks and release them;
    the budget is shared by all. Every value is checked afterwards (and the
    sanitizer build checks every access)."""
    if np is None:
        pytest.skip("the race needs numpy's Generator")
    results = {0: [], 1: []}

    def numpy_side(side):
        for k in range(30):
            seed = 1000 * side + k
            rng = np.random.Generator(tavlinx.BitGenerator(seeded(seed)))
            results[side].append((seed, rng.random(1500)))

    def single_side():
        for _ in range(15):
            streams = [tavlin.Tavlin() for _ in range(150)]
            for s in streams:
                for _ in range(300):
                    s.RandU01()

    threads = [threading.Thread(target=numpy_side, args=(side,)) for side in (0, 1)]
    threads.append(threading.Thread(target=single_side))
    for th in threads:
        th.start()
    for th in threads:
        th.join(100)
    assert not any(th.is_alive() for th in threads)
    for side in (0, 1):
        assert len(results[side]) == 30
        for seed, values in results[side]:
            assert values.tolist() == list(tavlinx.uniforms(seeded(seed), 1500))
