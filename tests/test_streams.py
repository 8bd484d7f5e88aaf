"""Draws, navigation, seeding and the reports: check values, messages and
the order in which user objects are consulted."""

import math

import pytest

import tavlin
import model as M
from support import PY37, module_entries, raises_text, run_python, state

DEFAULT = [12345.0] * 6
SECOND_SUBSTREAM = [870504860.0, 2641697727.0, 884013853.0, 339352413.0, 2374306706.0, 3651603887.0]


def stream(seed=DEFAULT, name="t", anti=0, incprec=0):
    g = tavlin.Tavlin(name)
    g.SetSeed(list(seed))
    g.SetAntithetic(anti)
    g.IncreasedPrecis(incprec)
    return g


def full_report(g, capsys):
    capsys.readouterr()
    assert g.WriteStateFull() is None
    return capsys.readouterr().out


# --- draws ------------------------------------------------------------------


@pytest.mark.parametrize(
    "anti, incprec, first",
    [
        (0, 0, 0.12701112204657714),
        (1, 0, 0.8729888779534228),
        (0, 1, 0.12701114103229952),
        (1, 1, 0.8729888589677004),
    ],
)
def test_first_draw_from_the_default_start(anti, incprec, first):
    g = stream(anti=anti, incprec=incprec)
    assert g.RandU01() == first
    s = M.Stream(M.DEFAULT_SEED)
    for _ in range(2 if incprec else 1):
        s.u01()
    assert state(g) == [float(x) for x in s.Cg]


def test_three_draws_and_the_state_after_them():
    g = stream()
    assert [g.RandU01() for _ in range(3)] == [0.12701112204657714, 0.3185275653967945, 0.3091860155832701]
    assert state(g) == [3023790853.0, 3023790853.0, 3385359573.0, 2478282264.0, 1655725443.0, 2057415812.0]


def test_antithetic_switch_between_draws_keeps_the_sequence():
    plain, mixed = stream(), stream()
    for k in range(50):
        mixed.SetAntithetic(k % 3)
        u, v = plain.RandU01(), mixed.RandU01()
        assert v == (1.0 - u if k % 3 else u)


@pytest.mark.parametrize(
    "i, j, low, high",
    [
        (3, 3, 3, 3),
        (3, 2, 3, 3),
        (5, 0, 2, 5),
        (1, 6, 1, 6),
        (-(2**31), 2**31 - 1, -(2**31), 2**31 - 1),
        (2**31 - 1, -(2**31), -(2**31) + 2, 2**31 - 1),
    ],
    ids=["j=i", "j=i-1", "5,0", "1,6", "full range", "reversed full range"],
)
def test_rand_int_follows_the_formula(i, j, low, high):
    g, s = stream(), M.Stream(M.DEFAULT_SEED)
    for _ in range(200):
        k = g.RandInt(i, j)
        # i + int(n * u) with n = j - i + 1 taken in 64 bits, as a float.
        assert k == i + int(float(j - i + 1) * s.u01())
        assert low <= k <= high and type(k) is int


def test_rand_int_first_value_and_keywords():
    assert stream().RandInt(1, 6) == 1
    assert stream().RandInt(j=6, i=1) == 1


class Fixed(tavlin.Tavlin):
    def __init__(self, value):
        tavlin.Tavlin.__init__(self, "fixed")
        self.value = value

    def RandU01(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


class Failure(Exception):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.5, 4),
        (0.0, 1),
        (0.999, 6),
        (1, 7),
        (2.5, 16),
        (-0.2, 0),
    ],
)
def test_rand_int_uses_an_overriding_rand_u01(value, expected):
    assert Fixed(value).RandInt(1, 6) == expected


@pytest.mark.parametrize(
    "value, cls",
    [
        (Failure(), Failure),
        ("text", TypeError),
        (None, TypeError),
        (float("nan"), ValueError),
        (float("inf"), OverflowError),
    ],
)
def test_rand_int_passes_on_a_bad_override(value, cls):
    with pytest.raises(cls) as excinfo:
        Fixed(value).RandInt(1, 6)
    assert module_entries(excinfo) == ["tavlin.Tavlin.RandInt"]


def test_subclass_without_override_draws_like_the_base():
    class Plain(tavlin.Tavlin):
        pass

    g = Plain("p")
    g.SetSeed(DEFAULT)
    base = stream()
    assert [g.RandInt(-100, 100) for _ in range(100)] == [base.RandInt(-100, 100) for _ in range(100)]


# --- navigation ---------------------------------------------------------------


def test_next_substream_check_value_and_marks():
    g = stream()
    for _ in range(17):
        g.RandU01()
    g.ResetNextSubstream()
    assert state(g) == SECOND_SUBSTREAM
    first = [g.RandU01() for _ in range(5)]
    g.ResetStartSubstream()
    assert [g.RandU01() for _ in range(5)] == first
    g.ResetNextSubstream()
    g.ResetStartStream()
    assert state(g) == DEFAULT
    g.ResetNextSubstream()
    assert state(g) == SECOND_SUBSTREAM  # the substream start went back too


def test_navigation_keeps_switches_and_returns_none(capsys):
    g = stream(anti=5, incprec=-1)
    assert g.ResetStartStream() is None and g.ResetStartSubstream() is None and g.ResetNextSubstream() is None
    assert "Anti = True\nIncPrec = True\n" in full_report(g, capsys)


# --- seeding --------------------------------------------------------------------


@pytest.mark.parametrize(
    "seed, text",
    [
        ((4294967087, 1, 1, 1, 1, 1), "Seed[0] >= m1, is not set"),
        ((1, 1, 1, 4294944443, 1, 1), "Seed[3] >= m2, is not set"),
        ((1, 1, 1, 1, 1, 4294967000), "Seed[5] >= m2, is not set"),
        ((1, 4294967087.5, 1, 1, 1, 1), "Seed[1] >= m1, is not set"),
        ((4294967087, 0, 0, 0, 0, 0), "Seed[0] >= m1, is not set"),
        ((0, 0, 0, 0, 0, 0), "First seeds = 0"),
        ((1, 0, 0, 0, 0, 0), "Last seeds = 0"),
        ((0, 0.0, False, 1, 1, 1), "First seeds = 0"),
        ((1, 1, 1, -0.0, 0, False), "Last seeds = 0"),
    ],
)
@pytest.mark.parametrize("target", ["SetSeed", "SetPackageSeed"])
def test_rejected_seeds_change_nothing(target, seed, text):
    g = stream(seed=[5, 6, 7, 8, 9, 10])
    g.RandU01()
    tavlin.SetPackageSeed([3] * 6)
    before = state(g)
    call = g.SetSeed if target == "SetSeed" else tavlin.SetPackageSeed
    with raises_text(RuntimeError, text) as excinfo:
        call(list(seed))
    entry = "tavlin.Tavlin.SetSeed" if target == "SetSeed" else "tavlin.SetPackageSeed"
    assert module_entries(excinfo) == [entry, "tavlin._CheckSeed"]
    assert state(g) == before
    assert state(tavlin.Tavlin()) == [3.0] * 6


@pytest.mark.parametrize(
    "seed, stored",
    [
        ((4294967086, 1, 1, 4294944442, 1, 1), [4294967086.0, 1.0, 1.0, 4294944442.0, 1.0, 1.0]),
        ((0, 0, 1, 0, 0, 1), [0.0, 0.0, 1.0, 0.0, 0.0, 1.0]),
        ((-1,) * 6, [-1.0] * 6),
        ((2.5, 1, 1, 1, 1, 1), [2.5, 1.0, 1.0, 1.0, 1.0, 1.0]),
        ((7, 7, 7, 7, 7, 7, 99), [7.0] * 6),
        ({0: 1, 1: 2, 2: 3, 3: 4, 4: 5, 5: 6}, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
        ((True, 1, 1, 1, 1, 1), [1.0] * 6),
    ],
)
def test_accepted_seeds_are_stored_as_doubles(seed, stored):
    g = tavlin.Tavlin()
    assert g.SetSeed(seed) is None
    assert state(g) == stored
    assert tavlin.SetPackageSeed(seed) is None
    assert state(tavlin.Tavlin()) == stored


def test_nan_seed_passes_the_check():
    g = tavlin.Tavlin()
    g.SetSeed([float("nan")] * 6)
    assert all(math.isnan(x) for x in state(g))


@pytest.mark.parametrize(
    "seed, cls, entries",
    [
        (("1", 1, 1, 1, 1, 1), TypeError, ["tavlin.Tavlin.SetSeed", "tavlin._CheckSeed"]),
        ([1, 1, 1, 1, 1], IndexError, ["tavlin.Tavlin.SetSeed", "tavlin._CheckSeed"]),
        (iter([1] * 6), TypeError, ["tavlin.Tavlin.SetSeed", "tavlin._CheckSeed"]),
        (5, TypeError, ["tavlin.Tavlin.SetSeed", "tavlin._CheckSeed"]),
        ([1, 1, 1, 1, 1, -(10**400)], OverflowError, ["tavlin.Tavlin.SetSeed"]),
        ([1, 1, 1, 1, 1, 1j], TypeError, ["tavlin.Tavlin.SetSeed", "tavlin._CheckSeed"]),
    ],
    ids=["text", "five", "iterator", "int", "-10**400", "complex"],
)
def test_unreadable_seeds_change_nothing(seed, cls, entries):
    g = stream(seed=[5, 6, 7, 8, 9, 10])
    before = state(g)
    with pytest.raises(cls) as excinfo:
        g.SetSeed(seed)
    assert module_entries(excinfo) == entries
    assert state(g) == before


class Recorder(object):
    """A sequence that logs each index read."""

    def __init__(self, values):
        self.values, self.reads = list(values), []

    def __getitem__(self, k):
        self.reads.append(k)
        return self.values[k]


@pytest.mark.parametrize(
    "values, reads",
    [
        ([1] * 6, [0, 1, 2, 3, 4, 5, 0, 3, 0, 1, 2, 3, 4, 5]),
        ([0, 0, 1, 0, 5, 1], [0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 5]),
    ],
)
def test_seed_entries_are_read_in_order(values, reads):
    seed = Recorder(values)
    tavlin.Tavlin().SetSeed(seed)
    assert seed.reads == reads


class NoFloat(object):
    """Compares like a small number but has no float conversion."""

    def __ge__(self, other):
        return False

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__


def test_entry_without_float_conversion_fails_after_the_check():
    tavlin.SetPackageSeed([4] * 6)
    with pytest.raises(TypeError) as excinfo:
        tavlin.SetPackageSeed([1, 1, 1, 1, 1, NoFloat()])
    assert module_entries(excinfo) == ["tavlin.SetPackageSeed"]
    assert state(tavlin.Tavlin()) == [4.0] * 6  # the package seed did not change


def test_set_seed_leaves_the_package_seed_and_switches(capsys):
    tavlin.SetPackageSeed([11] * 6)
    g = stream(seed=[2] * 6, name="s", anti=1)
    assert "Anti = True" in full_report(g, capsys)
    # stream() made one stream from the package seed: the next is one jump on.
    assert state(tavlin.Tavlin()) == [float(x) for x in M.jump((11,) * 6, M.STREAM_STEPS)]


def test_repeated_package_seed_repeats_starts():
    tavlin.SetPackageSeed([1, 2, 3, 4, 5, 6])
    a = [state(tavlin.Tavlin()) for _ in range(3)]
    tavlin.SetPackageSeed([1, 2, 3, 4, 5, 6])
    assert [state(tavlin.Tavlin()) for _ in range(3)] == a
    assert a[0] == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


# --- reports ---------------------------------------------------------------------


def test_get_state_targets():
    g = stream(seed=[1, 2, 3, 4, 5, 6])
    eight = list(range(8))
    assert g.GetState(eight) is None
    assert eight == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 6, 7]
    five = [0] * 5
    with pytest.raises(IndexError, match="^list assignment index out of range$") as excinfo:
        g.GetState(five)
    assert module_entries(excinfo) == ["tavlin.Tavlin.GetState"]
    assert five == [1.0, 2.0, 3.0, 4.0, 5.0]
    with pytest.raises(TypeError):
        g.GetState((0,) * 6)
    mapping = {}
    g.GetState(mapping)
    assert mapping == {0: 1.0, 1: 2.0, 2: 3.0, 3: 4.0, 4: 5.0, 5: 6.0}


class Drawing(object):
    """A target whose item assignment draws from the stream it is given."""

    def __init__(self, g):
        self.g, self.items = g, {}

    def __setitem__(self, k, value):
        self.items[k] = value
        self.g.RandU01()


def test_get_state_hands_out_one_state():
    g = stream(seed=[1, 2, 3, 4, 5, 6])
    g.RandU01()
    model = M.Stream((1, 2, 3, 4, 5, 6))
    model.u01()
    target = Drawing(g)
    assert g.GetState(target) is None
    # The state as it stood when the call began, though the stream drew
    # between the assignments.
    assert [target.items[k] for k in range(6)] == [float(x) for x in model.Cg]
    model.draws(6)
    assert state(g) == [float(x) for x in model.Cg]


@pytest.mark.parametrize("name, title", [("g1", " g1"), ("", ""), (None, ""), ("a b", " a b")])
def test_reports_byte_for_byte(capsys, name, title):
    g = stream(name=name)
    capsys.readouterr()
    g.WriteState()
    assert capsys.readouterr().out == (
        "The current state of the Tavlin%s:\n   Cg = { 12345, 12345, 12345, 12345, 12345, 12345 }\n\n\n" % title
    )
    g.WriteStateFull()
    assert capsys.readouterr().out == (
        "The Tavlin%s:\n"
        "Anti = False\n"
        "IncPrec = False\n"
        "   Ig = { 12345, 12345, 12345, 12345, 12345, 12345 }\n"
        "   Bg = { 12345, 12345, 12345, 12345, 12345, 12345 }\n"
        "   Cg = { 12345, 12345, 12345, 12345, 12345, 12345 }\n\n" % title
    )


def test_full_report_after_moves(capsys):
    g = stream(seed=[1, 2, 3, 4, 5, 4294944442], anti=5, incprec=-1)
    g.ResetNextSubstream()
    g.RandU01()
    bg = [int(x) for x in M.jump((1, 2, 3, 4, 5, 4294944442), M.SUBSTREAM_STEPS)]
    cg = [int(x) for x in state(g)]

    def join(v):
        return ", ".join(str(x) for x in v)

    assert full_report(g, capsys) == (
        "The Tavlin t:\nAnti = True\nIncPrec = True\n"
        "   Ig = { 1, 2, 3, 4, 5, 4294944442 }\n"
        "   Bg = { %s }\n"
        "   Cg = { %s }\n\n" % (join(bg), join(cg))
    )


def test_reports_truncate_odd_entries(capsys):
    g = stream(seed=[-1, 2.5, -2.5, 1, 1, 1])
    capsys.readouterr()
    g.WriteState()
    assert capsys.readouterr().out.splitlines()[1] == "   Cg = { -1, 2, -2, 1, 1, 1 }"


@pytest.mark.parametrize("bad, cls", [(float("nan"), ValueError), (-float("inf"), OverflowError)])
@pytest.mark.parametrize("method", ["WriteState", "WriteStateFull"])
def test_report_of_a_state_that_cannot_print(capsys, method, bad, cls):
    g = tavlin.Tavlin("odd")
    g.SetSeed([bad] * 6)
    capsys.readouterr()
    with pytest.raises(cls) as excinfo:
        getattr(g, method)()
    assert module_entries(excinfo) == ["tavlin.Tavlin." + method]
    printed = capsys.readouterr().out
    assert printed == (
        "The current state of the Tavlin odd:\n"
        if method == "WriteState"
        else "The Tavlin odd:\nAnti = False\nIncPrec = False\n"
    )


def test_report_when_the_output_fails():
    class Broken(object):
        def write(self, text):
            raise Failure("disk full")

    import sys

    saved, sys.stdout = sys.stdout, Broken()
    try:
        with pytest.raises(Failure) as excinfo:
            tavlin.Tavlin("x").WriteState()
    finally:
        sys.stdout = saved
    assert module_entries(excinfo) == ["tavlin.Tavlin.WriteState"]


PRINT_KEPT = """
    import builtins, tavlin
    seen = []
    real = builtins.print
    builtins.print = lambda *a: seen.append(a)
    g = tavlin.Tavlin("g")
    g.WriteState()
    builtins.print = real
    g.WriteStateFull()
    tavlin.Tavlin().WriteState()
    real(len(seen), seen[0])
"""

PRINT_MISSING = """
    import builtins, tavlin
    real = builtins.print
    del builtins.print
    try:
        tavlin.Tavlin("g").WriteState()
    except AttributeError as exc:
        message = str(exc)
    builtins.print = real
    print(message)
    tavlin.Tavlin("g").WriteState()
"""


def test_print_is_looked_up_at_the_first_report_and_kept():
    rc, out, err = run_python(PRINT_KEPT)
    assert rc == 0, err
    assert out == "10 ('The current state of the Tavlin g:',)\n"


def test_a_missing_print_is_looked_up_again():
    rc, out, err = run_python(PRINT_MISSING)
    assert rc == 0, err
    lines = out.splitlines()
    assert "print" in lines[0]
    assert lines[1] == "The current state of the Tavlin g:" and lines[3:] == ["", ""]


# --- odd states never crash ---------------------------------------------------

# Entries a seed check lets through (below the moduli) and, through a pickled
# state, anything at all.
ODD_SEEDS = [float("nan"), -float("inf"), -1e300, -(2.0**70), -(2.0**63), 0.5]
ODD_STATES = ODD_SEEDS + [float("inf"), 1e300, 2.0**63, 2.0**53 + 2]


def odd_streams(bad, switch):
    g = stream(seed=[1, 2, 3, 4, 5, 6], anti=switch, incprec=switch)
    vector = [bad, 1, 2, 3, bad, 5]
    if bad in ODD_SEEDS or math.isnan(bad):
        g.SetSeed(vector)
        yield g
    if PY37:
        h = tavlin.Tavlin()
        h.__setstate__((switch, vector, vector, vector, switch, "odd"))
        yield h


@pytest.mark.parametrize("bad", ODD_STATES, ids=repr)
@pytest.mark.parametrize("switch", [0, 1])
def test_odd_states_give_floats_or_clean_errors(bad, switch):
    for g in odd_streams(bad, switch):
        for _ in range(5):
            assert isinstance(g.RandU01(), float)
            try:
                assert isinstance(g.RandInt(-(2**31), 2**31 - 1), int)
            except (ValueError, OverflowError):
                pass
            g.ResetNextSubstream()
        assert len(state(g)) == 6


class Wrapped(object):
    """Reads through the generic item protocol."""

    def __init__(self, values):
        self.values = values

    def __getitem__(self, k):
        return self.values[k]


@pytest.mark.parametrize(
    "seed",
    [
        [1, 2, 3, 4, 5, 6],
        [4294967086, 0, 0, 4294944442, 0, 0],
        [4294967087, 0, 0, 0, 0, 0],
        [0, 0, 0, 1, 1, 1],
        [1, 1, 1, 0, 0.0, -0.0],
        [2**62, 1, 1, 1, 1, 1],
        [-(2**63), 1, 1, 1, 1, 1],
        [2**53 + 1, 1, 1, 1, 1, 1],
        [-(2**60) - 1, 5, 5, 5, 5, 5],
        [float("nan")] * 6,
        [0.5, -0.0, 1e-300, 4294944442.5, 4294944443.0, 1],
        [1, 1, 1, 1, 1, 4294944443],
        # Either side of the 64 bits the shortcut reads integers in.
        [2**63 - 1, 1, 1, 1, 1, 1],
        [2**63, 1, 1, 1, 1, 1],
        [-(2**63) - 1, 7, 7, 7, 7, 7],
        [1, 1, 1, 1, 1, -(2**64)],
        [0, 0, 0, 0, 0, 2**64],
        [True, False, 1, 1, 1, 1],
    ],
    ids=repr,
)
def test_plain_and_generic_seeds_agree(seed):
    """Lists and tuples of plain numbers take a shortcut; wrapped they go
    through the generic reads. Both must give the same outcome."""
    outcomes = []
    # Subclass entries are compared through the number protocol, not read
    # directly.
    subclassed = [SubInt(x) if type(x) is int else SubFloat(x) for x in seed]
    for container in (list(seed), tuple(seed), Wrapped(list(seed)), subclassed):
        g = stream(seed=[9] * 6)
        try:
            g.SetSeed(container)
            outcomes.append(("ok", [repr(x) for x in state(g)]))
        except RuntimeError as exc:
            outcomes.append(("error", str(exc), module_entries(exc), state(g)))
    assert outcomes[0] == outcomes[1] == outcomes[2] == outcomes[3]


class SubInt(int):
    pass


class SubFloat(float):
    pass


@pytest.mark.parametrize("switches", [(0, 0), (1, 0), (0, 1), (-1, 7)], ids=repr)
@pytest.mark.parametrize("bad", [12345, float("nan"), -float("inf"), -1e300, -(2.0**70)], ids=repr)
def test_rand_int_shortcut_matches_the_generic_path(bad, switches):
    """The class itself draws directly; a subclass goes through its RandU01
    attribute and the number protocol. Same values, same errors."""

    class Sub(tavlin.Tavlin):
        pass

    outcomes = []
    for g in (tavlin.Tavlin(), Sub()):
        g.SetSeed([bad, 1, 2, 3, bad, 5])
        g.SetAntithetic(switches[0])
        g.IncreasedPrecis(switches[1])
        seen = []
        for i, j in [(1, 6), (-(2**31), 2**31 - 1), (5, 0)] * 3:
            try:
                seen.append(g.RandInt(i, j))
            except Exception as exc:
                seen.append((type(exc), str(exc)))
        outcomes.append(seen)
    assert outcomes[0] == outcomes[1]
