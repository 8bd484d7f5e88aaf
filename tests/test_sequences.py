"""The module's numbers and states, bit for bit against the integer model."""

import random

import pytest

import tavlin
import model as M

MAX_SEED = (M.M1 - 1,) * 3 + (M.M2 - 1,) * 3
MIN_SEED = (0, 0, 1, 0, 0, 1)
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# Switch values as the module receives them: any nonzero value is "on", so
# use values that a test against 1 or a narrowing to bool would get wrong.
SWITCHES = [(0, 0), (-1, 0), (0, INT32_MAX), (7, INT32_MIN)]
SWITCH_IDS = ["plain", "anti", "incprec", "anti+incprec"]


def state(g):
    s = [None] * 6
    assert g.GetState(s) is None
    return s


def floats(ints):
    return [float(x) for x in ints]


def describe_difference(got, want):
    """Where two float sequences first part, in hex so that a last-bit
    difference shows."""
    if len(got) != len(want):
        return "lengths %d != %d" % (len(got), len(want))
    for k, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return "first difference at %d: module %s, model %s" % (k, float(a).hex(), float(b).hex())
    return "equal"


def assert_same(got, want, context=""):
    assert got == want, "%s: %s" % (context, describe_difference(got, want))


def make_pair(seed, anti=0, incprec=0):
    """A module stream and a model stream at `seed` with the same switches."""
    g = tavlin.Tavlin("seq")
    g.SetSeed(list(seed))
    g.SetAntithetic(anti)
    g.IncreasedPrecis(incprec)
    s = M.Stream(seed)
    s.anti, s.incprec = bool(anti), bool(incprec)
    return g, s


@pytest.mark.parametrize("package_seed", [M.DEFAULT_SEED, MAX_SEED], ids=["default", "max"])
def test_first_thousand_stream_starts(package_seed):
    tavlin.SetPackageSeed(list(package_seed))
    expected = package_seed
    for k in range(1000):
        assert_same(state(tavlin.Tavlin()), floats(expected), "stream %d" % k)
        expected = M.jump(expected, M.STREAM_STEPS)


LONG_STARTS = [
    M.DEFAULT_SEED,
    MAX_SEED,
    MIN_SEED,
    M.jump((987654321, 123456789, 5, 4000000000, 77, 31337), 7 * M.STREAM_STEPS + 3 * M.SUBSTREAM_STEPS),
]


@pytest.mark.parametrize("anti, incprec", SWITCHES, ids=SWITCH_IDS)
@pytest.mark.parametrize("start", LONG_STARTS, ids=["default", "max", "min", "deep"])
def test_long_sequences(start, anti, incprec):
    # A million consecutive values from the first start, fewer from the rest.
    n = 10**6 if start == M.DEFAULT_SEED else 250000
    g, s = make_pair(start, anti, incprec)
    draw = g.RandU01
    got = [draw() for _ in range(n)]
    assert_same(got, s.draws(n), "values")
    assert_same(state(g), floats(s.Cg), "state after %d draws" % n)


@pytest.mark.parametrize("anti, incprec", [SWITCHES[0], SWITCHES[3]], ids=[SWITCH_IDS[0], SWITCH_IDS[3]])
@pytest.mark.parametrize("start", [M.DEFAULT_SEED, MAX_SEED], ids=["default", "max"])
def test_hundred_substreams(start, anti, incprec):
    g, s = make_pair(start, anti, incprec)
    for k in range(100):
        # Draw first: the next substream is found from its start, not from
        # the current state.
        g.RandU01()
        s.rand_u01()
        g.ResetNextSubstream()
        s.reset_next_substream()
        assert_same(state(g), floats(s.Cg), "substream %d start" % (k + 1))
        got = [g.RandU01() for _ in range(5)]
        assert_same(got, s.draws(5), "substream %d values" % (k + 1))
        g.ResetStartSubstream()
        assert_same([g.RandU01() for _ in range(5)], got, "substream %d values again" % (k + 1))
        s.draws(5)
    g.ResetStartStream()
    assert_same(state(g), floats(start), "back at the stream start")
    g.ResetNextSubstream()
    assert_same(state(g), floats(M.jump(start, M.SUBSTREAM_STEPS)), "second substream after going back")


# Each pair list fixes the component values (p1, p2) of the next steps; they
# sit on the edges of the combination and of the increased-precision wrap.
BOUNDARY_PAIRS = [
    [(7, 7)],  # p1 == p2: largest value
    [(10, 9)],  # p1 == p2 + 1: smallest value
    [(0, M.M2 - 1)],
    [(M.M1 - 1, 0)],
    [(M.M1 - 1, M.M2 - 1)],
    [(M.M2, M.M2 - 1)],  # p1 above m2, still below m1
    [(7, 7), (M.M1 - 1, 0)],  # both sums wrap
    [(7, 7), (7, 7)],
    [(10, 9), (10, 9)],
]


@pytest.mark.parametrize("anti, incprec", SWITCHES, ids=SWITCH_IDS)
@pytest.mark.parametrize("pairs", BOUNDARY_PAIRS)
def test_combination_boundaries(pairs, anti, incprec):
    g, s = make_pair(M.seed_for_pairs(pairs), anti, incprec)
    assert_same([g.RandU01(), g.RandU01()], s.draws(2), "values")
    assert_same(state(g), floats(s.Cg), "state")


@pytest.mark.parametrize("anti", [1, -5, INT32_MAX])
@pytest.mark.parametrize("i, j", [(0, 9), (1, 6), (0, INT32_MAX), (INT32_MIN, INT32_MAX)])
def test_antithetic_precise_draw_stays_below_one(anti, i, j):
    # Without care, this state's antithetic increased-precision sum wraps
    # and rounds to exactly 1.0; the module must return the largest double
    # below 1.0, so that RandInt cannot exceed its upper bound.
    seed = M.rounds_to_one_seed()
    g, s = make_pair(seed, anti, 1)
    u = g.RandU01()
    assert u == M.BELOW_ONE == s.rand_u01(), float(u).hex()
    assert_same(state(g), floats(s.Cg), "state")
    g.SetSeed(list(seed))
    assert g.RandInt(i, j) == j


def test_precise_draw_can_be_zero():
    # The ordinary counterpart: the sum reaches exactly 1.0 and wraps to 0.0.
    g, s = make_pair(M.rounds_to_zero_seed(), 0, 1)
    assert g.RandU01() == 0.0 == s.rand_u01()
    g.SetSeed(list(M.rounds_to_zero_seed()))
    assert g.RandInt(3, 9) == 3


# --- random interleavings ----------------------------------------------------


def random_half(rng, m):
    while True:
        half = [rng.choice((0, 1, m - 1)) if rng.random() < 0.3 else rng.randrange(m) for _ in range(3)]
        if any(half):
            return half


def random_seed(rng):
    return random_half(rng, M.M1) + random_half(rng, M.M2)


def clip32(x):
    return max(INT32_MIN, min(INT32_MAX, x))


def random_bounds(rng):
    kind = rng.randrange(5)
    i = rng.randint(INT32_MIN, INT32_MAX)
    if kind == 0:
        return i, rng.randint(INT32_MIN, INT32_MAX)
    if kind == 1:
        return i, clip32(i + rng.randrange(100))
    if kind == 2:
        return i, i
    if kind == 3:
        return i, clip32(i - rng.randrange(1, 4))
    return rng.choice(
        [
            (INT32_MIN, INT32_MAX),
            (INT32_MAX, INT32_MIN),
            (0, INT32_MAX),
            (INT32_MIN, 0),
            (-1, INT32_MAX),
            (INT32_MIN, INT32_MIN),
            (1, 6),
            (5, 0),
        ]
    )


def random_switch(rng):
    return rng.choice((0, 0, 1, -1, 2, INT32_MAX, INT32_MIN, True))


def op_draw(rng, g, s):
    return g.RandU01(), s.rand_u01()


def op_bulk(rng, g, s):
    n = rng.randint(2, 40)
    return [g.RandU01() for _ in range(n)], s.draws(n)


def op_int(rng, g, s):
    i, j = random_bounds(rng)
    got = g.RandInt(i=i, j=j) if rng.random() < 0.2 else g.RandInt(i, j)
    return got, s.rand_int(i, j)


def op_anti(rng, g, s):
    a = random_switch(rng)
    g.SetAntithetic(a)
    s.anti = bool(a)
    return None, None


def op_incprec(rng, g, s):
    a = random_switch(rng)
    g.IncreasedPrecis(a)
    s.incprec = bool(a)
    return None, None


def op_start_stream(rng, g, s):
    g.ResetStartStream()
    s.reset_start_stream()
    return None, None


def op_start_substream(rng, g, s):
    g.ResetStartSubstream()
    s.reset_start_substream()
    return None, None


def op_next_substream(rng, g, s):
    g.ResetNextSubstream()
    s.reset_next_substream()
    return None, None


def op_set_seed(rng, g, s):
    seed = random_seed(rng)
    g.SetSeed(seed)
    s.set_seed(seed)
    return None, None


OPS = [
    (op_draw, 30),
    (op_bulk, 8),
    (op_int, 20),
    (op_anti, 8),
    (op_incprec, 8),
    (op_start_stream, 4),
    (op_start_substream, 6),
    (op_next_substream, 6),
    (op_set_seed, 4),
]


@pytest.mark.parametrize("rng_seed", [1, 2, 3, 4])
def test_random_interleavings(rng_seed):
    rng = random.Random(rng_seed)
    ops = [op for op, _ in OPS]
    weights = [w for _, w in OPS]
    g, s = make_pair(random_seed(rng))
    for k in range(3000):
        op = rng.choices(ops, weights)[0]
        got, want = op(rng, g, s)
        where = "step %d (%s)" % (k, op.__name__)
        if isinstance(want, float):
            assert got == want, "%s: module %s, model %s" % (where, float(got).hex(), want.hex())
        elif isinstance(want, list):
            assert_same(got, want, where)
        else:
            assert got == want, where
        assert_same(state(g), floats(s.Cg), where + " state")
