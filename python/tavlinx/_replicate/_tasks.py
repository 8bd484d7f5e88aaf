"""Streams for the tasks of a pool of the user's own."""

import collections
import copy
import threading
import uuid
import warnings
from typing import Any, Optional, Sequence, Set, Tuple

import tavlin

from .. import _core
from .._seeding import seed_vector
from .._seeking import stream_seed
from .._arguments import count as _count
from ._checks import _names, _start, _unnamed
from ._errors import ReplicationWarning
from ._worker import PICKLED_STREAMS

# The tasks handed out in this process, per factory (its copies, unpickled
# for each task, share its token); the latest few factories only.
_handed_out: "collections.OrderedDict[str, Set[int]]" = collections.OrderedDict()
_handed_out_lock = threading.Lock()
HANDED_OUT_FACTORIES = 16
# In a factory's set of tasks handed out: its repeat was warned of.
WARNED = -1


class TaskStreams(object):
    """Streams for the tasks of an executor of your own (a process pool,
    joblib, Dask): task k gets every stream at the start of its substream
    k, as replication k of ``replicate`` does, wherever and in whichever
    order it runs.

    ``TaskStreams(names)`` creates one ``tavlin.Tavlin`` per name at once,
    in order, from the package seed as it stands, which moves on as it
    does for ``replicate``; with `seed` (an int, six numbers or a numpy
    SeedSequence, as ``replicate`` takes it) the streams start there and
    the package seed stays. The object pickles (from 3.7 on with the
    streams' names; on 3.6 from their starts), so it can be sent along with
    each task; in the task, ``a, b = streams(k)`` gives that task's own
    streams, new objects each time. ``seed`` holds where the first stream
    starts.

    A ``tavlin.Tavlin()`` made inside a pool's workers does not give them
    different numbers: a forked worker copies the caller's package seed,
    and a spawned one starts from the default; every worker then draws the
    same numbers. Hand out streams this way instead. Asking one factory
    (or its pickled copies) for the same k twice in one process, the mark
    of such a mistake (every task asking for task 0), gives a
    ReplicationWarning, once per factory and process; across processes it
    cannot be seen.

    Raises TypeError or ValueError for bad names or a bad seed, as
    ``replicate`` does.
    """

    def __init__(self, names: Sequence[Optional[str]], seed: Any = None) -> None:
        listed = _names(names)
        self.seed: Tuple[int, ...] = ()
        self.starts: Tuple[Tuple[int, ...], ...] = ()
        if seed is None:
            stream_seed(0)  # an odd package seed is refused before any stream
            made = [tavlin.Tavlin(name) for name in listed]
            self.starts = tuple(tuple(int(x) for x in _start(g)) for g in made)
            self.seed = stream_seed(0, _start(made[0])) if made else stream_seed(0)
        else:
            self.seed = seed_vector(seed)
            self.starts = tuple(stream_seed(k, self.seed) for k in range(len(listed)))
            made = [_unnamed(start) for start in self.starts]
        self.names = tuple(listed)
        self._templates: Optional[Tuple[tavlin.Tavlin, ...]] = tuple(made) if PICKLED_STREAMS else None
        self._token = uuid.uuid4().hex

    def __reduce__(self) -> Any:
        return (_task_streams, (self.names, self.starts, self.seed, self._templates, self._token))

    def __call__(self, k: int) -> Tuple[tavlin.Tavlin, ...]:
        """The streams of task `k` (an int, 0 or more): each a new stream
        at the start of its substream k, both switches off."""
        k = _count(k, "k", 0)
        with _handed_out_lock:
            seen = _handed_out.pop(self._token, set())
            _handed_out[self._token] = seen
            while len(_handed_out) > HANDED_OUT_FACTORIES:
                _handed_out.popitem(last=False)
            # Said once per factory and process: a run of the same tasks
            # again on reusable workers would say it for every task.
            again = k in seen and WARNED not in seen
            if again:
                seen.add(WARNED)
            seen.add(k)
        if again:
            warnings.warn(
                "the streams of task %d were handed out before in this process: two tasks that use "
                "them draw the same numbers (said once per process; to run the same tasks again, make a "
                "new TaskStreams(names, seed=streams.seed))" % k,
                ReplicationWarning,
                stacklevel=2,
            )
        if self._templates is not None:
            streams = tuple(copy.copy(g) for g in self._templates)
        else:
            streams = tuple(_unnamed(start) for start in self.starts)
        for g in streams:
            g.ResetStartStream()
            g.SetAntithetic(0)
            g.IncreasedPrecis(0)
            _core.substream(g, k)
        return streams

    def __repr__(self) -> str:
        return "TaskStreams(%r, seed=%r)" % (list(self.names), self.seed)


def _task_streams(
    names: Tuple[Optional[str], ...],
    starts: Tuple[Tuple[int, ...], ...],
    seed: Tuple[int, ...],
    templates: Optional[Tuple[tavlin.Tavlin, ...]],
    token: str,
) -> TaskStreams:
    made = TaskStreams.__new__(TaskStreams)
    made.names, made.starts, made.seed, made._templates, made._token = names, starts, seed, templates, token
    return made
