"""The worker's side of replicate: one chunk of replications on the
worker's own copies of the streams, what it returns, and what it finds
wrong (the model raised, kept a stream, returned what does not pickle).

Imported by every worker process, so it needs neither numpy nor Dask.
"""

import copy
import multiprocessing
import os
import pickle
import signal
import sys
import threading
import time
import traceback
from typing import Any, Dict, List, Optional, Set, Tuple

import tavlin

from .. import _core
from ._kept import PROTOCOL, _counts, _keeper

# Streams pickle from 3.7 on; on 3.6 a worker rebuilds its copies from the
# six numbers where each stream starts.
PICKLED_STREAMS = sys.version_info >= (3, 7)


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
        kept = _keeper(streams, before, values, start, (model,) + lead)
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
