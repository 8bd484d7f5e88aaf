"""numpy's bit-generator protocol on a tavlin stream."""

import threading
from typing import TYPE_CHECKING, Any, Dict, Mapping, Optional, Type

import tavlin

from . import _core
from ._numpy import numpy

if TYPE_CHECKING:
    from numpy.random import BitGenerator as _Base
else:
    _Base = object

_STATE_MESSAGE = ("tavlinx.BitGenerator keeps its state in its stream: pickle or copy the "
                  "stream, or the BitGenerator itself")


class BitGenerator(_Base):
    """numpy's bit-generator protocol on a tavlin stream, for
    ``numpy.random.Generator(tavlinx.BitGenerator(stream))``.

    The Generator draws from ``stream`` itself: its calls and the stream's
    own ``RandU01()`` calls walk one sequence.

    - ``next_double`` is exactly the stream's ``RandU01()`` value, switches
      included, so ``Generator.random(n)`` equals ``tavlinx.uniforms(stream, n)``.
    - ``next_uint32`` and ``next_uint64`` (``next_raw`` is ``next_uint64``)
      are words that take every value of 32 or 64 bits, each with
      probability exactly 2**-32 or 2**-64 given uniform steps. A step's
      digit is ``z - 1`` in [0, m1), m1 = 4294967087, where ``z`` is the
      step's combined integer (the plain ``RandU01()`` value is
      ``z / 4294967088``). Two steps' digits ``a, b`` give
      ``v = a*m1 + b``, accepted when ``v < (2**32 - 418) * 2**32`` (the
      largest multiple of 2**32 not above m1**2), and the 32-bit word is
      ``v % 2**32``; a 64-bit word is three digits,
      ``v = (a*m1 + b)*m1 + c``, accepted when
      ``v < (2**32 - 627) * 2**64``, the word ``v % 2**64``. A rejected
      ``v`` (probability below 7.2e-15) is drawn again from the next steps;
      the eighth attempt is taken as it is, so that a state the generator
      never reaches (all zeros, NaN: see ``tavlinx.advance``) still gives a
      fixed word. The same on every platform.

    The switches and numpy's distributions: antithetic values and
    increased precision act on ``next_double`` alone, never on the words.
    So ``random``, ``uniform`` and what numpy computes from ``random``'s
    values by a formula of one value follow the switches: antithetic gives
    exactly ``1 - u`` in place of ``u``, increased precision gives values
    of two steps each (finer than 2**-32, and possibly 0.0). Distributions
    built on words (``integers``, ``choice``, ``permutation``,
    ``shuffle``, ``bytes``, ``random(dtype=numpy.float32)``, and the
    ziggurats of ``standard_normal`` and ``standard_exponential``, which
    use ``next_double`` only in their rare tails) ignore both switches, and
    those that mix the two (``gamma``, ``beta``, ``binomial``, ...) are not
    antithetic pairs. For antithetic
    variates through numpy, draw ``random`` and transform the values by
    inversion.

    Threads: numpy runs a Generator's methods without the interpreter lock,
    holding ``lock``, and the functions it calls read and write the
    stream's state directly. Another thread that uses the same stream while
    such a call runs (its draws, ``SetSeed``, the ``Reset`` methods,
    ``tavlinx.fill``, another bit generator or ``tavlinx.Random`` on it)
    would race with it on that state; such a thread must hold ``lock``
    around its use of the stream. A program in which one thread at a time
    uses the stream, as every single-threaded program does, is always
    safe, and the stream lives as long as any Generator on it.

    A stream whose class overrides ``RandU01`` is refused (TypeError): the
    functions numpy calls cannot run Python code.

    Pickling and copying (3.7 and newer) copy the stream with the bit
    generator; the copy continues where the original stood. A pickled
    ``numpy.random.Generator`` on it restores, with its own copy of the
    stream, from numpy 1.24 on. Older numpy pickles a Generator through
    its bit generator's ``state``, which raises TypeError here: pickle the
    stream or this bit generator instead.

    Raises ImportError without numpy, TypeError for anything but a stream.
    Building one does not move the stream.
    """

    def __new__(cls, stream: tavlin.Tavlin) -> "BitGenerator":
        made = _numpy_class()
        base = numpy("tavlinx.BitGenerator").random.BitGenerator
        self = base.__new__(made)
        # numpy's own set-up: the capsule and the lock. The fixed seed only
        # spares it a read of the system's entropy; it plays no part.
        base.__init__(self, 0)
        _core.bind(self, stream)
        self.__dict__["_stream"] = stream
        return self  # type: ignore[no-any-return]

    def __init__(self, stream: tavlin.Tavlin) -> None:
        pass  # all done in __new__, so that calling it again changes nothing

    @property
    def stream(self) -> tavlin.Tavlin:
        """The stream this bit generator draws from."""
        return self.__dict__["_stream"]  # type: ignore[no-any-return]

    @property
    def state(self) -> Mapping[str, Any]:
        """Not available: raises TypeError (the state is the stream's)."""
        raise TypeError(_STATE_MESSAGE)

    @state.setter
    def state(self, value: Mapping[str, Any]) -> None:
        raise TypeError(_STATE_MESSAGE)

    def spawn(self, n_children: int) -> Any:
        """Not available: raises TypeError. Make new tavlin streams instead."""
        raise TypeError("tavlinx.BitGenerator cannot spawn from a seed sequence; give each "
                        "child a tavlin.Tavlin stream of its own")

    def __reduce__(self) -> Any:
        # numpy 1.24-1.26 rebuild a pickled Generator from these three
        # parts (the constructor called with the first argument).
        return BitGenerator, (self.stream,), None

    def __copy__(self) -> "BitGenerator":
        import copy
        return BitGenerator(copy.copy(self.stream))

    def __deepcopy__(self, memo: Dict[int, Any]) -> "BitGenerator":
        import copy
        return BitGenerator(copy.deepcopy(self.stream, memo))

    def __repr__(self) -> str:
        return "tavlinx.BitGenerator(%r)" % (self.stream,)


_lock = threading.Lock()
_made = None  # type: Optional[Type[Any]]


def _numpy_class() -> Type[Any]:
    """The class of the instances: this one before numpy's BitGenerator
    (whose state, spawn and reduce it replaces), made on first use so that
    tavlinx imports without numpy."""
    global _made
    with _lock:
        if _made is None:
            base = numpy("tavlinx.BitGenerator").random.BitGenerator
            made = type("BitGenerator", (BitGenerator, base), {"__module__": __name__})
            made.__qualname__ = "BitGenerator"
            _made = made
        return _made
