"""Helpers for the tests of tavlinx: streams at a given state, loops of
RandU01 to compare with, and the kernels to run them with."""

import math
import struct

import pytest

import tavlin
from tavlinx import _core

try:
    import numpy
except ImportError:  # the buffer entry points are tested without it
    numpy = None

needs_numpy = pytest.mark.skipif(numpy is None, reason="numpy does not install on this interpreter")

NAN = float("nan")
# States the recurrences never reach, which the double arithmetic still
# defines: NaN, negative, fractional, huge entries, and mixtures.
ODD_STATES = {
    "nan": (NAN,) * 6,
    "negative": (-1.0, -2.0, -3.0e9, -4.0, -5.0, -6.0e9),
    "fractional": (1.5, 2.25, 3.125, 4.5, 5.75, 6.875),
    "huge": (1e300, -1e300, 1e18, 2.0**60, 1e20, 3.0**40),
    "infinite": (math.inf, 1.0, 2.0, 3.0, -math.inf, 5.0),
    "above the moduli": (4294967087.0, 4294967088.0, 9e9, 4294944443.0, 4294944444.0, 8e9),
    "mixed": (1.0, NAN, 2.5, -7.0, 1e200, 12345.0),
}
VALID_STATE = (12345.0,) * 6
SWITCHES = [(0, 0), (1, 0), (0, 1), (3, -2)]  # (antithetic, increased precision)


M1, M2 = 4294967087, 4294944443


def fault(vector):
    """What a consumer finds wrong with a vector, as its refusal says it, or
    None for a state the generator reaches from a valid seed."""
    for k, x in enumerate(vector):
        m = M1 if k < 3 else M2
        if not (x == x and 0 <= x < m and float(x).is_integer()):
            return (
                "has entry %d = %r, not an integer in [0, %d): the generator never reaches such a state, and "
                "from some (NaN, infinite or huge entries, multiples of the moduli) every draw gives the same "
                "value, so rejection loops (numpy's integers and gamma, random's normalvariate) would never end"
                % (k, float(x), m)
            )
    if all(x == 0 for x in vector):
        return (
            "is all zero: every draw would give the same value, and rejection loops (numpy's integers and gamma, "
            "random's normalvariate) would never end"
        )
    for half in (0, 3):
        if all(x == 0 for x in vector[half : half + 3]):
            return (
                "has entries %d to %d all zero: the generator never reaches such a state (SetSeed refuses such a "
                "seed), and its draws would come from the other half's recurrence alone" % (half, half + 2)
            )
    return None


def refusal(who, vector, what):
    """A consumer's refusal of a stream (`who` builds on it) or of a state
    being set (`who` None) whose `vector` has the fault `what`."""
    if who is None:
        return "cannot set a state whose %s %s; set a state read from a seeded stream" % (vector, what)
    return (
        "%s cannot draw from a stream whose %s %s; seed the stream first (SetSeed) or make it with tavlin.Tavlin()"
        % (
            who,
            vector,
            what,
        )
    )


def store(g, cg, bg=None, ig=None, anti=0, incp=0):
    """Puts the vectors into g (`bg` and `ig` default to `cg`). A state the
    generator reaches goes through _core.set_state; the consumers' setters
    refuse any other, so those go through tavlin's own stores, which take
    them: __setstate__ from 3.7 on, before that SetSeed, for what its
    check lets through and only as all three vectors (else the test is
    skipped: no call can store such a state there)."""
    alike = bg is None and ig is None
    cg, bg, ig = (tuple(float(x) for x in v) for v in (cg, cg if bg is None else bg, cg if ig is None else ig))
    if not any(fault(v) for v in (cg, bg, ig)):
        _core.set_state(g, (cg, bg, ig, anti, incp))
    elif hasattr(g, "__setstate__"):
        reduced = g.__reduce__()
        name = (reduced[2] if len(reduced) == 3 else reduced[1][2])[5]
        g.__setstate__((anti, list(bg), list(cg), list(ig), incp, name))
    else:
        try:
            if not alike:
                raise RuntimeError
            g.SetSeed(list(cg))
        except RuntimeError:
            pytest.skip("no call stores this state before 3.7")
        g.SetAntithetic(anti)
        g.IncreasedPrecis(incp)


def at(state, anti=0, incp=0, cls=tavlin.Tavlin):
    """A stream standing at `state` (all three vectors) with these switches."""
    g = cls("twin")
    store(g, state, anti=anti, incp=incp)
    return g


def twins(state=VALID_STATE, anti=0, incp=0, cls=tavlin.Tavlin):
    return at(state, anti, incp, cls), at(state, anti, incp)


def fields(g):
    """Every field a draw may touch, exactly (NaN and signed zeros included)."""
    cg, bg, ig, anti, incp = _core.get_state(g)
    return struct.pack("<18d", *(cg + bg + ig)), anti, incp


def bits(values):
    return struct.pack("<%dd" % len(values), *values)


def draws(g, n):
    return [g.RandU01() for _ in range(n)]


def zero_text(who, vector):
    """The refusal of a state with an all-zero vector: by `who` building on
    a stream, or (None) by a state setter."""
    why = (
        "every draw would give the same value, and rejection loops (numpy's integers and gamma, "
        "random's normalvariate) would never end"
    )
    if who is None:
        return "cannot set a state whose %s is all zero: %s; set a state read from a seeded stream" % (vector, why)
    return (
        "%s cannot draw from a stream whose %s is all zero: %s; seed the stream first (SetSeed) or make it with tavlin.Tavlin()"
        % (
            who,
            vector,
            why,
        )
    )


KERNELS = ["portable", "avx2"]


@pytest.fixture(params=["active"] + KERNELS)
def kernel(request):
    """Runs a test with the kernel chosen at import, then with each one forced."""
    name = request.param
    if name == "active":
        yield name
        return
    use = getattr(_core, "_use_kernel", None)
    if use is None:
        pytest.skip("the %s kernel is not built yet (no tavlinx._core._use_kernel)" % name)
    try:
        available = use(name)
    except (ValueError, RuntimeError):
        available = False
    if not available:
        pytest.skip("this CPU or build has no %s kernel" % name)
    try:
        yield name
    finally:
        use("automatic")
