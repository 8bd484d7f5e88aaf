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
from typing import Any, Iterator, List, Tuple

from . import _arguments
from ._arguments import M1, M2, Seed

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
            entries: List[int] = []
            while len(entries) < 3:
                w = next(words)
                if w < m:
                    entries.append(w)
            if any(entries):
                return entries[0], entries[1], entries[2]

    a, b, c = half(M1)
    d, e, f = half(M2)
    return a, b, c, d, e, f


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
    n = _arguments.natural(seed, _arguments.SEED_TYPES)
    if n is not None:
        return _from_words(_hash_words(n))
    if _arguments.is_seed_sequence(seed):
        return _from_words(_sequence_words(seed))
    return _arguments.six_numbers(seed, _arguments.SEED_TYPES)


def seed(seed: object) -> Seed:
    """Puts the package seed (where the next new stream starts) at six
    numbers derived from `seed` by a fixed rule: an int ``n >= 0`` (not a
    bool) by SHA-256 over a fixed encoding of `n` (no numpy needed), a
    numpy ``SeedSequence`` by the 32-bit words of its ``generate_state``,
    six numbers (ints, or floats with whole values) as they are. From
    words, each entry takes the next word below its modulus, and a half
    that comes out all zero is drawn again. A study that starts with
    ``tavlinx.seed(2026)`` then creates the same streams on every run and
    platform, each 2**127 steps after the one before; different ints give
    places far apart in the generator's period of about 2**191.

    ``tavlinx.seed(numpy.random.SeedSequence(n))`` is where
    ``tavlinx.BitGenerator(n)``'s stream starts. ``tavlin.SetPackageSeed``
    stays as it is: this calls it with the six numbers.

    Returns the six ints. Raises TypeError for another type and
    ValueError for a negative int or six numbers that are not a seed of
    the generator, with the package seed unchanged. The documentation's
    page on seeding compares the ways to seed, and gives the chance that
    the streams of two seeds overlap.
    """
    import tavlin

    vector = seed_vector(seed)
    tavlin.SetPackageSeed(list(vector))
    return vector
