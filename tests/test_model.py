"""Self-tests of the reference model: it must be right before the module is
judged against it."""

import random
from fractions import Fraction

import pytest

import model as M

IDENTITY = ((1, 0, 0), (0, 1, 0), (0, 0, 1))


def test_constants():
    assert M.NORM == float(Fraction(1, M.M1 + 1))
    assert M.FACT == 5.960464477539063e-08
    assert M.A1[2] == (4294156359, 1403580, 0)
    assert M.A2[2] == (4293573854, 0, 527612)
    assert M.BELOW_ONE < 1.0 and M.BELOW_ONE + 2.0**-53 == 1.0


@pytest.mark.parametrize("a, m", [(M.A1, M.M1), (M.A2, M.M2)], ids=["A1", "A2"])
def test_each_component_has_full_period(a, m):
    # Order exactly m^3 - 1 = 2 * ((m - 1) / 2) * (m^2 + m + 1), whose three
    # factors are prime for both moduli: this pins every entry of the
    # one-step matrices, not just their first rows.
    order = m**3 - 1
    assert M.mat_pow(a, order, m) == IDENTITY
    for q in (2, (m - 1) // 2, m * m + m + 1):
        assert M.mat_pow(a, order // q, m) != IDENTITY


@pytest.mark.parametrize(
    "steps, component, first_row",
    [
        (2**76, 0, (82758667, 1871391091, 4127413238)),
        (2**76, 1, (1511326704, 3759209742, 1610795712)),
        (2**127, 0, (2427906178, 3580155704, 949770784)),
        (2**127, 1, (1464411153, 277697599, 1610723613)),
    ],
)
def test_jump_matrix_first_rows(steps, component, first_row):
    assert M.jump_matrices(steps)[component][0] == first_row


def test_second_stream_and_second_substream_starts():
    pkg = M.Package()
    first, second = pkg.new_stream(), pkg.new_stream()
    assert first.Cg == M.DEFAULT_SEED
    assert second.Cg == (3692455944, 1366884236, 2968912127, 335948734, 4161675175, 475798818)
    first.u01()
    first.reset_next_substream()
    assert first.Bg == first.Cg == (870504860, 2641697727, 884013853, 339352413, 2374306706, 3651603887)
    assert first.Ig == M.DEFAULT_SEED


def test_first_draws_from_default_seed():
    s = M.Stream()
    assert [s.u01() for _ in range(3)] == [0.12701112204657714, 0.3185275653967945, 0.3091860155832701]
    assert s.Cg == (3023790853, 3023790853, 3385359573, 2478282264, 1655725443, 2057415812)


@pytest.mark.parametrize(
    "anti, incprec, first",
    [
        (True, False, 0.8729888779534228),
        (False, True, 0.12701114103229952),
        (True, True, 0.8729888589677004),
    ],
)
def test_first_draw_with_switches(anti, incprec, first):
    s = M.Stream()
    s.anti, s.incprec = anti, incprec
    assert s.rand_u01() == first
    assert s.Cg == M.jump(M.DEFAULT_SEED, 2 if incprec else 1)


@pytest.mark.parametrize(
    "k1, k2",
    [
        (0, 5),
        (1, 1),
        (3, 4),
        pytest.param(2**76, 2**76, id="2^76-2^76"),
        pytest.param(2**127, 3 * 2**76 + 17, id="2^127-3*2^76+17"),
        pytest.param(5 * 2**127, 2**127, id="5*2^127-2^127"),
        pytest.param(12345678901234567, 2**200, id="odd-2^200"),
    ],
)
def test_jumps_compose(k1, k2):
    start = (1, 2, 3, 4, 5, 6)
    assert M.jump(start, k1 + k2) == M.jump(M.jump(start, k1), k2)


@pytest.mark.parametrize("k", [0, 1, 2, 3, 4, 10, 1000])
def test_jump_equals_single_steps(k):
    state = (M.M1 - 1, 0, 77, M.M2 - 1, 12, 0)
    want = state
    for _ in range(k):
        want = M.step(want)[0]
    assert M.jump(state, k) == want


def test_step_back_inverts_step():
    rng = random.Random(1)
    for _ in range(200):
        s = tuple([rng.randrange(M.M1) for _ in range(3)] + [rng.randrange(M.M2) for _ in range(3)])
        assert M.step_back(M.step(s)[0]) == s
        assert M.step(M.step_back(s))[0] == s


@pytest.mark.parametrize(
    "pairs",
    [
        [(0, 0)],
        [(M.M1 - 1, M.M2 - 1), (5, 5)],
        [(1, 0), (0, M.M2 - 1), (M.M2, 3)],
    ],
)
def test_seed_for_pairs_gives_the_pairs(pairs):
    state = M.seed_for_pairs(pairs)
    assert all(0 <= x < M.M1 for x in state[:3])
    assert all(0 <= x < M.M2 for x in state[3:])
    for p1, p2 in pairs:
        state, q1, q2 = M.step(state)
        assert (q1, q2) == (p1, p2)


def test_combine_range_ends():
    # p1 == p2 takes the "+ m1" branch and gives the largest value.
    assert M.combine(9, 9) == 0.9999999997671695 == float(M.M1) * M.NORM
    assert M.combine(10, 9) == M.NORM
    assert M.combine(0, M.M2 - 1) == float(M.M1 - M.M2 + 1) * M.NORM


def test_rounds_to_one_seed_triggers_the_case():
    seed = M.rounds_to_one_seed()
    assert all(0 <= x < M.M1 for x in seed[:3])
    assert all(0 <= x < M.M2 for x in seed[3:])
    raw = M.Stream(seed)
    raw.anti = True
    u, v = raw.u01(), raw.u01()
    s = u + (v - 1.0) * M.FACT
    assert s < 0.0 and s + 1.0 == 1.0
    assert M.join_precise(u, v, True, fix_one=False) == 1.0
    fixed = M.Stream(seed)
    fixed.anti = fixed.incprec = True
    assert fixed.rand_u01() == M.BELOW_ONE
    # The fix only replaces that one result: the state moved two steps.
    assert fixed.Cg == raw.Cg


def test_rounds_to_zero_seed_triggers_the_case():
    seed = M.rounds_to_zero_seed()
    s = M.Stream(seed)
    u, v = s.u01(), s.u01()
    assert u + v * M.FACT == 1.0
    s = M.Stream(seed)
    s.incprec = True
    assert s.rand_u01() == 0.0


@pytest.mark.parametrize("anti", [False, True])
@pytest.mark.parametrize("incprec", [False, True])
def test_bulk_draws_equal_single_draws(anti, incprec):
    seed = M.jump(M.DEFAULT_SEED, 3 * M.STREAM_STEPS)
    bulk, single = M.Stream(seed), M.Stream(seed)
    for s in (bulk, single):
        s.anti, s.incprec = anti, incprec
    assert bulk.draws(3000) == [single.rand_u01() for _ in range(3000)]
    assert bulk.Cg == single.Cg


def test_package_streams_are_stream_jumps_apart():
    seed = (1, 2, 3, 4, 5, 6)
    pkg = M.Package(seed)
    for k in range(4):
        assert pkg.new_stream().Cg == M.jump(seed, k * M.STREAM_STEPS)


def test_navigation_marks():
    s = M.Stream((11, 22, 33, 44, 55, 66))
    s.draws(7)
    s.reset_next_substream()
    s.draws(3)
    s.reset_next_substream()
    assert s.Bg == s.Cg == M.jump(s.Ig, 2 * M.SUBSTREAM_STEPS)
    first = s.draws(5)
    s.reset_start_substream()
    assert s.draws(5) == first
    s.reset_start_stream()
    assert s.Bg == s.Cg == s.Ig == (11, 22, 33, 44, 55, 66)


def test_rand_int_formula_ends():
    s = M.Stream(M.seed_for_pairs([(7, 7)]))
    # Largest ordinary value, full 32-bit span: the top bound is reached.
    assert s.rand_int(-(2**31), 2**31 - 1) == 2**31 - 1
    s = M.Stream()
    assert s.rand_int(1, 6) == 1
    assert s.rand_int(5, 4) == 5
