"""Seeds of the generator from one number: six integers derived by a fixed
rule that is the same on every platform and every Python from 3.6 on.

A seed of the generator is six integers, the first three in [0, m1), the
last three in [0, m2) (m1 = 4294967087, m2 = 4294944443), neither half all
zero. ``seed_vector`` makes one from

- an int ``n >= 0``: from SHA-256 digests, without numpy (see
  ``seed_vector`` for the exact encoding);
- a ``numpy.random.SeedSequence`` (or any numpy ``ISeedSequence``): from
  the 32-bit words of its ``generate_state``, so its entropy and its spawn
  key both decide the seed, and children of one sequence get different
  seeds;
- six numbers: checked and returned as they are.

Both derivations read 32-bit words in order and fill the six entries by
rejection: an entry takes the next word that is below its modulus (a word
at or above it is skipped), and a half that comes out all zero is drawn
again from the words that follow. Each entry is thus exactly uniform on its
range given uniform words.
"""

import hashlib
import itertools
import math
import operator
import sys
from typing import Any, Iterator, List, Tuple, cast

Seed = Tuple[int, int, int, int, int, int]

M1 = 4294967087
M2 = 4294944443

# The fixed prefix of every message hashed for an int seed: naming the rule
# and its version keeps other uses of SHA-256 on the same int apart.
_TAG = b"tavlinx.seed_vector/1\x00"


def _hash_words(n: int) -> Iterator[int]:
    """The 32-bit words for the int `n`: the digests of
    ``_TAG + len(b) (8 bytes, big-endian) + b + counter (8 bytes,
    big-endian)`` for counter = 0, 1, 2, ..., where `b` is `n` in the fewest
    big-endian bytes (none for 0), each digest read as eight big-endian
    32-bit words."""
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    prefix = _TAG + len(body).to_bytes(8, "big") + body
    for counter in itertools.count():
        digest = hashlib.sha256(prefix + counter.to_bytes(8, "big")).digest()
        for k in range(0, 32, 4):
            yield int.from_bytes(digest[k : k + 4], "big")


def _sequence_words(seq: Any) -> Iterator[int]:
    """The words ``seq.generate_state(n, numpy.uint32)`` in order. numpy
    computes them one after the other from the pool, so the first words of a
    longer request are those of a shorter one: asking again for more gives
    the same words before the new ones."""
    import numpy as np

    have = 0
    n = 16
    while True:
        words = seq.generate_state(n, np.uint32)
        for w in words[have:]:
            yield int(w)
        have = n
        n *= 2


def _from_words(words: Iterator[int]) -> Seed:
    def half(m: int) -> Tuple[int, int, int]:
        while True:
            entries = []  # type: List[int]
            while len(entries) < 3:
                w = next(words)
                if w < m:
                    entries.append(w)
            if any(entries):
                return entries[0], entries[1], entries[2]

    a, b, c = half(M1)
    d, e, f = half(M2)
    return a, b, c, d, e, f


def _is_seed_sequence(seed: object) -> bool:
    # No SeedSequence can exist unless numpy is imported already.
    np = sys.modules.get("numpy")
    if np is None:
        return False
    base = getattr(getattr(getattr(np, "random", None), "bit_generator", None), "ISeedSequence", None)
    if base is None:
        base = getattr(getattr(np, "random", None), "SeedSequence", None)
    return base is not None and isinstance(seed, base)


def _entry(x: object, k: int) -> int:
    if isinstance(x, float):
        if not (math.isfinite(x) and x.is_integer()):
            raise ValueError("seed[%d] = %r is not an integer" % (k, x))
        return int(x)
    if isinstance(x, bool):
        raise TypeError("seed entries must be ints or whole floats, got bool")
    try:
        return operator.index(cast(Any, x))
    except TypeError:
        raise TypeError("seed entries must be ints or whole floats, got %s" % type(x).__name__) from None


def _checked(seed: object) -> Seed:
    if isinstance(seed, (str, bytes, bytearray)) or not hasattr(seed, "__iter__"):
        raise TypeError("seed must be an int >= 0, a numpy SeedSequence or six numbers, not %s" % type(seed).__name__)
    # Never more than seven reads: an endless iterable stops here.
    entries = tuple(itertools.islice(iter(cast(Any, seed)), 7))
    if len(entries) != 6:
        raise ValueError("seed must have six entries, got %s" % (len(entries) if len(entries) < 7 else "more"))
    v = [_entry(x, k) for k, x in enumerate(entries)]
    for k, x in enumerate(v):
        m = M1 if k < 3 else M2
        if not 0 <= x < m:
            raise ValueError("seed[%d] = %d is not in [0, %d)" % (k, x, m))
    if not any(v[:3]):
        raise ValueError("seed[0:3] must not be all zero")
    if not any(v[3:]):
        raise ValueError("seed[3:6] must not be all zero")
    return v[0], v[1], v[2], v[3], v[4], v[5]


def seed_vector(seed: object) -> Seed:
    """A seed of the generator (six ints, fit for ``SetSeed`` and
    ``SetPackageSeed``) made from `seed`:

    - an int ``n >= 0`` (not a bool): the words of SHA-256 over a fixed
      encoding of `n` (``_TAG``, the length of `n`'s big-endian bytes in 8
      bytes, those bytes, an 8-byte block counter from 0), eight big-endian
      32-bit words per digest; no numpy needed, and the same everywhere;
    - a numpy ``SeedSequence`` (any ``ISeedSequence``): the words of its
      ``generate_state(n, numpy.uint32)``, read in order;
    - six numbers (ints, or floats with whole values): checked and returned
      as ints.

    From words, the first three entries take, in order, the next words
    below 4294967087 and the last three the next words below 4294944443; a
    half that comes out all zero is drawn again from the words after it.
    Equal inputs give equal seeds; ``seed_vector(0)`` is
    ``(3019741503, 3431796373, 3252572743, 3986317579, 3832996606, 2054382739)``.

    Raises TypeError for another type and ValueError for a negative int or
    six numbers that are not a seed of the generator.
    """
    if isinstance(seed, bool):
        raise TypeError("seed must be an int >= 0, a numpy SeedSequence or six numbers, not bool")
    if _is_seed_sequence(seed):
        return _from_words(_sequence_words(seed))
    if not hasattr(seed, "__iter__") and hasattr(type(seed), "__index__"):
        n = operator.index(cast(Any, seed))  # an int, or numpy's integer scalars
        if n < 0:
            raise ValueError("seed must be an int >= 0, got %d" % n)
        return _from_words(_hash_words(n))
    return _checked(seed)


def seed(seed: object) -> Seed:
    """Puts the package seed (where the next new stream starts) at
    ``seed_vector(seed)``, a place derived from `seed` by a fixed rule: an
    int ``n >= 0`` by SHA-256 (no numpy needed), a numpy ``SeedSequence``
    by its words, six numbers as they are. A study that starts with
    ``tavlinx.seed(2026)`` then creates the same streams on every run and
    platform, each 2**127 steps after the one before; different ints give
    places far apart in the generator's period of about 2**191.

    ``tavlinx.seed(numpy.random.SeedSequence(n))`` is where
    ``tavlinx.BitGenerator(n)``'s stream starts. ``tavlin.SetPackageSeed``
    stays as it is: this calls it with the six numbers.

    Returns the six ints. Raises as ``seed_vector`` does, with the package
    seed unchanged.
    """
    import tavlin

    vector = seed_vector(seed)
    tavlin.SetPackageSeed(list(vector))
    return vector
