"""tavlinx.BitGenerator: numpy's Generator drawing from the stream itself."""

import copy
import pickle

import pytest

import model as M
import tavlin
import tavlinx
from tavlinx import _core
from companion import ODD_STATES, SWITCHES, VALID_STATE, at, bits, draws, fields, needs_numpy, numpy, twins
from support import needs_pickling, raises_text, run_python

pytestmark = needs_numpy


def generator(g):
    return numpy.random.Generator(tavlinx.BitGenerator(g))


@pytest.mark.parametrize("anti,incp", SWITCHES)
def test_random_is_uniforms_is_rand_u01(anti, incp):
    g, twin = twins(anti=anti, incp=incp)
    third = at(VALID_STATE, anti, incp)
    values = generator(g).random(10 ** 5)
    assert bits(values.tolist()) == bits(tavlinx.uniforms(third, 10 ** 5).tolist())
    assert bits(values.tolist()) == bits(draws(twin, 10 ** 5))
    assert fields(g) == fields(twin) == fields(third)


def test_generator_and_stream_calls_walk_one_sequence():
    g, twin = twins()
    rng = generator(g)
    got = [rng.random(), g.RandU01()] + rng.random(3).tolist() + [g.RandU01()]
    assert bits(got) == bits(draws(twin, 6))
    assert fields(g) == fields(twin)


def test_words_are_the_models_over_a_long_run():
    g = at(VALID_STATE, anti=1, incp=1)  # the switches play no part
    bg = tavlinx.BitGenerator(g)
    model = M.Words(VALID_STATE)
    assert bg.random_raw(20000).tolist() == [model.word(64) for _ in range(20000)]
    c = bg.ctypes
    assert [c.next_uint32(c.state) for _ in range(5)] == [model.word(32) for _ in range(5)]
    assert [c.next_uint64(c.state) for _ in range(5)] == [model.word(64) for _ in range(5)]
    # numpy's full 32-bit range is next_uint32 itself.
    assert (generator(g).integers(0, 2 ** 32, 20000, dtype=numpy.uint32).tolist()
            == [model.word(32) for _ in range(20000)])
    assert c.next_double(c.state) == at(model.state, anti=1, incp=1).RandU01()
    assert _core.get_state(g)[0] == tuple(float(x) for x in M.jump(model.state, 2))


# v = q * 2**bits + w in base m1 for the largest accepted q: the top words,
# the 209 values of 32 bits that single steps never gave, and rejection.
TOP32 = M.word_limit(32, 2) - 2 ** 32
TOP64 = M.word_limit(64, 3) - 2 ** 64
EDGES = [
    (32, TOP32 + 2 ** 32 - 1, 2 ** 32 - 1),
    (32, TOP32 + M.M1, M.M1),
    (32, 2 ** 32 + 2 ** 32 - 209, 2 ** 32 - 209),
    (32, 0, 0),
    (64, TOP64 + 2 ** 64 - 1, 2 ** 64 - 1),
    (64, 2 ** 64 - 1, 2 ** 64 - 1),
    (64, TOP64, 0),
    (32, M.word_limit(32, 2), None),  # the first rejected v
    (32, M.M1 ** 2 - 1, None),        # the last
    (64, M.word_limit(64, 3), None),
    (64, M.M1 ** 3 - 1, None),
]


@pytest.mark.parametrize("width,v,word", EDGES)
def test_crafted_states_reach_the_edges(width, v, word):
    steps = {32: 2, 64: 3}[width]
    seed = M.seed_for_digits(M.base_m1(v, steps))
    model = M.Words(seed)
    expected = model.word(width)
    if word is None:  # rejected: the word is the next attempt's
        assert model.state == M.jump(seed, 2 * steps)
    else:
        assert expected == word
    g = at(seed)
    if width == 32:
        got = generator(g).integers(0, 2 ** 32, dtype=numpy.uint32)
    else:
        got = tavlinx.BitGenerator(g).random_raw()
    assert int(got) == expected
    assert _core.get_state(g)[0] == tuple(float(x) for x in model.state)


def test_odd_states_give_fixed_words_and_end():
    for name, state in ODD_STATES.items():
        a, b = twins(state)
        first = tavlinx.BitGenerator(a).random_raw(50).tolist()
        assert first == tavlinx.BitGenerator(b).random_raw(50).tolist(), name
        assert fields(a) == fields(b), name
    # All zeros rejects every time: the eighth attempt is taken as it is.
    bg = tavlinx.BitGenerator(at((0.0,) * 6))
    c = bg.ctypes
    assert c.next_uint64(c.state) == (M.M1 ** 3 - 1) % 2 ** 64
    assert c.next_uint32(c.state) == (M.M1 ** 2 - 1) % 2 ** 32


def test_distributions_draw_from_the_stream():
    g, twin = twins()
    a = generator(g)
    b = generator(twin)
    for draw in (lambda r: r.standard_normal(1000), lambda r: r.integers(1, 7, 1000),
                 lambda r: r.exponential(2.0, 1000), lambda r: r.permutation(50)):
        assert draw(a).tolist() == draw(b).tolist()
    assert fields(g) == fields(twin) != fields(at(VALID_STATE))


def test_building_one_does_not_move_the_stream():
    g = at(VALID_STATE)
    before = fields(g)
    bg = tavlinx.BitGenerator(g)
    assert bg.stream is g
    assert isinstance(bg, tavlinx.BitGenerator) and isinstance(bg, numpy.random.BitGenerator)
    bg.__init__(at(VALID_STATE))  # changes nothing
    assert bg.stream is g and fields(g) == before


class Override(tavlin.Tavlin):
    def RandU01(self):
        return 0.5


class Plain(tavlin.Tavlin):
    pass


def test_only_streams_with_their_own_rand_u01_are_taken():
    with raises_text(TypeError, "expected a tavlin.Tavlin stream, got int"):
        tavlinx.BitGenerator(5)
    with pytest.raises(TypeError, match="^tavlinx.BitGenerator draws without the interpreter lock and cannot "
                                        "call .*Override.RandU01"):
        tavlinx.BitGenerator(Override())
    g, twin = twins(cls=Plain)
    assert bits(generator(g).random(5).tolist()) == bits(draws(twin, 5))


def test_state_and_spawn_point_to_the_stream():
    bg = tavlinx.BitGenerator(at(VALID_STATE))
    for action in (lambda: bg.state, lambda: setattr(bg, "state", {})):
        with raises_text(TypeError, "tavlinx.BitGenerator keeps its state in its stream: pickle or copy the "
                                    "stream, or the BitGenerator itself"):
            action()
    with pytest.raises(TypeError, match="cannot spawn"):
        bg.spawn(2)


def test_the_stream_lives_as_long_as_a_generator_on_it():
    rng = generator(tavlin.Tavlin("only here"))
    import gc
    gc.collect()
    assert rng.random(3).shape == (3,)


@needs_pickling
@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_the_bit_generator_copies_with_its_stream(how):
    g, twin = twins(anti=1)
    bg = tavlinx.BitGenerator(g)
    generator(g).random(10)
    done = {"pickle": lambda x: pickle.loads(pickle.dumps(x)), "copy": copy.copy, "deepcopy": copy.deepcopy}[how]
    other = done(bg)
    assert type(other) is type(bg) and other.stream is not g
    draws(twin, 10)
    assert bits(numpy.random.Generator(other).random(5).tolist()) == bits(draws(twin, 5))
    # The original goes on by itself.
    assert bits(numpy.random.Generator(bg).random(5).tolist()) == bits(draws(at(VALID_STATE, 1), 15)[10:])


def numpy_version():
    return tuple(int(p) for p in numpy.__version__.split(".")[:2])


@needs_pickling
def test_a_pickled_generator_restores_or_says_what_to_pickle():
    g, twin = twins()
    rng = generator(g)
    rng.random(7)
    if numpy_version() >= (1, 24):
        restored = pickle.loads(pickle.dumps(rng))
        assert restored.bit_generator.stream is not g
        assert bits(restored.random(5).tolist()) == bits(draws(twin, 12)[7:])
        assert bits(rng.random(5).tolist()) == bits(draws(at(VALID_STATE), 12)[7:])
    else:
        with raises_text(TypeError, "tavlinx.BitGenerator keeps its state in its stream: pickle or copy the "
                                    "stream, or the BitGenerator itself"):
            pickle.dumps(rng)


def test_tavlinx_imports_without_numpy():
    code = """
        import array, sys
        sys.modules["numpy"] = None  # as if it were not installed
        import tavlin, tavlinx
        out = array.array("d", [0.0] * 3)
        tavlinx.fill(tavlin.Tavlin(), out)
        print(out[0])
        for call in (lambda: tavlinx.uniforms(tavlin.Tavlin(), 3), lambda: tavlinx.integers(tavlin.Tavlin(), 1, 6, 3),
                     lambda: tavlinx.BitGenerator(tavlin.Tavlin())):
            try:
                call()
            except ImportError as exc:
                print(exc)
    """
    rc, out, err = run_python(code)
    assert rc == 0, err
    assert out.splitlines() == [
        "0.12701112204657714",
        "tavlinx.uniforms needs numpy (pip install tavlin[numpy])",
        "tavlinx.integers needs numpy (pip install tavlin[numpy])",
        "tavlinx.BitGenerator needs numpy (pip install tavlin[numpy])",
    ]
