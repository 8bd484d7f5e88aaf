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
    - The integers come from whole steps, without the switches. A step's
      word is ``z - 1``, where ``z`` in [1, 4294967087] is the step's
      combined integer (the plain RandU01 value is ``z / 4294967088``);
      words are thus uniform on [0, 4294967086], and the top 209 values of
      32 bits never appear. ``next_uint32`` and ``next_raw`` are one step's
      word; ``next_uint64`` is two steps, the first step's word in the high
      half. The same on every platform.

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
