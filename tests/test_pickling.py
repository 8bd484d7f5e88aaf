"""Pickling and copying of streams: the reduce value, the restore function
and the set-state step."""

import builtins
import copy
import multiprocessing
import os
import pickle
import sys

import pytest

import tavlin
import model as M
from support import PY37, module_entries, needs_pickling, raises_text, state

T = tavlin.Tavlin
TAG = 188104092
RESTORE_ENTRY = "tavlin.__pyx_unpickle_Tavlin"
SET_STATE_STEP_ENTRY = "tavlin.__pyx_unpickle_Tavlin__set_state"
VECTOR_ENTRY = "tavlin._ToVector"
SETSTATE_METHOD_ENTRY = "tavlin.Tavlin.__setstate__"
REDUCE_ENTRY = "tavlin.Tavlin.__reduce__"


# Written out only outside class bodies, where dunder names are not mangled.
def restore_function():
    """The module's restore function as the module holds it now."""
    return tavlin.__pyx_unpickle_Tavlin


def unpickle(*args, **kwargs):
    return tavlin.__pyx_unpickle_Tavlin(*args, **kwargs)


class Keyed(T):
    """A subclass whose instances carry attributes; module level so that
    pickle finds it by name."""

    init_calls = 0

    def __init__(self, gname="", colour="red"):
        type(self).init_calls += 1
        T.__init__(self, gname)
        self.colour = colour
        self.tags = [1, 2]


class Slotted(T):
    __slots__ = ()


class StrSub(str):
    pass


class TupleSub(tuple):
    pass


def fields(g):
    """Every field of a stream, in state order, as its reduce value carries
    them: (_Anti, _Bg, _Cg, _Ig, _IncPrec, _name)."""
    reduced = g.__reduce__()
    full = reduced[2] if len(reduced) == 3 else reduced[1][2]
    return full[:6]


def floats(seed):
    return [float(x) for x in seed]


def used_stream(cls=T, name="g1"):
    """A stream away from its starts, with both switches on at values that
    are not 1."""
    g = cls(name)
    g.ResetNextSubstream()
    g.ResetNextSubstream()
    for _ in range(7):
        g.RandU01()
    g.SetAntithetic(5)
    g.IncreasedPrecis(-7)
    g.RandInt(1, 6)
    return g


def draws(g):
    return [g.RandU01() for _ in range(4)] + [g.RandInt(-3, 1000)]


def full_report(g, capsys):
    capsys.readouterr()
    g.WriteStateFull()
    return capsys.readouterr().out


def through_pickle(protocol):
    return lambda g: pickle.loads(pickle.dumps(g, protocol))


COPIERS = [pytest.param(through_pickle(p), id="protocol%d" % p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
COPIERS += [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")]


# --- interpreters before 3.7 -------------------------------------------------


@pytest.mark.skipif(PY37, reason="interpreters from 3.7 on have serialisation")
@pytest.mark.parametrize("copier", COPIERS)
def test_streams_cannot_be_pickled_before_37(copier):
    assert not hasattr(tavlin, "__pyx_unpickle_Tavlin")
    assert T.__reduce__ is object.__reduce__ and not hasattr(T, "__setstate__")
    with pytest.raises(TypeError):
        copier(T("a"))


# --- round trips ---------------------------------------------------------------


@needs_pickling
class TestRoundTrip:
    @pytest.mark.parametrize("name", ["g1", None], ids=["named", "unnamed"])
    @pytest.mark.parametrize("copier", COPIERS)
    def test_copy_continues_where_the_source_stood(self, copier, name, capsys):
        g = used_stream(name=name)
        c = copier(g)
        assert type(c) is T and c is not g
        source = fields(g)
        assert (source[0], source[4], source[5]) == (5, -7, name)
        assert fields(c) == source
        assert full_report(c, capsys) == full_report(g, capsys)
        assert draws(c) == draws(g)
        for reset in ("ResetStartSubstream", "ResetStartStream", "ResetNextSubstream"):
            getattr(g, reset)()
            getattr(c, reset)()
            assert state(c) == state(g)
            assert draws(c) == draws(g), reset
        # Independent objects: drawing from the copy leaves the source alone.
        before = fields(g)
        c.RandU01()
        assert fields(g) == before

    @pytest.mark.parametrize("copier", COPIERS)
    def test_subclass_keeps_class_and_attributes_without_init(self, copier):
        g = used_stream(Keyed)
        g.colour = "blue"
        calls = Keyed.init_calls
        c = copier(g)
        assert Keyed.init_calls == calls
        assert type(c) is Keyed
        assert vars(c) == {"colour": "blue", "tags": [1, 2]}
        assert fields(c) == fields(g)
        assert draws(c) == draws(g)

    @pytest.mark.parametrize("copier", COPIERS)
    def test_subclass_without_dictionary(self, copier):
        g = used_stream(Slotted, name=None)
        c = copier(g)
        assert type(c) is Slotted and fields(c) == fields(g)

    def test_restoring_leaves_the_package_seed(self):
        first = T("p")
        start = state(first)
        first.RandU01()
        for p in range(pickle.HIGHEST_PROTOCOL + 1):
            pickle.loads(pickle.dumps(first, p))
        copy.copy(first)
        copy.deepcopy(first)
        unpickle(T, TAG, None)
        unpickle(T, TAG, fields(first))
        first.__setstate__(fields(T.__new__(T)))
        assert state(T()) == floats(M.jump([int(x) for x in start], M.STREAM_STEPS))


def draw_in_worker(g):
    """Runs in a pool worker: draws, moves on a substream, draws again and
    sends the stream back."""
    values = draws(g)
    g.ResetNextSubstream()
    return values + draws(g), g


@needs_pickling
@pytest.mark.parametrize("method", [m for m in ("fork", "spawn") if m in multiprocessing.get_all_start_methods()])
def test_stream_sent_to_a_worker_draws_the_same_numbers(method, monkeypatch):
    # A spawned worker finds this module (and model, support) by the parent's
    # sys.path, which must hold the tests directory whatever the import mode.
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in [os.path.abspath(p) for p in sys.path]:
        monkeypatch.setattr(sys, "path", [here] + sys.path)
    streams = [used_stream(name="w"), used_stream(name=None)]
    ctx = multiprocessing.get_context(method)
    with ctx.Pool(2) as pool:
        results = pool.map(draw_in_worker, streams)
        pool.close()
        pool.join()
    for g, (values, back) in zip(streams, results):
        expected = draws(g)
        g.ResetNextSubstream()
        expected += draws(g)
        assert values == expected
        assert fields(back) == fields(g)


# --- the reduce value ----------------------------------------------------------


@needs_pickling
class TestReduce:
    def test_fields_in_state_order(self):
        name = "".join(["stream", "-a"])  # not interned: identity is checked
        g = T(name)
        ig = state(g)
        g.ResetNextSubstream()
        bg = state(g)
        g.RandU01()
        cg = state(g)
        g.SetAntithetic(-7)
        g.IncreasedPrecis(5)
        reduced = g.__reduce__()
        assert len(reduced) == 3
        assert reduced[0] is restore_function()
        assert reduced[1] == (T, TAG, None) and reduced[1][0] is T
        full = reduced[2]
        assert type(full) is tuple and len(full) == 6
        assert full[:1] + full[4:5] == (-7, 5) and type(full[0]) is int and type(full[4]) is int
        assert list(full[1:4]) == [bg, cg, ig]
        assert all(type(v) is list and [type(x) for x in v] == [float] * 6 for v in full[1:4])
        assert full[5] is name
        # The lists are new at every call: changing one leaves the stream.
        full[2][0] = -1.0
        assert g.__reduce__()[2][2] == cg
        for p in range(pickle.HIGHEST_PROTOCOL + 1):
            assert g.__reduce_ex__(p) == g.__reduce__()
        assert T.__reduce_ex__ is object.__reduce_ex__

    @pytest.mark.parametrize(
        "make, separate, size",
        [
            (lambda: T("a"), True, 6),
            (lambda: T(""), True, 6),
            (lambda: T(None), False, 6),
            (lambda: T.__new__(T), False, 6),
            (lambda: Keyed(None), True, 7),
            (lambda: Keyed.__new__(Keyed), True, 7),
            (lambda: Slotted(None), False, 6),
            (lambda: Slotted("a"), True, 6),
        ],
        ids=["named", "empty-name", "None-name", "allocated", "dict", "allocated-dict", "slots-None", "slots-named"],
    )
    def test_forms(self, make, separate, size):
        g = make()
        reduced = g.__reduce__()
        function, args = reduced[:2]
        assert function is restore_function()
        assert args[:2] == (type(g), TAG) and args[0] is type(g)
        if separate:
            assert len(reduced) == 3 and args[2] is None
            full = reduced[2]
        else:
            assert len(reduced) == 2
            full = args[2]
        assert type(full) is tuple and len(full) == size
        if size == 7:
            assert full[6] is g.__dict__
        # Either form restores the stream.
        restored = function(*args)
        if separate:
            restored.__setstate__(full)
        assert type(restored) is type(g) and fields(restored) == fields(g)

    def test_allocated_stream(self):
        reduced = T.__new__(T).__reduce__()
        assert reduced[1][2] == (0, [0.0] * 6, [0.0] * 6, [0.0] * 6, 0, None)

    @pytest.mark.parametrize("error, absorbed", [(AttributeError, True), (LookupError, False)])
    def test_dictionary_lookup_failure(self, error, absorbed):
        class Odd(T):
            @property
            def __dict__(self):
                raise error("no dictionary")

        g = Odd(None)
        if absorbed:
            assert len(g.__reduce__()) == 2
        else:
            with raises_text(error, "no dictionary") as excinfo:
                g.__reduce__()
            assert module_entries(excinfo) == [REDUCE_ENTRY]

    def test_restore_function_looked_up_at_each_call(self, monkeypatch):
        g = T("a")
        original = restore_function()

        def stand_in(*args):
            return original(*args)

        monkeypatch.setattr(tavlin, "__pyx_unpickle_Tavlin", stand_in)
        assert g.__reduce__()[0] is stand_in
        monkeypatch.undo()
        assert g.__reduce__()[0] is original

        monkeypatch.delattr(tavlin, "__pyx_unpickle_Tavlin")
        assert not hasattr(builtins, "__pyx_unpickle_Tavlin")
        with raises_text(NameError, "name '__pyx_unpickle_Tavlin' is not defined") as excinfo:
            g.__reduce__()
        assert module_entries(excinfo) == [REDUCE_ENTRY]
        with raises_text(NameError, "name '__pyx_unpickle_Tavlin' is not defined"):
            pickle.dumps(g)
        # The built-ins are the fall-back.
        monkeypatch.setattr(builtins, "__pyx_unpickle_Tavlin", stand_in, raising=False)
        assert g.__reduce__()[0] is stand_in


# --- the restore function ------------------------------------------------------


@needs_pickling
class TestRestoreFunction:
    def test_without_state_gives_an_allocated_stream(self):
        calls = Keyed.init_calls
        g = unpickle(**{"__pyx_type": Keyed, "__pyx_checksum": TAG, "__pyx_state": None})
        assert Keyed.init_calls == calls
        assert type(g) is Keyed and vars(g) == {}
        assert fields(g) == (0, [0.0] * 6, [0.0] * 6, [0.0] * 6, 0, None)

    def test_keywords_with_a_state(self):
        source = used_stream()
        g = unpickle(**{"__pyx_state": fields(source), "__pyx_type": T, "__pyx_checksum": TAG})
        assert type(g) is T and fields(g) == fields(source)

    @pytest.mark.parametrize(
        "args, kwargs, text",
        [
            ((T, TAG), {}, "__pyx_unpickle_Tavlin() takes exactly 3 positional arguments (2 given)"),
            ((T, TAG, None, None), {}, "__pyx_unpickle_Tavlin() takes exactly 3 positional arguments (4 given)"),
            (
                (),
                {"__pyx_checksum": TAG, "__pyx_state": None},
                "__pyx_unpickle_Tavlin() takes exactly 3 positional arguments (0 given)",
            ),
            ((T, TAG), {"state": None}, "__pyx_unpickle_Tavlin() takes exactly 3 positional arguments (2 given)"),
            (
                (T, TAG, None),
                {"__pyx_type": T},
                "__pyx_unpickle_Tavlin() got multiple values for keyword argument '__pyx_type'",
            ),
            (
                (T, TAG),
                {"__pyx_state": None, "extra": 1},
                "__pyx_unpickle_Tavlin() got an unexpected keyword argument 'extra'",
            ),
        ],
        ids=["2-args", "4-args", "no-type", "wrong-keyword", "twice", "unexpected"],
    )
    def test_arguments(self, args, kwargs, text):
        with raises_text(TypeError, text) as excinfo:
            unpickle(*args, **kwargs)
        assert module_entries(excinfo) == [RESTORE_ENTRY]

    @pytest.mark.parametrize(
        "cls, checksum, shown",
        [
            (T, 1, "1"),
            (T, -1, "-1"),
            (T, True, "1"),
            (T, TAG + 1, "188104093"),
            (T, 2**31, "2147483648"),  # no 32-bit range check
            (T, -(2**63), "-9223372036854775808"),
            (int, 0, "0"),  # the tag is checked before anything is made
        ],
    )
    def test_checksum_mismatch(self, cls, checksum, shown):
        text = "Incompatible checksums (%s vs 0xb363d9c = (_Anti, _Bg, _Cg, _Ig, _IncPrec, _name))" % shown
        with raises_text(pickle.PickleError, text) as excinfo:
            unpickle(cls, checksum, [])
        assert type(excinfo.value) is pickle.PickleError
        assert excinfo.value.args == (text,)
        assert module_entries(excinfo) == [RESTORE_ENTRY]

    def test_pickle_error_imported_at_each_failure(self, monkeypatch):
        class Replacement(Exception):
            pass

        monkeypatch.setattr(pickle, "PickleError", Replacement)
        with pytest.raises(Replacement):
            unpickle(T, 1, None)
        monkeypatch.delattr(pickle, "PickleError")
        with raises_text(ImportError, "cannot import name PickleError"):
            unpickle(T, 1, None)

    @pytest.mark.parametrize(
        "checksum, error, text",
        [
            ("188104092", TypeError, "an integer is required"),
            (None, TypeError, "an integer is required"),
            (2**64, OverflowError, None),
            (-(2**63) - 1, OverflowError, None),
            (float("nan"), ValueError, None),
        ],
    )
    def test_checksum_conversion_errors(self, checksum, error, text):
        with pytest.raises(error) as excinfo:
            unpickle(int, checksum, [])
        assert type(excinfo.value) is error
        if text is None:
            assert str(excinfo.value) != "value too large to convert to int"
        else:
            assert str(excinfo.value) == text
        assert module_entries(excinfo) == [RESTORE_ENTRY]

    def test_checksum_through_integer_conversion(self):
        assert type(unpickle(T, TAG + 0.9, None)) is T

    @pytest.mark.parametrize(
        "cls, text",
        [
            (int, "is not a subtype of tavlin.Tavlin"),
            (5, "is not a type object"),
        ],
    )
    def test_class_refused_by_allocation(self, cls, text):
        # Made before the state is looked at, so the state's error never shows.
        with pytest.raises(TypeError, match=text) as excinfo:
            unpickle(cls, TAG, [])
        assert module_entries(excinfo) == [RESTORE_ENTRY]


# --- the set-state step --------------------------------------------------------


def new_state(*extra):
    """A valid state unlike that of used_stream()."""
    return (0, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [7.0] * 6, [8.0] * 6, 1, "new") + extra


def with_entries(changes):
    """new_state() with some entries replaced; a function given as a value
    is called, so that each use gets a fresh iterator."""
    entries = list(new_state())
    for k, value in changes.items():
        entries[k] = value() if type(value) is type(with_entries) else value
    return tuple(entries)


def restore(full, g=None):
    # `g` is only there to match set_state: the restore function makes its own.
    return unpickle(T, TAG, full)


def set_state(full, g=None):
    g = used_stream() if g is None else g
    g.__setstate__(full)
    return g


# Each way in, with the module entry it adds in front of the set-state step's.
APPLY = [
    pytest.param(restore, [RESTORE_ENTRY], id="restore"),
    pytest.param(set_state, [SETSTATE_METHOD_ENTRY], id="setstate"),
]
APPLIERS = [pytest.param(restore, id="restore"), pytest.param(set_state, id="setstate")]


@needs_pickling
class TestSetState:
    @pytest.mark.parametrize(
        "bad, text",
        [
            ([], "Expected tuple, got list"),
            ({}, "Expected tuple, got dict"),
            (0, "Expected tuple, got int"),
            (TupleSub(new_state()), "Expected tuple, got TupleSub"),
        ],
        ids=["list", "dict", "int", "tuple-subclass"],
    )
    @pytest.mark.parametrize("apply, outer", APPLY)
    def test_state_must_be_exactly_a_tuple(self, apply, outer, bad, text):
        g = used_stream()
        before = fields(g)
        with raises_text(TypeError, text) as excinfo:
            apply(bad, g)
        assert module_entries(excinfo) == outer
        assert fields(g) == before

    def test_none_is_not_a_state(self):
        g = used_stream()
        before = fields(g)
        with raises_text(TypeError, "'NoneType' object is not subscriptable") as excinfo:
            g.__setstate__(None)
        assert module_entries(excinfo) == [SETSTATE_METHOD_ENTRY, SET_STATE_STEP_ENTRY]
        assert fields(g) == before

    BAD_ENTRIES = [
        ({0: "1"}, TypeError, "an integer is required", False),
        ({0: 2**31}, OverflowError, "value too large to convert to int", False),
        ({1: [1.0] * 5}, IndexError, "not enough values found during array assignment, expected 6, got 5", True),
        ({2: [1.0] * 5}, IndexError, "not enough values found during array assignment, expected 6, got 5", True),
        ({3: (1.0,) * 7}, IndexError, "too many values found during array assignment, expected 6", True),
        ({2: lambda: iter([])}, IndexError, "not enough values found during array assignment, expected 6, got 0", True),
        ({2: lambda: iter([1.0] * 7)}, IndexError, "too many values found during array assignment, expected 6", True),
        ({1: [1.0] * 5 + ["x"]}, TypeError, None, True),
        ({3: 5}, TypeError, None, True),
        ({4: None}, TypeError, "an integer is required", False),
        ({5: 5}, TypeError, "Expected str, got int", False),
        ({5: StrSub("x")}, TypeError, "Expected str, got StrSub", False),
        # The first failing entry decides.
        ({1: [1.0] * 5, 5: 5}, IndexError, "not enough values found during array assignment, expected 6, got 5", True),
        ({0: None, 2: []}, TypeError, "an integer is required", False),
    ]

    @pytest.mark.parametrize("changes, error, text, in_vector", BAD_ENTRIES)
    @pytest.mark.parametrize("apply, outer", APPLY)
    def test_failing_entry_changes_nothing(self, apply, outer, changes, error, text, in_vector):
        g = used_stream()
        before = fields(g)
        bad = with_entries(changes)
        with pytest.raises(error) as excinfo:
            apply(bad, g)
        assert type(excinfo.value) is error
        if text is not None:
            assert excinfo.value.args == (text,)
        assert module_entries(excinfo) == outer + [SET_STATE_STEP_ENTRY] + [VECTOR_ENTRY] * in_vector
        assert fields(g) == before

    @pytest.mark.parametrize("short", [(), new_state()[:5]], ids=["empty", "five"])
    @pytest.mark.parametrize("apply, outer", APPLY)
    def test_short_tuple(self, apply, outer, short):
        g = used_stream()
        before = fields(g)
        with raises_text(IndexError, "tuple index out of range") as excinfo:
            apply(short, g)
        assert module_entries(excinfo) == outer + [SET_STATE_STEP_ENTRY]
        assert fields(g) == before

    @pytest.mark.parametrize(
        "changes, stored",
        [
            ({0: True, 4: False}, {0: 1, 4: 0}),
            ({0: 2.9, 4: -2.9}, {0: 2, 4: -2}),
            ({0: 2**31 - 1, 4: -(2**31)}, {0: 2**31 - 1, 4: -(2**31)}),
            ({1: (1, 2, 3, 4, 5, 6)}, {1: [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]}),
            ({2: lambda: iter(range(6)), 3: lambda: (x for x in [9] * 6)}, {2: floats(range(6)), 3: [9.0] * 6}),
            # No seed check: any doubles are stored as given.
            (
                {1: [0.0] * 6, 2: [M.M1, M.M2, 2.0**53, -1.0, 2.5, 1e300], 3: [float(M.M1 + 1)] * 6},
                {1: [0.0] * 6, 2: [float(M.M1), float(M.M2), 2.0**53, -1.0, 2.5, 1e300], 3: [float(M.M1 + 1)] * 6},
            ),
            ({5: None}, {5: None}),
            ({5: ""}, {5: ""}),
        ],
        ids=["bool", "float", "int32-ends", "tuple-of-int", "iterators", "unchecked", "None-name", "empty-name"],
    )
    @pytest.mark.parametrize("apply", APPLIERS)
    def test_entries_converted(self, apply, changes, stored):
        g = apply(with_entries(changes))
        assert fields(g) == with_entries(stored)

    def test_restored_fields_drive_the_stream(self):
        # Cg, Bg and Ig come back from entries 2, 1 and 3 and the switches
        # from entries 0 and 4, as the draws and resets show.
        bg = M.jump(M.DEFAULT_SEED, 3 * M.SUBSTREAM_STEPS)
        cg = (1, 2, 3, 4, 5, 6)
        ig = M.jump(M.DEFAULT_SEED, M.STREAM_STEPS)
        g = restore((5, floats(bg), floats(cg), floats(ig), -7, "m"))
        model = M.Stream(cg)
        model.anti = model.incprec = True
        assert [g.RandU01() for _ in range(5)] == model.draws(5)
        g.ResetStartSubstream()
        assert state(g) == floats(bg)
        g.ResetStartStream()
        assert state(g) == floats(ig)
        g.ResetNextSubstream()
        assert state(g) == floats(M.jump(ig, M.SUBSTREAM_STEPS))

    @pytest.mark.parametrize("extra", [(5,), ({"colour": "x"}, 5)], ids=["7", "8"])
    @pytest.mark.parametrize("apply", APPLIERS)
    def test_plain_stream_ignores_entries_after_the_fields(self, apply, extra):
        assert fields(apply(new_state(*extra))) == new_state()

    @pytest.mark.parametrize(
        "entry", [{"colour": "green", "size": 3}, [("colour", "green"), ("size", 3)]], ids=["dict", "pairs"]
    )
    def test_subclass_dictionary_updated(self, entry):
        g = Keyed("a")
        g.__setstate__(new_state(entry, "ignored"))
        assert vars(g) == {"colour": "green", "tags": [1, 2], "size": 3}
        assert fields(g) == new_state()

    def test_failing_update_puts_the_fields_back(self):
        g = used_stream(Keyed)
        before = fields(g), dict(vars(g))
        with raises_text(TypeError, "'int' object is not iterable") as excinfo:
            g.__setstate__(new_state(5))
        assert module_entries(excinfo) == [SETSTATE_METHOD_ENTRY, SET_STATE_STEP_ENTRY]
        assert (fields(g), vars(g)) == before
        with raises_text(TypeError, "'int' object is not iterable") as excinfo:
            unpickle(Keyed, TAG, new_state(5))
        assert module_entries(excinfo) == [RESTORE_ENTRY, SET_STATE_STEP_ENTRY]

    @pytest.mark.parametrize("error", [MemoryError, KeyboardInterrupt, LookupError])
    def test_failing_dictionary_lookup_is_no_absent_dictionary(self, error):
        """Only AttributeError means no dictionary: any other failure of the
        lookup (an interrupt, exhausted memory) passes on, and the stream is
        left as it was."""
        armed = []

        class Odd(T):
            @property
            def __dict__(self):
                raise (error if armed else AttributeError)("lookup")

        g = used_stream(Odd)
        before = fields(g)
        armed.append(True)
        with raises_text(error, "lookup") as excinfo:
            g.__setstate__(new_state({"colour": "x"}))
        assert module_entries(excinfo) == [SETSTATE_METHOD_ENTRY, SET_STATE_STEP_ENTRY]
        del armed[:]
        assert fields(g) == before
        armed.append(True)
        with raises_text(error, "lookup") as excinfo:
            unpickle(Odd, TAG, new_state({"colour": "x"}))
        assert module_entries(excinfo) == [RESTORE_ENTRY, SET_STATE_STEP_ENTRY]
        with raises_text(error, "lookup") as excinfo:
            g.__reduce__()
        assert module_entries(excinfo) == [REDUCE_ENTRY]

    def test_absent_dictionary_ignores_the_entry(self):
        class Odd(T):
            @property
            def __dict__(self):
                raise AttributeError("lookup")

        g = used_stream(Odd)
        g.__setstate__(new_state({"colour": "x"}))
        assert fields(g) == new_state()
