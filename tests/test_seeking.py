"""tavlinx.advance, substream and stream_seed against the exact model
(matrix powers in Python integers) for huge arguments and against single
steps and ResetNextSubstream() for small ones; their errors, which change
nothing."""

import re

import pytest

import tavlin
import tavlinx
import model as M
from support import PY37, state
from tavlinx import _core

ORDER1, ORDER2 = M.M1**3 - 1, M.M2**3 - 1
SEED = tuple(M.jump(M.DEFAULT_SEED, 5 * M.STREAM_STEPS + 12345))


@pytest.fixture(autouse=True)
def package_seed_kept():
    saved = state(tavlin.Tavlin())
    tavlin.SetPackageSeed(saved)
    yield
    tavlin.SetPackageSeed(saved)


def stream_at(seed=SEED, draws=3, substreams=1):
    """A stream with all three vectors apart: substream start after the
    stream start, current state after the substream start."""
    g = tavlin.Tavlin("seek")
    g.SetSeed(list(seed))
    for _ in range(substreams):
        g.ResetNextSubstream()
    for _ in range(draws):
        g.RandU01()
    return g


def bg_ig(g):
    """Bg and Ig, found on every interpreter by resetting copies of the
    stream's position: ResetStartSubstream shows Bg, ResetStartStream Ig."""
    cg = tuple(state(g))
    g.ResetStartSubstream()
    bg = tuple(state(g))
    g.ResetStartStream()
    ig = tuple(state(g))
    return bg, ig, cg


def ints(v):
    return tuple(int(x) for x in v)


def jump(seed, steps):
    """The model's jump for any number of steps, negative ones included:
    each component's matrix has order m^3 - 1."""
    j1 = M.mat_pow(M.A1, steps % ORDER1, M.M1)
    j2 = M.mat_pow(M.A2, steps % ORDER2, M.M2)
    return M.mat_vec(j1, tuple(seed[:3]), M.M1) + M.mat_vec(j2, tuple(seed[3:]), M.M2)


# --- advance -----------------------------------------------------------------


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 1000, 2**16 + 7])
def test_advance_equals_single_steps(n):
    g, twin = stream_at(), stream_at()
    twin.SetAntithetic(1)  # switches do not change where a step goes
    for _ in range(n):
        twin.RandU01()
    assert tavlinx.advance(g, n) is None
    assert state(g) == state(twin)
    # The marks stay: the twin never moved them either.
    assert bg_ig(g)[:2] == bg_ig(twin)[:2]


@pytest.mark.parametrize(
    "n", [2**200 + 12345, -(2**250) - 3, 10**70, -1, ORDER1, ORDER2 + 1, -ORDER1 * ORDER2, 2**63, -(2**63), 2**64 + 1]
)
def test_advance_huge_and_negative_against_the_model(n):
    g = stream_at()
    start = ints(state(g))
    marks = bg_ig(stream_at())[:2]
    tavlinx.advance(g, n)
    assert ints(state(g)) == jump(start, n)
    assert all(type(x) is float for x in state(g))
    tavlinx.advance(g, -n)
    assert ints(state(g)) == start
    assert bg_ig(g)[:2] == marks


def test_advance_back_matches_the_model_stepping_back():
    g = stream_at()
    s = ints(state(g))
    for _ in range(5):
        s = M.step_back(s)
    tavlinx.advance(g, -5)
    assert ints(state(g)) == s


def test_advance_takes_index_objects_and_int_subclasses():
    class Index(object):
        def __index__(self):
            return 7

    class Odd(int):
        def __mod__(self, other):
            raise AssertionError("the subclass's own arithmetic ran")

        __rmod__ = __mod__

    g, twin = stream_at(), stream_at()
    tavlinx.advance(g, Index())
    tavlinx.advance(g, Odd(2**100))
    tavlinx.advance(twin, 7 + 2**100)
    assert state(g) == state(twin)


def test_advance_reads_the_state_after_the_conversion():
    # __index__ moves the stream: the jump starts from where it then stands.
    g = stream_at()

    class Moves(object):
        def __index__(self):
            g.SetSeed([1, 2, 3, 4, 5, 6])
            return 10

    tavlinx.advance(g, Moves())
    assert ints(state(g)) == M.jump((1, 2, 3, 4, 5, 6), 10)


def test_advance_from_a_zero_state_stays_zero():
    # A stream only allocated has all-zero vectors; steps keep them zero.
    g = tavlin.Tavlin.__new__(tavlin.Tavlin)
    tavlinx.advance(g, 2**90)
    assert state(g) == [0.0] * 6


# --- substream ---------------------------------------------------------------


@pytest.mark.parametrize("k", [0, 1, 2, 5])
def test_substream_equals_reset_next_substream(k):
    g, twin = stream_at(draws=9, substreams=3), stream_at(draws=9, substreams=3)
    twin.ResetStartStream()
    for _ in range(k):
        twin.ResetNextSubstream()
    assert tavlinx.substream(g, k) is None
    assert state(g) == state(twin)
    assert [g.RandU01() for _ in range(5)] == [twin.RandU01() for _ in range(5)]
    assert bg_ig(g) == bg_ig(twin)


@pytest.mark.parametrize("k", [10**9, 2**127, 2**300 + 1, ORDER2])
def test_substream_huge_against_the_model(k):
    g = stream_at()
    g.IncreasedPrecis(1)
    tavlinx.substream(g, k)
    want = M.jump(SEED, k * M.SUBSTREAM_STEPS)
    assert ints(state(g)) == want
    bg, ig, _ = bg_ig(g)
    assert bg == want and ig == SEED


# --- stream_seed -------------------------------------------------------------


def test_stream_seed_of_a_seed():
    assert tavlinx.stream_seed(0, SEED) == SEED
    tavlin.SetPackageSeed(list(SEED))
    tavlin.Tavlin()
    second = ints(state(tavlin.Tavlin()))
    assert tavlinx.stream_seed(1, SEED) == second
    assert tavlinx.stream_seed(-1, second) == SEED
    # Floats with whole values, as GetState gives them, and any iterable.
    assert tavlinx.stream_seed(1, [float(x) for x in SEED]) == second
    assert tavlinx.stream_seed(1, iter(SEED)) == second
    result = tavlinx.stream_seed(3, SEED)
    assert type(result) is tuple and all(type(x) is int for x in result)


@pytest.mark.parametrize("k", [2**200 + 1, -(10**40), 10**6, ORDER1 * ORDER2])
def test_stream_seed_huge_against_the_model(k):
    assert tavlinx.stream_seed(k, SEED) == jump(SEED, k * M.STREAM_STEPS)


def test_stream_seed_reads_the_package_seed_without_moving_it():
    tavlin.SetPackageSeed(list(SEED))
    assert tavlinx.stream_seed(0) == SEED
    ahead = [tavlinx.stream_seed(k) for k in range(4)]
    assert tavlinx.stream_seed(-2) == jump(SEED, -2 * M.STREAM_STEPS)
    made = [ints(state(tavlin.Tavlin())) for _ in range(4)]
    assert made == ahead


# --- refusals ----------------------------------------------------------------


class Endless(object):
    """Iterates for ever through __getitem__, as old-style sequences do."""

    def __getitem__(self, k):
        return 1


NOT_A_STATE = re.escape("is not six integers, the first three in [0, 4294967087) and the last three in [0, 4294944443)")
ODD = [float("nan"), 2.5, -1.0, float(M.M1), float("inf"), -(2.0**-60)]


def odd_stream(entry, where):
    """A stream whose current state (where="Cg") or whose start, and so
    every vector (where="Ig"), holds one odd entry. Without a state tuple
    (3.6) only what the seed check lets through can be set, in all three."""
    g = stream_at()
    s = list(SEED)
    s[1] = entry
    if PY37:
        g.__setstate__((0, s if where == "Ig" else list(SEED), s, s if where == "Ig" else list(SEED), 0, "odd"))
        return g
    try:
        g.SetSeed(s)
    except RuntimeError:
        pytest.skip("the seed check refuses %r, and 3.6 has no other way in" % entry)
    return g


@pytest.mark.parametrize("entry", ODD, ids=repr)
@pytest.mark.parametrize(
    "call, where, text",
    [
        (lambda g: tavlinx.advance(g, 5), "Cg", "cannot advance: the current state of the stream " + NOT_A_STATE),
        (lambda g: tavlinx.advance(g, 2**100), "Cg", "cannot advance: the current state"),
        (lambda g: tavlinx.substream(g, 1), "Ig", "cannot seek a substream: the start of the stream " + NOT_A_STATE),
    ],
    ids=["advance", "advance huge", "substream"],
)
def test_odd_states_are_refused_and_unchanged(call, where, text, entry):
    g = odd_stream(entry, where)
    before = repr(bg_ig(odd_stream(entry, where)))
    with pytest.raises(ValueError, match=text):
        call(g)
    assert repr(bg_ig(g)) == before


def test_odd_package_seed_is_refused_and_kept():
    tavlin.SetPackageSeed([1, 2.5, 3, 4, 5, 6])
    with pytest.raises(ValueError, match="cannot count stream starts: the package seed " + NOT_A_STATE):
        tavlinx.stream_seed(1)
    assert state(tavlin.Tavlin()) == [1, 2.5, 3, 4, 5, 6]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda g: tavlinx.advance(5, 1), TypeError, "expected a tavlin.Tavlin stream, got int"),
        (lambda g: tavlinx.advance(g, 1.0), TypeError, "n must be an int, got float"),
        (lambda g: tavlinx.advance(g, "1"), TypeError, "n must be an int, got str"),
        (lambda g: tavlinx.advance(g), TypeError, None),
        (lambda g: tavlinx.substream(None, 1), TypeError, "expected a tavlin.Tavlin stream, got NoneType"),
        (lambda g: tavlinx.substream(g, -1), ValueError, "k must be 0 or more"),
        (lambda g: tavlinx.substream(g, -(2**100)), ValueError, "k must be 0 or more"),
        (lambda g: tavlinx.substream(g, 2.0), TypeError, "k must be an int, got float"),
        (lambda g: tavlinx.stream_seed(1.5), TypeError, "k must be an int, got float"),
        (lambda g: tavlinx.stream_seed(1, [1, 2, 3, 4, 5]), ValueError, "seed must have six entries, got 5"),
        (lambda g: tavlinx.stream_seed(1, [1] * 7), ValueError, "seed must have six entries, got more"),
        (lambda g: tavlinx.stream_seed(1, Endless()), ValueError, "seed must have six entries, got more"),
        (lambda g: tavlinx.stream_seed(1, "123456"), TypeError, "seed must be six numbers, not str"),
        (lambda g: tavlinx.stream_seed(1, 5), TypeError, "seed must be six numbers, not int"),
        (
            lambda g: tavlinx.stream_seed(1, [True, 1, 1, 1, 1, 1]),
            TypeError,
            "seed entries must be ints or whole floats, got bool",
        ),
        (
            lambda g: tavlinx.stream_seed(1, [1, 2, 3, 4, 5, "6"]),
            TypeError,
            "seed entries must be ints or whole floats, got str",
        ),
        (lambda g: tavlinx.stream_seed(1, [1, 2.5, 3, 4, 5, 6]), ValueError, "seed[1] = 2.5 is not an integer"),
        (
            lambda g: tavlinx.stream_seed(1, [1, 2, float("nan"), 4, 5, 6]),
            ValueError,
            "seed[2] = nan is not an integer",
        ),
        (lambda g: tavlinx.stream_seed(1, [1, 2, 3, -4, 5, 6]), ValueError, "seed[3] = -4 is not in [0, 4294944443)"),
        (
            lambda g: tavlinx.stream_seed(1, [M.M1, 2, 3, 4, 5, 6]),
            ValueError,
            "seed[0] = 4294967087 is not in [0, 4294967087)",
        ),
        (lambda g: tavlinx.stream_seed(1, [1, 2, 3, 4, 5, 2**70]), ValueError, "seed[5] = %d is not in" % 2**70),
        (lambda g: tavlinx.stream_seed(1, [0, 0, 0, 4, 5, 6]), ValueError, "seed[0:3] is all zero"),
        (lambda g: tavlinx.stream_seed(1, [1, 2, 3, 0, 0, 0.0]), ValueError, "seed[3:6] is all zero"),
    ],
    ids=lambda x: x if isinstance(x, str) else "",
)
def test_argument_errors_change_nothing(call, exc, text):
    g = stream_at()
    before = bg_ig(stream_at())
    package = tavlinx.stream_seed(0)
    with pytest.raises(exc) as info:
        call(g)
    if text is not None:
        assert str(info.value).startswith(text)
    assert bg_ig(g) == before
    assert tavlinx.stream_seed(0) == package


def test_a_raising_index_changes_nothing():
    class Boom(Exception):
        pass

    class Raises(object):
        def __index__(self):
            raise Boom

    g = stream_at()
    before = bg_ig(stream_at())
    for call in (tavlinx.advance, tavlinx.substream):
        with pytest.raises(Boom):
            call(g, Raises())
    with pytest.raises(Boom):
        tavlinx.stream_seed(Raises())
    assert bg_ig(g) == before


def test_subclass_streams_are_accepted():
    class Sub(tavlin.Tavlin):
        pass

    g = Sub("sub")
    g.SetSeed(list(SEED))
    tavlinx.substream(g, 2)
    tavlinx.advance(g, 3)
    assert ints(state(g)) == M.jump(M.jump(SEED, 2 * M.SUBSTREAM_STEPS), 3)


# --- the package seed is only read ------------------------------------------

TINY = -(2.0**-60)
ZERO_HALF = "entries 0 to 2 of the package seed are all zero, and each half of a seed needs a nonzero entry"


# Package seeds that SetPackageSeed accepts and no jump applies to: odd ones
# as set, and ones that creating a stream in doubles made odd, with the
# streams created after setting each.
@pytest.mark.parametrize(
    "seed, created, text",
    [
        ([TINY, 0, 0, 1, 1, 1], 0, NOT_A_STATE),
        ([TINY, 0, 0, 1, 1, 1], 1, re.escape(ZERO_HALF)),
        ([0, 0, TINY, 1, 1, 1], 0, NOT_A_STATE),
        ([0, 0, TINY, 1, 1, 1], 1, NOT_A_STATE),
        ([1, 2.5, 3, 4, 5, 6], 0, NOT_A_STATE),
        ([1, 2.5, 3, 4, 5, 6], 1, NOT_A_STATE),
        ([1, 2, 3, 4, 5, float("nan")], 1, NOT_A_STATE),
        ([-7, 2, 3, 4, 5, 6], 0, NOT_A_STATE),
    ],
    ids=repr,
)
@pytest.mark.parametrize(
    "call",
    [
        lambda: tavlinx.stream_seed(0),
        lambda: tavlinx.stream_seed(5),
        lambda: tavlinx.replicate(lambda r, a: 0, 2, ["a"]),
    ],
    ids=["stream_seed(0)", "stream_seed(5)", "replicate"],
)
def test_an_odd_package_seed_is_refused_and_stays(seed, created, text, call):
    def after_set():
        tavlin.SetPackageSeed(seed)
        for _ in range(created):
            tavlin.Tavlin()

    after_set()
    expected = repr(state(tavlin.Tavlin()))
    after_set()
    with pytest.raises(ValueError, match="^cannot count stream starts: (the package seed )?" + text + "$"):
        call()
    assert repr(state(tavlin.Tavlin())) == expected


# --- a negative zero is the integer 0 ---------------------------------------

ZEROS = (0, 5, 7, 0, 11, 13)
NEGATIVE_ZEROS = [-0.0, 5, 7, -0.0, 11, 13]


def seeded(seed):
    g = tavlin.Tavlin("zeros")
    g.SetSeed(list(seed))
    return g


@pytest.mark.parametrize(
    "call",
    [
        lambda g: tavlinx.advance(g, 3),
        lambda g: tavlinx.advance(g, -(2**90)),
        lambda g: tavlinx.substream(g, 4),
        lambda g: tavlinx.substream(g, 2**80),
    ],
    ids=["advance", "advance back", "substream", "substream huge"],
)
def test_negative_zero_entries_seek_as_zero(call):
    g, twin = seeded(NEGATIVE_ZEROS), seeded(ZEROS)
    call(g)
    call(twin)
    assert ints(state(g)) == ints(state(twin))
    assert [g.RandU01() for _ in range(5)] == [twin.RandU01() for _ in range(5)]


def test_negative_zero_entries_in_the_package_seed_count_as_zero():
    tavlin.SetPackageSeed(NEGATIVE_ZEROS)
    assert tavlinx.stream_seed(0) == ZEROS
    assert tavlinx.stream_seed(2) == jump(ZEROS, 2 * M.STREAM_STEPS)
    assert tavlinx.stream_seed(1, NEGATIVE_ZEROS) == jump(ZEROS, M.STREAM_STEPS)
    got = tavlinx.replicate(lambda r, a: a.RandU01(), 3, ["a"])
    tavlin.SetPackageSeed(list(ZEROS))
    assert got == tavlinx.replicate(lambda r, a: a.RandU01(), 3, ["a"])


def test_a_placer_takes_streams_started_at_negative_zeros():
    g, twin = seeded(NEGATIVE_ZEROS), seeded(ZEROS)
    placers = _core.placer((g,)), _core.placer((twin,))
    for r in (0, 1, 5):
        for p in placers:
            _core.place(p, r)
        assert ints(state(g)) == ints(state(twin)) == jump(ZEROS, r * M.SUBSTREAM_STEPS)


# --- the placer at the largest replication numbers ---------------------------


def test_place_after_the_largest_replication_number():
    # Replication 2**63 - 1 is a valid place; what follows it must be
    # computed without stepping past the largest number.
    g = seeded(SEED)
    p = _core.placer((g,))
    last = 2**63 - 1
    for r in (last, last, 0, last, 1, last - 1, last):
        _core.place(p, r)
        assert ints(state(g)) == jump(SEED, r * M.SUBSTREAM_STEPS)
