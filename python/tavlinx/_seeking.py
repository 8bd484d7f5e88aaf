"""Seeking: any step, substream or stream start in O(log n) exact matrix
products, forwards or backwards, without drawing.

The jumps are exact only from states of the generator itself: six integers,
the first three in [0, 4294967087), the last three in [0, 4294944443); an
entry of -0.0 is the integer 0 here, as it is to ``SetSeed`` and the draws.
A stream that was given another state (NaN, fractions or negative entries,
which ``SetSeed`` lets through) is refused with ``ValueError``; the
recurrences in doubles take such states somewhere no matrix power reaches.
"""

import typing
from typing import Iterable, Optional

import tavlin

from . import _arguments, _core
from ._arguments import Seed


def advance(stream: tavlin.Tavlin, n: "typing.SupportsIndex") -> None:
    """Moves the current state of `stream` by `n` steps of the generator.

    `n` is any int; a negative `n` moves back, and ``advance(s, -n)`` undoes
    ``advance(s, n)``. For ``n >= 0`` the stream ends where `n` calls of
    ``RandU01()`` with increased precision off would leave it. Only the
    current state moves: the starts of the substream and of the stream stay.

    Returns None. Raises TypeError when `stream` is not a ``tavlin.Tavlin``
    or `n` not an int, and ValueError when the current state is not one the
    generator reaches (six integers, the first three below 4294967087, the
    last three below 4294944443: see "Odd states" on the documentation's
    page on seeding); the stream is then unchanged.
    """
    _core.advance(stream, n)


def substream(stream: tavlin.Tavlin, k: "typing.SupportsIndex") -> None:
    """Puts `stream` at the start of its `k`-th substream (``k >= 0``, of any
    size; 0 is the stream's start).

    The substream start and the current state both become the stream's
    start moved ``k * 2**76`` steps, as ``ResetStartStream()`` followed by
    `k` calls of ``ResetNextSubstream()`` would. The stream's start and its
    switches stay as they are.

    Returns None. Raises TypeError for a stream or `k` of the wrong type,
    ValueError for a negative `k` or a stream start that is not a state of
    the generator; the stream is then unchanged.
    """
    _core.substream(stream, k)


def stream_seed(k: "typing.SupportsIndex", seed: Optional[Iterable[float]] = None) -> Seed:
    """The start of the `k`-th stream after `seed`, as six ints.

    ``stream_seed(0, s)`` is `s` itself and ``stream_seed(1, s)`` is where
    the stream created after one created at `s` starts (2**127 steps on);
    `k` may be of any size, and a negative `k` goes back. `seed` is six
    integers (ints, or floats with whole values as ``GetState`` gives
    them, never bools): the first three in [0, 4294967087), the last
    three in [0, 4294944443), neither half all zero, checked by the rule
    every seed of tavlinx follows (``tavlinx.seed`` takes the same six
    numbers).

    Without `seed`, the current package seed is used: ``stream_seed(k)`` is
    where the `k`-th stream created from now on will start (0: the next
    one). The package
    seed is only read: whether this returns or raises, it stays where it
    was.

    Returns a tuple of six ints, fit for ``SetSeed`` and ``SetPackageSeed``.
    Raises TypeError for arguments of the wrong type and ValueError for a
    seed (or package seed) that is not a state of the generator. No stream
    moves.
    """
    return _core.stream_seed(k, None if seed is None else _arguments.six_numbers(seed))
