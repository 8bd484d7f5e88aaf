"""Replications of a simulation model, in this process, on a pool of worker
processes or on a Dask cluster, with the same numbers wherever they run.

Replication r of every scenario sees each stream at the start of its
substream r (common random numbers). A chunk of replications is positioned
by the chunk itself, on its own copies of the streams, so the results
depend neither on where a chunk runs nor on how the work is cut or in which
order the chunks finish.

The caller cuts the work as it goes: a share of what remains, bounded in
time by what the chunks done so far took, with two or three chunks per
worker of the executor (the live cluster, on Dask) in flight. So the last
chunks are short, workers that join are used, and Ctrl-C, progress and
callbacks never wait long for a chunk.

The package's floors, from the bottom up: the errors; the worker's side
(a chunk on a worker, importable without numpy or Dask); the argument
checks; the run's book-keeping and progress; the outputs; one engine per
kind of executor (in this process, concurrent.futures, Dask), each behind
the same few operations; and the loop, which talks to an engine only.
TaskStreams, for a pool of the user's own, stands beside them.
"""

from ._errors import LostReplications, RemoteTraceback, ReplicationError, ReplicationWarning
from ._loop import replicate
from ._outputs import Results, ScenarioResults
from ._tasks import TaskStreams, _task_streams

__all__ = [
    "LostReplications",
    "RemoteTraceback",
    "ReplicationError",
    "ReplicationWarning",
    "Results",
    "ScenarioResults",
    "TaskStreams",
    "replicate",
]

# Pickles and reprs name these as they did when the package was one
# module: results, errors and TaskStreams pickled before load the same, and
# pickle to the same bytes.
for _public in (
    LostReplications,
    RemoteTraceback,
    ReplicationError,
    ReplicationWarning,
    Results,
    ScenarioResults,
    TaskStreams,
    _task_streams,
    replicate,
):
    _public.__module__ = __name__
del _public
