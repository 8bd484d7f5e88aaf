"""tavlinx.fill, uniforms and integers against loops of RandU01 and RandInt."""

import array
import sys

import pytest

import model as M
import tavlin
import tavlinx
from companion import ODD_STATES, SWITCHES, VALID_STATE, at, bits, draws, fields, kernel, needs_numpy, numpy, twins
from support import raises_text

LENGTHS = [0, 1, 7, 8, 9, 15, 16, 17, 3001]
__all__ = ["kernel"]  # a fixture, used by name


@pytest.mark.parametrize("anti,incp", SWITCHES)
@pytest.mark.parametrize("n", LENGTHS + [10**6])
def test_fill_is_a_loop_of_rand_u01(kernel, anti, incp, n):
    if n == 10**6 and (anti, incp) not in [(0, 0), (3, -2)] and kernel != "active":
        pytest.skip("a million values in two switch combinations per forced kernel is enough")
    g, twin = twins(anti=anti, incp=incp)
    out = array.array("d", bytes(8 * n))
    assert tavlinx.fill(g, out) is out
    assert bits(out) == bits(draws(twin, n))
    assert fields(g) == fields(twin)


@pytest.mark.parametrize("anti", [1, -5])
@pytest.mark.parametrize("n", [384, 3001])
def test_fill_keeps_the_antithetic_precise_value_below_one(kernel, anti, n):
    # From this state the first antithetic increased-precision sum wraps and
    # rounds to 1.0 unless the kernel keeps it below; 384 values of increased
    # precision are the shortest fill that runs the lanes, and lane 0 starts
    # here. Against the model, not the module's own single draws.
    seed = M.rounds_to_one_seed()
    g = at(seed, anti, 1)
    model = M.Stream(seed)
    model.anti = model.incprec = True
    out = array.array("d", bytes(8 * n))
    tavlinx.fill(g, out)
    assert out[0] == M.BELOW_ONE
    assert bits(out) == bits([model.rand_u01() for _ in range(n)])
    assert tavlinx._core.get_state(g)[0] == tuple(float(x) for x in model.Cg)


@pytest.mark.parametrize("name", sorted(ODD_STATES))
@pytest.mark.parametrize("anti,incp", SWITCHES)
def test_fill_on_odd_states_gives_the_double_arithmetic(kernel, name, anti, incp):
    g, twin = twins(ODD_STATES[name], anti, incp)
    out = array.array("d", bytes(8 * 40))
    tavlinx.fill(g, out)
    assert bits(out) == bits(draws(twin, 40))
    assert fields(g) == fields(twin)


def buffers():
    made = {
        "array.array": lambda n: array.array("d", bytes(8 * n)),
        "memoryview of a bytearray": lambda n: memoryview(bytearray(8 * n)).cast("d"),
    }
    if numpy is not None:
        made["numpy array"] = lambda n: numpy.zeros(n)
        made["2-d numpy array"] = lambda n: numpy.zeros((n // 5, 5))
        # Writable and contiguous, one byte off the natural alignment.
        made["unaligned numpy array"] = lambda n: numpy.zeros(8 * n + 1, numpy.uint8)[1:].view(numpy.float64)
        made["big-endian numpy array" if sys.byteorder == "big" else "little-endian numpy array"] = lambda n: (
            numpy.zeros(n, "=f8")
        )
    return made


@pytest.mark.parametrize("make", sorted(buffers()))
def test_fill_takes_any_writable_contiguous_buffer_of_doubles(make):
    g, twin = twins()
    out = buffers()[make](1030)
    tavlinx.fill(g, out)
    assert bits(memoryview(out).cast("B").cast("d").tolist()) == bits(draws(twin, 1030))
    assert fields(g) == fields(twin)


def bad_buffers():
    cases = [
        ("a list", lambda: [0.0] * 4, TypeError, "out must be a writable buffer of float64 ('d'), got list"),
        (
            "floats",
            lambda: array.array("f", [0.0] * 4),
            TypeError,
            "out must be a buffer of float64 ('d'), got format 'f' with 4-byte items",
        ),
        (
            "bytes",
            lambda: bytearray(32),
            TypeError,
            "out must be a buffer of float64 ('d'), got format 'B' with 1-byte items",
        ),
        ("read-only", lambda: memoryview(bytes(32)).cast("d"), ValueError, "out is read-only"),
        ("non-contiguous", lambda: memoryview(bytearray(64)).cast("d")[::2], ValueError, "out is not C-contiguous"),
    ]
    if numpy is not None:
        frozen = numpy.zeros(4)
        frozen.flags.writeable = False
        cases += [
            (
                "numpy int64",
                lambda: numpy.zeros(4, numpy.int64),
                TypeError,
                "out must be a buffer of float64 ('d'), got format '%s' with 8-byte items"
                % memoryview(numpy.zeros(1, numpy.int64)).format,
            ),
            ("numpy read-only", lambda: frozen, ValueError, "out is read-only"),
            ("numpy strided", lambda: numpy.zeros(8)[::2], ValueError, "out is not C-contiguous"),
            ("numpy Fortran order", lambda: numpy.zeros((3, 4), order="F"), ValueError, "out is not C-contiguous"),
            (
                "numpy byte-swapped",
                lambda: numpy.zeros(4, ">f8" if sys.byteorder == "little" else "<f8"),
                TypeError,
                None,
            ),
        ]
    return cases


@pytest.mark.parametrize("case", bad_buffers(), ids=lambda c: c[0])
def test_a_bad_buffer_is_refused_and_the_stream_unchanged(case):
    _, make, cls, text = case
    g = at(VALID_STATE)
    before = fields(g)
    out = make()
    if text is None:
        with pytest.raises(cls, match="^out must be a buffer of float64"):
            tavlinx.fill(g, out)
    else:
        with raises_text(cls, text):
            tavlinx.fill(g, out)
    assert fields(g) == before


@pytest.mark.parametrize("call", ["fill", "uniforms", "integers"])
@pytest.mark.parametrize("not_a_stream", [None, 5, "stream", tavlin])
def test_only_streams_are_taken(call, not_a_stream):
    args = {"fill": (array.array("d", [0.0]),), "uniforms": (3,), "integers": (1, 6, 3)}[call]
    if call != "fill" and numpy is None:
        pytest.skip("numpy does not install on this interpreter")
    with raises_text(TypeError, "expected a tavlin.Tavlin stream, got %s" % type(not_a_stream).__name__):
        getattr(tavlinx, call)(not_a_stream, *args)


class Counting(tavlin.Tavlin):
    """Overrides RandU01; raises at the call numbered `fail_at`."""

    def RandU01(self):
        self.calls = getattr(self, "calls", 0) + 1
        if self.calls == getattr(self, "fail_at", 0):
            raise KeyError("at %d" % self.calls)
        return tavlin.Tavlin.RandU01(self) / 2


class Plain(tavlin.Tavlin):
    pass


def test_an_overriding_subclass_is_called_once_per_value():
    g = at(VALID_STATE, cls=Counting)
    twin = at(VALID_STATE)
    out = array.array("d", bytes(8 * 50))
    tavlinx.fill(g, out)
    assert g.calls == 50
    assert list(out) == [u / 2 for u in draws(twin, 50)]
    assert fields(g) == fields(twin)


def test_a_subclass_that_keeps_rand_u01_is_drawn_from_directly():
    g, twin = twins(VALID_STATE, 1, 1, cls=Plain)
    out = array.array("d", bytes(8 * 100))
    tavlinx.fill(g, out)
    assert bits(out) == bits(draws(twin, 100))


def test_an_override_that_raises_leaves_the_values_before_it():
    g = at(VALID_STATE, cls=Counting)
    g.fail_at = 7
    twin = at(VALID_STATE)
    out = array.array("d", [-1.0] * 10)
    with raises_text(KeyError, "'at 7'"):
        tavlinx.fill(g, out)
    assert list(out) == [u / 2 for u in draws(twin, 6)] + [-1.0] * 4
    assert fields(g) == fields(twin)


def test_an_override_returning_no_number_stops_the_fill():
    class Text(tavlin.Tavlin):
        def RandU01(self):
            return "half"

    out = array.array("d", [0.0])
    with pytest.raises(TypeError):
        tavlinx.fill(Text(), out)


@needs_numpy
@pytest.mark.parametrize("anti,incp", SWITCHES)
@pytest.mark.parametrize("n", [0, 1, 17, 10**6])
def test_uniforms_is_a_loop_of_rand_u01(kernel, anti, incp, n):
    g, twin = twins(anti=anti, incp=incp)
    u = tavlinx.uniforms(g, n)
    assert isinstance(u, numpy.ndarray) and u.dtype == numpy.float64 and u.shape == (n,)
    assert bits(u.tolist()) == bits(draws(twin, n))
    assert fields(g) == fields(twin)


@needs_numpy
@pytest.mark.parametrize("call", ["uniforms", "integers"])
@pytest.mark.parametrize(
    "n,cls,text",
    [
        (-1, ValueError, "n must not be negative, got -1"),
        (-(2**70), ValueError, "n must not be negative, got -%d" % 2**70),
        (2.0, TypeError, "n must be an integer, got float"),
        ("3", TypeError, "n must be an integer, got str"),
        (None, TypeError, "n must be an integer, got NoneType"),
        (2**62, MemoryError, "cannot allocate %d values of 8 bytes" % 2**62),
        (2**100, MemoryError, "cannot allocate %d values of 8 bytes" % 2**100),
    ],
)
def test_a_bad_count_is_refused_and_the_stream_unchanged(call, n, cls, text):
    g = at(VALID_STATE)
    before = fields(g)
    args = (1, 6, n) if call == "integers" else (n,)
    with raises_text(cls, text):
        getattr(tavlinx, call)(g, *args)
    assert fields(g) == before


@needs_numpy
def test_a_count_that_numpy_cannot_allocate_is_a_memory_error():
    g = at(VALID_STATE)
    before = fields(g)
    with pytest.raises(MemoryError):
        tavlinx.uniforms(g, sys.maxsize // 8)
    assert fields(g) == before


@needs_numpy
def test_counts_take_any_integer():
    g, twin = twins()
    assert bits(tavlinx.uniforms(g, numpy.int32(5)).tolist()) == bits(draws(twin, 5))
    assert tavlinx.uniforms(g, True).shape == (1,)


BOUNDS = [
    (1, 6),
    (-5, 5),
    (5, 0),
    (3, 3),
    (3, 2),
    (0, 2**31 - 1),
    (-(2**31), 2**31 - 1),
    (2**31 - 1, -(2**31)),
    (2.9, True),
]


@needs_numpy
@pytest.mark.parametrize("anti,incp", SWITCHES)
@pytest.mark.parametrize("i,j", BOUNDS)
def test_integers_is_a_loop_of_rand_int(kernel, anti, incp, i, j):
    g, twin = twins(anti=anti, incp=incp)
    n = 2000
    values = tavlinx.integers(g, i, j, n)
    assert values.dtype == numpy.int64 and values.shape == (n,)
    assert values.tolist() == [twin.RandInt(i, j) for _ in range(n)]
    assert fields(g) == fields(twin)


@needs_numpy
def test_a_million_integers(kernel):
    g, twin = twins(anti=1)
    assert tavlinx.integers(g, 1, 6, 10**6).tolist() == [twin.RandInt(1, 6) for _ in range(10**6)]
    assert fields(g) == fields(twin)


@needs_numpy
@pytest.mark.parametrize(
    "i,j", [(1, "6"), ("1", 6), (2**31, 6), (1, -(2**31) - 1), (1, 2**64), (None, 1), (1, float("nan"))]
)
def test_integers_convert_their_bounds_as_rand_int_does(i, j):
    g = at(VALID_STATE)
    before = fields(g)
    with pytest.raises(Exception) as expected:
        at(VALID_STATE).RandInt(i, j)
    with raises_text(type(expected.value), str(expected.value)):
        tavlinx.integers(g, i, j, 5)
    assert fields(g) == before


@needs_numpy
@pytest.mark.parametrize("name", sorted(ODD_STATES))
@pytest.mark.parametrize("anti,incp", SWITCHES)
def test_integers_on_odd_states_fail_where_rand_int_fails(name, anti, incp):
    g, twin = twins(ODD_STATES[name], anti, incp)
    expected = []
    failure = None
    for _ in range(40):
        try:
            value = twin.RandInt(-1000, 1000)
        except (ValueError, OverflowError) as exc:
            failure = exc
            break
        if not -(2**63) <= value < 2**63:
            failure = OverflowError()
            break
        expected.append(value)
    if failure is None:
        assert tavlinx.integers(g, -1000, 1000, 40).tolist() == expected
    else:
        with pytest.raises(type(failure)):
            tavlinx.integers(g, -1000, 1000, 40)
    assert fields(g) == fields(twin)


@needs_numpy
def test_integers_call_an_override_once_per_value():
    g = at(VALID_STATE, cls=Counting)
    twin = at(VALID_STATE, cls=Counting)
    assert tavlinx.integers(g, -3, 9, 30).tolist() == [twin.RandInt(-3, 9) for _ in range(30)]
    assert g.calls == 30
    assert fields(g) == fields(twin)
    g.fail_at = 40
    with raises_text(KeyError, "'at 40'"):
        tavlinx.integers(g, 1, 6, 20)
    # Nine more completed calls; the tenth raised before it drew.
    assert g.calls == 40
    draws(twin, 9)
    assert fields(g) == fields(twin)
