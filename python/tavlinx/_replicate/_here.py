"""The engine of replicate(executor=None): the chunks run in this process,
one after another, on the run's own streams."""

from typing import Any, List, Mapping, Tuple

from .. import _core
from ._engine import Came, Chunk, Engine
from ._run import _Run
from ._worker import _chunk


class Here(Engine):
    in_flight = 1
    chunk_seconds = (0.0, 0.25)
    grows = True

    @staticmethod
    def accepts(executor: Any) -> bool:
        return executor is None

    def __init__(self, run: _Run, executor: Any) -> None:
        super().__init__(run, executor)
        self.placer = _core.placer(run.made)
        self.waiting: List[Tuple[int, Chunk]] = []

    def submit(self, chunk: Chunk, k: int) -> Any:
        # Run when taken in, so that what the chunk raises outside the
        # model reaches the caller as it is.
        self.waiting.append((k, chunk))
        return k

    def completed(self, inflight: Mapping[Any, Chunk]) -> List[Came]:
        came: List[Came] = []
        while self.waiting:
            k, (group, start, stop) = self.waiting.pop(0)
            run = self.run
            came.append((k, _chunk(run.model, run.made, self.placer, run.lead(group), start, stop, False), None))
        return came
