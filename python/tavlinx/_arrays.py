"""Arrays of draws, exactly as the stream would draw them one by one."""

import typing
from typing import TYPE_CHECKING, Any, cast, overload

import tavlin

from . import _core
from ._numpy import numpy as _need_numpy

if TYPE_CHECKING:
    import array

    import numpy
    import numpy.typing

# The annotations are texts: numpy is optional, and array.array[float] is
# no expression before 3.9. What fill accepts at run time is a writable
# buffer of doubles; the three overloads name the kinds that have one, so
# that a checker refuses what fails (fill(s, [0.0]), a bytearray).


@overload
def fill(
    stream: tavlin.Tavlin, out: "numpy.typing.NDArray[numpy.float64]"
) -> "numpy.typing.NDArray[numpy.float64]": ...


@overload
def fill(stream: tavlin.Tavlin, out: "array.array[float]") -> "array.array[float]": ...


@overload
def fill(stream: tavlin.Tavlin, out: memoryview) -> memoryview: ...


def fill(stream: tavlin.Tavlin, out: Any) -> Any:
    """Fills ``out`` with draws from ``stream`` and returns ``out``.

    ``out`` is any writable C-contiguous buffer of float64 (format ``'d'``):
    a numpy array, ``array.array('d')``, a memoryview. All of its items are
    written, in order, with the values that as many ``stream.RandU01()``
    calls would return, in every combination of the antithetic and
    increased-precision switches; afterwards the stream stands where those
    calls leave it. A subclass's ``RandU01`` (looked up once per call of
    ``fill``) is called once per value; if it raises at value k, the values
    before k are written and the stream stands where the completed calls
    left it.

    Raises TypeError for anything but a stream or a buffer of another type,
    ValueError for a read-only or non-contiguous buffer; the stream is then
    unchanged.
    """
    return _core.fill(stream, out)


def uniforms(stream: tavlin.Tavlin, n: "typing.SupportsIndex") -> "numpy.typing.NDArray[numpy.float64]":
    """A new numpy float64 array of ``n`` draws from ``stream``.

    The values and the stream's position afterwards are those of ``n``
    ``stream.RandU01()`` calls, as for :func:`fill`.

    Raises ImportError without numpy, TypeError for anything but a stream
    or a non-integer ``n``, ValueError for a negative ``n``, MemoryError when
    the array cannot be had; the stream is then unchanged.
    """
    _need_numpy("tavlinx.uniforms")
    return cast("numpy.typing.NDArray[numpy.float64]", _core.uniforms(stream, n, _new_doubles))


def integers(
    stream: tavlin.Tavlin, i: "typing.SupportsInt", j: "typing.SupportsInt", n: "typing.SupportsIndex"
) -> "numpy.typing.NDArray[numpy.int64]":
    """A new numpy int64 array of ``n`` values of ``stream.RandInt(i, j)``.

    ``i`` and ``j`` are converted as RandInt converts them (signed 32-bit,
    with its messages), the width ``j - i + 1`` is formed in 64 bits, and
    each value is ``i + int((j - i + 1) * u)`` for one ``RandU01()`` value u,
    so the values and the stream's position afterwards are those of ``n``
    RandInt calls. A subclass's ``RandU01`` is called once per value.

    Parameters
    ----------
    stream : tavlin.Tavlin
        The stream to draw from.
    i, j : int
        The bounds, as RandInt takes them (signed 32-bit).
    n : int
        How many values, ``n >= 0``.

    Returns
    -------
    numpy.ndarray
        A new int64 array of ``n`` values; the stream stands where ``n``
        RandInt calls leave it.

    Raises
    ------
    ImportError
        Without numpy.
    TypeError, ValueError, OverflowError
        Before any draw, with the stream unchanged: as :func:`uniforms`
        raises for `stream` and `n` (TypeError for anything but a stream
        or a non-integer `n`, ValueError for a negative `n`), and as
        RandInt raises for the bounds. During the draws, for a value that
        RandInt cannot form (ValueError or OverflowError, from an odd
        state) or that does not fit int64 (OverflowError): the call ends,
        and the stream stands after that value's draw.
    MemoryError
        When the array cannot be had; the stream is then unchanged.
    """
    _need_numpy("tavlinx.integers")
    return cast("numpy.typing.NDArray[numpy.int64]", _core.integers(stream, i, j, n, _new_int64s))


# The new arrays, made once every argument has passed. Functions made once:
# nothing is created per call beyond the array.
def _new_doubles(count: int) -> Any:
    np = _need_numpy("tavlinx.uniforms")
    return np.empty(count, np.float64)


def _new_int64s(count: int) -> Any:
    np = _need_numpy("tavlinx.integers")
    return np.empty(count, np.int64)
