"""A stream of residues takes the integer step, any other state the steps in
doubles; which one runs is decided where the state is stored. Every way of
storing a state must choose right, in both directions: the draws are
compared with the exact model for residues and with the steps in doubles,
written out here in Python floats, for odd states."""

import math

import pytest

import tavlin
import tavlinx
import model as M
from support import PY37, state

A12, A13N, A21, A23N = 1403580.0, 810728.0, 527612.0, 1370589.0


def reduce(p, m):
    p = p - float(math.trunc(p / m)) * m
    return p + m if p < 0.0 else p


def double_draws(cg, n, anti, incprec):
    """The steps in doubles of the draw, for finite entries of moderate size."""
    g = list(cg)

    def u01():
        p1 = reduce(A12 * g[1] - A13N * g[0], float(M.M1))
        g[0:3] = [g[1], g[2], p1]
        p2 = reduce(A21 * g[5] - A23N * g[3], float(M.M2))
        g[3:6] = [g[4], g[5], p2]
        d = p1 - p2
        u = (d if p1 > p2 else d + M.M1) * M.NORM
        return 1.0 - u if anti else u

    out = []
    for _ in range(n):
        u = u01()
        out.append(M.join_precise(u, u01(), anti) if incprec else u)
    return out, g


RESIDUES = [0, 4294967086, 3, 4294944442, 0, 5]
# Odd states the seed check lets through, and (pickled) ones it would refuse.
ODD_SEEDS = [[-1, 2.5, 3, 4, 5, 6], [7, 8, 9, -0.0, 0, 1], [1, 1, 1, 1, 4294944442.5, 2]]
ODD_PICKLED = [[4294967087, 1, 2, 3, 4, 5], [1, 2, 3, 4, 5, 4294944443], [2.0**40, 5, 5, 5, 5, 5]]


def is_residues(cg):
    return (
        all(float(x).is_integer() and math.copysign(1.0, x) > 0 for x in cg)
        and all(0 <= x < M.M1 for x in cg[:3])
        and all(0 <= x < M.M2 for x in cg[3:])
    )


def expected(cg, n, anti, incprec):
    if is_residues(cg):
        model = M.Stream([int(x) for x in cg])
        model.anti, model.incprec = bool(anti), bool(incprec)
        return model.draws(n), [float(x) for x in model.Cg]
    return double_draws([float(x) for x in cg], n, anti, incprec)


def check(g, cg, anti, incprec, n=30):
    want, after = expected(cg, n, anti, incprec)
    assert [g.RandU01() for _ in range(n)] == want
    assert [repr(x) for x in state(g)] == [repr(x) for x in after]


def restore(g, bg, cg, ig):
    fields = g.__reduce__()[2]
    g.__setstate__((fields[0], [float(x) for x in bg], [float(x) for x in cg], [float(x) for x in ig], fields[4], "s"))


def other_kind(cg):
    return ODD_SEEDS[0] if is_residues(cg) else RESIDUES


def writers():
    """(name, function storing `cg` as a stream's current state, the
    states it takes). Where pickling exists, the resets start from a
    current state of the other kind."""

    def set_seed(g, cg):
        g.SetSeed(cg)

    def start_stream(g, cg):
        if PY37:
            restore(g, other_kind(cg), other_kind(cg), cg)
        else:
            g.SetSeed(cg)
            g.RandU01()
        g.ResetStartStream()

    def start_substream(g, cg):
        if PY37:
            restore(g, cg, other_kind(cg), other_kind(cg))
        else:
            g.SetSeed(cg)
            g.RandU01()
        g.ResetStartSubstream()

    def setstate(g, cg):
        restore(g, other_kind(cg), cg, other_kind(cg))

    def random_setstate(g, cg):
        r = tavlinx.Random(g)
        tag, (_, bg, ig, anti, incprec), gauss_next, pool = r.getstate()
        for current in (ODD_SEEDS[1] if is_residues(cg) else RESIDUES, cg):
            r.setstate((tag, (tuple(float(x) for x in current), bg, ig, anti, incprec), gauss_next, pool))

    seeds = [RESIDUES] + ODD_SEEDS
    stored = seeds + ([] if not PY37 else ODD_PICKLED)
    found = [
        ("SetSeed", set_seed, seeds),
        ("ResetStartStream", start_stream, stored),
        ("ResetStartSubstream", start_substream, stored),
        # The consumers' setters take only states the generator reaches,
        # where -0.0 counts as 0: the steps in doubles, all the same.
        ("tavlinx.Random.setstate", random_setstate, [RESIDUES, ODD_SEEDS[1]]),
    ]
    if PY37:
        found.append(("__setstate__", setstate, seeds + ODD_PICKLED))
    return found


@pytest.mark.parametrize("anti, incprec", [(0, 0), (1, 0), (0, 1), (1, 1)])
@pytest.mark.parametrize("write, states", [pytest.param(w, s, id=n) for n, w, s in writers()])
def test_every_writer_chooses_the_step(write, states, anti, incprec):
    # Residues after odd states and odd after residues: a choice left over
    # from the state before would show.
    for cg in states + [RESIDUES] + states[::-1]:
        g = tavlin.Tavlin("s")
        g.SetAntithetic(anti)
        g.IncreasedPrecis(incprec)
        write(g, cg)
        check(g, cg, anti, incprec)


def test_construction_and_next_substream_take_residues():
    tavlin.SetPackageSeed(RESIDUES)
    g = tavlin.Tavlin("s")
    check(g, RESIDUES, 0, 0)
    g.SetSeed(ODD_SEEDS[0])
    g.ResetNextSubstream()
    jumped = state(g)
    # The jump of an odd start stays odd here; the draws must follow it.
    assert not all(x.is_integer() for x in jumped)
    check(g, jumped, 0, 0)
    tavlin.SetPackageSeed([12345] * 6)
