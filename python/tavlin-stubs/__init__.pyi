"""Random numbers for simulation: the MRG32k3a generator with many long,
independent streams (each 2**127 steps after the one before), each cut into
substreams of 2**76 steps.

The module itself carries no docstrings (its ``__doc__`` is None); these
descriptions are for editors and type checkers. The full reference is the
documentation's page on ``tavlin``."""

import sys
from typing_extensions import Protocol, disjoint_base
from typing import Any, Dict, Optional, Sequence, SupportsFloat, SupportsInt, Tuple, Union

_Int = Union[int, SupportsInt]
# Six entries read by index: a list, a tuple or any subscriptable object.
_Seed = Union[Sequence[SupportsFloat], Dict[int, SupportsFloat], Any]

class _StateTarget(Protocol):
    # What GetState writes into: a list, a numpy float array, anything with
    # item assignment by int index.
    def __setitem__(self, index: int, value: Any, /) -> None: ...

# A C type with fields of its own: no other such type can be a second base.
@disjoint_base
class Tavlin:
    """A stream. A new one starts where the package seed stands, and the
    package seed moves on by 2**127 steps; antithetic values and increased
    precision are off.

    ``gname`` is the name the reports show: exactly a ``str`` or ``None``
    (TypeError otherwise, with the package seed unmoved)."""
    def __init__(self, gname: Optional[str] = ...) -> None: ...
    def RandU01(self) -> float:
        """One uniform value: strictly inside (0, 1) (2.3283e-10 to
        1 - 2.3283e-10) with increased precision off, in [0, 1) with it on;
        ``1 - u`` with antithetic values on. One step (two with increased
        precision)."""
    def RandInt(self, i: _Int, j: _Int) -> int:
        """``i + int((j - i + 1.0) * u)`` for one value ``u`` of
        ``RandU01()``: an integer from ``i`` to ``j``. 32-bit bounds;
        TypeError or OverflowError otherwise, with the stream unmoved."""
    def SetAntithetic(self, a: _Int, /) -> None:
        """Antithetic values (``1 - u``) on for any nonzero ``a``, off for 0."""
    def IncreasedPrecis(self, incp: _Int, /) -> None:
        """Increased precision on for any nonzero ``incp``, off for 0: each
        value ``(u + v * 2**-24) mod 1`` from two steps, on a grid about
        1.4e-17 fine; a value can then be 0."""
    def ResetStartStream(self) -> None:
        """Back to the start of the stream (its first substream)."""
    def ResetStartSubstream(self) -> None:
        """Back to the start of the current substream."""
    def ResetNextSubstream(self) -> None:
        """On to the start of the next substream, 2**76 steps after the
        start of the current one."""
    def SetSeed(self, seed: _Seed, /) -> None:
        """Restarts this stream at six numbers: the first three below
        4294967087, the last three below 4294944443, neither half all zero
        (RuntimeError otherwise, the stream unchanged). The package seed does
        not move."""
    def GetState(self, seed: _StateTarget, /) -> None:
        """Writes the current state, six floats, into ``seed[0:6]`` (a list
        of six, a numpy array of six floats); returns None."""
    def WriteState(self) -> None:
        """Prints the name and the current state."""
    def WriteStateFull(self) -> None:
        """Prints the name, both switches, the stream start, the substream
        start and the current state."""
    if sys.version_info >= (3, 7):
        def __reduce__(self) -> Tuple[Any, ...]:
            """How pickle and copy rebuild the stream: the restore function,
            the class and layout number, and the state tuple."""
        def __setstate__(self, state: Optional[Tuple[Any, ...]], /) -> None:
            """Puts a state tuple of ``__reduce__`` into the stream."""

def SetPackageSeed(seed: _Seed, /) -> None:
    """Sets where the next new stream starts: six numbers as for
    ``Tavlin.SetSeed`` (RuntimeError otherwise, unchanged). Existing streams
    do not change."""

__test__: Dict[Any, Any]

if sys.version_info >= (3, 7):
    def __pyx_unpickle_Tavlin(__pyx_type: type, __pyx_checksum: _Int, __pyx_state: Optional[Tuple[Any, ...]]) -> Tavlin:
        """The restore function that pickles of streams name; refuses
        another layout number with pickle.PickleError."""
