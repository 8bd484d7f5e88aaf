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
"""

import collections
import concurrent.futures
import concurrent.futures.process
import copy
import gc
import importlib
import math
import multiprocessing
import multiprocessing.reduction
import operator
import os
import pickle
import signal
import sys
import tempfile
import threading
import time
import traceback
import types
import uuid
import warnings
import typing
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Iterable,
    List,
    Mapping,
    NoReturn,
    Optional,
    Sequence,
    Set,
    Tuple,
    TypeVar,
    overload,
)

import tavlin

from . import _core
from ._seeding import seed_vector
from ._seeking import stream_seed

if TYPE_CHECKING or sys.version_info >= (3, 8):
    from typing import Literal

_T = TypeVar("_T")
_S = TypeVar("_S")

# Streams pickle from 3.7 on; on 3.6 a worker rebuilds its copies from the
# six numbers where each stream starts.
PICKLED_STREAMS = sys.version_info >= (3, 7)
# Chunks in flight per worker: one running, one waiting, so that no worker
# idles while the caller takes in a result. On Dask two wait: a chunk's
# result reaches the caller, and the next chunk a worker, through the
# scheduler, which takes tens of milliseconds on a busy machine.
IN_FLIGHT = {"futures": 2, "dask": 3}
# Each new chunk takes about this fraction of what remains, per worker
# (guided self-scheduling): big chunks while much is left, short ones at the
# end, so that the workers finish together.
SHARE = 1.0 / 3.0
# Bounds, in seconds of the model's time, on a chunk: long enough that a
# task's own cost is small beside it, short enough that Ctrl-C, a progress
# bar and a callback never wait long. Dask's tasks cost milliseconds.
CHUNK_SECONDS = {"here": (0.0, 0.25), "futures": (0.01, 1.0), "dask": (0.05, 1.0)}
# Chunks before any has been timed: small, so that a fault shows at once.
FIRST_CHUNK = 16
# On Dask: how often the cluster is counted, so that workers that join get
# work, and the longest the caller waits for a chunk before it looks at
# the cluster and at its link to the scheduler again.
COUNT_SECONDS = 1.0
WAKE_SECONDS = 0.1
# A pickled model larger than this reaches a process pool's workers through
# a file, read once per process, rather than with every chunk.
MODEL_FILE_BYTES = 1 << 16
# A pickled model larger than this is scattered to every Dask worker before
# the first chunk; a smaller one goes with each chunk, which costs less
# than the scatter's round trip to every worker.
DASK_INLINE_BYTES = 1 << 12
# Results travel back pickled with this protocol, which every supported
# interpreter reads.
PROTOCOL = 4
# How many objects the search for what holds a stream that a model may have
# kept looks at before it calls the stream kept: the holders of a model's
# locals are a few.
HOLDER_SEARCH = 64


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
        self.results = None  # type: Any
        self.missing = []  # type: List[Tuple[Any, range]]
        self.seed = None  # type: Optional[Tuple[int, ...]]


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


# --- the worker's side -----------------------------------------------------------


class _Failed(object):
    """The model raised in replication r: a value, not an exception, so
    every kind of executor hands it back alike. An exception that cannot
    travel leaves its type and text, and the caller makes it again."""

    def __init__(
        self,
        r: int,
        exc: Optional[BaseException],
        text: str,
        interrupted: bool = False,
        kind: Any = None,
        message: str = "",
    ) -> None:
        self.r = r
        self.exc = exc
        self.text = text
        self.interrupted = interrupted  # by the Ctrl-C that reached the worker
        self.kind = kind
        self.message = message

    def exception(self) -> BaseException:
        if self.exc is not None:
            return self.exc
        cls = self.kind
        try:
            # Made without its __init__, which may want other arguments.
            same = cls.__new__(cls)  # type: BaseException
            same.args = (self.message,)
            return same
        except Exception:
            return RuntimeError("%s: %s" % (getattr(cls, "__name__", "?"), self.message))


class _Outcome(object):
    """What a chunk returns: the values it made (pickled into one bytes
    object when they travel, which every executor moves at once, where
    Dask would take a list apart item by item), the seconds they took, and
    what went wrong, if anything."""

    def __init__(
        self, values: Any, count: int, seconds: float, failed: Optional[_Failed] = None, moved: Optional[int] = None
    ) -> None:
        self.values = values
        self.count = count
        self.seconds = seconds
        self.failed = failed
        self.moved = moved  # the first replication that moved the package seed


class _Kept(Exception):
    """A replication kept one of its streams (index `stream`); `r` is None
    when the chunk could not tell which of its replications did."""

    def __init__(self, r: Optional[int], start: int, stop: int, stream: int) -> None:
        super().__init__(r, start, stop, stream)
        self.r = r
        self.start = start
        self.stop = stop
        self.stream = stream


def _failed(r: int, exc: BaseException, remote: bool, interrupted: bool = False) -> _Failed:
    text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    if not remote:
        return _Failed(r, exc, text, interrupted)
    exc.__traceback__ = None
    try:
        # Both ways: an exception whose __init__ wants other arguments
        # pickles, and fails only when it is loaded.
        pickle.loads(pickle.dumps(exc, PROTOCOL))
        return _Failed(r, exc, text, interrupted)
    except Exception:
        pass
    cls = type(exc)
    try:
        pickle.loads(pickle.dumps(cls, PROTOCOL))
    except Exception:
        # Not even its type can be named where the caller is.
        return _Failed(r, None, text, interrupted, RuntimeError, "%s: %s" % (type(exc).__name__, exc))
    return _Failed(r, None, text, interrupted, cls, str(exc))


def _own_copies(payload: Tuple[Any, ...]) -> Tuple[tavlin.Tavlin, ...]:
    if PICKLED_STREAMS:
        return tuple(copy.copy(s) for s in payload)
    made = []
    for start in payload:
        # Allocated without the constructor, so that no package seed moves
        # (a thread pool shares the caller's); such a stream has no name.
        g = tavlin.Tavlin.__new__(tavlin.Tavlin)
        g.SetSeed(start)
        made.append(g)
    return tuple(made)


_models = {}  # type: Dict[str, Any]
_models_lock = threading.Lock()
# Runs whose chunk this process saw interrupted by Ctrl-C: their chunks
# still queued here are not started.
_interrupted = set()  # type: Set[str]


def _model(ref: Tuple[Any, ...]) -> Any:
    """The model of a chunk: sent along (threads, other executors), or
    pickled once by the caller and loaded once per process, from the
    chunk itself or from a file."""
    how, token, data, path = ref
    if how == "object":
        return data
    with _models_lock:
        model = _models.get(token)
        if model is None:
            if how == "file":
                with open(path, "rb") as f:
                    data = f.read()
            model = pickle.loads(data)
            # One run's model at a time: a long-lived worker does not
            # collect them.
            _models.clear()
            _models[token] = model
        return model


def _wanted(ref: Tuple[Any, ...]) -> bool:
    """Whether the caller still waits for this run's chunks. On a process
    pool the run's file stands while it does, and a chunk already queued
    in a worker when the caller stopped is then not started."""
    how, token, data, path = ref
    if token in _interrupted:
        return False
    return path is None or os.path.exists(path)


class _Interrupt(object):
    """Ctrl-C in a worker process of a pool: it stops the chunk running, as
    a KeyboardInterrupt in the model, and the chunk returns what it did.
    Between chunks the worker's own handling stands, so that a worker the
    caller no longer waits for ends as a plain pool's worker would."""

    def __init__(self) -> None:
        self.seen = False
        self.previous = None  # type: Any
        self.active = (
            multiprocessing.current_process().name != "MainProcess"
            and threading.current_thread() is threading.main_thread()
        )

    def __enter__(self) -> "_Interrupt":
        if self.active:
            self.previous = signal.signal(signal.SIGINT, self.handle)
        return self

    def handle(self, signum: int, frame: Any) -> None:
        self.seen = True
        raise KeyboardInterrupt

    def __exit__(self, *exc: Any) -> None:
        if self.active:
            signal.signal(signal.SIGINT, self.previous if self.previous is not None else signal.SIG_DFL)


def _counts(streams: Tuple[tavlin.Tavlin, ...]) -> List[int]:
    return [sys.getrefcount(s) for s in streams]


def _keeper(
    streams: Tuple[tavlin.Tavlin, ...], before: List[int], values: List[Any], start: int
) -> Optional[Tuple[Optional[int], int]]:
    """The replication (None: somewhere in the chunk) that kept one of the
    chunk's streams, and that stream's index. A kept stream is this chunk's
    copy in the state its last replication left it: in this process one
    object for every result, on a pool one per chunk. So it is refused.

    A count that grew is only the hint: frames that hold a stream for a
    moment (a sampling profiler's, such as Dask's, a debugger's) are not
    holders, nor is what only such frames hold (see _held). A result holds
    it if pickling the result reaches it, as a pool's copy would; anything
    else that holds it is found among the stream's referrers. The referrers
    alone miss results: from 3.14 on a tuple of objects the collector does
    not track is untracked when made."""
    after = _counts(streams)
    if after == before:
        return None
    for k in range(len(streams)):
        # By index: a tuple of zip's or enumerate's would hold the stream.
        if after[k] <= before[k]:
            continue
        s = streams[k]
        # The referrers first: the search below makes objects of its own.
        held = _held(s, streams)
        for j, v in enumerate(values):
            if _reaches(v, s):
                return start + j, k
        if held:
            return None, k
    return None


def _held(stream: tavlin.Tavlin, streams: Tuple[tavlin.Tavlin, ...]) -> bool:
    """Whether anything but frames holds `stream`, directly or through
    other objects: a list, a closure, a bound method or a tavlinx.Random
    kept past the replication. What only frames hold is not held: a
    sampling profiler keeps the model's frame, and with it the frame's
    locals (``u = a.RandU01``, ``rng = tavlinx.Random(a)``), for a moment
    after the model returns.

    The holders are followed up to HOLDER_SEARCH objects (more counts as
    held). Of those, an object is held by frames alone when every holder
    it has is a frame or is itself held by frames alone; a cycle, such as
    a module's globals and its functions, never is."""
    found = {id(stream): stream}  # type: Dict[int, Any]
    order = [stream]  # type: List[Any]
    holders = {}  # type: Dict[int, List[int]]
    at = 0
    while at < len(order):
        if len(order) > HOLDER_SEARCH:
            return True
        obj = order[at]
        at += 1
        ups = []  # type: List[int]
        for h in gc.get_referrers(obj):
            # This search's own containers and the chunk's tuple of streams
            # hold nothing; a frame ends the path.
            if h is order or h is found or h is streams or isinstance(h, types.FrameType):
                continue
            ups.append(id(h))
            if id(h) not in found:
                found[id(h)] = h
                order.append(h)
        holders[id(obj)] = ups
    del obj
    by_frames = set()  # type: Set[int]
    grew = True
    while grew:
        grew = False
        for key, ups in holders.items():
            if key not in by_frames and all(u in by_frames for u in ups):
                by_frames.add(key)
                grew = True
    return id(stream) not in by_frames


class _Found(Exception):
    pass


class _Discard:
    def write(self, data: bytes) -> None:
        pass


class _Search(pickle.Pickler):
    """Pickles to nowhere and stops at one object. Defined once, holding
    its target only while it searches: a class made per search would keep
    the target in a closure cell until the collector ran, and the cell
    would pass for a holder."""

    def __init__(self, target: Any) -> None:
        super().__init__(_Discard(), PROTOCOL)
        self.target = target

    def persistent_id(self, obj: Any) -> None:
        if obj is self.target:
            raise _Found
        return None


def _reaches(value: Any, stream: tavlin.Tavlin) -> bool:
    """Whether pickling `value` would copy `stream`."""
    if value is stream:
        return True
    search = _Search(stream)
    try:
        search.dump(value)
    except _Found:
        return True
    except Exception:
        pass  # a result that does not pickle is named by _pack
    finally:
        search.target = None
    return False


def _pack(values: List[Any], start: int) -> bytes:
    """The values as one bytes object. A value that does not pickle is
    named by its replication."""
    try:
        return pickle.dumps(values, PROTOCOL)
    except Exception:
        pass
    for k, v in enumerate(values):
        try:
            pickle.dumps(v, PROTOCOL)
        except Exception as exc:
            raise _Unpicklable(start + k, exc) from None
    return pickle.dumps(values, PROTOCOL)


class _Unpicklable(Exception):
    def __init__(self, r: int, exc: BaseException) -> None:
        super().__init__(r)
        self.r = r
        self.exc = exc


def _run_chunk(
    ref: Tuple[Any, ...],
    payload: Tuple[Any, ...],
    lead: Tuple[Any, ...],
    start: int,
    stop: int,
    remote: bool,
) -> _Outcome:
    """One chunk on a worker: its own copies of the streams, each put at
    substream r before replication r."""
    if not _wanted(ref):
        return _Outcome([] if not remote else _pack([], start), 0, 0.0, _Failed(start, KeyboardInterrupt(), "", True))
    streams = _own_copies(payload)
    out = _chunk(_model(ref), streams, _core.placer(streams), lead, start, stop, remote)
    if out.failed is not None and out.failed.interrupted and ref[1] is not None:
        _interrupted.add(ref[1])
    return out


def _run_chunk_dask(
    ref: Tuple[Any, ...], payload: Tuple[Any, ...], lead: Tuple[Any, ...], start: int, stop: int
) -> _Outcome:
    """A chunk on a Dask worker, which was handed the pickled model
    scattered to it and loads it once per process."""
    streams = _own_copies(payload)
    return _chunk(_model(ref), streams, _core.placer(streams), lead, start, stop, True)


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


def _chunk(
    model: Any,
    streams: Tuple[tavlin.Tavlin, ...],
    placer: Any,
    lead: Tuple[Any, ...],
    start: int,
    stop: int,
    remote: bool,
) -> _Outcome:
    values = []  # type: List[Any]
    moved = None  # type: Optional[int]
    before = _counts(streams)
    began = time.perf_counter()
    failed = None  # type: Optional[_Failed]
    with _Interrupt() as interrupt:
        try:
            moved = _core.run(placer, model, lead, start, stop, values)
        except BaseException as exc:
            # The loop stops at the replication that raised.
            failed = _failed(start + len(values), exc, remote, interrupt.seen)
    seconds = time.perf_counter() - began
    if failed is None:
        kept = _keeper(streams, before, values, start)
        if kept is not None:
            r, k = kept
            if r is None and stop - start == 1:
                r = start
            failed = _Failed(r if r is not None else start, _Kept(r, start, stop, k), "", False)
            values = values[: (r - start) if r is not None else 0]
    if not remote:
        return _Outcome(values, len(values), seconds, failed, moved)
    try:
        data = _pack(values, start)
    except _Unpicklable as bad:
        return _Outcome(
            _pack(values[: bad.r - start], start), bad.r - start, seconds, _failed(bad.r, bad.exc, True), moved
        )
    return _Outcome(data, len(values), seconds, failed, moved)


# --- arguments ---------------------------------------------------------------


def _count(value: Any, what: str, least: int) -> int:
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError("%s must be an int, got %s" % (what, type(value).__name__))
    number = operator.index(value)
    if number < least:
        raise ValueError("%s must be %d or more, got %d" % (what, least, number))
    return number


def _names(streams: Any) -> List[Optional[str]]:
    if isinstance(streams, (str, bytes)):
        raise TypeError("streams must be a sequence of stream names, not a single %s" % type(streams).__name__)
    try:
        names = list(streams)
    except TypeError:
        raise TypeError("streams must be a sequence of stream names, got %s" % type(streams).__name__) from None
    for name in names:
        if name is not None and type(name) is not str:
            raise TypeError("stream names must be str or None, got %s" % type(name).__name__)
    return names


def _scenarios(scenarios: Any) -> Optional[List[Tuple[Any, Any]]]:
    """(name, what the model is given) for each scenario: the scenario
    itself from a sequence, its parameters from a mapping."""
    if scenarios is None:
        return None
    if isinstance(scenarios, (str, bytes)):
        raise TypeError("scenarios must be a sequence of scenarios, not a single %s" % type(scenarios).__name__)
    if isinstance(scenarios, Mapping):
        return [(key, scenarios[key]) for key in list(scenarios)]
    try:
        keys = list(scenarios)
    except TypeError:
        raise TypeError("scenarios must be a sequence, got %s" % type(scenarios).__name__) from None
    seen = {}  # type: Dict[Any, None]
    for key in keys:
        try:
            if key in seen:
                raise ValueError("scenario %r appears twice" % (key,))
        except TypeError:
            raise TypeError("scenarios must be hashable, got %s" % type(key).__name__) from None
        seen[key] = None
    return [(key, key) for key in keys]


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


def _kind(executor: Any) -> str:
    if executor is None:
        return "here"
    if isinstance(executor, concurrent.futures.Executor):
        return "futures"
    client = _dask_client_type(executor)
    if client is not None and isinstance(executor, client):
        return "dask"
    raise TypeError(
        "executor must be None, a concurrent.futures.Executor or a dask.distributed.Client, got %s"
        % type(executor).__name__
    )


def _workers(executor: Any, kind: str) -> int:
    """The executor's workers: the threads of a Dask cluster as it stands,
    the size the pool was made with, or the cores for an executor that
    does not say."""
    if kind == "dask":
        threads = _cluster_threads(executor)
        return threads if threads is not None else 1
    size = getattr(executor, "_max_workers", None)
    if isinstance(size, int) and not isinstance(size, bool) and size > 0:
        return size
    return os.cpu_count() or 1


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


# --- progress ----------------------------------------------------------------


class _Progress(object):
    """tqdm's bar when tqdm is installed, else a one-line counter; both on
    standard error."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total = total
        self.done = 0
        self.bar = None  # type: Any
        self.enabled = enabled
        if not enabled:
            return
        try:
            tqdm = importlib.import_module("tqdm")
        except ImportError:
            self.show()
        else:
            # tqdm writes the unit right after the rate: "1234.56 replications/s".
            self.bar = tqdm.tqdm(total=total, file=sys.stderr, unit=" replications", unit_scale=False)

    def show(self) -> None:
        sys.stderr.write("\rreplications: %d of %d" % (self.done, self.total))
        sys.stderr.flush()

    def update(self, count: int) -> None:
        if not self.enabled or not count:
            return
        self.done += count
        if self.bar is not None:
            self.bar.update(count)
        else:
            self.show()

    def close(self) -> None:
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")
            sys.stderr.flush()


# --- the run -----------------------------------------------------------------


class _Run(object):
    """One call's state: the work left, the results, what went wrong."""

    def __init__(
        self,
        model: Any,
        names: List[Optional[str]],
        made: Tuple[tavlin.Tavlin, ...],
        scenarios: Optional[List[Tuple[Any, Any]]],
        first: int,
        n: int,
        kind: str,
        bar: _Progress,
        callback: Optional[Callable[..., Any]],
        fixed: Optional[int],
        origin: Tuple[int, ...],
    ) -> None:
        self.model = model
        self.names = names
        self.made = made
        self.fixed = fixed
        self.scenarios = scenarios
        self.with_scenario = scenarios is not None
        self.groups = scenarios if scenarios is not None else [(None, None)]
        self.first = first
        self.n = n
        self.kind = kind
        self.bar = bar
        self.callback = callback
        self.results = [[None] * n for _ in self.groups]  # type: List[List[Any]]
        self.done = [[] for _ in self.groups]  # type: List[List[Tuple[int, int]]]
        # Work not yet handed out: (group, next replication) in order.
        self.group = 0
        self.next = first
        self.seconds = 0.0
        self.timed = 0
        self.moved = None  # type: Optional[Tuple[int, int]]
        self.seed = origin  # type: Optional[Tuple[int, ...]]

    def left(self) -> int:
        if self.group >= len(self.groups):
            return 0
        return (len(self.groups) - self.group) * self.n - (self.next - self.first)

    def take(self, workers: int) -> Optional[Tuple[int, int, int]]:
        """The next chunk, never across scenarios: `chunksize` when given;
        here, growing fourfold from one replication, so that a fault of
        the first shows at once; elsewhere a share of what is left. Both
        within the bounds in time once a chunk has been timed."""
        if self.n == 0 or self.group >= len(self.groups):
            return None
        low, high = CHUNK_SECONDS[self.kind]
        each = self.seconds / self.timed if self.timed and self.seconds > 0 else None
        if self.fixed is not None:
            size = self.fixed
        elif self.kind == "here":
            size = max(1, 4 * (self.next - self.first))
            if each is not None:
                size = min(size, max(1, int(high / each)))
        elif each is None:
            # Enough chunks for every worker of a large pool.
            size = min(FIRST_CHUNK, -(-self.left() // (IN_FLIGHT[self.kind] * workers)))
        else:
            share = max(1, int(self.left() * SHARE / workers))
            size = min(max(share, int(low / each)), max(1, int(high / each)))
        end = self.first + self.n
        stop = min(self.next + size, end)
        chunk = (self.group, self.next, stop)
        self.next = stop
        if stop == end:
            self.group += 1
            self.next = self.first
        return chunk

    def give_back(self, chunk: Tuple[int, int, int]) -> None:
        """A chunk that could not be handed out is left to do (and so
        named missing)."""
        group, start, stop = chunk
        if (self.group, self.next) == ((group + 1, self.first) if stop == self.first + self.n else (group, stop)):
            self.group, self.next = group, start

    def lead(self, group: int) -> Tuple[Any, ...]:
        return (self.groups[group][1],) if self.with_scenario else ()

    def store(self, chunk: Tuple[int, int, int], out: _Outcome) -> None:
        """Takes a chunk's values in; raises what went wrong in it."""
        group, start, stop = chunk
        values = out.values
        if isinstance(values, bytes):
            values = pickle.loads(values)
        if not isinstance(values, list) or len(values) != out.count or out.count > stop - start:
            raise RuntimeError("a worker returned %r for replications %d to %d" % (type(values), start, stop - 1))
        if out.moved is not None and (self.moved is None or (group, out.moved) < self.moved):
            # The first in order of the ones seen. Threads share the
            # package seed: there a replication running beside the one that
            # moved it may be the one named.
            self.moved = (group, out.moved)
        self.seconds += out.seconds
        self.timed += out.count
        if values:
            self.results[group][start - self.first : start - self.first + len(values)] = values
            self.done[group].append((start, start + len(values)))
            self.bar.update(len(values))
            if self.callback is not None:
                self.callback(self.groups[group][0], range(start, start + len(values)), values)
        if out.failed is not None:
            self.fail(group, out.failed, self.kind != "here" and not isinstance(out.values, list))

    def fail(self, group: int, failed: _Failed, remote: bool) -> NoReturn:
        scenario = self.groups[group][0]
        exc = failed.exception()
        if isinstance(exc, _Kept):
            where = (
                "replication %d" % exc.r
                if exc.r is not None
                else "one of replications %d to %d" % (exc.start, exc.stop - 1)
            )
            if self.with_scenario:
                where += " of scenario %r" % (scenario,)
            note = ReplicationError(
                "%s kept its stream %r (in its result or elsewhere): a stream is lent to one replication, "
                "and on another executor it would be another object in another state; return what it drew, "
                "or a copy.copy of the stream" % (where, self.names[exc.stream]),
                exc.r,
                scenario if self.with_scenario else None,
            )
            self.fill(note)
            raise note from None
        name = type(exc).__name__
        if failed.interrupted:
            text = "replication %d was interrupted" % failed.r
        elif self.with_scenario:
            text = "replication %d of scenario %r raised %s" % (failed.r, scenario, name)
        else:
            text = "replication %d raised %s" % (failed.r, name)
        note = ReplicationError(text, failed.r, scenario if self.with_scenario else None)
        self.fill(note)
        if remote:
            note.__cause__ = RemoteTraceback(failed.text)
        else:
            # The model's own chain stays readable behind the note.
            note.__cause__ = (
                exc.__cause__ if exc.__cause__ is not None else (None if exc.__suppress_context__ else exc.__context__)
            )
        raise exc from note

    def missing(self) -> List[Tuple[Any, range]]:
        gaps = []
        for group, spans in enumerate(self.done):
            at = self.first
            for start, stop in sorted(spans):
                if start > at:
                    gaps.append((self.groups[group][0], range(at, start)))
                at = max(at, stop)
            if at < self.first + self.n:
                gaps.append((self.groups[group][0], range(at, self.first + self.n)))
        return gaps

    def fill(self, note: ReplicationError) -> None:
        note.results = self.shaped()
        note.missing = self.missing()
        note.seed = self.seed

    def shaped(self) -> Any:
        if self.scenarios is None:
            return self.results[0]
        return dict(zip((key for key, _ in self.groups), self.results))

    def lost(self, error: BaseException) -> None:
        gaps = self.missing()
        if not gaps:
            return
        shown = ", ".join(
            ("%d to %d" % (g.start, g.stop - 1) if len(g) > 1 else str(g.start))
            + ("" if not self.with_scenario else " of scenario %r" % (s,))
            for s, g in gaps[:8]
        )
        more = " and %d more ranges" % (len(gaps) - 8) if len(gaps) > 8 else ""
        first_scenario, first = gaps[0] if gaps else (None, range(0))
        lost = LostReplications(
            "replications %s%s have no results: %s: %s"
            % (shown, more, type(error).__name__, str(error).strip().split("\n")[0]),
            first.start if gaps else None,
            first_scenario if self.with_scenario else None,
            error,
        )
        self.fill(lost)
        raise lost from None

    def warn_if_moved(self) -> None:
        if self.moved is None:
            return
        group, r = self.moved
        where = "replication %d" % r
        if self.with_scenario:
            where += " of scenario %r" % (self.groups[group][0],)
        warnings.warn(
            "%s moved the package seed (it made a tavlin.Tavlin): the streams made there start "
            "where the replications before it in the same process left the package seed, which "
            "differs from executor to executor; take every stream as an argument of the model" % where,
            ReplicationWarning,
            stacklevel=3,
        )


def _start(g: tavlin.Tavlin) -> List[float]:
    # Called on streams fresh from the constructor: they stand at their start.
    state = [0.0] * 6
    g.GetState(state)
    return state


# The return narrowed by `scenarios` and `output`: a list of the model's
# results without scenarios, a dict from each scenario to such a list with
# them; arrays and tables (numpy, pandas) are Any. Texts: Literal is 3.8+.
@overload
def replicate(
    model: Callable[..., _T],
    n: "typing.SupportsIndex",
    streams: Sequence[Optional[str]],
    scenarios: None = None,
    executor: Any = None,
    chunksize: "Optional[typing.SupportsIndex]" = None,
    progress: bool = False,
    start: "typing.SupportsIndex" = 0,
    callback: Optional[Callable[..., object]] = None,
    seed: Any = None,
    output: "Literal['list']" = "list",
) -> List[_T]: ...


@overload
def replicate(
    model: Callable[..., _T],
    n: "typing.SupportsIndex",
    streams: Sequence[Optional[str]],
    scenarios: Iterable[_S],
    executor: Any = None,
    chunksize: "Optional[typing.SupportsIndex]" = None,
    progress: bool = False,
    start: "typing.SupportsIndex" = 0,
    callback: Optional[Callable[..., object]] = None,
    seed: Any = None,
    output: "Literal['list']" = "list",
) -> Dict[_S, List[_T]]: ...


@overload
def replicate(
    model: Callable[..., object],
    n: "typing.SupportsIndex",
    streams: Sequence[Optional[str]],
    scenarios: Optional[Iterable[Any]] = None,
    executor: Any = None,
    chunksize: "Optional[typing.SupportsIndex]" = None,
    progress: bool = False,
    start: "typing.SupportsIndex" = 0,
    callback: Optional[Callable[..., object]] = None,
    seed: Any = None,
    *,
    output: "Literal['array', 'table']",
) -> Any: ...


def replicate(
    model: Callable[..., Any],
    n: Any,
    streams: Sequence[Optional[str]],
    scenarios: Optional[Iterable[Any]] = None,
    executor: Any = None,
    chunksize: Any = None,
    progress: bool = False,
    start: Any = 0,
    callback: Optional[Callable[..., Any]] = None,
    seed: Any = None,
    output: str = "list",
) -> Any:
    """Runs `n` replications of `model`, r = `start` to ``start + n - 1``,
    each with every stream at the start of its substream r.

    `streams` names the streams (str or None each); one ``tavlin.Tavlin``
    per name is created at the call, in order, from the package seed as it
    stands, which moves on as ``Tavlin(name)`` moves it. The model is called
    as ``model(r, *streams)``, or as ``model(scenario, r, *streams)`` for
    each of the `scenarios`; replication r of every scenario sees the same
    numbers (common random numbers). With `scenarios` a mapping from names
    to parameters, the model gets the parameters, ``model(params, r,
    *streams)``, and the results are keyed by the names. Before each
    replication every stream is put back at its start, at substream r, with
    both switches off: nothing a model does to the streams carries over to
    the next one. A stream is lent to its replication: a model that keeps
    one (in its result, or anywhere) is refused with ReplicationError,
    since on another executor it would be another object in another state.

    `start` lets a run extend or resume another: with the same package seed
    at the call, replications `start` to ``start + n - 1`` get the numbers
    they get in any longer run.

    `executor` is None (run here), any ``concurrent.futures.Executor``
    (``ProcessPoolExecutor`` included) or a ``dask.distributed.Client``.
    The work goes out in chunks of replications of one scenario, each of
    which positions its own copies of the streams: `chunksize` replications
    each, or by default sized as the run goes (a share of what is left,
    between about 10 ms and 1 s of the model's time on a pool, 50 ms and
    1 s on Dask, with two chunks per worker thread in flight, three on
    Dask; the workers are the pool's size, or the Dask cluster's threads as
    it grows or shrinks). The model is pickled once: a process pool's
    worker loads it once, a Dask worker gets it once (scattered, or with
    each chunk when it pickles to a few kilobytes at most) and loads it
    once, and results come back pickled, a chunk at a time. On 3.6, where streams do not pickle, the copies are
    rebuilt from where each stream starts and have no name. The results
    are the same, bit for bit, for every executor, worker count, chunk
    size and order of completion. `progress` shows a bar on standard error
    (tqdm's when it is installed). `callback`, when given, is called in
    this thread as each chunk completes, as ``callback(scenario,
    replications, values)`` with the scenario (None without scenarios), a
    range and the list of its results.

    `seed` (an int, six numbers or a numpy ``SeedSequence``, made into six
    numbers by the rule of ``tavlinx._seeding.seed_vector``) fixes the
    streams instead: the k-th starts at ``stream_seed(k, seed)``, the
    package seed does not move, and the streams have no names.

    Returns, with `output` "list" (the default), a ``Results`` list of the
    `n` results in order of r, or with `scenarios` a ``ScenarioResults``
    dict from each scenario, in the order given, to such a list; both
    record ``seed``, where the first stream started (given again as
    `seed`, it makes the same streams), and ``start``. With "array", a
    numpy array (a record array when the results are mappings), or a
    ``ScenarioResults`` of them; with "table", a pandas DataFrame in long
    form (``scenario``, ``replication``, then ``value``, ``value_0``... for
    tuples, or the keys of mappings), the seed in ``attrs["seed"]``.
    ImportError, before anything runs, when numpy or pandas is missing.

    Raises TypeError or ValueError for bad arguments before any stream is
    created, and ValueError when the package seed is not a state of the
    generator. When the model raises in replication r (any exception,
    KeyboardInterrupt and SystemExit included), the remaining work is
    cancelled and that exception, of its own type on every executor, is
    raised, chained to a ReplicationError that names r and the scenario
    and carries the results done. An exception that cannot travel back
    from a worker comes as its own type with its text (RuntimeError when
    its type cannot be named there), with the worker's traceback as the
    note's cause; a result that does not pickle is that failure of its
    replication. When a worker or the cluster is lost (a pool that broke, a
    Dask chunk whose workers died more often than the scheduler allows),
    the other chunks in flight are let finish and LostReplications is
    raised, naming the replications missing and carrying every result; a
    lost Dask scheduler is reported as soon as the client loses it, not
    after the client stops trying to reach it again. A replication that
    moves the package seed (it made a ``tavlin.Tavlin``) gives a
    ReplicationWarning naming the first one seen. Ctrl-C cancels the work
    that has not started, interrupts the chunks running in a process
    pool's workers (a terminal sends it to all of them) and returns at
    once.
    """
    if not callable(model):
        raise TypeError("model must be callable, got %s" % type(model).__name__)
    n = _count(n, "n", 0)
    names = _names(streams)
    groups = _scenarios(scenarios)
    if chunksize is not None:
        chunksize = _count(chunksize, "chunksize", 1)
    first = _count(start, "start", 0)
    if callback is not None and not callable(callback):
        raise TypeError("callback must be callable, got %s" % type(callback).__name__)
    kind = _kind(executor)
    if output not in OUTPUTS:
        raise ValueError("output must be one of %s, got %r" % (", ".join(repr(o) for o in OUTPUTS), output))
    if output != "list":
        _output_module(output)
    if seed is None:
        # Read, not moved: an odd package seed is refused before anything exists.
        origin = stream_seed(0)
        made = tuple(tavlin.Tavlin(name) for name in names)
    else:
        origin = seed_vector(seed)
        made = tuple(_unnamed(stream_seed(k, origin)) for k in range(len(names)))

    bar = _Progress(n * (len(groups) if groups is not None else 1), bool(progress))
    run = _Run(model, names, made, groups, first, n, kind, bar, callback, chunksize, origin)
    try:
        if kind == "here":
            _run_here(run)
        else:
            _run_elsewhere(run, executor)
    finally:
        bar.close()
    run.warn_if_moved()
    return _output(run, output)


OUTPUTS = ("list", "array", "table")


def _output_module(output: str) -> Any:
    name = "numpy" if output == "array" else "pandas"
    try:
        return importlib.import_module(name)
    except ImportError:
        raise ImportError("output=%r needs %s, which is not installed" % (output, name)) from None


class Results(list):  # type: ignore[type-arg]
    """The list ``replicate`` returns: the results in order of replication,
    with ``seed``, where the first stream started (``replicate(...,
    seed=results.seed)`` makes the same streams again), and ``start``, the
    first replication."""

    seed = None  # type: Optional[Tuple[int, ...]]
    start = 0


class ScenarioResults(dict):  # type: ignore[type-arg]
    """The dict ``replicate`` returns with scenarios, from each scenario to
    its list, with ``seed`` and ``start`` as a ``Results`` has them."""

    seed = None  # type: Optional[Tuple[int, ...]]
    start = 0


def _output(run: "_Run", output: str) -> Any:
    if output == "list":
        shaped = run.shaped()
        out = Results(shaped) if run.scenarios is None else ScenarioResults(shaped)  # type: Any
        out.seed, out.start = run.seed, run.first
        return out
    if output == "array":
        np = _output_module("array")

        def array(values: List[Any]) -> Any:
            if values and all(isinstance(v, Mapping) for v in values):
                keys = list(values[0])
                return np.rec.fromrecords([tuple(v[k] for k in keys) for v in values], names=keys)
            return np.array(values)

        if run.scenarios is None:
            return array(run.results[0])
        tables = ScenarioResults((key, array(values)) for (key, _), values in zip(run.groups, run.results))
        tables.seed, tables.start = run.seed, run.first
        return tables
    pd = _output_module("table")
    rows = []  # type: List[Dict[str, Any]]
    for (key, _), values in zip(run.groups, run.results):
        for r, v in enumerate(values, run.first):
            row = {"scenario": key} if run.with_scenario else {}  # type: Dict[str, Any]
            row["replication"] = r
            if isinstance(v, Mapping):
                row.update(v)
            elif isinstance(v, tuple):
                row.update(("value_%d" % k, x) for k, x in enumerate(v))
            else:
                row["value"] = v
            rows.append(row)
    table = pd.DataFrame(rows)
    table.attrs["seed"] = run.seed
    return table


def _unnamed(start: Sequence[int]) -> tavlin.Tavlin:
    """A stream that starts at `start`, made without the constructor, so
    that the package seed stays where it is; it has no name."""
    g = tavlin.Tavlin.__new__(tavlin.Tavlin)
    g.SetSeed(list(start))
    return g


def _run_here(run: _Run) -> None:
    placer = _core.placer(run.made)
    while True:
        chunk = run.take(1)
        if chunk is None:
            return
        group, start, stop = chunk
        run.store(chunk, _chunk(run.model, run.made, placer, run.lead(group), start, stop, False))


def _model_ref(run: _Run, executor: Any, remote: bool) -> Tuple[Tuple[Any, ...], Optional[str]]:
    """How chunks find the model, and the file to remove afterwards."""
    if not remote or not isinstance(executor, concurrent.futures.ProcessPoolExecutor):
        # Threads share it; another executor pickles its own way.
        return ("object", None, run.model, None), None
    try:
        data = bytes(multiprocessing.reduction.ForkingPickler.dumps(run.model, PROTOCOL))
    except Exception:
        # The pool's own pickling reports it, as it would without us.
        return ("object", None, run.model, None), None
    token = uuid.uuid4().hex
    # The file stands while the run does (see _wanted); a large model
    # travels in it, read once per process, rather than with every chunk.
    fd, path = tempfile.mkstemp(prefix="tavlinx-run-", suffix=".pickle")
    with os.fdopen(fd, "wb") as f:
        if len(data) > MODEL_FILE_BYTES:
            f.write(data)
            return ("file", token, None, path), path
    return ("bytes", token, data, path), path


def _is_loss(exc: BaseException, dask: bool) -> bool:
    """A worker, the pool or the cluster went away (rather than the chunk
    itself failing to start, such as a model that does not pickle)."""
    if dask:
        # A lost scheduler or worker: cancelled futures, closed comms,
        # timeouts, and a worker that died with the task too often.
        return isinstance(exc, (concurrent.futures.CancelledError, OSError, TimeoutError)) or (
            type(exc).__name__ == "KilledWorker"
        )
    return isinstance(exc, (concurrent.futures.process.BrokenProcessPool, concurrent.futures.CancelledError))


def _run_elsewhere(run: _Run, executor: Any) -> None:
    kind = run.kind
    dask = kind == "dask"
    remote = dask or not isinstance(executor, concurrent.futures.ThreadPoolExecutor)
    payload = run.made if PICKLED_STREAMS else tuple(tuple(stream_seed(0, _start(g))) for g in run.made)
    inflight = {}  # type: Dict[Any, Tuple[int, int, int]]
    path = None  # type: Optional[str]
    scattered = None  # type: Any
    if dask:
        distributed = sys.modules["distributed"]  # imported when the client was recognised
        ref = _dask_ref(run.model)
        if len(ref[2]) > DASK_INLINE_BYTES:
            # Once per worker, not once per chunk: the graph stays small.
            [scattered] = executor.scatter([ref], broadcast=True, hash=False)
        prefix = "tavlinx-replicate-%s-" % uuid.uuid4().hex
        # Results are fetched as the chunks finish, in Dask's own thread:
        # one round trip per result in this thread would cost more than
        # a tiny chunk. On this client's own loop: the default client may
        # be another one, or none.
        finished = distributed.as_completed([], loop=executor.loop, with_results=True, raise_errors=False)

        def submit(chunk: Tuple[int, int, int], k: int) -> Any:
            group, start, stop = chunk
            future = executor.submit(
                _run_chunk_dask,
                scattered if scattered is not None else ref,
                payload,
                run.lead(group),
                start,
                stop,
                key=prefix + str(k),
                pure=False,
            )
            finished.add(future)
            return future

        wake = getattr(finished, "thread_condition", None)  # notified as each result arrives

        def completed() -> List[Tuple[Any, Any, Optional[BaseException]]]:
            """The chunks that came back, waiting WAKE_SECONDS at most:
            none, when the caller is to look at the cluster again."""
            if not finished.has_ready():
                if wake is not None:
                    with wake:
                        if not finished.has_ready():
                            wake.wait(WAKE_SECONDS)
                else:
                    time.sleep(0.001)
            came = []  # type: List[Tuple[Any, Any, Optional[BaseException]]]
            for future, result in finished.next_batch(block=False):
                if future.status == "finished":
                    came.append((future, result, None))
                elif isinstance(result, BaseException):
                    came.append((future, None, result))
                elif isinstance(result, tuple) and len(result) == 3 and isinstance(result[1], BaseException):
                    came.append((future, None, result[1]))  # (type, value, traceback) in some releases
                else:
                    came.append((future, None, concurrent.futures.CancelledError("chunk %s" % future.status)))
            return came

    else:
        ref, path = _model_ref(run, executor, remote)

        def submit(chunk: Tuple[int, int, int], k: int) -> Any:
            group, start, stop = chunk
            return executor.submit(_run_chunk, ref, payload, run.lead(group), start, stop, remote)

        def completed() -> List[Tuple[Any, Any, Optional[BaseException]]]:
            done = concurrent.futures.wait(list(inflight), return_when=concurrent.futures.FIRST_COMPLETED)[0]
            came = []  # type: List[Tuple[Any, Any, Optional[BaseException]]]
            for future in done:
                try:
                    came.append((future, future.result(), None))
                except Exception as exc:
                    came.append((future, None, exc))
            return came

    workers = _workers(executor, kind)
    size = None  # type: Optional[_ClusterSize]
    if dask:
        size = _ClusterSize(executor, workers)
        size.start()
    submitted = 0
    lost = None  # type: Optional[BaseException]

    def fill() -> None:
        nonlocal workers, submitted, lost
        if size is not None:
            workers = size.workers  # the cluster as it stands
        while lost is None and len(inflight) < IN_FLIGHT[kind] * workers:
            chunk = run.take(workers)
            if chunk is None:
                return
            try:
                future = submit(chunk, submitted)
            except Exception as exc:
                # A broken or closed pool takes no more work.
                lost = exc
                run.give_back(chunk)
                return
            submitted += 1
            inflight[future] = chunk

    def take_in(came: List[Tuple[Any, Any, Optional[BaseException]]]) -> None:
        nonlocal lost
        for future, out, exc in came:
            chunk = inflight.pop(future, None)
            if chunk is None:
                continue
            if exc is not None:
                if not _is_loss(exc, dask):
                    raise exc
                # The worker, the pool or the cluster is gone; the chunks
                # still in flight may yet come back.
                if lost is None:
                    lost = exc
            else:
                run.store(chunk, out)
            fill()

    try:
        fill()
        while inflight:
            take_in(completed())
            if dask and inflight and not _connected(executor):
                # The scheduler is gone: what came back before is kept,
                # and nothing else will come (a chunk handed to the client
                # after the link went would wait for ever).
                if lost is None:
                    lost = ConnectionError("the Dask client lost its scheduler (its status is %r)" % executor.status)
                take_in(completed())
                break
            fill()
        if lost is not None:
            run.lost(lost)
    except BaseException as failure:
        # The user's executor stays open; only this call's work stops. A
        # client that lost its scheduler has cancelled every future itself,
        # and an older one would wait for the scheduler to answer.
        if dask:
            if _connected(executor):
                try:
                    executor.cancel(list(inflight))
                except Exception:
                    pass
        else:
            if path is not None:
                # A process pool's chunk not yet started finds the run's
                # file gone and returns at once. Cancelling it instead can
                # leave the pool's shutdown waiting for ever: 3.9's pool
                # drops cancelled work only as it next fills its call
                # queue, then waits again for a result that never comes.
                try:
                    os.unlink(path)
                except OSError:
                    pass
            else:
                for future in inflight:
                    future.cancel()
            _harvest(run, inflight, failure)
        raise
    finally:
        if size is not None:
            size.done.set()
        if path is not None:
            try:
                os.unlink(path)
            except OSError:
                pass
        if scattered is not None and _connected(executor):
            try:
                executor.cancel([scattered])
            except Exception:
                pass


def _harvest(run: _Run, inflight: Dict[Any, Tuple[int, int, int]], failure: BaseException) -> None:
    """After a failure, the chunks that had finished unseen join the
    results that the failure carries."""
    note = failure if isinstance(failure, ReplicationError) else failure.__cause__
    if not isinstance(note, ReplicationError):
        return
    for future, chunk in inflight.items():
        if future.done() and not future.cancelled():
            try:
                out = future.result()
                if isinstance(out, _Outcome) and out.failed is None:
                    run.callback = None
                    run.store(chunk, out)
            except BaseException:
                continue
    note.missing = run.missing()


# --- streams for a pool of the user's own -------------------------------------

# The tasks handed out in this process, per factory (its copies, unpickled
# for each task, share its token); the latest few factories only.
_handed_out = collections.OrderedDict()  # type: collections.OrderedDict[str, Set[int]]
_handed_out_lock = threading.Lock()
HANDED_OUT_FACTORIES = 16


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
    ReplicationWarning; across processes it cannot be seen.

    Raises TypeError or ValueError for bad names or a bad seed, as
    ``replicate`` does.
    """

    def __init__(self, names: Sequence[Optional[str]], seed: Any = None) -> None:
        listed = _names(names)
        self.seed = ()  # type: Tuple[int, ...]
        self.starts = ()  # type: Tuple[Tuple[int, ...], ...]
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
        self._templates = tuple(made) if PICKLED_STREAMS else None  # type: Optional[Tuple[tavlin.Tavlin, ...]]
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
            again = k in seen
            seen.add(k)
        if again:
            warnings.warn(
                "the streams of task %d were handed out before in this process: two tasks that use "
                "them draw the same numbers" % k,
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
