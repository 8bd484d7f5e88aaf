"""Every Python-visible operation against arbitrary and hostile arguments:
no crash, only the exceptions the operation can raise (hostile objects' own
exceptions pass through), and a failed all-or-nothing operation leaves the
stream and the package seed exactly as they were."""

import io
import math
import operator
import pickle
import sys

import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st

import tavlin
import tavlinx
import entry_points
import model as M
import hostile_objects as H
from hostile_objects import HostileError
from support import PY37, needs_pickling, state

KNOWN_SEED = [float(x) for x in M.jump(M.DEFAULT_SEED, 3 * M.STREAM_STEPS)]
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def scaled(fraction):
    """A share of the loaded profile's examples, so a long run runs longer."""
    return settings(
        max_examples=max(10, int(settings.default.max_examples * fraction)),
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
    )


# What each operation may raise besides the hostile objects' own errors.
# DeprecationWarning: the tests run with warnings as errors, and an __int__
# or __float__ that returns a subclass is deprecated.
CONVERSION = (TypeError, ValueError, OverflowError, HostileError, DeprecationWarning)
SEEDING = CONVERSION + (IndexError, KeyError, RuntimeError)
GET_STATE = (TypeError, ValueError, IndexError, KeyError, HostileError, DeprecationWarning)
SET_STATE = SEEDING + (AttributeError,)
RESTORE = SET_STATE + (pickle.PickleError,)
# A report of an odd state: %d of NaN or an infinity; the output's own errors.
REPORT = (ValueError, OverflowError, HostileError, AttributeError, TypeError)


class Sub(tavlin.Tavlin):
    pass


class HostileDictSub(tavlin.Tavlin):
    @property
    def __dict__(self):
        raise HostileError("__dict__")


@pytest.fixture(autouse=True)
def package_seed_kept():
    saved = state(tavlin.Tavlin())
    tavlin.SetPackageSeed(saved)
    yield
    H.target[0] = None
    tavlin.SetPackageSeed(saved)


def fresh_stream(cls=tavlin.Tavlin):
    tavlin.SetPackageSeed(KNOWN_SEED)
    g = cls("under test")
    g.RandU01()
    g.ResetNextSubstream()
    g.RandU01()
    g.SetAntithetic(5)
    H.target[0] = g
    return g


class Observed(object):
    """Runs one call and checks the outcome: a result, or an allowed
    exception after which the stream `g` (if given) and the package seed
    are as before, unless a hostile object called back into the module."""

    def __init__(self, g, allowed):
        self.g = g
        self.allowed = allowed

    def __call__(self, call, args=(), kwargs=None):
        # Arguments as a tuple and a dict: hostile keyword names must reach
        # the module, not this function's own parameter matching.
        before = H.snapshot(self.g) if self.g is not None else None
        package = self.package_before = H.package_seed()
        reentries = H.reentered[0]
        try:
            result = call(*args, **(kwargs or {}))
        except self.allowed as exc:
            event("raised %s" % type(exc).__name__)
            self.failed = exc
            if H.reentered[0] == reentries:
                if self.g is not None:
                    assert H.snapshot(self.g) == before, "failed call changed the stream: %r" % exc
                assert H.package_seed() == package, "failed call moved the package seed: %r" % exc
            self.reentered = H.reentered[0] != reentries
            return exc
        event("returned")
        self.failed = None
        self.reentered = H.reentered[0] != reentries
        return result


def converted_int(x):
    """What the integer conversion makes of a plain number, or None."""
    if not H.is_plain_number(x) or (type(x) is float and math.isinf(x)):
        return None
    v = int(x)
    return v if INT32_MIN <= v <= INT32_MAX else None


# --- the constructor ---------------------------------------------------------

keyword_values = st.one_of(H.names(), H.values)
keywords = st.one_of(
    st.dictionaries(st.sampled_from(["gname", "name", H.HostileStr("x")]), keyword_values, max_size=2),
    st.dictionaries(st.just(H.HostileStr("gname")), keyword_values, max_size=1),
)


@scaled(0.25)
@given(args=st.lists(st.one_of(H.names(), H.values), max_size=2), kwargs=keywords, class_call=st.booleans())
def test_constructor(args, kwargs, class_call):
    g = fresh_stream()
    observe = Observed(None if class_call else g, (TypeError, HostileError))
    call = tavlin.Tavlin if class_call else g.__init__
    start = H.package_seed()
    result = observe(call, tuple(args), kwargs)
    if observe.failed is None and not observe.reentered:
        made = result if class_call else g
        assert H.bits(state(made)) == start
        following = M.jump([int(x) for x in H.unbits(start)], M.STREAM_STEPS)
        assert H.package_seed() == H.bits([float(x) for x in following])


@scaled(0.1)
@given(
    cls=st.one_of(st.sampled_from([tavlin.Tavlin, Sub, HostileDictSub, int, object]), H.values),
    args=st.lists(st.one_of(H.names(), H.values), max_size=2),
)
def test_new(cls, args):
    # The type's own __new__, called as a subclass or copy would: a stream
    # of exactly `cls`, or TypeError; the package seed stays where it is.
    start = H.package_seed()
    observe = Observed(None, (TypeError, HostileError))
    result = observe(tavlin.Tavlin.__new__, (cls,) + tuple(args))
    if observe.failed is None:
        assert type(result) is cls
        assert H.package_seed() == start


# --- draws and switches ------------------------------------------------------

int_args = st.one_of(H.ints, H.floats, H.values)


@scaled(0.4)
@given(i=int_args, j=int_args, form=st.sampled_from(["positional", "keywords", "mixed", "extra"]))
def test_rand_int(i, j, form):
    g = fresh_stream()
    twin = tavlin.Tavlin()
    twin.SetSeed(state(g))
    twin.SetAntithetic(1)
    observe = Observed(g, CONVERSION)
    if form == "positional":
        result = observe(g.RandInt, (i, j))
    elif form == "keywords":
        result = observe(g.RandInt, (), {"j": j, "i": i})
    elif form == "mixed":
        result = observe(g.RandInt, (i,), {"j": j})
    else:
        result = observe(g.RandInt, (i, j, i))
        assert isinstance(result, TypeError)
    ci, cj = converted_int(i), converted_int(j)
    if observe.failed is None:
        assert type(result) is int
        if ci is not None and cj is not None and not observe.reentered:
            assert result == ci + int((float(cj - ci) + 1.0) * twin.RandU01())
    elif ci is not None and cj is not None and form != "extra":
        pytest.fail("plain bounds %r, %r refused: %r" % (i, j, observe.failed))


@scaled(0.25)
@given(value=st.one_of(H.ints, H.floats, H.values), method=st.sampled_from(["SetAntithetic", "IncreasedPrecis"]))
def test_switches(value, method):
    g = fresh_stream()
    observe = Observed(g, CONVERSION)
    result = observe(getattr(g, method), (value,))
    if observe.failed is None:
        assert result is None
        stored = converted_int(value)
        if PY37 and stored is not None and not observe.reentered:
            st_ = g.__reduce__()[2]
            assert (st_[0] if method == "SetAntithetic" else st_[4]) == stored
    else:
        assert converted_int(value) is None


@pytest.mark.parametrize("cls", [Sub, tavlin.Tavlin])
@scaled(0.15)
@given(r=st.one_of(H.floats, H.ints, H.values), i=st.integers(-10, 10), j=st.integers(-10, 10))
def test_rand_int_of_an_overriding_subclass(cls, r, i, j):
    class Override(cls):
        def RandU01(self):
            return r

    g = Override()
    observe = Observed(None, CONVERSION + (ZeroDivisionError,))
    result = observe(g.RandInt, (i, j))
    if observe.failed is None:
        assert type(result) is int
        if H.is_plain_number(r) and not observe.reentered:
            assert result == i + int((float(j - i) + 1.0) * r)


# --- seeding -----------------------------------------------------------------


@scaled(0.5)
@given(seed=H.sixes, which=st.sampled_from(["SetSeed", "SetPackageSeed"]))
def test_seeding(seed, which):
    g = fresh_stream()
    call = g.SetSeed if which == "SetSeed" else tavlin.SetPackageSeed
    observe = Observed(g, SEEDING)
    plain = type(seed) in (list, tuple) and len(seed) >= 6 and all(type(x) in (int, float, bool) for x in seed)
    result = observe(call, (seed,))
    if observe.failed is None:
        assert result is None
        if plain and not observe.reentered:
            want = H.bits([float(x) for x in seed[:6]])
            if which == "SetSeed":
                assert H.bits(state(g)) == want
                assert H.package_seed() == observe.package_before
            else:
                assert H.package_seed() == want


@scaled(0.25)
@given(
    target=st.one_of(
        H.values,
        H.sixes,
        st.lists(H.values, min_size=6, max_size=9),
        st.builds(bytearray, st.binary(min_size=6, max_size=8)),
    )
)
def test_get_state(target):
    g = fresh_stream()
    before = H.snapshot(g)
    observe = Observed(g, GET_STATE)
    result = observe(g.GetState, (target,))
    if not observe.reentered:
        # Never changed, whether the target took the state or not.
        assert H.snapshot(g) == before
        if observe.failed is None and type(target) is list:
            assert H.bits(target[:6]) == H.bits(state(g))
    if observe.failed is None:
        assert result is None


# --- serialisation -------------------------------------------------------------

vectors = st.one_of(st.lists(H.odd_entries, min_size=6, max_size=6), H.sixes)
int32s = st.integers(INT32_MIN, INT32_MAX)
good_states = st.tuples(
    int32s,
    st.lists(H.odd_entries, min_size=6, max_size=6).map(tuple),
    st.lists(H.odd_entries, min_size=6, max_size=6),
    st.lists(st.integers(-(2**60), 2**60), min_size=6, max_size=6),
    int32s,
    H.names(),
)


def one_replaced(base, index, value):
    entries = list(base)
    entries[index % len(entries)] = value
    return tuple(entries)


states = st.one_of(
    good_states,
    st.builds(one_replaced, good_states, st.integers(0, 5), st.one_of(H.values, vectors)),
    st.tuples(
        st.one_of(H.ints, H.values),
        vectors,
        vectors,
        vectors,
        st.one_of(H.ints, H.values),
        st.one_of(H.names(), H.values),
    ),
    st.tuples(
        H.ints,
        vectors,
        vectors,
        vectors,
        H.ints,
        H.names(),
        st.one_of(st.dictionaries(st.text(max_size=3), H.values, max_size=3), H.values),
    ),
    st.lists(st.one_of(H.values, vectors), max_size=8).map(tuple),
    H.values,
)


@needs_pickling
@scaled(0.4)
@given(state_=states, cls=st.sampled_from([tavlin.Tavlin, Sub, HostileDictSub]))
def test_setstate(state_, cls):
    g = fresh_stream(cls)
    observe = Observed(g, SET_STATE)
    result = observe(g.__setstate__, (state_,))
    if observe.failed is None:
        assert result is None
        if is_plain_state(state_) and cls is not HostileDictSub and not observe.reentered:
            reduced = g.__reduce__()
            stored = reduced[2] if len(reduced) == 3 else reduced[1][2]
            assert stored[0] == int(state_[0]) and stored[4] == int(state_[4])
            assert [H.bits(v) for v in stored[1:4]] == [H.bits([float(x) for x in v]) for v in state_[1:4]]
            assert stored[5] is state_[5]


def is_plain_state(s):
    return (
        type(s) is tuple
        and len(s) >= 6
        and all(type(s[k]) is int for k in (0, 4))
        and all(type(v) in (list, tuple) and all(type(x) in (int, float) for x in v) for v in s[1:4])
    )


restore_types = st.sampled_from([tavlin.Tavlin, Sub, HostileDictSub, int, object, "Tavlin", None, type, H.HostileError])
checksums = st.one_of(st.just(188104092), st.just(188104092.0), st.just(H.IntSub(188104092)), H.ints, H.values)


@needs_pickling
@scaled(0.4)
@given(
    type_=st.one_of(st.sampled_from([tavlin.Tavlin, Sub]), restore_types),
    checksum=st.one_of(st.just(188104092), checksums),
    state_=st.one_of(st.none(), states),
    form=st.sampled_from(["positional", "keywords", "short", "long"]),
)
def test_restore_function(type_, checksum, state_, form):
    g = fresh_stream()
    observe = Observed(g, RESTORE)
    restore = tavlin.__pyx_unpickle_Tavlin
    if form == "positional":
        result = observe(restore, (type_, checksum, state_))
    elif form == "keywords":
        result = observe(restore, (), {"__pyx_state": state_, "__pyx_type": type_, "__pyx_checksum": checksum})
    elif form == "short":
        result = observe(restore, (type_, checksum))
    else:
        result = observe(restore, (type_, checksum, state_, None))
    if observe.failed is None:
        assert isinstance(result, tavlin.Tavlin) and type(result) is type_
        if not observe.reentered:
            # Restoring creates no stream start.
            assert H.package_seed() == observe.package_before
        state(result)


# --- the companion's seeking ---------------------------------------------------

# Iterating a hostile seed may raise what its __getitem__ or __len__ raise.
SEEKING = CONVERSION + (IndexError, KeyError, RuntimeError)


@scaled(0.4)
@given(
    value=st.one_of(H.ints, H.floats, H.values),
    seed=st.one_of(st.none(), H.sixes, H.values),
    which=st.sampled_from(["advance", "substream", "stream_seed"]),
)
def test_seeking(value, seed, which):
    g = fresh_stream()
    observe = Observed(g, SEEKING)
    if which == "stream_seed":
        result = observe(tavlinx.stream_seed, (value, seed))
    else:
        result = observe(getattr(tavlinx, which), (g, value))
    if observe.failed is None:
        if which == "stream_seed":
            assert type(result) is tuple and len(result) == 6 and all(type(x) is int for x in result)
        else:
            assert result is None
        if not observe.reentered:
            assert H.package_seed() == observe.package_before
            if which == "stream_seed" and seed is None and type(value) is int and 0 <= value < 2**20:
                start = [int(x) for x in H.unbits(observe.package_before)]
                assert result == M.jump(start, value * M.STREAM_STEPS)


# --- odd states: draws, navigation and reports ------------------------------

OPERATIONS = [
    "RandU01",
    "RandInt",
    "ResetNextSubstream",
    "ResetStartSubstream",
    "ResetStartStream",
    "WriteState",
    "WriteStateFull",
    "GetState",
    "IncreasedPrecis",
    "SetAntithetic",
    "advance",
    "substream",
]
if PY37:
    OPERATIONS.append("__reduce__")
outputs = st.sampled_from(["buffer", "raising writer", "nonsense writer", "none"])


def run_operation(g, name, data):
    if name == "RandU01":
        u = g.RandU01()
        assert type(u) is float
    elif name == "RandInt":
        i = data.draw(st.integers(INT32_MIN, INT32_MAX), label="i")
        j = data.draw(st.integers(INT32_MIN, INT32_MAX), label="j")
        try:
            assert type(g.RandInt(i, j)) is int
        except (ValueError, OverflowError):
            pass  # int() of a NaN or an infinite product
    elif name in ("WriteState", "WriteStateFull"):
        out = data.draw(outputs, label="stdout")
        sink = {
            "buffer": io.StringIO(),
            "raising writer": H.HostileWriter(True),
            "nonsense writer": H.HostileWriter(False),
            "none": None,
        }[out]
        stdout, sys.stdout = sys.stdout, sink
        try:
            assert getattr(g, name)() is None
        except REPORT:
            pass
        finally:
            sys.stdout = stdout
    elif name == "GetState":
        assert len(state(g)) == 6
    elif name in ("IncreasedPrecis", "SetAntithetic"):
        getattr(g, name)(data.draw(st.integers(INT32_MIN, INT32_MAX), label="switch"))
    elif name in ("advance", "substream"):
        k = data.draw(st.one_of(st.integers(0, 10), H.huge_ints.map(abs)), label="k")
        try:
            assert getattr(tavlinx, name)(g, k) is None
        except ValueError as exc:
            assert str(exc).startswith("cannot ")  # a state the jumps refuse
    elif name == "__reduce__":
        restored = pickle.loads(pickle.dumps(g))
        assert H.snapshot(restored)[:-2] == H.snapshot(g)[:-2]
    else:
        assert getattr(g, name)() is None


@scaled(0.5)
@given(
    entries=st.lists(H.odd_entries, min_size=18, max_size=18),
    switches=st.tuples(
        H.ints.filter(lambda x: INT32_MIN <= x <= INT32_MAX), H.ints.filter(lambda x: INT32_MIN <= x <= INT32_MAX)
    ),
    ops=st.lists(st.sampled_from(OPERATIONS), min_size=1, max_size=12),
    data=st.data(),
)
def test_odd_states_never_crash(entries, switches, ops, data):
    g = tavlin.Tavlin("odd")
    if PY37:
        g.__setstate__((switches[0], entries[:6], entries[6:12], entries[12:], switches[1], "odd"))
    else:
        try:
            g.SetSeed(entries[:6])
        except RuntimeError:
            assume(False)  # only what the seed check lets through
        g.SetAntithetic(switches[0])
        g.IncreasedPrecis(switches[1])
    for name in ops:
        run_operation(g, name, data)


# --- the companion package -----------------------------------------------------

import array  # noqa: E402


try:
    import numpy  # noqa: E402
except ImportError:
    numpy = None


# Counts of every kind, but none that asks for gigabytes: an edge value such
# as 2**31 - 1 is a 16 GB array that the machine may well grant, and its
# check, one RandU01() per value, would run for hours. Counts beyond what
# can be allocated are refused before anything is allocated.
small_scalars = st.one_of(
    st.integers(-3, 3000),
    H.floats,
    st.text(max_size=8),
    st.none(),
    st.builds(H.IntSub, st.integers(-3, 3000)),
    st.complex_numbers(max_magnitude=10),
)
counts = st.one_of(
    st.integers(-3, 40),
    st.integers(2**61, 2**70),
    st.integers(-(2**70), -4),
    small_scalars,
    H.hostile(small_scalars),
    st.lists(small_scalars, max_size=3),
)


@pytest.mark.skipif(numpy is None, reason="numpy does not install on this interpreter")
@scaled(0.3)
@given(i=int_args, j=int_args, n=counts, call=st.sampled_from(["integers", "uniforms"]))
def test_companion_arrays(i, j, n, call):
    g = fresh_stream()
    twin = tavlin.Tavlin()
    twin.SetSeed(state(g))
    twin.SetAntithetic(1)
    observe = Observed(g, CONVERSION + (MemoryError,))
    result = observe(getattr(tavlinx, call), (g, i, j, n) if call == "integers" else (g, n))
    if observe.failed is None and not observe.reentered:
        if call == "uniforms":
            assert result.tolist() == [twin.RandU01() for _ in range(len(result))]
        elif converted_int(i) is not None and converted_int(j) is not None:
            assert result.tolist() == [twin.RandInt(converted_int(i), converted_int(j)) for _ in range(len(result))]


@scaled(0.2)
@given(r=st.one_of(H.floats, H.ints, H.values), calls=st.sampled_from(["fill", "integers"]))
def test_companion_arrays_of_an_overriding_subclass(r, calls):
    if calls == "integers" and numpy is None:
        pytest.skip("numpy does not install on this interpreter")

    class Override(tavlin.Tavlin):
        def RandU01(self):
            return r

    out = array.array("d", [0.0] * 4)
    observe = Observed(None, CONVERSION + (ZeroDivisionError,))
    if calls == "fill":
        result = observe(tavlinx.fill, (Override(), out))
        if observe.failed is None and H.is_plain_number(r) and not observe.reentered:
            assert list(out) == [float(r)] * 4
    else:
        result = observe(tavlinx.integers, (Override(), -5, 5, 4))
        if observe.failed is None and H.is_plain_number(r) and not observe.reentered:
            assert result.tolist() == [-5 + int(11.0 * r)] * 4


def test_companion_fill_survives_an_override_that_reenters():
    out = array.array("d", [0.0] * 6)

    class Reenters(tavlin.Tavlin):
        depth = 0

        def RandU01(self):
            # Fills the very buffer being filled, moves and reseeds the
            # stream, and only then draws.
            self.depth += 1
            if self.depth < 4:
                tavlinx.fill(self, out)
            self.ResetNextSubstream()
            self.SetSeed([float("nan")] * 6 if self.depth % 2 else [7] * 6)
            return tavlin.Tavlin.RandU01(self)

    g = Reenters()
    assert tavlinx.fill(g, out) is out
    assert all(isinstance(x, float) for x in out)


@scaled(0.25)
@given(
    state_=st.one_of(
        H.values,
        st.tuples(st.just("tavlinx.Random 1"), H.values, H.values),
        st.tuples(st.just("tavlinx.Random 1"), st.tuples(H.values, H.values, H.values, H.values, H.values), st.none()),
    ),
    k=st.one_of(H.ints, H.values),
    a=st.one_of(st.none(), H.ints, H.values),
)
def test_companion_random(state_, k, a):
    g = fresh_stream()
    r = tavlinx.Random(g)
    observe = Observed(g, CONVERSION + (MemoryError,))
    observe(r.setstate, (state_,))
    if isinstance(k, int) and k > 10**5:
        k = 10**5  # bits are made, not refused: keep the run short
    observe = Observed(g, CONVERSION)
    result = observe(r.getrandbits, (k,))
    if observe.failed is None:
        assert type(result) is int and 0 <= result
    observe = Observed(g, CONVERSION)
    observe(r.seed, (a,))


@pytest.mark.skipif(sys.version_info < (3, 12), reason="Python classes export buffers from 3.12 on")
@pytest.mark.parametrize("behaviour", ["draws", "reseeds", "raises", "read-only", "floats"])
def test_companion_fill_of_a_buffer_written_in_python(behaviour):
    g = fresh_stream()

    class Exporter(object):
        def __init__(self):
            self.data = bytearray(8 * 5)

        def __buffer__(self, flags):
            # Runs before any value is drawn: whatever it does to the
            # stream, the values follow from where the stream then stands.
            if behaviour == "draws":
                g.RandU01()
            elif behaviour == "reseeds":
                g.SetSeed([3] * 6)
            elif behaviour == "raises":
                raise HostileError("buffer")
            elif behaviour == "read-only":
                return memoryview(bytes(self.data)).cast("d")
            elif behaviour == "floats":
                return memoryview(self.data).cast("f")
            return memoryview(self.data).cast("d")

    out = Exporter()
    before = H.snapshot(g)
    if behaviour in ("raises", "read-only", "floats"):
        with pytest.raises((HostileError, ValueError, TypeError)):
            tavlinx.fill(g, out)
        assert H.snapshot(g) == before
        return
    twin = tavlin.Tavlin()
    twin.SetSeed(state(g))
    twin.SetAntithetic(1)
    if behaviour == "draws":
        twin.RandU01()
    else:
        twin.SetSeed([3] * 6)
    assert tavlinx.fill(g, out) is out
    assert memoryview(out.data).cast("d").tolist() == [twin.RandU01() for _ in range(5)]


# Arguments that no path can take far: a count stays below what would
# run for long; what is no count at all, or a hostile one, is refused.
replications = st.one_of(
    st.integers(-3, 12), st.floats(), st.text(max_size=4), st.none(), st.builds(H.IntSub, st.integers(-3, 12))
)
# Stream names in finite containers of every kind: a hostile object that
# iterates by __getitem__ alone never ends, in list() as anywhere.
name_lists = st.lists(st.one_of(H.names(), H.values), max_size=3)
stream_names = st.one_of(
    H.names(),
    st.integers(),
    name_lists,
    name_lists.map(tuple),
    name_lists.map(iter),
    st.dictionaries(st.one_of(H.names(), H.ints), st.none(), max_size=3),
)
COMPANION_ENTRIES = [
    "BitGenerator",
    "replicate n",
    "replicate streams",
    "place",
    "_use_kernel",
    "get_state",
    "word_pool",
    "set_word_pool",
    "seed",
    "TaskStreams names",
    "TaskStreams k",
]


@scaled(0.3)
@given(value=st.one_of(H.ints, H.values), n=replications, names=stream_names, which=st.sampled_from(COMPANION_ENTRIES))
def test_companion_entry_points(value, n, names, which):
    from tavlinx import _core

    g = fresh_stream()
    if which == "place":
        # A placer of its own, placed once: its replication number is the
        # argument under test.
        placer = _core.placer((g,))
        observe = Observed(g, CONVERSION + (IndexError,))
        result = observe(_core.place, (placer, value))
    elif which == "_use_kernel":
        observe = Observed(g, CONVERSION)
        result = observe(_core._use_kernel, (value,))
        assert _core._use_kernel("automatic") is True
        if observe.failed is None:
            assert type(result) is bool
        return
    elif which == "get_state":
        # What tavlinx.Random.getstate hands on is always a stream.
        observe = Observed(g, (TypeError,))
        result = observe(_core.get_state, (value,))
        assert observe.failed is not None
        return
    elif which in ("word_pool", "set_word_pool"):
        # Only a bit generator or a Random has a pool, and a pool is four
        # exact ints below 2**64, its value below its range: nothing else
        # is stored.
        r = tavlinx.Random(g)
        before = _core.word_pool(r)
        observe = Observed(g, (TypeError, ValueError, HostileError))
        if which == "word_pool":
            observe(_core.word_pool, (value,))
            assert observe.failed is not None
        else:
            observe(_core.set_word_pool, (r, value, 0, value, 1))
            if observe.failed is not None:
                assert _core.word_pool(r) == before
            else:
                assert _core.word_pool(r) == (value, 0, value, 1)
        return
    elif which == "seed":
        # The package seed moves only to a seed derived whole.
        saved = state(tavlin.Tavlin())
        tavlin.SetPackageSeed(saved)
        observe = Observed(g, CONVERSION)
        result = observe(tavlinx.seed, (value,))
        expected = saved if observe.failed is not None else [float(x) for x in result]
        assert state(tavlin.Tavlin()) == expected
        tavlin.SetPackageSeed(saved)
        return
    elif which == "BitGenerator":
        # A seed as numpy takes them (None, an int >= 0, entropy in a list,
        # tuple or array) makes a stream of its own; anything else is
        # refused, entropy by numpy's own checks.
        observe = Observed(g, (TypeError, ValueError, HostileError, ImportError))
        result = observe(tavlinx.BitGenerator, (value,))
        if observe.failed is None:
            assert result.stream is not g and result.random_raw(2).shape == (2,)
        return
    elif which.startswith("TaskStreams"):
        # Names are refused before any stream is made; a task number is
        # checked before any stream is copied.
        observe = Observed(None, CONVERSION + (IndexError, KeyError, RuntimeError))
        if which == "TaskStreams names":
            result = observe(tavlinx.TaskStreams, (names, 1))
        else:
            result = observe(tavlinx.TaskStreams(["h"], seed=1), (n,))
            if observe.failed is None:
                assert len(result) == 1 and isinstance(result[0], tavlin.Tavlin)
        return
    else:
        # Bad arguments are refused before any stream is made.
        args = (lambda r, a: a.RandU01(), n, ["h"]) if which == "replicate n" else (lambda r, *s: r, 2, names)
        observe = Observed(None, CONVERSION + (IndexError, KeyError, RuntimeError))
        result = observe(tavlinx.replicate, args)
        if observe.failed is None and which == "replicate n":
            # A list (tavlinx.Results, which records the seed).
            assert isinstance(result, list) and len(result) == operator.index(n)
    if observe.failed is None and which == "place":
        assert result is None


def test_every_entry_point_has_a_case_here():
    tests = [name for name in globals() if name.startswith("test_")]
    assert entry_points.uncovered("hostile", tests) == []
