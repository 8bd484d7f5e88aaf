"""The companion's arguments: one parser for every seed it takes, the checks
of counts and indices, and one text per rule. (The C side has the same
room in py/convert.hpp; what is checked here reaches it already checked.)

A seed, wherever the companion takes one (``tavlinx.seed``,
``stream_seed``, ``replicate(seed=)``, ``TaskStreams``,
``BitGenerator``), is one of:

- an int ``n >= 0``: a Python int or any integer with ``__index__``
  (numpy's integer scalars), never a bool;
- a numpy ``SeedSequence`` (any numpy ``ISeedSequence``);
- six numbers, a place of the generator itself: ints, or floats with
  whole values as ``GetState`` gives them (never bools), the first three
  in [0, 4294967087), the last three in [0, 4294944443), neither half all
  zero. ``BitGenerator`` reads a list, tuple, range or numpy array as
  numpy's bit generators do instead, as the entropy of a
  ``SeedSequence`` (numpy's own rules and messages).

Each rule has one text, so the same mistake reads the same wherever it is
made.
"""

import itertools
import math
import operator
import sys
from typing import Any, Optional, Tuple, cast

Seed = Tuple[int, int, int, int, int, int]

M1 = 4294967087
M2 = 4294944443

# One text per rule; "%s" stands for what is being checked, or the type.
NOT_AN_INT = "%s must be an int, got %s"
TOO_SMALL = "%s must be %d or more, got %d"
SEED_TYPES = "an int >= 0, a numpy SeedSequence or six numbers"
BIT_GENERATOR_SEED_TYPES = (
    "a tavlin.Tavlin stream, None, an int >= 0, a list or array of such ints (entropy) or a numpy SeedSequence"
)
NOT_A_SEED = "seed must be %s, not %s"
NEGATIVE_SEED = "seed must be an int >= 0, got %d"
SIX_ENTRIES = "seed must have six entries, got %s"
ENTRY_TYPE = "seed entries must be ints or whole floats, got %s"
NOT_WHOLE = "seed[%d] = %r is not an integer"
OUT_OF_RANGE = "seed[%d] = %d is not in [0, %d)"
ZERO_HALF = "seed[%d:%d] is all zero: each half of a seed needs a nonzero entry"

# What numpy's SeedSequence takes as entropy beside an int.
_ENTROPY_TYPES = (list, tuple, range)


def count(value: Any, what: str, least: int = 0) -> int:
    """`value` as an int of at least `least`: TypeError for a bool or what
    has no ``__index__``, ValueError below `least`."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(NOT_AN_INT % (what, type(value).__name__))
    number = operator.index(value)
    if number < least:
        raise ValueError(TOO_SMALL % (what, least, number))
    return number


def numpy_random() -> Any:
    """numpy.random if numpy is imported already, else None: no seed
    sequence can exist before it is."""
    np = sys.modules.get("numpy")
    return getattr(np, "random", None) if np is not None else None


def seed_sequence_base(random: Any) -> Any:
    """numpy's ISeedSequence (SeedSequence where it has none), found in
    SeedSequence's own module (bit_generator, _bit_generator in 1.18)."""
    module = sys.modules.get(random.SeedSequence.__module__)
    return getattr(module, "ISeedSequence", random.SeedSequence)


def is_seed_sequence(seed: object) -> bool:
    random = numpy_random()
    return random is not None and isinstance(seed, seed_sequence_base(random))


def is_entropy(seed: object) -> bool:
    """Whether numpy's SeedSequence would take `seed` as a sequence of
    entropy: a list, tuple, range or numpy array."""
    if isinstance(seed, _ENTROPY_TYPES):
        return True
    np = sys.modules.get("numpy")
    return np is not None and isinstance(seed, np.ndarray)


def natural(seed: object, takes: str) -> Optional[int]:
    """`seed` as an int >= 0 when it is one (not a bool, not iterable, with
    ``__index__``), None when it is not an int at all; ValueError for a
    negative one, TypeError naming `takes` for a bool."""
    if isinstance(seed, bool):
        raise TypeError(NOT_A_SEED % (takes, "bool"))
    if hasattr(seed, "__iter__") or not hasattr(type(seed), "__index__"):
        return None
    n = operator.index(cast(Any, seed))  # an int, or numpy's integer scalars
    if n < 0:
        raise ValueError(NEGATIVE_SEED % n)
    return n


def _entry(x: object, k: int) -> int:
    if isinstance(x, float):
        if not (math.isfinite(x) and x.is_integer()):
            raise ValueError(NOT_WHOLE % (k, x))
        return int(x)
    if isinstance(x, bool):
        raise TypeError(ENTRY_TYPE % "bool")
    try:
        return operator.index(cast(Any, x))
    except TypeError:
        raise TypeError(ENTRY_TYPE % type(x).__name__) from None


def six_numbers(seed: object, takes: str = "six numbers") -> Seed:
    """`seed` as six ints, a place of the generator: TypeError naming
    `takes` for what is no iterable (or is text), ValueError for another
    length or an entry out of its range, or a half all zero."""
    if isinstance(seed, (str, bytes, bytearray)):
        raise TypeError(NOT_A_SEED % (takes, type(seed).__name__))
    try:
        reader = iter(cast(Any, seed))
    except TypeError:
        raise TypeError(NOT_A_SEED % (takes, type(seed).__name__)) from None
    # Never more than seven reads: an object with __getitem__ alone
    # iterates for ever.
    entries = tuple(itertools.islice(reader, 7))
    if len(entries) != 6:
        raise ValueError(SIX_ENTRIES % (len(entries) if len(entries) < 7 else "more"))
    v = [_entry(x, k) for k, x in enumerate(entries)]
    for k, x in enumerate(v):
        m = M1 if k < 3 else M2
        if not 0 <= x < m:
            raise ValueError(OUT_OF_RANGE % (k, x, m))
    for half in (0, 3):
        if not any(v[half : half + 3]):
            raise ValueError(ZERO_HALF % (half, half + 3))
    return v[0], v[1], v[2], v[3], v[4], v[5]
