"""Companion of tavlin: what simulation code needs around its streams.

tavlin itself stays exactly as it is; everything here takes a
``tavlin.Tavlin`` stream (or an instance of a subclass) as its argument.
numpy is optional: what needs it raises ImportError saying so.
"""

import importlib
import sys
import types
from typing import TYPE_CHECKING, Any, List

__version__ = "0.1.0"

__all__: List[str] = []

from ._arrays import fill, integers, uniforms  # noqa: E402
from . import _bitgen  # noqa: E402
from ._random import Random  # noqa: E402
from ._seeking import advance, stream_seed, substream  # noqa: E402
from ._replicate import (
    LostReplications,
    ReplicationError,
    ReplicationWarning,
    Results,  # noqa: E402
    ScenarioResults,
    TaskStreams,
    replicate,
)
from ._seeding import seed  # noqa: E402

if TYPE_CHECKING:
    from ._bitgen import BitGenerator as BitGenerator

__all__ += [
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


class _Package(types.ModuleType):
    # tavlinx.BitGenerator derives from numpy's BitGenerator, so it is made
    # when first asked for; without numpy the name stands for a class whose
    # construction raises ImportError. (A module's own __getattr__ is 3.7+.)
    def __getattr__(self, name: str) -> Any:
        if name != "BitGenerator":
            raise AttributeError("module 'tavlinx' has no attribute %r" % name)
        try:
            made = _bitgen.public_class()
        except ImportError:
            return _bitgen.Unavailable
        self.__dict__["BitGenerator"] = made
        return made

    def __reduce__(self) -> Any:
        # By name, as pickle's helpers (cloudpickle's, Dask's) pickle a
        # plain module: a function pickled by value that refers to tavlinx
        # would otherwise not pickle at all.
        return importlib.import_module, (self.__name__,)


sys.modules[__name__].__class__ = _Package
