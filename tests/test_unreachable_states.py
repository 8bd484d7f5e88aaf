"""States the generator never reaches from a valid seed (NaN, infinite,
huge, negative or fractional entries, entries at or above the moduli, a
half all zero): every way of handing a stream's words to numpy's or the
standard library's rejection loops refuses them, while tavlin itself and
tavlinx's arrays still draw from them. Likewise a consumer's pool of
digits that no word leaves (its value not below its range, not ints, out
of 128 bits), from a state or a pickle."""

import json
import subprocess
import sys
import textwrap

import pytest

import tavlin
import tavlinx
from companion import M1, M2, VALID_STATE, fault, fields, needs_numpy, numpy, refusal, store
from support import PY37, raises_text

NAN, INF = float("nan"), float("inf")
LOOPS = "rejection loops (numpy's integers and gamma, random's normalvariate) would never end"
ALL_ZERO = "is all zero: every draw would give the same value, and " + LOOPS
HALF = (
    "has entries %s all zero: the generator never reaches such a state (SetSeed refuses such a seed), "
    "and its draws would come from the other half's recurrence alone"
)


def entry(k, value, m):
    return (
        "has entry %d = %s, not an integer in [0, %d): the generator never reaches such a state, and from some "
        "(NaN, infinite or huge entries, multiples of the moduli) every draw gives the same value, so %s"
        % (k, value, m, LOOPS)
    )


# (vector, what the refusal says of it). The entries are all read against
# their bounds first, then the halves against zero.
REFUSED = {
    "nan": ((1, NAN, 1, 1, 1, 1), entry(1, "nan", M1)),
    "inf": ((1, 1, 1, INF, 1, 1), entry(3, "inf", M2)),
    "-inf": ((-INF, 1, 1, 1, 1, 1), entry(0, "-inf", M1)),
    "1e300": ((1, 1, 1, 1, 1, 1e300), entry(5, "1e+300", M2)),
    "the moduli": ((M1, M1, M1, M2, M2, M2), entry(0, "4294967087.0", M1)),
    "m1 - 1 in the second half": ((1, 1, 1, 1, M1 - 1, 1), entry(4, "4294967086.0", M2)),
    "m2 in the second half": ((M2, 1, 1, 1, 1, M2), entry(5, "4294944443.0", M2)),
    "negative": ((1, 1, -1, 1, 1, 1), entry(2, "-1.0", M1)),
    "fractional": ((1, 1, 1, 1, 2.5, 1), entry(4, "2.5", M2)),
    "nan after a zero half": ((0, 0, 0, NAN, 1, 1), entry(3, "nan", M2)),
    "first half zero": ((0, 0, 0, 1, 2, 3), HALF % "0 to 2"),
    "last half zero": ((7, 0, 0, 0, 0, 0), HALF % "3 to 5"),
    "all zero": ((0,) * 6, ALL_ZERO),
    "-0.0 in a zero half": ((-0.0, 0.0, -0.0, 0, 5, 0), HALF % "0 to 2"),
    "-0.0 all zero": ((0.0, -0.0) * 3, ALL_ZERO),
}
# Edges of the states the generator reaches: a consumer takes them.
ACCEPTED = {
    "largest entries": (M1 - 1, 0, 0, 0, 0, M2 - 1),
    "-0.0 as 0": (-0.0, 1, -0.0, -0.0, -0.0, 1),
    "one nonzero entry per half": (0, 0, 1, 0, 1, 0),
}
VECTORS = {"Cg": "Cg (the current state)", "Bg": "Bg (the substream start)", "Ig": "Ig (the stream start)"}


def floats(vector):
    return tuple(float(x) for x in vector)


def stream_with(key, vector):
    """A stream whose `key` vector is `vector` and the others VALID_STATE."""
    g = tavlin.Tavlin()
    if key == "Cg" and not PY37:
        store(g, vector)  # SetSeed alone stores it there: all three vectors, Cg named first
    else:
        vectors = {"cg": VALID_STATE, "bg": VALID_STATE, "ig": VALID_STATE}
        vectors[key.lower()] = vector
        store(g, **vectors)
    return g


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_the_tests_own_rule_gives_each_refusal(name):
    vector, what = REFUSED[name]
    assert fault(floats(vector)) == what


@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_the_tests_own_rule_accepts_the_edges(name):
    assert fault(floats(ACCEPTED[name])) is None


def build_bit_generator(g):
    if numpy is None:
        pytest.skip("numpy does not install on this interpreter")
    return tavlinx.BitGenerator(g)


CONSUMERS = {"tavlinx.BitGenerator": build_bit_generator, "tavlinx.Random": tavlinx.Random}


@pytest.mark.parametrize("who", sorted(CONSUMERS))
@pytest.mark.parametrize("key", sorted(VECTORS))
@pytest.mark.parametrize("name", sorted(REFUSED))
def test_a_consumer_refuses_a_stream_in_such_a_state(name, key, who):
    vector, what = REFUSED[name]
    g = stream_with(key, vector)
    before = fields(g)
    with raises_text(ValueError, refusal(who, VECTORS[key], what)):
        CONSUMERS[who](g)
    assert fields(g) == before
    # tavlin itself still draws from it, as ever.
    assert type(g.RandU01()) is float


def set_by_state(bg, r, st):
    bg.state = st


def set_by_random_state(bg, r, st):
    numpy.random.RandomState(bg).set_state(dict(st, has_gauss=0, gauss=0.0))


def set_by_setstate(bg, r, st):
    saved = r.getstate()
    vectors = tuple(st["state"][k] for k in ("Cg", "Bg", "Ig"))
    # The snapshot keeps its own tag, gauss value and pool (getstate's
    # fourth item): only the vectors change.
    r.setstate((saved[0], tuple(floats(v) for v in vectors) + saved[1][3:]) + saved[2:])


SETTERS = {
    "BitGenerator.state": set_by_state,
    "RandomState.set_state": set_by_random_state,
    "Random.setstate": set_by_setstate,
}


def bound_pair():
    """A stream, a bit generator (None without numpy) and a Random on it."""
    g = tavlin.Tavlin()
    g.SetAntithetic(1)
    g.RandU01()
    bg = tavlinx.BitGenerator(g) if numpy is not None else None
    return g, bg, tavlinx.Random(g)


def state_with(g, key, vector):
    cg, bg, ig, anti, incp = tavlinx._core.get_state(g)
    st = {"Cg": cg, "Bg": bg, "Ig": ig, "Anti": anti, "IncPrec": incp}
    st[key] = vector
    return {"bit_generator": "tavlinx.BitGenerator", "state": st}


@pytest.mark.parametrize("setter", sorted(SETTERS))
@pytest.mark.parametrize("key", sorted(VECTORS))
@pytest.mark.parametrize("name", sorted(REFUSED))
def test_setting_such_a_state_is_refused(name, key, setter):
    if numpy is None and setter != "Random.setstate":
        pytest.skip("numpy does not install on this interpreter")
    vector, what = REFUSED[name]
    g, bg, r = bound_pair()
    r.gauss(0, 1)
    before = fields(g), r.gauss_next
    with raises_text(ValueError, refusal(None, VECTORS[key], what)):
        SETTERS[setter](bg, r, state_with(g, key, vector))
    assert (fields(g), r.gauss_next) == before


@pytest.mark.parametrize("key", sorted(VECTORS))
@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_the_edges_of_the_reached_states_are_taken(name, key):
    vector = floats(ACCEPTED[name])
    g, bg, r = bound_pair()
    set_by_setstate(bg, r, state_with(g, key, vector))
    assert tavlinx._core.get_state(g)[("Cg", "Bg", "Ig").index(key)] == vector
    if key == "Ig":
        g.ResetStartStream()
    elif key == "Bg":
        g.ResetStartSubstream()
    assert 0 <= r.randrange(2**31 + 7) < 2**31 + 7
    stream = stream_with(key, vector)
    tavlinx.Random(stream)
    if numpy is not None:
        bg.state = state_with(g, key, vector)
        rng = numpy.random.Generator(tavlinx.BitGenerator(stream))
        assert 0 <= rng.integers(0, 2**31 + 7) < 2**31 + 7


# A child that tries each way to put numpy's integers(0, 2**31 + 7) on a
# stream whose words are one fixed value (its rejection loop would never
# end, with no way to interrupt it) and reports how each was refused.
HANGING = [(NAN,) * 6, (INF, 1.0, 1.0, 1.0, 1.0, 1.0), (1e308,) * 6, (float(M1),) * 3 + (float(M2),) * 3, (0.0,) * 6]
CHILD = r"""
import json, sys
import numpy
import tavlin, tavlinx

report = []
for vector in json.loads(sys.argv[1]):
    vector = tuple(vector)
    bg = tavlinx.BitGenerator(tavlin.Tavlin())
    state = bg.state
    state["state"]["Cg"] = vector
    g = tavlin.Tavlin()
    if hasattr(g, "__setstate__"):
        g.__setstate__((0, list(vector), list(vector), list(vector), 0, None))
    else:
        try:
            g.SetSeed(list(vector))
        except RuntimeError:
            g = None  # no call stores such a state here
    ways = [("state", lambda: setattr(bg, "state", state) or bg)]
    if g is not None:
        ways.insert(0, ("BitGenerator", lambda: tavlinx.BitGenerator(g)))
    for how, make in ways:
        try:
            numpy.random.Generator(make()).integers(0, 2**31 + 7)
        except ValueError as exc:
            report.append([how, str(exc)])
        else:
            report.append([how, "drew"])
    assert 0 <= numpy.random.Generator(bg).integers(0, 2**31 + 7) < 2**31 + 7
print(json.dumps(report))
"""


def stored_by_tavlin(vector):
    if PY37:
        return True
    try:
        tavlin.Tavlin().SetSeed(list(vector))
    except RuntimeError:
        return False
    return True


@needs_numpy
def test_numpy_s_rejection_loops_can_no_longer_be_reached():
    # json writes NaN and the infinities as NaN and Infinity, and reads them back.
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(CHILD), json.dumps(HANGING)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    expected = []
    for vector in HANGING:
        what = fault(vector)
        if stored_by_tavlin(vector):
            expected.append(["BitGenerator", refusal("tavlinx.BitGenerator", VECTORS["Cg"], what)])
        expected.append(["state", refusal(None, VECTORS["Cg"], what)])
    assert json.loads(proc.stdout) == expected


# Pools no word leaves, and what the check says of them: "%s" is the name
# the setter gives the pool. A range of 2**128 would overflow the pool's
# arithmetic, a value at its range would break x < r.
BAD_POOLS = {
    "value at its range": ((5, 5), ValueError, "%s must have 0 <= value < range < 2**128, got (5, 5)"),
    "range 0": ((0, 0), ValueError, "%s must have 0 <= value < range < 2**128, got (0, 0)"),
    "negative value": ((-1, 4), ValueError, "%s must have 0 <= value < range < 2**128, got (-1, 4)"),
    "range of 2**128": (
        (0, 2**128),
        ValueError,
        "%%s must have 0 <= value < range < 2**128, got (0, %d)" % 2**128,
    ),
    "a float": ((1.0, 4), TypeError, "%s must be a pair of ints (value, range)"),
    "a bool": ((True, 4), TypeError, "%s must be a pair of ints (value, range)"),
}


def pool_by_setstate(bg, r, pool):
    r.setstate(r.getstate()[:3] + (pool,))


def pool_by_state(bg, r, pool):
    st = bg.state
    st["pool_value"], st["pool_range"] = pool
    bg.state = st


# A pickle of another writer: the call that loading it makes, with the
# pool in place of the consumer's own (streams pickle from 3.7 on only).
def pool_by_random_pickle(bg, r, pool):
    fn, args = r.__reduce__()
    fn(*(args[:4] + (pool,)))


def pool_by_bit_generator_pickle(bg, r, pool):
    fn, (parts,), _ = bg.__reduce__()
    fn(parts[:3] + (pool,))


POOL_SETTERS = {
    "Random.setstate": (pool_by_setstate, "the pool of a state"),
    "BitGenerator.state": (pool_by_state, "state['pool_value'], state['pool_range']"),
    "a pickled Random": (pool_by_random_pickle, "a pickled pool"),
    "a pickled BitGenerator": (pool_by_bit_generator_pickle, "a pickled pool"),
}


@pytest.mark.parametrize("setter", sorted(POOL_SETTERS))
@pytest.mark.parametrize("name", sorted(BAD_POOLS))
def test_a_pool_no_word_leaves_is_refused(name, setter):
    if numpy is None and "BitGenerator" in setter:
        pytest.skip("numpy does not install on this interpreter")
    pool, cls, text = BAD_POOLS[name]
    how, what = POOL_SETTERS[setter]
    g, bg, r = bound_pair()
    r.getrandbits(32)
    if bg is not None:
        bg.random_raw()
    before = fields(g), _core_pools(bg, r)
    with raises_text(cls, text % what):
        how(bg, r, pool)
    assert (fields(g), _core_pools(bg, r)) == before


def _core_pools(bg, r):
    return tavlinx._core.word_pool(r), None if bg is None else tavlinx._core.word_pool(bg)


@pytest.mark.parametrize("pool", [(2**128 - 2, 2**128 - 1), (2**64 - 1, 2**64), (0, 1), (3, 2**32 + 1)])
def test_every_pool_of_128_bits_gives_words_without_a_hang(pool):
    # Pools of any range up to the bound, reached or not: words come, and
    # the pool stays a pool.
    g, bg, r = bound_pair()
    pool_by_setstate(bg, r, pool)
    for bits in (32, 64, 1000):
        assert 0 <= r.getrandbits(bits) < 2**bits
    value, limit = r.getstate()[3]
    assert 0 <= value < limit < 2**128
