"""The standard library's random.Random on a tavlin stream."""

import random as _random
from typing import Any, Dict, Optional, Tuple, Type

import tavlin

from . import _core, _locks, _pool

# What getstate() returns first, so that setstate() knows its own states.
_STATE_TAG = "tavlinx.Random 2"
# States of earlier builds: no pool (they set an empty one).
_OLD_TAG = "tavlinx.Random 1"


class Random(_core.RandomBase, _random.Random):
    """``random.Random`` drawing from a tavlin stream.

    ``random()`` is the stream's ``RandU01()`` (switches included), so
    ``gauss``, ``expovariate``, ``uniform`` and every other method built on
    it draw from the stream, interleaved with the stream's own calls in one
    sequence. ``getrandbits(k)`` takes ceil(k / 32) 32-bit words, laid out
    as ``random.Random`` lays out its words (first word lowest, the last
    word's top bits kept). The words are made as ``tavlinx.BitGenerator``
    makes them, from a pool of digits of this generator's own (about one
    step per word), every value of 32 bits with probability exactly
    2**-32, whatever the switches; the pool is part of ``getstate()``,
    copies and pickles, and ``seed()`` empties it. So ``getrandbits``,
    ``randbytes``, ``randrange(n)``, ``choice``, ``shuffle`` and ``sample``
    are exactly uniform for every n, while ``random()`` and what is built on
    it follow the stream's switches. ``getrandbits`` takes and refuses its
    argument as this interpreter's ``random.Random`` does (before 3.9 it
    refuses ``k = 0``, which the standard library's ``choice`` relies on
    there). Building one does not move the stream.

    Subclass it as ``random.Random`` is subclassed: a subclass's own
    ``random()``, and optionally ``getrandbits()``, steer ``randrange``,
    ``choice``, ``shuffle``, ``sample`` and the distributions exactly as
    they do for a subclass of ``random.Random`` on the same interpreter.

    The stream is never replaced by another generator:

    - ``seed()`` (or ``seed(None)``) puts the stream back at its start,
      ``seed(k)`` for an integer k >= 0 at the start of its substream k
      (k = 0 is the stream's start), as k calls of ``ResetNextSubstream()``
      after ``ResetStartStream()`` would. Anything else is refused with
      TypeError, a negative k with ValueError. ``version`` is ignored.
    - ``getstate()`` returns a snapshot of the stream's position, substream
      and stream starts and switches, and of the pool; ``setstate()`` puts
      that snapshot back into the same stream (checked first: a bad state
      changes nothing). Snapshots and pickles of builds before the pool
      load with an empty one.
    - ``copy.copy``, ``copy.deepcopy`` and pickle (3.7 and newer) copy the
      stream with it; the copy continues the same sequence on its own.

    Threads: ``random()`` and ``getrandbits()`` take turns with every
    numpy Generator on the same stream, through the stream's lock (the
    ``lock`` of every ``tavlinx.BitGenerator`` on it): while a Generator
    draws in another thread they wait for it, so the two never hand out
    the same values. Do not call them while holding that lock yourself.

    A stream whose class overrides ``RandU01`` is refused with TypeError,
    since ``getrandbits`` could not honour it; a stream with a vector
    (current state, substream start or stream start) that the generator
    never reaches from a seed, and such a state given to ``setstate()``,
    with ValueError naming the vector: each must be six integers, three
    below 4294967087 and three below 4294944443, neither half all zero, as
    ``SetSeed`` takes a seed. From zeros, NaN or infinite entries
    ``random()`` is one value for ever, and ``normalvariate``'s and
    ``gammavariate``'s loops would never end.
    """

    # random(), getrandbits(), the read-only ``stream`` and ``gauss_next``
    # come from _core.RandomBase, a C subclass of _random.Random: defined
    # there, they cost what random.Random's own cost (or less), and a
    # subclass's own random() is found before them.

    def __init__(self, stream: tavlin.Tavlin) -> None:
        _core.own_draw(stream, "tavlinx.Random")
        self._bind(stream, _locks.lock_of(stream))
        self.gauss_next = None

    def seed(self, a: object = None, version: int = 2) -> None:
        """Back to the stream's start (``a`` None) or to the start of its
        substream ``a``; see the class documentation."""
        if a is None:
            a = 0
        if type(a) is bool or not isinstance(a, int):
            raise TypeError(
                "tavlinx.Random.seed takes None or a substream number (an int >= 0), got %s" % type(a).__name__
            )
        a = int(a)
        if a < 0:
            raise ValueError("substream numbers are >= 0, got %d" % a)
        _core.substream(self.stream, a)
        _pool.set_pool(self, _pool.EMPTY)
        self.gauss_next = None

    def getstate(self) -> Tuple[Any, ...]:
        """A snapshot of the stream's fields, of gauss's saved value and of
        the pool of getrandbits' digits."""
        return (_STATE_TAG, _core.get_state(self.stream), self.gauss_next, _pool.pool_of(self))

    def setstate(self, state: Tuple[Any, ...]) -> None:
        """Puts a snapshot from ``getstate()`` back into the stream (and the
        pool into this generator); a snapshot of an earlier build, without
        a pool, sets an empty one."""
        if not isinstance(state, tuple) or not (
            (len(state) == 4 and state[0] == _STATE_TAG) or (len(state) == 3 and state[0] == _OLD_TAG)
        ):
            raise ValueError("not a state of tavlinx.Random")
        gauss_next = state[2]
        if gauss_next is not None and type(gauss_next) is not float:
            raise TypeError("the saved gauss value must be a float or None")
        pool = _pool.checked(state[3], "the pool of a state") if len(state) == 4 else _pool.EMPTY
        _core.set_state(self.stream, state[1])
        _pool.set_pool(self, pool)
        self.gauss_next = gauss_next

    def __reduce__(self) -> Any:
        return _restore, (type(self), self.stream, self.gauss_next, self._extra(), _pool.pool_of(self))

    def __copy__(self) -> "Random":
        import copy

        return _restore(type(self), copy.copy(self.stream), self.gauss_next, self._extra(), _pool.pool_of(self))

    def __deepcopy__(self, memo: Dict[int, Any]) -> "Random":
        import copy

        return _restore(
            type(self),
            copy.deepcopy(self.stream, memo),
            self.gauss_next,
            copy.deepcopy(self._extra(), memo),
            _pool.pool_of(self),
        )

    def _extra(self) -> Dict[str, Any]:
        # A subclass's own attributes travel along.
        return dict(self.__dict__)

    def __repr__(self) -> str:
        return "tavlinx.Random(%r)" % (self.stream,)


def _restore(
    cls: Type[Random],
    stream: tavlin.Tavlin,
    gauss_next: Optional[float],
    extra: Dict[str, Any],
    pool: object = _pool.EMPTY,
) -> Random:
    # The argument spares random.Random's allocation a read of the system's
    # entropy for a generator that is never used. Pickles of earlier builds
    # have no pool: it is then empty.
    checked = _pool.checked(pool, "a pickled pool")
    r = cls.__new__(cls, stream)  # type: ignore[call-arg]
    Random.__init__(r, stream)
    _pool.set_pool(r, checked)
    r.gauss_next = gauss_next
    if extra:  # the plain class's instances keep no dictionary
        r.__dict__.update(extra)
    return r
