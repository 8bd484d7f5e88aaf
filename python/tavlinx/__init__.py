"""Companion of tavlin: what simulation code needs around its streams.

tavlin itself stays exactly as it is; everything here takes a
``tavlin.Tavlin`` stream (or an instance of a subclass) as its argument.
numpy is optional: what needs it raises ImportError saying so.
"""

from typing import List

__version__ = "0.1.0"

__all__: List[str] = []

from ._arrays import fill, integers, uniforms  # noqa: E402
from ._bitgen import BitGenerator  # noqa: E402
from ._random import Random  # noqa: E402
from ._seeking import advance, stream_seed, substream  # noqa: E402
from ._replicate import (LostReplications, ReplicationError, ReplicationWarning, Results,  # noqa: E402
                         ScenarioResults, TaskStreams, replicate)

__all__ += ["fill", "uniforms", "integers", "BitGenerator", "Random",
            "advance", "substream", "stream_seed", "replicate", "ReplicationError",
            "LostReplications", "ReplicationWarning", "Results", "ScenarioResults", "TaskStreams"]
