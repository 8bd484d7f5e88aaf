"""Companion of tavlin: what simulation code needs around its streams.

tavlin itself stays exactly as it is; everything here takes a
``tavlin.Tavlin`` stream (or an instance of a subclass) as its argument.
"""

from typing import List

__version__ = "0.1.0"

__all__: List[str] = []

from ._seeking import advance, stream_seed, substream  # noqa: E402
from ._replicate import ReplicationError, replicate  # noqa: E402

__all__ += ["advance", "substream", "stream_seed", "replicate", "ReplicationError"]
