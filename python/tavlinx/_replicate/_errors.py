"""What replicate raises and warns: the model's replication named, what
was done kept."""

from typing import Any, List, Optional, Tuple


class ReplicationError(Exception):
    """Names the replication, and the scenario, in which the model raised,
    and carries what was done.

    ``replicate`` re-raises the model's own exception; this one is its
    ``__cause__``. Attributes: ``replication`` and ``scenario`` (None
    without scenarios); ``results``, shaped as ``replicate``'s return value,
    with None where a replication is missing; ``missing``, a list of
    ``(scenario, range)`` pairs of the replications with no result (the
    scenario is None without scenarios); and ``seed``, the start of the
    first stream. ``replicate(..., start=, n=)`` over a missing range, with
    the same seed, gives its results.

    ``replicate`` raises it itself (not as a cause) when a model keeps a
    reference to one of its streams, and as its subclass
    ``LostReplications`` when a worker or the cluster is lost.
    """

    def __init__(self, message: str, replication: Optional[int], scenario: Any) -> None:
        super().__init__(message)
        self.replication = replication
        self.scenario = scenario
        self.results: Any = None
        self.missing: List[Tuple[Any, range]] = []
        self.seed: Optional[Tuple[int, ...]] = None


class LostReplications(ReplicationError):
    """A worker process died (a pool broke, ``os._exit`` in the model, a
    signal) or the Dask scheduler or a worker was lost: the replications it
    held have no results. ``missing`` names them, ``results`` keeps every
    one computed, ``error`` is the executor's own exception;
    ``replication`` and ``scenario`` name the first one missing."""

    def __init__(self, message: str, replication: Optional[int], scenario: Any, error: BaseException) -> None:
        super().__init__(message, replication, scenario)
        self.error = error


class ReplicationWarning(UserWarning):
    """A replication did something that makes results depend on where and
    in which order replications run: it moved the package seed (it created
    a ``tavlin.Tavlin``), and the streams it made there start elsewhere on
    another executor."""


class RemoteTraceback(Exception):
    """The traceback of a model's exception as the worker printed it."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""
