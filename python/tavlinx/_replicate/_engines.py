"""The engines replicate knows, and the one an executor gets."""

from typing import Any, List, Type

from ._advice import not_an_executor
from ._dask import Dask
from ._engine import Engine
from ._futures import Futures
from ._here import Here

# The first that accepts an executor runs it: an engine for a kind of
# concurrent.futures.Executor of its own goes before Futures.
ENGINES: List[Type[Engine]] = [Here, Futures, Dask]


def engine_for(executor: Any) -> Type[Engine]:
    for engine in ENGINES:
        if engine.accepts(executor):
            return engine
    raise not_an_executor(executor)
