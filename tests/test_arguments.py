"""Argument parsing, conversions, raising and traceback entries."""

import sys
import warnings

import pytest

import tavlin
from support import PY37, module_entries, raises_text, state


@pytest.fixture
def g():
    return tavlin.Tavlin("args")


def switches(g):
    """(_Anti, _IncPrec) as stored, where the state tuple shows them; else
    only whether each is on, as the full report prints it."""
    if PY37:
        st = g.__reduce__()[2]
        return st[0], st[4]
    return None


COUNT = "RandInt() takes exactly 2 positional arguments (%d given)"


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((1, 2, 3), {}, COUNT % 3),
        ((5,), {}, COUNT % 1),
        ((), {}, COUNT % 0),
        ((), {"j": 5}, COUNT % 0),
        ((), {"i": 5}, COUNT % 1),
        ((5,), {"k": 1}, COUNT % 1),  # the missing j is found before k is looked at
        ((5,), {"j": 6, "i": 7}, "RandInt() got multiple values for keyword argument 'i'"),
        ((5, 6), {"k": 1}, "RandInt() got an unexpected keyword argument 'k'"),
        ((5, 6), {"i": 1}, "RandInt() got multiple values for keyword argument 'i'"),
        ((1, 2, 3), {"i": 1}, COUNT % 3),
    ],
    ids=["three", "one", "none", "only j", "only i", "5, k", "5, j, i", "5, 6, k", "5, 6, i", "3 and i"],
)
def test_rand_int_argument_errors(g, args, kwargs, text):
    before = state(g)
    with raises_text(TypeError, text) as excinfo:
        g.RandInt(*args, **kwargs)
    assert module_entries(excinfo) == ["tavlin.Tavlin.RandInt"]
    assert state(g) == before


@pytest.mark.parametrize("args, kwargs", [((), {"i": 5, "j": 6}), ((5,), {"j": 6}), ((5, 6), {}), ((5, 6), {}.copy())])
def test_rand_int_accepted_forms(g, args, kwargs):
    assert 5 <= g.RandInt(*args, **kwargs) <= 6


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        (("a", "b"), {}, "__init__() takes at most 1 positional argument (2 given)"),
        (("a",), {"gname": "b"}, "__init__() got multiple values for keyword argument 'gname'"),
        ((), {"name": "b"}, "__init__() got an unexpected keyword argument 'name'"),
        ((5,), {}, "Expected str, got int"),
        ((b"x",), {}, "Expected str, got bytes"),
    ],
)
def test_constructor_argument_errors(args, kwargs, text):
    with raises_text(TypeError, text) as excinfo:
        tavlin.Tavlin(*args, **kwargs)
    assert module_entries(excinfo) == ["tavlin.Tavlin.__init__"]


def test_constructor_name_forms(capsys):
    class Text(str):
        pass

    with raises_text(TypeError, "Expected str, got Text"):
        tavlin.Tavlin(Text("sub"))
    for g in (tavlin.Tavlin(gname="kw"), tavlin.Tavlin(None), tavlin.Tavlin()):
        g.WriteStateFull()
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if line.startswith("The Tavlin")] == ["The Tavlin kw:", "The Tavlin:", "The Tavlin:"]


def test_failed_constructor_changes_nothing():
    # A failed re-initialisation must not hand this stream the start that
    # the next new stream will also get.
    tavlin.SetPackageSeed([1, 2, 3, 4, 5, 6])
    g = tavlin.Tavlin("kept")
    g.RandU01()
    g.SetAntithetic(1)
    before = state(g)
    with raises_text(TypeError, "Expected str, got int"):
        g.__init__(5)
    with pytest.raises(TypeError):
        g.__init__("a", "b")
    assert state(g) == before
    nxt = tavlin.Tavlin()
    assert state(nxt) != [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    tavlin.SetPackageSeed([1, 2, 3, 4, 5, 6])
    tavlin.Tavlin()
    assert state(tavlin.Tavlin()) == state(nxt)  # the package seed moved only once


def test_reinitialising_moves_to_a_fresh_start():
    tavlin.SetPackageSeed([9] * 6)
    g = tavlin.Tavlin("old")
    g.SetAntithetic(3)
    g.RandU01()
    g.__init__("new")
    second = state(g)
    assert second != [9.0] * 6
    tavlin.SetPackageSeed([9] * 6)
    tavlin.Tavlin()
    assert state(tavlin.Tavlin()) == second
    if PY37:
        assert switches(g) == (0, 0)


class Int(object):
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class Boom(Exception):
    pass


class Raises(object):
    def __int__(self):
        raise Boom()


class MyInt(int):
    pass


@pytest.mark.parametrize(
    "value, stored",
    [
        (2**31 - 1, 2**31 - 1),
        (-(2**31), -(2**31)),
        (0.9, 0),
        (-1.5, -1),
        (True, 1),
        (False, 0),
        (MyInt(7), 7),
        (Int(12), 12),
        (Int(-5), -5),
        (2.0**31 - 0.5, 2**31 - 1),
    ],
)
@pytest.mark.parametrize("method", ["SetAntithetic", "IncreasedPrecis"])
def test_integer_conversion_accepts(g, method, value, stored):
    assert getattr(g, method)(value) is None
    if PY37:
        assert switches(g)[0 if method == "SetAntithetic" else 1] == stored


@pytest.mark.parametrize(
    "value, cls, text",
    [
        (2**31, OverflowError, "value too large to convert to int"),
        (-(2**31) - 1, OverflowError, "value too large to convert to int"),
        (2.0**31, OverflowError, "value too large to convert to int"),
        (2**63 - 1, OverflowError, "value too large to convert to int"),
        (2**64, OverflowError, "Python int too large to convert to C long"),
        ("1", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        ([1], TypeError, "an integer is required"),
        (1j, TypeError, "an integer is required")
        if sys.version_info >= (3, 10)
        else (1j, TypeError, "can't convert complex to int"),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        (float("inf"), OverflowError, "cannot convert float infinity to integer"),
        (Int("3"), TypeError, "__int__ returned non-int (type str)"),
        (Int(2.0), TypeError, "__int__ returned non-int (type float)"),
        (Int(2**40), OverflowError, "value too large to convert to int"),
    ],
    ids=lambda v: repr(v)[:20],
)
@pytest.mark.parametrize("method", ["SetAntithetic", "IncreasedPrecis"])
def test_integer_conversion_errors(g, method, value, cls, text):
    g.SetAntithetic(4)
    g.IncreasedPrecis(4)
    with raises_text(cls, text) as excinfo:
        getattr(g, method)(value)
    assert module_entries(excinfo) == ["tavlin.Tavlin." + method]
    if PY37:
        assert switches(g) == (4, 4)


def test_own_exceptions_pass_through(g):
    with pytest.raises(Boom) as excinfo:
        g.RandInt(Raises(), "never converted")
    assert module_entries(excinfo) == ["tavlin.Tavlin.RandInt"]
    with pytest.raises(TypeError, match="an integer is required"):
        g.RandInt(1, "x")  # i converted first, then j


def test_int_subclass_from_dunder_int(g):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g.SetAntithetic(Int(True))
    if PY37:
        assert switches(g)[0] == 1
        assert [str(w.message) for w in caught] == [
            "__int__ returned non-int (type bool).  The ability to return an instance of a strict "
            "subclass of int is deprecated, and may be removed in a future version of Python."
        ]
        assert caught[0].category is DeprecationWarning
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(DeprecationWarning):
                g.SetAntithetic(Int(False))
        assert switches(g)[0] == 1
    else:
        assert caught == []


def test_raising_uses_the_builtins_bound_at_import(g):
    import builtins

    class Fake(Exception):
        pass

    saved = builtins.RuntimeError, builtins.range
    builtins.RuntimeError = Fake
    del builtins.range
    try:
        g.SetSeed([0] * 6)
    except BaseException as exc:
        caught = exc
    finally:
        builtins.RuntimeError, builtins.range = saved
    assert type(caught) is RuntimeError and caught.args == ("First seeds = 0",)


def test_seed_traceback_entries(g):
    with pytest.raises(RuntimeError) as excinfo:
        tavlin.SetPackageSeed([0, 0, 0, 1, 1, 1])
    assert module_entries(excinfo) == ["tavlin.SetPackageSeed", "tavlin._CheckSeed"]
    with pytest.raises(OverflowError) as excinfo:
        tavlin.SetPackageSeed([1, 1, 1, 1, 1, -(10**400)])
    assert module_entries(excinfo) == ["tavlin.SetPackageSeed"]
    with pytest.raises(RuntimeError) as excinfo:
        g.SetSeed([4294967087, 1, 1, 1, 1, 1])
    assert module_entries(excinfo) == ["tavlin.Tavlin.SetSeed", "tavlin._CheckSeed"]


def test_traceback_entries_print_with_their_names(g):
    import traceback

    try:
        g.SetSeed([0] * 6)
    except RuntimeError:
        text = traceback.format_exc()
    assert 'File "tavlin"' in text
    assert text.index("in tavlin.Tavlin.SetSeed") < text.index("in tavlin._CheckSeed")


# --- arguments whose container is emptied midway ---------------------------


class Tracked(object):
    """An argument that records its conversion and its release."""

    def __init__(self, events, value):
        self.events, self.value = events, value

    def __int__(self):
        self.events.append("converted")
        return self.value

    def __del__(self):
        self.events.append("released")


class Clears(object):
    """An argument whose conversion empties the container of the others."""

    def __init__(self, events, container, value):
        self.events, self.container, self.value = events, container, value

    def __int__(self):
        self.container.clear()
        self.events.append("cleared")
        return self.value


class TrackedVector(list):
    def __init__(self, events, values):
        list.__init__(self, values)
        self.events = events

    def __iter__(self):
        self.events.append("converted")
        return list.__iter__(self)

    def __del__(self):
        self.events.append("released")


def rand_int_keywords(events, d):
    d.update(i=Clears(events, d, 1), j=Tracked(events, 6))
    return 1 <= tavlin.Tavlin().RandInt(**d) <= 6


def rand_int_mixed(events, d):
    d.update(j=Tracked(events, 6))
    return 1 <= tavlin.Tavlin().RandInt(Clears(events, d, 1), **d) <= 6


def restore_keywords(events, d):
    vector = TrackedVector(events, [1.0] * 6)
    d.update(
        __pyx_type=tavlin.Tavlin,
        __pyx_checksum=Clears(events, d, 188104092),
        __pyx_state=(0, [2.0] * 6, vector, [3.0] * 6, 0, None),
    )
    del vector
    return state(tavlin.__pyx_unpickle_Tavlin(**d)) == [1.0] * 6


CALLS = [rand_int_keywords, rand_int_mixed]
if PY37:
    CALLS.append(restore_keywords)


@pytest.mark.parametrize("call", CALLS, ids=lambda f: f.__name__)
def test_arguments_outlive_the_callers_dictionary(call):
    """On 3.6 `f(**d)` hands the module the caller's own dictionary: an
    argument's conversion that empties it must not free the arguments still
    to come (they were read after release before)."""
    events = []
    assert call(events, {})
    assert events == ["cleared", "converted", "released"]


def test_a_key_that_is_not_a_text_as_users_see_it(g):
    # What the tavlin reference says a user sees. The constructor gets the
    # dictionary as it is on every version; RandInt's keys are checked by
    # the interpreter itself on newer versions, before the call.
    with raises_text(TypeError, "__init__() keywords must be strings"):
        tavlin.Tavlin(**{1: 2})
    if sys.version_info < (3, 7):
        with raises_text(TypeError, "RandInt() keywords must be strings"):
            g.RandInt(1, 2, **{1: 2})
        with raises_text(TypeError, COUNT % 0):
            g.RandInt(**{1: 2})
    elif sys.version_info >= (3, 13):
        for call in (lambda: g.RandInt(1, 2, **{1: 2}), lambda: g.RandInt(**{1: 2})):
            with raises_text(TypeError, "keywords must be strings"):
                call()
    else:
        with pytest.raises(TypeError, match="^(RandInt\\(\\) )?keywords must be strings$"):
            g.RandInt(1, 2, **{1: 2})
