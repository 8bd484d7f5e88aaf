"""tavlinx.Random: the standard library's distributions on a stream."""

import copy
import pickle
import random

import pytest

import model as M
import tavlin
import tavlinx
from companion import SWITCHES, VALID_STATE, at, bits, draws, fields, twins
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
    for name, args in [("gauss", (0, 1)), ("normalvariate", (2, 3)), ("expovariate", (1.5,)),
                       ("uniform", (-1, 1)), ("gammavariate", (0.7, 2)), ("betavariate", (2, 3)),
                       ("triangular", ()), ("vonmisesvariate", (1, 2)), ("lognormvariate", (0, 1))]:
        assert bits([getattr(r, name)(*args) for _ in range(50)]) == bits(
            [getattr(ref, name)(*args) for _ in range(50)]), name
    assert fields(g) == fields(twin)


def test_getrandbits_lays_whole_steps_out_as_random_does():
    g = at(VALID_STATE, anti=1, incp=1)  # the switches play no part
    r = tavlinx.Random(g)
    model = M.Words(VALID_STATE)
    w = [model.word(32) for _ in range(11)]
    assert r.getrandbits(0) == 0
    assert [r.getrandbits(k) for k in (32, 1, 7)] == [w[0], w[1] >> 31, w[2] >> 25]
    assert r.getrandbits(64) == w[4] << 32 | w[3]
    assert r.getrandbits(40) == (w[6] >> 24) << 32 | w[5]
    assert r.getrandbits(100) == (w[10] >> 28) << 96 | w[9] << 64 | w[8] << 32 | w[7]
    assert _core.get_state(g)[0] == tuple(float(x) for x in model.state)
    assert [r.getrandbits(k) for k in range(1, 300)] == [model.getrandbits(k) for k in range(1, 300)]
    with raises_text(ValueError, "number of bits must be non-negative"):
        r.getrandbits(-1)
    with pytest.raises(TypeError):
        r.getrandbits(2.0)


def test_integer_methods_draw_from_the_stream_reproducibly():
    g, twin = twins()
    a, b = tavlinx.Random(g), tavlinx.Random(twin)
    results = []
    for r in (a, b):
        items = list(range(30))
        r.shuffle(items)
        results.append((items, r.choice("abcdef"), r.sample(range(1000), 5), r.randrange(10 ** 30),
                        r.randint(1, 6), r.choices("xyz", k=4)))
    assert results[0] == results[1]
    assert fields(g) == fields(twin) != fields(at(VALID_STATE))


@pytest.mark.parametrize("call, expected", [
    (lambda r: r.getrandbits(32), 2 ** 32 - 1),
    (lambda r: r.getrandbits(25), 2 ** 25 - 1),
    (lambda r: r.randrange(2 ** 32), 2 ** 32 - 1),
    (lambda r: r.randbytes(4), b"\xff" * 4),
])
def test_the_top_values_of_32_bits_come(call, expected):
    # Words of single steps stopped at 4294967086; now each value of 32
    # bits has its share, so randrange(n) is uniform for every n.
    if not hasattr(random.Random, "randbytes") and expected == b"\xff" * 4:
        pytest.skip("randbytes is 3.9 and newer")
    v = M.word_limit(32, 2) - 1  # the largest accepted: word 2**32 - 1
    r = tavlinx.Random(at(M.seed_for_digits(M.base_m1(v, 2))))
    assert call(r) == expected


def test_building_one_does_not_move_the_stream():
    g = at(VALID_STATE)
    before = fields(g)
    r = tavlinx.Random(g)
    assert r.stream is g and isinstance(r, random.Random)
    assert fields(g) == before


class Override(tavlin.Tavlin):
    def RandU01(self):
        return 0.5


def test_only_streams_with_their_own_rand_u01_are_taken():
    with raises_text(TypeError, "expected a tavlin.Tavlin stream, got float"):
        tavlinx.Random(0.5)
    with pytest.raises(TypeError, match="^tavlinx.Random draws whole steps .* cannot honour .*Override.RandU01"):
        tavlinx.Random(Override())


def test_seed_restarts_the_stream_at_a_substream():
    g = at(VALID_STATE)
    r = tavlinx.Random(g)
    twin = at(VALID_STATE)
    for k in (0, 3, 1):
        draws(g, 5)
        r.gauss(0, 1)
        r.seed(k)
        twin.ResetStartStream()
        for _ in range(k):
            twin.ResetNextSubstream()
        assert fields(g) == fields(twin)
        assert r.gauss_next is None
    r.seed()
    assert fields(g) == fields(at(VALID_STATE))
    # Far substreams, by the model's jumps.
    r.seed(2 ** 70 + 5)
    jumped = tuple(float(x) for x in M.jump(VALID_STATE, (2 ** 70 + 5) * M.SUBSTREAM_STEPS))
    assert _core.get_state(g)[:2] == (jumped, jumped)


@pytest.mark.parametrize("a,cls,text", [
    (-1, ValueError, "substream numbers are >= 0, got -1"),
    (1.0, TypeError, "tavlinx.Random.seed takes None or a substream number (an int >= 0), got float"),
    ("text", TypeError, "tavlinx.Random.seed takes None or a substream number (an int >= 0), got str"),
    (True, TypeError, "tavlinx.Random.seed takes None or a substream number (an int >= 0), got bool"),
])
def test_a_bad_seed_changes_nothing(a, cls, text):
    g = at(VALID_STATE)
    draws(g, 3)
    before = fields(g)
    with raises_text(cls, text):
        tavlinx.Random(g).seed(a)
    assert fields(g) == before


def test_seed_refuses_a_stream_whose_start_is_no_residue_state():
    g = at((1.5,) * 6)
    with pytest.raises(ValueError, match="the start of the stream is not six integers"):
        tavlinx.Random(g).seed(1)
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


@pytest.mark.parametrize("state", [
    None, (), ("other", None, None), ("tavlinx.Random 1", None, None),
    ("tavlinx.Random 1", ((1.0,) * 6,) * 3 + (0,), None),
    ("tavlinx.Random 1", ((1.0,) * 5,) * 3 + (0, 0), None),
    ("tavlinx.Random 1", ((1,) * 6,) * 3 + (0, 0), None),
    ("tavlinx.Random 1", ((1.0,) * 6,) * 3 + (0, 2 ** 40), None),
    ("tavlinx.Random 1", ((1.0,) * 6,) * 3 + (0, 0.5), None),
    ("tavlinx.Random 1", ((1.0,) * 6,) * 3 + (0, 0), "0.5"),
])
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
