"""tavlinx.Random: the standard library's distributions on a stream."""

import copy
import gc
import pickle
import random
import sys
import warnings
import weakref

import threading

import pytest

import model as M
import tavlin
import tavlinx
from companion import SWITCHES, VALID_STATE, at, bits, draws, fields, store, twins, zero_text
from support import needs_pickling, raises_text
from tavlinx import _core


class OnRandU01(random.Random):
    """The standard library's own formulas on a twin's RandU01."""

    def __init__(self, stream):
        self.stream = stream
        super().__init__()

    def random(self):
        return self.stream.RandU01()


@pytest.mark.parametrize("anti,incp", SWITCHES)
def test_random_and_the_distributions_built_on_it_are_the_streams(anti, incp):
    g, twin = twins(anti=anti, incp=incp)
    r, ref = tavlinx.Random(g), OnRandU01(twin)
    assert bits([r.random() for _ in range(100)]) == bits(draws(twin, 100))
    for name, args in [
        ("gauss", (0, 1)),
        ("normalvariate", (2, 3)),
        ("expovariate", (1.5,)),
        ("uniform", (-1, 1)),
        ("gammavariate", (0.7, 2)),
        ("betavariate", (2, 3)),
        ("triangular", ()),
        ("vonmisesvariate", (1, 2)),
        ("lognormvariate", (0, 1)),
    ]:
        assert bits([getattr(r, name)(*args) for _ in range(50)]) == bits(
            [getattr(ref, name)(*args) for _ in range(50)]
        ), name
    assert fields(g) == fields(twin)


def test_getrandbits_lays_whole_steps_out_as_random_does():
    g = at(VALID_STATE, anti=1, incp=1)  # the switches play no part
    r = tavlinx.Random(g)
    model = M.Words(VALID_STATE)
    w = [model.word(32) for _ in range(11)]
    assert [r.getrandbits(k) for k in (32, 1, 7)] == [w[0], w[1] >> 31, w[2] >> 25]
    assert r.getrandbits(64) == w[4] << 32 | w[3]
    assert r.getrandbits(40) == (w[6] >> 24) << 32 | w[5]
    assert r.getrandbits(100) == (w[10] >> 28) << 96 | w[9] << 64 | w[8] << 32 | w[7]
    assert _core.get_state(g)[0] == tuple(float(x) for x in model.state)
    assert [r.getrandbits(k) for k in range(1, 300)] == [model.getrandbits(k) for k in range(1, 300)]


def test_integer_methods_draw_from_the_stream_reproducibly():
    g, twin = twins()
    a, b = tavlinx.Random(g), tavlinx.Random(twin)
    results = []
    for r in (a, b):
        items = list(range(30))
        r.shuffle(items)
        results.append(
            (
                items,
                r.choice("abcdef"),
                r.sample(range(1000), 5),
                r.randrange(10**30),
                r.randint(1, 6),
                r.choices("xyz", k=4),
            )
        )
    assert results[0] == results[1]
    assert fields(g) == fields(twin) != fields(at(VALID_STATE))


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda r: r.getrandbits(32), 2**32 - 1),
        (lambda r: r.getrandbits(25), 2**25 - 1),
        (lambda r: r.randrange(2**32), 2**32 - 1),
        (lambda r: r.randbytes(4), b"\xff" * 4),
    ],
)
def test_the_top_values_of_32_bits_come(call, expected):
    # Words of single steps stopped at 4294967086; now each value of 32
    # bits has its share, so randrange(n) is uniform for every n. A pool
    # whose next words are 2**32 - 1 and 0 (randrange(2**32) takes 33 bits).
    if not hasattr(random.Random, "randbytes") and expected == b"\xff" * 4:
        pytest.skip("randbytes is 3.9 and newer")
    r = tavlinx.Random(at(VALID_STATE))
    st = r.getstate()
    r.setstate(st[:3] + ((2**32 - 1, 2**96),))
    assert call(r) == expected
    assert fields(r.stream) == fields(at(VALID_STATE))


def test_building_one_does_not_move_the_stream():
    g = at(VALID_STATE)
    before = fields(g)
    r = tavlinx.Random(g)
    assert r.stream is g and isinstance(r, random.Random)
    assert fields(g) == before


class Index(object):
    def __index__(self):
        return 5


class Int(object):
    def __int__(self):
        return 5


def outcome(call, r, kind=type):
    """What a call gives: `kind` of its result (by default its type, which
    does not depend on the generator) or its exception and text, and the
    warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            got = kind(call(r))
        except Exception as exc:
            got = (type(exc), str(exc))
    return got, [(w.category, str(w.message)) for w in caught]


# Edges where random.Random changed between 3.6 and 3.15; every one is
# compared with random.Random on the interpreter running the test.
EDGES = {
    "getrandbits(0)": lambda r: r.getrandbits(0),
    "getrandbits(-1)": lambda r: r.getrandbits(-1),
    "getrandbits(-2**64)": lambda r: r.getrandbits(-(2**64)),
    "getrandbits(2**63)": lambda r: r.getrandbits(2**63),
    "getrandbits(2**64)": lambda r: r.getrandbits(2**64),
    "getrandbits(2.0)": lambda r: r.getrandbits(2.0),
    "getrandbits(True)": lambda r: r.getrandbits(True),
    "getrandbits(None)": lambda r: r.getrandbits(None),
    "getrandbits(__index__)": lambda r: r.getrandbits(Index()),
    "getrandbits(__int__)": lambda r: r.getrandbits(Int()),
    "choice([])": lambda r: r.choice([]),
    "choice('')": lambda r: r.choice(""),
    "choice(range(0))": lambda r: r.choice(range(0)),
    "randbytes(0)": lambda r: r.randbytes(0),
    "randbytes(-1)": lambda r: r.randbytes(-1),
    "randbytes(5)": lambda r: r.randbytes(5),
    "randbytes(2.0)": lambda r: r.randbytes(2.0),
    "randrange(0)": lambda r: r.randrange(0),
    "randrange(3.0)": lambda r: r.randrange(3.0),
    "randrange(2.5)": lambda r: r.randrange(2.5),
    "randrange(1, 7.0)": lambda r: r.randrange(1, 7.0),
    "randrange(0, 10, 2.0)": lambda r: r.randrange(0, 10, 2.0),
    "randrange(True)": lambda r: r.randrange(True),
    "randint(1, 1)": lambda r: r.randint(1, 1),
    "sample([], 0)": lambda r: r.sample([], 0),
    "sample(set, 2)": lambda r: r.sample({1, 2, 3}, 2),
    "sample(counts)": lambda r: r.sample(["a", "b"], counts=[2, 3], k=4),
    "sample(k=6 of 5)": lambda r: r.sample(range(5), 6),
    "shuffle(x, random)": lambda r: r.shuffle([1, 2, 3], lambda: 0.5),
    "shuffle([])": lambda r: r.shuffle([]),
    "choices([], k=0)": lambda r: r.choices([], k=0),
    "binomialvariate(5, 0.5)": lambda r: r.binomialvariate(5, 0.5),
}
if sys.version_info < (3, 14):
    # From 3.14 on, k is taken up to 2**64 - 1 and 2**31 bits are drawn.
    EDGES["getrandbits(2**31)"] = lambda r: r.getrandbits(2**31)


@pytest.mark.timeout(60)  # choice([]) drew for ever before 3.9
@pytest.mark.parametrize("call", list(EDGES.values()), ids=list(EDGES))
def test_edges_are_those_of_this_interpreters_random(call):
    assert outcome(call, tavlinx.Random(at(VALID_STATE))) == outcome(call, random.Random(1))


class Weyl(object):
    """A subclass's own generator: the fractional parts of k times the
    golden ratio, and bits from a counter."""

    def random(self):
        self.count += 1
        return (self.count * 0.6180339887498949) % 1.0

    def getrandbits(self, k):
        self.count += 1
        return (self.count * 0x9E3779B97F4A7C15) % (1 << k)


def shuffled(r):
    items = list(range(40))
    r.shuffle(items)
    return items


# What random() alone drives, what _randbelow drives (getrandbits where a
# class supplies its own, else random()), and getrandbits itself.
ON_RANDOM = [
    lambda r: r.random(),
    lambda r: r.uniform(2, 5),
    lambda r: r.choices("xyz", k=5),
    lambda r: r.gauss(0, 1),
    lambda r: r.expovariate(2),
    lambda r: r.triangular(0, 1, 0.2),
]
ON_RANDBELOW = [
    lambda r: r.randrange(10**6),
    lambda r: r.randrange(3, 90, 7),
    lambda r: r.randint(1, 6),
    lambda r: r.choice("abcdefg"),
    lambda r: r.sample(range(1000), 8),
    lambda r: r.sample("abcdefghij", 4),
    shuffled,
    lambda r: r.randrange(2**70),
]
ON_BITS = [lambda r: r.getrandbits(40)]


def subclass_of(base, overrides):
    """A subclass of `base` with the methods of Weyl that `overrides` names."""
    body = {name: Weyl.__dict__[name] for name in overrides}
    body["count"] = 0
    return type("Own", (base,), body)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("overrides", [("random",), ("random", "getrandbits"), ("getrandbits",)])
def test_a_subclass_steers_the_methods_as_random_random_subclasses_are(overrides):
    # Each subclass against the same subclass of random.Random: what its own
    # methods drive must come out alike (values, warnings), what the base
    # class supplies (the stream, Mersenne Twister) is used by neither.
    g = at(VALID_STATE)
    ours = subclass_of(tavlinx.Random, overrides)(g)
    std = subclass_of(random.Random, overrides)(1)
    calls = (
        (ON_RANDOM if "random" in overrides else []) + ON_RANDBELOW + (ON_BITS if "getrandbits" in overrides else [])
    )
    for call in calls:
        assert outcome(call, ours, repr) == outcome(call, std, repr)
    if "random" in overrides:
        assert fields(g) == fields(at(VALID_STATE))


def test_the_plain_class_draws_the_stream_and_a_subclass_its_own():
    class Half(tavlinx.Random):
        def random(self):
            return 0.5

    g, twin = twins()
    assert Half(g).random() == 0.5 and Half(g).uniform(0, 4) == 2.0
    assert fields(g) == fields(twin)
    r = tavlinx.Random(g)
    assert [r.random(), r.random()] == draws(twin, 2)
    assert tavlinx.Random.random is tavlinx._core.RandomBase.random


def test_instances_hold_their_class_once_and_cycles_through_the_stream_are_collected():
    class Sub(tavlin.Tavlin):
        pass

    class Mine(tavlinx.Random):
        pass

    for cls in (tavlinx.Random, Mine, tavlinx._core.RandomBase):
        gc.collect()
        before = sys.getrefcount(cls)
        kept = [cls(at(VALID_STATE)) for _ in range(100)]
        assert sys.getrefcount(cls) == before + 100
        del kept
        gc.collect()
        assert sys.getrefcount(cls) == before
    s = Sub()
    s.r = Mine(s)
    r = tavlinx.Random(at(VALID_STATE))
    r.gauss_next = r  # anything may be stored there
    alive = [weakref.ref(s), weakref.ref(r)]
    del s, r
    gc.collect()
    assert [ref() for ref in alive] == [None, None]


def test_a_random_without_its_stream_says_so():
    r = tavlinx.Random.__new__(tavlinx.Random, None)
    for call in (r.random, lambda: r.getrandbits(3), lambda: r.stream):
        with raises_text(RuntimeError, "this tavlinx.Random has no stream: its __init__ did not run"):
            call()


class Override(tavlin.Tavlin):
    def RandU01(self):
        return 0.5


def test_only_streams_with_their_own_rand_u01_are_taken():
    with raises_text(TypeError, "expected a tavlin.Tavlin stream, got float"):
        tavlinx.Random(0.5)
    with pytest.raises(TypeError, match="^tavlinx.Random draws whole steps .* cannot honour .*Override.RandU01"):
        tavlinx.Random(Override())
    r = tavlinx.Random(at(VALID_STATE))
    with pytest.raises(TypeError, match="^tavlinx.Random cannot honour .*Override.RandU01$"):
        r._bind(Override(), threading.Lock())
    with raises_text(TypeError, "_bind needs the stream's threading.Lock, got NoneType"):
        r._bind(at(VALID_STATE), None)
    assert fields(r.stream) == fields(at(VALID_STATE))


def test_seed_restarts_the_stream_at_a_substream():
    g = at(VALID_STATE)
    r = tavlinx.Random(g)
    twin = at(VALID_STATE)
    for k in (0, 3, 1):
        draws(g, 5)
        r.gauss(0, 1)
        r.getrandbits(32)  # leaves digits in the pool
        r.seed(k)
        twin.ResetStartStream()
        for _ in range(k):
            twin.ResetNextSubstream()
        assert fields(g) == fields(twin)
        assert r.gauss_next is None
        # The pool starts empty: the words of a new Random at that place.
        fresh = tavlinx.Random(at(_core.get_state(g)[0]))
        assert r.getrandbits(96) == fresh.getrandbits(96)
        r.seed(k)
    r.seed()
    assert fields(g) == fields(at(VALID_STATE))
    # Far substreams, by the model's jumps.
    r.seed(2**70 + 5)
    jumped = tuple(float(x) for x in M.jump(VALID_STATE, (2**70 + 5) * M.SUBSTREAM_STEPS))
    assert _core.get_state(g)[:2] == (jumped, jumped)


@pytest.mark.parametrize(
    "a,cls,text",
    [
        (-1, ValueError, "substream numbers are >= 0, got -1"),
        (1.0, TypeError, "tavlinx.Random.seed takes None or a substream number (an int >= 0), got float"),
        ("text", TypeError, "tavlinx.Random.seed takes None or a substream number (an int >= 0), got str"),
        (True, TypeError, "tavlinx.Random.seed takes None or a substream number (an int >= 0), got bool"),
    ],
)
def test_a_bad_seed_changes_nothing(a, cls, text):
    g = at(VALID_STATE)
    draws(g, 3)
    before = fields(g)
    with raises_text(cls, text):
        tavlinx.Random(g).seed(a)
    assert fields(g) == before


def test_seed_refuses_a_stream_whose_start_is_no_residue_state():
    # No Random takes such a stream, but tavlin's own stores still put one
    # under a Random built before.
    g = at(VALID_STATE)
    r = tavlinx.Random(g)
    store(g, (1.5,) * 6)
    with pytest.raises(ValueError, match="the start of the stream is not six integers"):
        r.seed(1)
    assert fields(g) == fields(at((1.5,) * 6))


def test_getstate_and_setstate_go_back_in_the_same_stream():
    g = at(VALID_STATE, anti=1)
    r = tavlinx.Random(g)
    r.gauss(0, 1)  # leaves a saved value
    saved = r.getstate()
    first = [r.gauss(0, 1), r.random(), r.getrandbits(40)]
    g.SetAntithetic(0)
    g.ResetNextSubstream()
    r.setstate(saved)
    assert r.stream is g
    assert [r.gauss(0, 1), r.random(), r.getrandbits(40)] == first
    pickle.dumps(saved)  # a plain value


@pytest.mark.parametrize(
    "state",
    [
        None,
        (),
        ("other", None, None),
        ("tavlinx.Random 1", None, None),
        ("tavlinx.Random 1", ((1.0,) * 6,) * 3 + (0,), None),
        ("tavlinx.Random 1", ((1.0,) * 5,) * 3 + (0, 0), None),
        ("tavlinx.Random 1", ((1,) * 6,) * 3 + (0, 0), None),
        ("tavlinx.Random 1", ((1.0,) * 6,) * 3 + (0, 2**40), None),
        ("tavlinx.Random 1", ((1.0,) * 6,) * 3 + (0, 0.5), None),
        ("tavlinx.Random 1", ((1.0,) * 6,) * 3 + (0, 0), "0.5"),
    ],
)
def test_a_bad_state_changes_nothing(state):
    g = at(VALID_STATE)
    r = tavlinx.Random(g)
    r.gauss(0, 1)
    before = fields(g), r.gauss_next
    with pytest.raises((TypeError, ValueError, OverflowError)):
        r.setstate(state)
    assert (fields(g), r.gauss_next) == before


class Tagged(tavlinx.Random):
    pass


@needs_pickling
@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_copies_carry_the_stream_and_continue_the_sequence(how):
    g = at(VALID_STATE, incp=1)
    r = Tagged(g)
    r.tag = "kept"
    r.gauss(0, 1)
    done = {"pickle": lambda x: pickle.loads(pickle.dumps(x)), "copy": copy.copy, "deepcopy": copy.deepcopy}[how]
    other = done(r)
    assert type(other) is Tagged and other.tag == "kept"
    assert other.stream is not g and fields(other.stream) == fields(g)
    assert [other.gauss(0, 1) for _ in range(5)] + [other.random()] == [r.gauss(0, 1) for _ in range(5)] + [r.random()]
    other.random()
    assert fields(other.stream) != fields(g)


def test_a_stream_of_zeros_is_refused():
    """From zeros random() is one value for ever: normalvariate's and
    gammavariate's loops would never end, and neither would numpy's."""
    g = tavlin.Tavlin.__new__(tavlin.Tavlin)
    with raises_text(ValueError, zero_text("tavlinx.Random", "Cg (the current state)")):
        tavlinx.Random(g)
    assert g.RandU01() == g.RandU01()  # tavlin itself draws from it, as ever


@pytest.mark.parametrize(
    "index,vector", [(0, "Cg (the current state)"), (1, "Bg (the substream start)"), (2, "Ig (the stream start)")]
)
def test_setstate_refuses_an_all_zero_vector(index, vector):
    g = at(VALID_STATE)
    r = tavlinx.Random(g)
    r.gauss(0, 1)
    saved = r.getstate()
    before = fields(g), r.gauss_next
    fields_ = list(saved[1])
    fields_[index] = (0.0, -0.0, 0.0, 0.0, 0.0, 0.0)
    with raises_text(ValueError, zero_text(None, vector)):
        r.setstate((saved[0], tuple(fields_), saved[2], saved[3]))
    assert (fields(g), r.gauss_next) == before


@needs_pickling
def test_copies_of_a_random_whose_stream_was_zeroed_are_refused():
    g = at(VALID_STATE)
    r = tavlinx.Random(g)
    g.__setstate__((0, [0.0] * 6, [0.0] * 6, [1.0] * 6, 0, None))
    data = pickle.dumps(r)
    for copied in (lambda: pickle.loads(data), lambda: copy.copy(r), lambda: copy.deepcopy(r)):
        with raises_text(ValueError, zero_text("tavlinx.Random", "Cg (the current state)")):
            copied()
