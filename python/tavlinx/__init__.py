"""Companion of tavlin: what simulation code needs around its streams.

tavlin itself stays exactly as it is; everything here takes a
``tavlin.Tavlin`` stream (or an instance of a subclass) as its argument.
numpy is optional: what needs it raises ImportError saying so.
"""

import importlib as _importlib
import sys as _sys
import types as _types
import typing as _typing

from . import _bitgen
from ._arrays import fill, integers, uniforms
from ._random import Random
from ._replicate import (
    LostReplications,
    ReplicationError,
    ReplicationWarning,
    Results,
    ScenarioResults,
    TaskStreams,
    replicate,
)
from ._seeding import seed
from ._seeking import advance, stream_seed, substream

if _typing.TYPE_CHECKING:
    from ._bitgen import BitGenerator as BitGenerator

__version__ = "0.1.0"

__all__ = [
    "fill",
    "uniforms",
    "integers",
    "BitGenerator",
    "Random",
    "advance",
    "substream",
    "stream_seed",
    "replicate",
    "ReplicationError",
    "seed",
    "LostReplications",
    "ReplicationWarning",
    "Results",
    "ScenarioResults",
    "TaskStreams",
]


def __dir__() -> _typing.List[str]:
    # What dir(), help() and tab completion offer: the public names,
    # BitGenerator among them before its first use, and not the names this
    # module imports for itself.
    return sorted(__all__ + ["__version__"])


class _Package(_types.ModuleType):
    # tavlinx.BitGenerator derives from numpy's BitGenerator, so it is made
    # when first asked for; without numpy the name stands for a class whose
    # construction raises ImportError. (A module's own __getattr__ and
    # __dir__ are 3.7+.)
    def __getattr__(self, name: str) -> _typing.Any:
        if name != "BitGenerator":
            raise AttributeError("module 'tavlinx' has no attribute %r" % name)
        try:
            made = _bitgen.public_class()
        except ImportError:
            return _bitgen.Unavailable
        self.__dict__["BitGenerator"] = made
        return made

    def __dir__(self) -> _typing.List[str]:
        return __dir__()

    def __reduce__(self) -> _typing.Any:
        # By name, as pickle's helpers (cloudpickle's, Dask's) pickle a
        # plain module: a function pickled by value that refers to tavlinx
        # would otherwise not pickle at all.
        return _importlib.import_module, (self.__name__,)


_sys.modules[__name__].__class__ = _Package
