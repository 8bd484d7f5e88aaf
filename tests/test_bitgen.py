"""tavlinx.BitGenerator: numpy's Generator drawing from the stream itself."""

import copy
import pickle

import pytest

import model as M
import tavlin
import tavlinx
from tavlinx import _core
from companion import (
    ODD_STATES,
    SWITCHES,
    VALID_STATE,
    at,
    bits,
    draws,
    fault,
    fields,
    needs_numpy,
    numpy,
    refusal,
    store,
    twins,
    zero_text,
)
from support import PY37, needs_pickling, raises_text, run_python

pytestmark = needs_numpy


def generator(g):
    return numpy.random.Generator(tavlinx.BitGenerator(g))


@pytest.mark.parametrize("anti,incp", SWITCHES)
def test_random_is_uniforms_is_rand_u01(anti, incp):
    g, twin = twins(anti=anti, incp=incp)
    third = at(VALID_STATE, anti, incp)
    values = generator(g).random(10**5)
    assert bits(values.tolist()) == bits(tavlinx.uniforms(third, 10**5).tolist())
    assert bits(values.tolist()) == bits(draws(twin, 10**5))
    assert fields(g) == fields(twin) == fields(third)


def test_generator_and_stream_calls_walk_one_sequence():
    g, twin = twins()
    rng = generator(g)
    got = [rng.random(), g.RandU01()] + rng.random(3).tolist() + [g.RandU01()]
    assert bits(got) == bits(draws(twin, 6))
    assert fields(g) == fields(twin)


def pooled(bg, pool):
    """Puts a pool (value, range) into a bit generator, its stream kept."""
    st = bg.state
    st["pool_value"], st["pool_range"] = pool
    bg.state = st


def test_words_are_the_models_over_a_long_run():
    g = at(VALID_STATE, anti=1, incp=1)  # the switches play no part in words
    bg = tavlinx.BitGenerator(g)
    model = M.Words(VALID_STATE)
    assert bg.random_raw(20000).tolist() == [model.word(64) for _ in range(20000)]
    c = bg.ctypes
    assert [c.next_uint32(c.state) for _ in range(5)] == [model.word(32) for _ in range(5)]
    assert [c.next_uint64(c.state) for _ in range(5)] == [model.word(64) for _ in range(5)]
    assert c.next_double(c.state) == at(model.state, anti=1, incp=1).RandU01()
    model.state = M.jump(model.state, 2)
    assert (bg.state["pool_value"], bg.state["pool_range"]) == model.pool
    # numpy's full 32-bit range is next_uint32 itself; a new bit generator
    # on the stream has a pool of its own, empty.
    other = M.Words(model.state)
    assert generator(g).integers(0, 2**32, 20000, dtype=numpy.uint32).tolist() == [other.word(32) for _ in range(20000)]
    assert _core.get_state(g)[0] == tuple(float(x) for x in other.state)
    # About one step per 32-bit word and two per 64-bit word; the first
    # words of an empty pool take three and four.
    assert other.steps == 20000 + 2
    assert 2 * 20005 + 5 <= model.steps <= 2 * 20005 + 5 + 4


@pytest.mark.parametrize("seed", range(3))
def test_mixed_words_and_values_are_the_models(seed):
    """32- and 64-bit words, doubles and both switches, in random order, from
    one bit generator: the pool carries over between widths, and doubles
    take whole steps beside it."""
    import random

    rnd = random.Random(seed)
    g = at(VALID_STATE)
    bg = tavlinx.BitGenerator(g)
    c = bg.ctypes
    model = M.Words(VALID_STATE)
    anti = incp = 0
    for _ in range(3000):
        what = rnd.choice(("32", "64", "double", "switch"))
        if what == "32":
            assert c.next_uint32(c.state) == model.word(32)
        elif what == "64":
            assert c.next_uint64(c.state) == model.word(64)
        elif what == "double":
            assert c.next_double(c.state) == at(model.state, anti, incp).RandU01()
            model.state = M.jump(model.state, 2 if incp else 1)
        else:
            anti, incp = rnd.randrange(2), rnd.randrange(2)
            g.SetAntithetic(anti)
            g.IncreasedPrecis(incp)
    assert _core.get_state(g)[0] == tuple(float(x) for x in model.state)
    assert (bg.state["pool_value"], bg.state["pool_range"]) == model.pool


EDGE_NAMES = ["largest accepted", "first rejected", "last rejected", "zero", "short range"]


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("where", EDGE_NAMES)
def test_crafted_pools_reach_the_edges(bits, where):
    pool, digits = M.edge_case(bits, where)
    seed = M.seed_for_digits(digits)
    model = M.Words(seed, pool)
    expected = [model.word(bits) for _ in range(3)]
    if where in ("largest accepted", "short range"):
        assert expected[0] == 2**bits - 1
    g = at(seed)
    bg = tavlinx.BitGenerator(g)
    pooled(bg, pool)
    if bits == 32:
        got = numpy.random.Generator(bg).integers(0, 2**32, 3, dtype=numpy.uint32).tolist()
    else:
        got = bg.random_raw(3).tolist()
    assert got == expected
    assert _core.get_state(g)[0] == tuple(float(x) for x in model.state)
    assert (bg.state["pool_value"], bg.state["pool_range"]) == model.pool


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("where", EDGE_NAMES)
def test_crafted_pools_reach_the_edges_from_the_look_ahead(bits, where):
    # As above, with the digits in a look-ahead's block, where the words
    # take their fast paths: the stream starts 300 steps earlier and takes
    # them one at a time, which makes it a stream in bulk use.
    pool, digits = M.edge_case(bits, where)
    seed = M.seed_for_digits(digits)
    start = seed
    for _ in range(300):
        start = M.step_back(start)
    model = M.Words(seed, pool)
    expected = [model.word(bits) for _ in range(3)]
    g = at(start)
    bg = tavlinx.BitGenerator(g)
    c = bg.ctypes
    draws(g, 300)
    value, limit = pool
    _core.set_word_pool(bg, value >> 64, value & (2**64 - 1), limit >> 64, limit & (2**64 - 1))
    draw = c.next_uint32 if bits == 32 else c.next_uint64
    assert [draw(c.state) for _ in range(3)] == expected
    assert _core.get_state(g)[0] == tuple(float(x) for x in model.state)
    assert (bg.state["pool_value"], bg.state["pool_range"]) == model.pool


def test_a_pool_of_its_range_s_size_gives_words_without_steps():
    g = at(VALID_STATE)
    bg = tavlinx.BitGenerator(g)
    pooled(bg, (2**96 - 1, 2**96))
    assert int(bg.random_raw()) == 2**64 - 1
    c = bg.ctypes
    assert fields(g) == fields(at(VALID_STATE))
    # The leftover, 2**32 - 1 of 2**32, needs digits for the next word.
    assert c.next_uint32(c.state) == M.Words(VALID_STATE, (2**32 - 1, 2**32)).word(32)
    assert fields(g) != fields(at(VALID_STATE))
    pooled(bg, (5, 2**64))
    before = fields(g)
    assert c.next_uint32(c.state) == 5
    assert fields(g) == before
    assert (bg.state["pool_value"], bg.state["pool_range"]) == (0, 2**32)


@pytest.mark.parametrize("name", sorted(ODD_STATES))
def test_odd_states_give_fixed_words_and_end(name):
    # No bit generator takes an odd state, but tavlin's own stores still
    # put one under a bit generator built before: its words are then the
    # same on every run, and each call ends.
    state = ODD_STATES[name]
    with raises_text(ValueError, refusal("tavlinx.BitGenerator", CG, fault(state))):
        tavlinx.BitGenerator(at(state))
    a, b = twins()
    words = []
    for g in (a, b):
        bg = tavlinx.BitGenerator(g)
        store(g, state)
        words.append(bg.random_raw(50).tolist())
    assert words[0] == words[1]
    assert fields(a) == fields(b)


def zeros_words():
    model = M.Words((0,) * 6)  # every digit m1 - 1: every x is the range's last
    return [model.word(64) for _ in range(3)], [model.word(32) for _ in range(3)], model.pool


@pytest.mark.parametrize(
    "state,expected",
    [
        # All zeros rejects every time: the eighth attempt is taken as it is.
        pytest.param((0.0,) * 6, zeros_words, id="zeros"),
        # NaN gives the digit 0, accepted at once: the word 0 for ever.
        pytest.param((float("nan"),) * 6, lambda: ([0] * 3, [0] * 3, None), id="nan"),
    ],
)
def test_zeros_stored_later_give_fixed_words_and_end(state, expected):
    # No bit generator takes such a state, but tavlin's own __setstate__
    # (and SetSeed, for NaN) may still store it under one.
    g = at(VALID_STATE)
    bg = tavlinx.BitGenerator(g)
    store(g, state)
    c = bg.ctypes
    words64, words32, pool = expected()
    assert [c.next_uint64(c.state) for _ in range(3)] == words64
    assert [c.next_uint32(c.state) for _ in range(3)] == words32
    if pool is not None:
        assert (bg.state["pool_value"], bg.state["pool_range"]) == pool


CG, BG, IG = "Cg (the current state)", "Bg (the substream start)", "Ig (the stream start)"
ZERO, NEG_ZERO = (0.0,) * 6, (0.0, -0.0, 0.0, -0.0, 0.0, 0.0)


def zeroed(**vectors):
    """A stream whose fields are VALID_STATE but for these, stored by
    tavlin's own __setstate__ (the only store that takes zeros)."""
    g = tavlin.Tavlin()
    v = {"Cg": list(VALID_STATE), "Bg": list(VALID_STATE), "Ig": list(VALID_STATE)}
    v.update((k, list(x)) for k, x in vectors.items())
    g.__setstate__((0, v["Bg"], v["Cg"], v["Ig"], 0, None))
    return g


@pytest.mark.parametrize(
    "make,vector",
    [
        (lambda: tavlin.Tavlin.__new__(tavlin.Tavlin), CG),
        pytest.param(lambda: zeroed(Cg=NEG_ZERO), CG, marks=needs_pickling),
        pytest.param(lambda: zeroed(Bg=ZERO), BG, marks=needs_pickling),
        pytest.param(lambda: zeroed(Ig=ZERO), IG, marks=needs_pickling),
    ],
)
def test_a_stream_with_an_all_zero_vector_is_refused(make, vector):
    """From zeros every word is the same, and numpy's rejection loops
    (integers(0, 2**31 + 7), gamma(0.7)) would run for ever without the
    interpreter lock; a Reset call makes Bg or Ig the current state."""
    g = make()
    before = fields(g)
    with raises_text(ValueError, zero_text("tavlinx.BitGenerator", vector)):
        tavlinx.BitGenerator(g)
    assert fields(g) == before
    # tavlin itself still draws from it, as ever.
    assert 0.0 < g.RandU01() < 1.0


@pytest.mark.parametrize("key,vector", [("Cg", CG), ("Bg", BG), ("Ig", IG)])
@pytest.mark.parametrize("zero", [ZERO, NEG_ZERO, (0,) * 6], ids=["zeros", "signed zeros", "int zeros"])
def test_setting_an_all_zero_vector_is_refused(key, vector, zero):
    g = at(VALID_STATE, anti=1)
    bg = tavlinx.BitGenerator(g)
    rng = numpy.random.Generator(bg)
    before = fields(g)
    st = bg.state
    st["state"][key] = zero
    with raises_text(ValueError, zero_text(None, vector)):
        bg.state = st
    assert fields(g) == before
    with raises_text(ValueError, zero_text(None, vector)):
        numpy.random.RandomState(bg).set_state(dict(st, has_gauss=0, gauss=0.0))
    assert fields(g) == before
    # A vector with one nonzero entry in each half is a state like any other.
    st["state"][key] = (0.0, 0.0, 1.0, 0.0, 0.0, 1.0)
    bg.state = st
    assert rng.integers(0, 2**31 + 7) >= 0


@needs_pickling
def test_copies_of_a_bit_generator_whose_stream_was_zeroed_are_refused():
    g = at(VALID_STATE)
    bg = tavlinx.BitGenerator(g)
    g.__setstate__((0, [0.0] * 6, [0.0] * 6, [0.0] * 6, 0, None))
    data = pickle.dumps(bg)
    for copied in (lambda: pickle.loads(data), lambda: copy.copy(bg), lambda: copy.deepcopy(bg)):
        with raises_text(ValueError, zero_text("tavlinx.BitGenerator", CG)):
            copied()


def test_distributions_draw_from_the_stream():
    g, twin = twins()
    a = generator(g)
    b = generator(twin)
    for draw in (
        lambda r: r.standard_normal(1000),
        lambda r: r.integers(1, 7, 1000),
        lambda r: r.exponential(2.0, 1000),
        lambda r: r.permutation(50),
    ):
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
    with pytest.raises(
        TypeError, match="^tavlinx.BitGenerator draws without the interpreter lock and cannot call .*Override.RandU01"
    ):
        tavlinx.BitGenerator(Override())
    g, twin = twins(cls=Plain)
    assert bits(generator(g).random(5).tolist()) == bits(draws(twin, 5))


def test_a_stream_that_keeps_its_own_generator_is_collected():
    import gc
    import weakref

    gc.collect()
    gone = []
    for _ in range(20):
        s = Plain()
        s.rng = generator(s)
        s.rng.random(2)
        gone.append(weakref.ref(s))
        del s
    gc.collect()
    assert [r() for r in gone] == [None] * 20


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
def test_a_pickled_generator_restores_on_every_numpy():
    # numpy before 1.24 pickles a Generator by its bit generator's name;
    # tavlinx's copyreg reducer takes those on a tavlinx.BitGenerator.
    g = at(VALID_STATE)
    rng = generator(g)
    rng.random(7)
    for restored in (pickle.loads(pickle.dumps(rng)), copy.deepcopy(rng)):
        assert restored.bit_generator.stream is not g
        assert bits(restored.random(5).tolist()) == bits(draws(at(VALID_STATE), 12)[7:])
    assert bits(rng.random(5).tolist()) == bits(draws(at(VALID_STATE), 12)[7:])
    other = numpy.random.Generator(numpy.random.PCG64(3))
    assert pickle.loads(pickle.dumps(other)).random(3).tolist() == other.random(3).tolist()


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
        'tavlinx.uniforms needs numpy (pip install "numpy>=1.19")',
        'tavlinx.integers needs numpy (pip install "numpy>=1.19")',
        'tavlinx.BitGenerator needs numpy (pip install "numpy>=1.19")',
    ]


def test_a_numpy_too_old_is_named():
    code = """
        import numpy
        numpy.__version__ = "1.18.5"  # as numpy 1.18 says of itself
        import tavlin, tavlinx
        print(tavlinx.uniforms(tavlin.Tavlin(), 1).size)
        try:
            tavlinx.BitGenerator(5)
        except ImportError as exc:
            print(exc)
    """
    rc, out, err = run_python(code)
    assert rc == 0, err
    assert out.splitlines() == [
        "1",
        "tavlinx.BitGenerator needs numpy 1.19 or newer, found 1.18.5: an older SeedSequence gives its first "
        "child the parent's own words (pip install -U numpy)",
    ]


# --- numpy's conventions -----------------------------------------------------


def test_numpy_prints_whose_bit_generator_it_is():
    bg = tavlinx.BitGenerator(1)
    assert str(numpy.random.Generator(bg)) == "Generator(tavlinx.BitGenerator)"
    assert str(numpy.random.RandomState(bg)) == "RandomState(tavlinx.BitGenerator)"
    assert repr(type(bg)) == "<class 'tavlinx.BitGenerator'>"
    assert pickle.loads(pickle.dumps(type(bg))) is type(bg)


def test_one_class_and_subclasses_honoured():
    bg = tavlinx.BitGenerator(at(VALID_STATE))
    assert type(bg) is tavlinx.BitGenerator and issubclass(tavlinx.BitGenerator, numpy.random.BitGenerator)
    assert tavlinx.BitGenerator.__module__ == "tavlinx" and tavlinx.BitGenerator.__doc__

    class Mine(tavlinx.BitGenerator):
        pass

    mine = Mine(at(VALID_STATE))
    assert type(mine) is Mine
    assert all(type(x) is Mine for x in [mine.jumped(), copy.copy(mine)] + mine.spawn(2))
    assert (
        type(numpy.random.Generator(mine).spawn(1)[0].bit_generator) is Mine
        if hasattr(numpy.random.Generator, "spawn")
        else True
    )


def test_state_reads_and_writes_the_streams_fields():
    g = at(VALID_STATE, anti=3, incp=-2)
    generator(g).random(4)
    bg = tavlinx.BitGenerator(g)
    st = bg.state
    cg, bgv, ig, anti, incp = _core.get_state(g)
    assert st == {
        "bit_generator": "tavlinx.BitGenerator",
        "state": {"Cg": cg, "Bg": bgv, "Ig": ig, "Anti": 3, "IncPrec": -2},
        "pool_value": 0,
        "pool_range": 1,
    }
    assert st is not bg.state  # a new dict each time: RandomState adds to it
    other = tavlinx.BitGenerator(at((1, 2, 3, 4, 5, 6)))
    other.state = dict(st, has_gauss=0, gauss=0.0)  # RandomState's extra keys are ignored
    assert fields(other.stream) == fields(g)
    other.state = {
        "bit_generator": "tavlinx.BitGenerator",
        "state": {"Cg": [1, 2, 3, 4, 5, 6], "Bg": (1.0,) * 6, "Ig": [7] * 6, "Anti": 0, "IncPrec": 1},
    }
    assert _core.get_state(other.stream) == ((1.0, 2.0, 3.0, 4.0, 5.0, 6.0), (1.0,) * 6, (7.0,) * 6, 0, 1)


def good_state():
    return {
        "bit_generator": "tavlinx.BitGenerator",
        "state": {"Cg": (5.0,) * 6, "Bg": (5.0,) * 6, "Ig": (5.0,) * 6, "Anti": 0, "IncPrec": 0},
    }


def changed(**fields):
    st = good_state()
    st["state"].update(fields)
    return st


@pytest.mark.parametrize(
    "value, error, text",
    [
        (
            [("bit_generator", "tavlinx.BitGenerator")],
            TypeError,
            "the state of tavlinx.BitGenerator is a dict, got list",
        ),
        (
            dict(good_state(), bit_generator="PCG64"),
            ValueError,
            "state['bit_generator'] must be 'tavlinx.BitGenerator', got 'PCG64'",
        ),
        (
            {"bit_generator": "tavlinx.BitGenerator"},
            ValueError,
            "state['state'] must be a dict of Cg, Bg, Ig, Anti, IncPrec",
        ),
        (changed(extra=1), ValueError, "state['state'] must be a dict of Cg, Bg, Ig, Anti, IncPrec"),
        (changed(Ig=(1.0,) * 5), ValueError, "state['state']['Ig'] must have six entries, got 5"),
        (changed(Bg="123456"), TypeError, "state['state']['Bg'] must be six numbers, got str"),
        (
            changed(Ig=(1.0,) * 5 + (2**60 + 1,)),
            TypeError,
            "state['state']['Ig'] entries must be floats or ints exact as floats, got 1152921504606846977",
        ),
        (
            changed(Cg=(1.0,) * 5 + (True,)),
            TypeError,
            "state['state']['Cg'] entries must be floats or ints exact as floats, got True",
        ),
        (changed(Anti=1.0), TypeError, "state['state']['Anti'] must be an int, got float"),
        (changed(IncPrec=2**31), ValueError, "state['state']['IncPrec'] = 2147483648 is not a 32-bit int"),
    ],
)
def test_a_bad_state_changes_nothing(value, error, text):
    g = at(VALID_STATE, anti=1)
    bg = tavlinx.BitGenerator(g)
    before = fields(g)
    with raises_text(error, text):
        bg.state = value
    assert fields(g) == before


@needs_pickling
@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_random_state_on_it_pickles_and_copies(how):
    g, twin = twins()
    rs = numpy.random.RandomState(tavlinx.BitGenerator(g))
    first = rs.random_sample(3).tolist()
    done = {"pickle": lambda x: pickle.loads(pickle.dumps(x)), "deepcopy": copy.deepcopy}[how]
    other = done(rs)
    assert other.random_sample(4).tolist() == rs.random_sample(4).tolist()
    assert first + other.standard_normal(0).tolist() == draws(twin, 3)


def test_seeds_as_numpy_takes_them():
    SeedSequence = numpy.random.SeedSequence
    from tavlinx._seeding import seed_vector

    saved = state_of_package()
    a, b = tavlinx.BitGenerator(2026), tavlinx.BitGenerator(SeedSequence(2026))
    assert state_of_package() == saved  # seeds move no package seed
    assert _core.get_state(a.stream)[2] == tuple(float(x) for x in seed_vector(SeedSequence(2026)))
    assert a.random_raw(5).tolist() == b.random_raw(5).tolist()
    assert a.seed_seq.entropy == 2026 and b.seed_seq.entropy == 2026
    assert tavlinx.BitGenerator(numpy.uint16(7)).random_raw() == tavlinx.BitGenerator(7).random_raw()
    fresh = tavlinx.BitGenerator()
    assert _core.get_state(fresh.stream)[2] == tuple(float(x) for x in saved)  # the next stream
    assert state_of_package() == tuple(M.jump(saved, M.STREAM_STEPS))


@pytest.mark.parametrize(
    "entropy",
    [[1234, 5678], (1234, 5678), range(3), [1, 2, 3, 4, 5, 6], [2**70, 0], "array"],
    ids=["list", "tuple", "range", "six", "big", "array"],
)
def test_entropy_is_taken_as_numpy_takes_it(entropy):
    if entropy == "array":
        entropy = numpy.array([1234, 5678], dtype=numpy.uint64)
    bg = tavlinx.BitGenerator(entropy)
    seq = numpy.random.SeedSequence(entropy)
    assert repr(bg.seed_seq.entropy) == repr(seq.entropy)
    assert _core.get_state(bg.stream)[2] == tuple(float(x) for x in tavlinx._seeding.seed_vector(seq))
    assert bg.random_raw(3).tolist() == tavlinx.BitGenerator(seq).random_raw(3).tolist()


SEED_TYPES = (
    "seed must be a tavlin.Tavlin stream, None, an int >= 0, a list or array of such ints (entropy) "
    "or a numpy SeedSequence, not "
)


@pytest.mark.parametrize(
    "bad, error, text",
    [
        ("5", TypeError, SEED_TYPES + "str"),
        (1.5, TypeError, SEED_TYPES + "float"),
        (True, TypeError, SEED_TYPES + "bool"),
        ({1, 2}, TypeError, SEED_TYPES + "set"),
        (iter([1, 2]), TypeError, SEED_TYPES + "list_iterator"),
        (-1, ValueError, "seed must be an int >= 0, got -1"),
    ],
)
def test_seeds_refused(bad, error, text):
    with raises_text(error, text):
        tavlinx.BitGenerator(bad)


@pytest.mark.parametrize("bad", [[1.5, 2], [-1], [[1], "x"]])
def test_entropy_numpy_refuses_is_refused(bad):
    try:
        numpy.random.SeedSequence(bad)
    except (TypeError, ValueError) as exc:
        with raises_text(type(exc), str(exc)):
            tavlinx.BitGenerator(bad)
    else:
        pytest.skip("this numpy takes %r" % (bad,))


def state_of_package():
    """The package seed, read as the start of a stream made and then put back."""
    g = tavlin.Tavlin()
    s = tuple(int(x) for x in _core.get_state(g)[2])
    tavlin.SetPackageSeed(list(s))
    return s


@pytest.fixture(autouse=True)
def package_seed_kept():
    saved = state_of_package()
    yield
    tavlin.SetPackageSeed(list(saved))


def test_seed_seq_differs_per_stream():
    a, b = tavlinx.BitGenerator(tavlin.Tavlin()), tavlinx.BitGenerator(tavlin.Tavlin())
    assert a.seed_seq.entropy != b.seed_seq.entropy
    assert a.seed_seq.spawn(1)[0].generate_state(4).tolist() != b.seed_seq.spawn(1)[0].generate_state(4).tolist()
    odd = ODD_STATES["fractional"]
    with raises_text(ValueError, refusal("tavlinx.BitGenerator", CG, fault(odd))):
        tavlinx.BitGenerator(at(odd))


def places():
    """Streams at every kind of place: other streams, substreams of one
    stream, positions in one substream."""
    g = at(VALID_STATE)
    out = [at(VALID_STATE)]
    for move in [
        lambda s: s.RandU01(),
        lambda s: s.RandU01(),
        lambda s: s.ResetNextSubstream(),
        lambda s: s.ResetNextSubstream(),
        lambda s: s.RandU01(),
        lambda s: s.SetSeed(list(tavlinx.stream_seed(1, (12345,) * 6))),
        lambda s: s.ResetNextSubstream(),
    ]:
        move(g)
        twin = tavlin.Tavlin.__new__(tavlin.Tavlin)
        _core.set_state(twin, _core.get_state(g))
        out.append(twin)
    return out


def test_seed_seq_tells_every_place_apart():
    sequences = [tavlinx.BitGenerator(s).seed_seq for s in places()]
    assert len({tuple(q.entropy) for q in sequences}) == len(sequences)
    assert len({tuple(q.generate_state(2).tolist()) for q in sequences}) == len(sequences)
    bg = tavlinx.BitGenerator(at(VALID_STATE))
    assert bg._seed_seq is bg.seed_seq  # what scipy reads
    # Read once, when it is built: numpy's rule.
    numpy.random.Generator(bg).random(5)
    assert bg.seed_seq.entropy == tavlinx.BitGenerator(at(VALID_STATE)).seed_seq.entropy


def raw(bgs):
    return [b.random_raw(2).tolist() for b in bgs]


def test_spawn_is_a_function_of_the_parent():
    parent = tavlinx.BitGenerator(42)
    first = raw(parent.spawn(2))
    tavlin.Tavlin()  # elsewhere: nothing of it reaches the children
    package = state_of_package()
    again = tavlinx.BitGenerator(42)
    assert raw(again.spawn(2)) == first
    assert state_of_package() == package  # nothing global moves
    # The parent counts its children: the next one is child 2.
    assert raw(again.spawn(1)) == raw([tavlinx.BitGenerator(numpy.random.SeedSequence(42, spawn_key=(2,)))])
    children = tavlinx.BitGenerator(42).spawn(3)
    assert [c.seed_seq.spawn_key for c in children] == [(0,), (1,), (2,)]
    assert raw(children) == raw(tavlinx.BitGenerator(c) for c in numpy.random.SeedSequence(42).spawn(3))
    grandchildren = children[1].spawn(2)
    assert [c.seed_seq.spawn_key for c in grandchildren] == [(1, 0), (1, 1)]
    on_stream = tavlinx.BitGenerator(at(VALID_STATE))
    before = fields(on_stream.stream)
    assert raw(on_stream.spawn(2)) == raw(tavlinx.BitGenerator(at(VALID_STATE)).spawn(2))
    assert fields(on_stream.stream) == before
    assert on_stream.spawn(0) == []
    with raises_text(ValueError, "n_children must be 0 or more, got -1"):
        on_stream.spawn(-1)
    with raises_text(TypeError, "n_children must be an int, got float"):
        on_stream.spawn(2.0)
    if hasattr(numpy.random.Generator, "spawn"):  # numpy 1.25 and newer
        rngs = generator(at(VALID_STATE)).spawn(2)
        assert raw(r.bit_generator for r in rngs) == raw(tavlinx.BitGenerator(at(VALID_STATE)).spawn(2))


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_seed_seq_is_kept_on_pickling_and_copying(how):
    if how == "pickle" and not PY37:
        pytest.skip("streams pickle from 3.7 on")
    done = {"pickle": lambda x: pickle.loads(pickle.dumps(x)), "deepcopy": copy.deepcopy}[how]
    bg = tavlinx.BitGenerator(1234)
    bg.seed_seq.spawn(3)
    other = done(bg)
    seq = other.seed_seq
    assert (seq.entropy, seq.spawn_key, seq.n_children_spawned) == (1234, (), 3)
    assert other._seed_seq is seq and seq is not bg.seed_seq
    assert raw(other.spawn(2)) == raw(bg.spawn(2))
    child = bg.spawn(1)[0]
    assert done(child).seed_seq.spawn_key == (5,)
    rng = done(numpy.random.Generator(tavlinx.BitGenerator(1234)))
    assert rng.bit_generator.seed_seq.entropy == 1234


def test_a_shallow_copy_shares_the_seed_seq():
    bg = tavlinx.BitGenerator(7)
    other = copy.copy(bg)
    assert other.seed_seq is bg.seed_seq and other.stream is not bg.stream
    assert other.lock is not bg.lock  # another stream, another lock


def test_jumped_and_advance_on_the_stream_grid():
    g = at(VALID_STATE, anti=1)
    g.ResetNextSubstream()
    g.RandU01()
    bg = tavlinx.BitGenerator(g)
    before = fields(g)
    cg, bgv, ig, anti, incp = _core.get_state(g)
    j = bg.jumped(2)
    assert fields(g) == before
    assert _core.get_state(j.stream) == tuple(
        tuple(float(x) for x in M.jump(tuple(int(e) for e in v), 2 * M.STREAM_STEPS)) for v in (cg, bgv, ig)
    ) + (1, 0)
    assert _core.get_state(bg.jumped().stream)[2] == tuple(float(x) for x in M.jump(VALID_STATE, M.STREAM_STEPS))
    back = j.jumped(-2)
    assert fields(back.stream) == fields(g)
    assert bg.advance(10) is bg
    assert _core.get_state(g)[0] == tuple(float(x) for x in M.jump(tuple(int(e) for e in cg), 10))
    odd = tavlinx.BitGenerator(at(VALID_STATE))
    store(odd.stream, ODD_STATES["nan"])
    with raises_text(ValueError, "this stream's vectors are not states of the generator"):
        odd.jumped()
    with pytest.raises(TypeError):
        bg.jumped(1.0)


def test_tavlinx_seed_puts_the_package_seed():
    from tavlinx._seeding import seed_vector

    v = tavlinx.seed(2026)
    assert v == seed_vector(2026)
    assert _core.get_state(tavlin.Tavlin())[2] == tuple(float(x) for x in v)
    w = tavlinx.seed(numpy.random.SeedSequence(9))
    assert _core.get_state(tavlin.Tavlin())[2] == _core.get_state(tavlinx.BitGenerator(9).stream)[2]
    assert w != v
    before = state_of_package()
    with pytest.raises(ValueError):
        tavlinx.seed(-3)
    assert state_of_package() == before


@pytest.mark.parametrize(
    "scramble",
    [
        lambda bg: bg.__dict__.clear(),
        lambda bg: delattr(bg, "_tavlinx_stream"),
        lambda bg: setattr(bg, "_tavlinx_stream", None),
    ],
)
def test_the_stream_cannot_be_taken_from_its_bit_generator(scramble):
    bg = tavlinx.BitGenerator(at(VALID_STATE))
    rng = numpy.random.Generator(bg)
    try:
        scramble(bg)
    except AttributeError:
        pass
    import gc

    gc.collect()
    assert bg.stream is not None
    assert bits(rng.random(3).tolist()) == bits(draws(at(VALID_STATE), 3))


def test_private_bind_refuses_what_would_not_keep_the_stream():
    from tavlinx import _bitgen

    s = at(VALID_STATE)
    with raises_text(TypeError, "bind needs the bit generator's own stream slot"):
        _core.bind(numpy.random.PCG64(1), s, type(numpy.random.PCG64(1)).__dict__.get("capsule"))
    with raises_text(RuntimeError, "this bit generator is already bound to a stream"):
        _core.bind(tavlinx.BitGenerator(s), s, _bitgen._holder)

    class Borrowed(tavlinx.BitGenerator):
        __slots__ = ()
        other = numpy.random.PCG64(2)

        @property
        def capsule(self):
            return self.other.capsule

    with raises_text(TypeError, "this bit generator's capsule is not its own"):
        Borrowed(s)


# --- threads ----------------------------------------------------------------

CHUNKS, CHUNK = 8, 50000


def drawn_in_threads(*jobs):
    """Runs each job in a thread of its own, all at once; their values."""
    import threading

    barrier = threading.Barrier(len(jobs))
    out = [None] * len(jobs)

    def run(k):
        barrier.wait()
        out[k] = jobs[k]()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [x for values in out for x in values]


def chunks_of(rng):
    return lambda: [x for _ in range(CHUNKS) for x in rng.random(CHUNK).tolist()]


@pytest.mark.parametrize("other", ["Generator", "RandomState", "Random"])
def test_consumers_of_one_stream_in_threads_never_repeat_values(other):
    g, twin = twins()
    first = numpy.random.Generator(tavlinx.BitGenerator(g))
    if other == "Random":
        r = tavlinx.Random(g)
        second = lambda: [r.random() for _ in range(CHUNKS * CHUNK // 4)]  # noqa: E731
    elif other == "RandomState":
        rs = numpy.random.RandomState(tavlinx.BitGenerator(g))
        second = lambda: [x for _ in range(CHUNKS) for x in rs.random_sample(CHUNK).tolist()]  # noqa: E731
    else:
        second = chunks_of(numpy.random.Generator(tavlinx.BitGenerator(g)))
    values = drawn_in_threads(chunks_of(first), second)
    # Each value of the sequence handed out once: exactly the first values
    # of the twin, in some order (values of one double do repeat, rarely,
    # in so long a sequence; a race repeats many).
    assert sorted(values) == sorted(tavlinx.uniforms(twin, len(values)).tolist())


def test_one_lock_per_stream_for_as_long_as_it_is_used():
    import gc
    import weakref

    from tavlinx import _locks

    g = at(VALID_STATE)
    a, b = tavlinx.BitGenerator(g), tavlinx.BitGenerator(g)
    r = tavlinx.Random(g)
    assert a.lock is b.lock is _locks.lock_of(g)
    assert tavlinx.BitGenerator(at(VALID_STATE)).lock is not a.lock
    assert numpy.random.Generator(a).random(1) is not None and not a.lock.locked()
    gone = weakref.ref(a.lock)
    del a, b, r
    gc.collect()
    assert gone() is None and id(g) not in _locks._locks  # nothing kept once unused
    # A stream that keeps its Generator: the cycle, lock included, is collected.

    class Keeper(tavlin.Tavlin):
        pass

    k = Keeper("k")
    k.rng = numpy.random.Generator(tavlinx.BitGenerator(k))
    gone = weakref.ref(k.rng.bit_generator.lock)
    del k
    gc.collect()
    assert gone() is None


def test_a_pool_is_read_only_from_a_bit_generator_or_random():
    class Lends(object):
        """Lends the capsule of a bit generator that nothing else holds."""

        @property
        def capsule(self):
            return tavlinx.BitGenerator(at(VALID_STATE)).capsule

    assert _core.word_pool(Lends()) == (0, 0, 0, 1)
    _core.set_word_pool(Lends(), 0, 3, 0, 4)  # stored into the lent one, which goes
    for other in (numpy.random.PCG64(1), at(VALID_STATE), None):
        with pytest.raises(
            TypeError, match="^expected a tavlinx.BitGenerator or tavlinx.Random, got .*" + type(other).__name__
        ):
            _core.word_pool(other)
    bg = tavlinx.BitGenerator(at(VALID_STATE))
    with raises_text(ValueError, "a word pool's value must be below its range"):
        _core.set_word_pool(bg, 0, 4, 0, 4)
    with raises_text(ValueError, "a word pool's halves are ints from 0 to 2**64 - 1"):
        _core.set_word_pool(bg, 0, -1, 0, 4)
    with raises_text(TypeError, "a word pool's halves must be ints, got float"):
        _core.set_word_pool(bg, 0, 1.0, 0, 4)
    assert _core.word_pool(bg) == (0, 0, 0, 1)
    st = bg.state
    st["pool_value"] = 2**200
    with raises_text(
        ValueError,
        "state['pool_value'], state['pool_range'] must have 0 <= value < range < 2**128, got (%d, 1)" % 2**200,
    ):
        bg.state = st
    st["pool_value"] = 1.0
    with raises_text(TypeError, "state['pool_value'], state['pool_range'] must be a pair of ints (value, range)"):
        bg.state = st
    del st["pool_value"]
    with raises_text(TypeError, "state['pool_value'], state['pool_range'] must be a pair of ints (value, range)"):
        bg.state = st
    assert _core.word_pool(bg) == (0, 0, 0, 1)


@needs_pickling
def test_pickles_without_a_pool_load_with_an_empty_one():
    from tavlinx import _bitgen

    g = at(VALID_STATE)
    bg = tavlinx.BitGenerator(g)
    bg.random_raw(3)
    old = _bitgen._restore((type(bg), g, bg.seed_seq))  # what earlier builds pickled
    assert (old.state["pool_value"], old.state["pool_range"]) == (0, 1)
    copied = pickle.loads(pickle.dumps(bg))
    assert copied.state["pool_value"] == bg.state["pool_value"] != 0
    assert copied.random_raw(5).tolist() == bg.random_raw(5).tolist()
