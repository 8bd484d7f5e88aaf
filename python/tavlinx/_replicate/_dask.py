"""The engine of a dask.distributed.Client. Dask is imported only for an
executor that comes from it."""

import concurrent.futures
import importlib
import pickle
import sys
import threading
import time
import uuid
from typing import Any, Dict, List, Mapping, Optional, Tuple

from ._advice import unimportable_module
from ._engine import Came, Chunk, Engine, payload
from ._run import _Run
from ._kept import PROTOCOL
from ._worker import _run_chunk_dask

# How often the cluster is counted, so that workers that join get work, and
# the longest the caller waits for a chunk before it looks at the cluster
# and at its link to the scheduler again.
COUNT_SECONDS = 1.0
WAKE_SECONDS = 0.1
# A pickled model larger than this is scattered to every Dask worker before
# the first chunk; a smaller one goes with each chunk, which costs less
# than the scatter's round trip to every worker.
DASK_INLINE_BYTES = 1 << 12


class Dask(Engine):
    # Chunks in flight per worker thread: one running, two waiting. A
    # chunk's result reaches the caller, and the next chunk a worker,
    # through the scheduler, which takes tens of milliseconds on a busy
    # machine.
    in_flight = 3
    # Dask's tasks cost milliseconds: chunks of at least 50 ms of the
    # model's time, and at most 1 s, so that Ctrl-C, a progress bar and a
    # callback never wait long.
    chunk_seconds = (0.05, 1.0)

    @staticmethod
    def accepts(executor: Any) -> bool:
        client = _dask_client_type(executor)
        return client is not None and isinstance(executor, client)

    def __init__(self, run: _Run, executor: Any) -> None:
        super().__init__(run, executor)
        distributed = sys.modules["distributed"]  # imported when the client was recognised
        self.payload = payload(run)
        self.ref = _dask_ref(run.model)
        self.scattered: Any = None
        if len(self.ref[2]) > DASK_INLINE_BYTES:
            # Once per worker, not once per chunk: the graph stays small.
            [self.scattered] = executor.scatter([self.ref], broadcast=True, hash=False)
        self.prefix = "tavlinx-replicate-%s-" % uuid.uuid4().hex
        # Results are fetched as the chunks finish, in Dask's own thread:
        # one round trip per result in this thread would cost more than a
        # tiny chunk. On this client's own loop: the default client may be
        # another one, or none.
        self.came = distributed.as_completed([], loop=executor.loop, with_results=True, raise_errors=False)
        self.wake = getattr(self.came, "thread_condition", None)  # notified as each result arrives
        self.futures: Dict[str, Any] = {}
        threads = _cluster_threads(executor)
        self.size = _ClusterSize(executor, threads if threads is not None else 1)
        self.size.start()

    def workers(self) -> int:
        return self.size.workers  # the cluster as it stands

    def submit(self, chunk: Chunk, k: int) -> Any:
        group, start, stop = chunk
        future = self.executor.submit(
            _run_chunk_dask,
            self.scattered if self.scattered is not None else self.ref,
            self.payload,
            self.run.lead(group),
            start,
            stop,
            key=self.prefix + str(k),
            pure=False,
        )
        self.came.add(future)
        # The loop holds the key, this engine the future until it comes
        # back: a failure that the caller keeps, with the loop's frames in
        # its traceback, then holds no result in a worker's memory.
        self.futures[future.key] = future
        return future.key

    def completed(self, inflight: Mapping[Any, Chunk]) -> List[Came]:
        """The chunks that came back, waiting WAKE_SECONDS at most: none,
        when the caller is to look at the cluster again."""
        finished = self.came
        if not finished.has_ready():
            if self.wake is not None:
                with self.wake:
                    if not finished.has_ready():
                        self.wake.wait(WAKE_SECONDS)
            else:
                time.sleep(0.001)
        came: List[Came] = []
        for future, result in finished.next_batch(block=False):
            key = future.key
            self.futures.pop(key, None)
            if future.status == "finished":
                came.append((key, result, None))
            elif isinstance(result, BaseException):
                came.append((key, None, _explained(result)))
            elif isinstance(result, tuple) and len(result) == 3 and isinstance(result[1], BaseException):
                came.append((key, None, _explained(result[1])))  # (type, value, traceback) in some releases
            else:
                came.append((key, None, concurrent.futures.CancelledError("chunk %s" % future.status)))
        return came

    def is_loss(self, exc: BaseException) -> bool:
        # A lost scheduler or worker: cancelled futures, closed comms,
        # timeouts, and a worker that died with the task too often.
        return isinstance(exc, (concurrent.futures.CancelledError, OSError, TimeoutError)) or (
            type(exc).__name__ == "KilledWorker"
        )

    def gone(self) -> Optional[BaseException]:
        # The scheduler is gone: what came back before is kept, and nothing
        # else will come (a chunk handed to the client after the link went
        # would wait for ever).
        if _connected(self.executor):
            return None
        return ConnectionError("the Dask client lost its scheduler (its status is %r)" % self.executor.status)

    def stop(self, inflight: List[Any]) -> None:
        # A client that lost its scheduler has cancelled every future
        # itself, and an older one would wait for the scheduler to answer.
        # A chunk that has finished is not cancelled: its result may be on
        # its way here, and a result cancelled while it is fetched makes
        # Dask log that it could not gather it. It goes when its future
        # does.
        waiting = [f for f in (self.futures.get(k) for k in inflight) if f is not None and f.status != "finished"]
        if waiting and _connected(self.executor):
            try:
                self.executor.cancel(waiting)
            except Exception:
                pass

    def close(self) -> None:
        self.size.done.set()
        # Results that came back unseen are dropped with their futures, and
        # so released on the cluster; a chunk still being tracked must not
        # keep them.
        self.futures.clear()
        self.came.clear()
        if self.scattered is not None and _connected(self.executor):
            try:
                self.executor.cancel([self.scattered])
            except Exception:
                pass


def _explained(exc: BaseException) -> BaseException:
    """A module missing on a worker fails the chunk before the model runs
    (the model's own imports fail its replication): in loading the model,
    or tavlinx's chunk itself. That is said, Dask's error the cause."""
    if isinstance(exc, ModuleNotFoundError):
        made = unimportable_module(exc)
        made.__cause__ = exc
        return made
    return exc


def _dask_ref(model: Any) -> Tuple[Any, ...]:
    """The model pickled once, as Dask would pickle it: by reference where
    that can be loaded elsewhere, else by value (cloudpickle, which Dask
    brings). Dask may hand a scattered value to a worker more than once;
    bytes cost nothing to receive again, and _model loads them once."""
    try:
        data = pickle.dumps(model, PROTOCOL)
    except Exception:
        data = None
    if data is None or b"__main__" in data:
        # A dependency of distributed, without type information of its own:
        # imported by name, so that checkers see Any rather than fail.
        cloudpickle = importlib.import_module("cloudpickle")
        data = cloudpickle.dumps(model, PROTOCOL)
    return ("bytes", uuid.uuid4().hex, data, None)


def _dask_client_type(executor: Any) -> Any:
    """distributed.Client when `executor` may be one, else None. Dask is
    imported only for an object that comes from it."""
    if "distributed" not in sys.modules:
        if type(executor).__module__.split(".")[0] != "distributed":
            return None
        try:
            importlib.import_module("distributed")
        except ImportError:
            return None
    return sys.modules["distributed"].Client


def _cluster_threads(client: Any) -> Optional[int]:
    """The threads of the Dask cluster as it stands, at least 1; None when
    the scheduler does not answer."""
    try:
        return max(1, sum(client.nthreads().values()))
    except Exception:
        return None


def _connected(client: Any) -> bool:
    """Whether a Dask client still holds its link to the scheduler. When
    the link goes, Dask cancels every future at once and then tries to
    reach the scheduler again for its connect timeout (30 s by default);
    the futures do not come back either way."""
    return getattr(client, "status", "running") == "running"


class _ClusterSize(threading.Thread):
    """Counts the cluster's threads every COUNT_SECONDS, in a thread of its
    own: a count asks the scheduler, and a scheduler that has gone keeps
    the asker waiting for Dask's connect timeout. The caller reads
    `workers` and never waits."""

    def __init__(self, client: Any, workers: int) -> None:
        super().__init__(name="tavlinx-cluster-size", daemon=True)
        self.client = client
        self.workers = workers
        self.done = threading.Event()

    def run(self) -> None:
        while not self.done.wait(COUNT_SECONDS):
            if not _connected(self.client):
                return
            try:
                threads = _cluster_threads(self.client)
            except BaseException:
                # The client closed under the count (a cancelled call).
                return
            if threads is not None:
                self.workers = threads
