"""Seeds of the generator from one number (tavlinx._seeding.seed_vector):
the rule pinned by known values, validity, determinism, and the checks of
six numbers given as they are."""

import hashlib
import itertools

import pytest

import tavlin
from tavlinx import _seeding
from tavlinx._seeding import seed_vector

M1, M2 = 4294967087, 4294944443

KNOWN = {
    0: (3019741503, 3431796373, 3252572743, 3986317579, 3832996606, 2054382739),
    1: (4152255482, 3462372573, 2509120709, 3244711807, 1921661188, 289944838),
    2026: (1179582598, 845469582, 4286077682, 506044503, 3859372721, 103400296),
    2**200: (1821520221, 4061016589, 4133677813, 848877064, 231010211, 3323813585),
}


def valid(v):
    return (
        len(v) == 6
        and all(type(x) is int for x in v)
        and all(0 <= x < M1 for x in v[:3])
        and all(0 <= x < M2 for x in v[3:])
        and any(v[:3])
        and any(v[3:])
    )


@pytest.mark.parametrize("n", sorted(KNOWN))
def test_int_seeds_are_pinned(n):
    assert seed_vector(n) == KNOWN[n]
    g = tavlin.Tavlin()
    g.SetSeed(list(seed_vector(n)))  # accepted as it stands


def test_the_first_digest_is_read_as_documented():
    # seed_vector(0): the encoding of 0 is no bytes at all.
    digest = hashlib.sha256(b"tavlinx.seed_vector/1\x00" + bytes(8) + bytes(8)).digest()
    words = [int.from_bytes(digest[k : k + 4], "big") for k in range(0, 32, 4)]
    assert all(w < M2 for w in words[:6])  # no rejection in this one
    assert seed_vector(0) == tuple(words[:6])


def test_many_ints_give_valid_distinct_seeds():
    seeds = [seed_vector(n) for n in itertools.chain(range(2000), [2**64 - 1, 2**64, 10**100])]
    assert all(valid(v) for v in seeds)
    assert len(set(seeds)) == len(seeds)
    assert seed_vector(12345) == seed_vector(12345)


def test_rejection_skips_words_and_redraws_a_zero_half():
    words = iter(
        [
            M1,
            0xFFFFFFFF,
            0,
            0,
            0,  # one word too big, one more, then a zero half
            7,
            M1 - 1,
            0,
            M2,
            M2 + 1,
            5,
            0,
            M2 - 1,
        ]
    )
    assert _seeding._from_words(words) == (7, M1 - 1, 0, 5, 0, M2 - 1)


def test_numpy_integers_count_as_ints():
    np = pytest.importorskip("numpy")
    assert seed_vector(np.int64(2026)) == KNOWN[2026]
    assert seed_vector(np.uint8(1)) == KNOWN[1]


def test_seed_sequences():
    np = pytest.importorskip("numpy")
    ss = np.random.SeedSequence(2026)
    v = seed_vector(ss)
    assert v == (2727543821, 2207150826, 508070823, 1505698380, 1703033196, 1600338967)
    assert seed_vector(np.random.SeedSequence(2026)) == v
    children = [seed_vector(c) for c in ss.spawn(50)]
    assert all(valid(c) for c in children) and len(set(children + [v])) == 51
    # The rule reads words in order: a longer request starts with a shorter one's.
    assert list(ss.generate_state(16, np.uint32)) == list(ss.generate_state(64, np.uint32)[:16])


def test_six_numbers_are_checked_and_kept():
    assert seed_vector([1, 2, 3, 4, 5, 6]) == (1, 2, 3, 4, 5, 6)
    assert seed_vector((M1 - 1, 0, 0, 0.0, 0, float(M2 - 1))) == (M1 - 1, 0, 0, 0, 0, M2 - 1)
    assert all(type(x) is int for x in seed_vector([1.0] * 6))


@pytest.mark.parametrize(
    "seed, error, text",
    [
        (-1, ValueError, "seed must be an int >= 0, got -1"),
        (True, TypeError, "seed must be an int >= 0, a numpy SeedSequence or six numbers, not bool"),
        (None, TypeError, "seed must be an int >= 0, a numpy SeedSequence or six numbers, not NoneType"),
        (1.5, TypeError, "seed must be an int >= 0, a numpy SeedSequence or six numbers, not float"),
        ("123456", TypeError, "seed must be an int >= 0, a numpy SeedSequence or six numbers, not str"),
        ([1, 2, 3, 4, 5], ValueError, "seed must have six entries, got 5"),
        (itertools.count(1), ValueError, "seed must have six entries, got more"),
        ([M1, 1, 1, 1, 1, 1], ValueError, "seed[0] = 4294967087 is not in [0, 4294967087)"),
        ([1, 1, 1, 1, 1, M2], ValueError, "seed[5] = 4294944443 is not in [0, 4294944443)"),
        ([1, 1, 1, 1, -1, 1], ValueError, "seed[4] = -1 is not in [0, 4294944443)"),
        ([0, 0, 0, 1, 1, 1], ValueError, "seed[0:3] is all zero: each half of a seed needs a nonzero entry"),
        ([1, 0, 0, 0, 0, 0], ValueError, "seed[3:6] is all zero: each half of a seed needs a nonzero entry"),
        ([1, 1, 1.5, 1, 1, 1], ValueError, "seed[2] = 1.5 is not an integer"),
        ([1, 1, 1, float("nan"), 1, 1], ValueError, "seed[3] = nan is not an integer"),
        ([1, 1, 1, 1, "1", 1], TypeError, "seed entries must be ints or whole floats, got str"),
        ([1, 1, 1, 1, True, 1], TypeError, "seed entries must be ints or whole floats, got bool"),
    ],
)
def test_errors(seed, error, text):
    with pytest.raises(error) as e:
        seed_vector(seed)
    assert str(e.value) == text
