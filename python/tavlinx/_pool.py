"""A consumer's pool of digits (its words' leftover), as Python ints."""

from typing import Any, Tuple

from . import _core

_HALF = 2**64 - 1
EMPTY = (0, 1)


def pool_of(consumer: Any) -> Tuple[int, int]:
    """(value, range) of a tavlinx.BitGenerator's or tavlinx.Random's pool."""
    vh, vl, rh, rl = _core.word_pool(consumer)
    return (vh << 64 | vl, rh << 64 | rl)


def checked(pool: object, what: str) -> Tuple[int, int]:
    """A pool as a state gives it: two ints, 0 <= value < range < 2**128;
    TypeError or ValueError naming `what` otherwise."""
    if not isinstance(pool, (tuple, list)) or len(pool) != 2:
        raise TypeError("%s must be a pair of ints (value, range), got %s" % (what, type(pool).__name__))
    value, limit = pool
    if type(value) is not int or type(limit) is not int:
        raise TypeError("%s must be a pair of ints (value, range)" % what)
    if not 0 <= value < limit < 2**128:
        raise ValueError("%s must have 0 <= value < range < 2**128, got (%d, %d)" % (what, value, limit))
    return (value, limit)


def set_pool(consumer: Any, pool: Tuple[int, int]) -> None:
    """Stores a pool that checked() passed."""
    value, limit = pool
    _core.set_word_pool(consumer, value >> 64, value & _HALF, limit >> 64, limit & _HALF)
