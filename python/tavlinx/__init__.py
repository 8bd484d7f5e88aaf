"""Companion of tavlin: what simulation code needs around its streams.

tavlin itself stays exactly as it is; everything here takes a
``tavlin.Tavlin`` stream (or an instance of a subclass) as its argument.
numpy is optional: what needs it raises ImportError saying so.
"""

from typing import List

from ._arrays import fill, integers, uniforms
from ._bitgen import BitGenerator
from ._random import Random

__version__ = "0.1.0"

__all__ = ["BitGenerator", "Random", "fill", "integers", "uniforms"]  # type: List[str]
