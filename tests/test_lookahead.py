"""A stream in bulk use draws its steps ahead, many at a time, and every way
of drawing takes them in order. Nothing of that may show: every value is
the exact model's, and every look at the stream (its state, reports,
pickles, getstate, the bit generator's state, advance) and every store
(seeds, resets, set-states) finds or puts the stream exactly where the
draws so far leave it. Scripts of mixed calls, long enough to cross many
fills of the look-ahead, are run against the model."""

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

    def words(self, bits, n):
        w = M.Words(self.m.Cg)
        out = [w.word(bits) for _ in range(n)]
        self.m.Cg = w.state
        return out

    def getrandbits(self, k):
        w = M.Words(self.m.Cg)
        out = w.getrandbits(k)
        self.m.Cg = w.state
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
            t.rng.bit_generator.state = st
            t.m.Ig = t.m.Bg = t.m.Cg = tuple(range(7, 13))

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
