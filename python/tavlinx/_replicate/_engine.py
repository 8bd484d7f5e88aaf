"""What the replication loop asks of an executor, one adapter per kind of
executor: submit a chunk, the chunks that came back, the worker count,
whether an error is a lost worker, stop, close. The loop knows no executor;
an engine knows no other engine."""

from typing import Any, Iterable, List, Mapping, Optional, Tuple

from .._seeking import stream_seed
from ._checks import _start
from ._run import Pace, _Run
from ._worker import PICKLED_STREAMS

# A chunk: (scenario group, first replication, one past the last).
Chunk = Tuple[int, int, int]
# What came back of a chunk: its handle, and its outcome or the executor's
# exception.
Came = Tuple[Any, Any, Optional[BaseException]]


class Engine(Pace):
    """The base of every engine; its class attributes (from Pace) say how
    its chunks are cut."""

    @staticmethod
    def accepts(executor: Any) -> bool:
        """Whether `executor` is of this engine's kind. Imports nothing
        that the caller has not imported."""
        raise NotImplementedError

    def __init__(self, run: _Run, executor: Any) -> None:
        self.run = run
        self.executor = executor

    def workers(self) -> int:
        """How many chunks run at once: asked before each round of
        submits, so an engine whose workers come and go may answer
        anew."""
        return 1

    def submit(self, chunk: Chunk, k: int) -> Any:
        """Hands chunk number `k` out; returns its handle. An Exception
        here means that the executor takes no more work."""
        raise NotImplementedError

    def completed(self, inflight: Mapping[Any, Chunk]) -> List[Came]:
        """Chunks that came back, of those in flight (by handle): at least
        one, or none after a short wait, so that the loop can look at
        gone()."""
        raise NotImplementedError

    def is_loss(self, exc: BaseException) -> bool:
        """Whether a chunk's exception means a lost worker, pool or cluster
        (the chunk's replications are then missing), rather than a fault
        to raise."""
        return False

    def gone(self) -> Optional[BaseException]:
        """The reason why nothing in flight will come back, or None."""
        return None

    def stop(self, inflight: List[Any]) -> None:
        """After a failure: the chunks in flight are not wanted. The
        executor is the caller's and stays open."""

    def finished(self, inflight: Mapping[Any, Chunk]) -> Iterable[Tuple[Chunk, Any]]:
        """After stop(): the chunks that had finished unseen, with their
        outcomes, to keep in what the failure carries."""
        return ()

    def close(self) -> None:
        """At the end of the run, however it ended."""


def payload(run: _Run) -> Tuple[Any, ...]:
    """The streams as they travel to a worker: the streams themselves, or
    on 3.6, where they do not pickle, the six numbers where each starts."""
    return run.made if PICKLED_STREAMS else tuple(tuple(stream_seed(0, _start(g))) for g in run.made)
