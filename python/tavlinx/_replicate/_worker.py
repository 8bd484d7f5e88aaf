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
import struct
import sys
import threading
import time
import traceback
import zlib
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
            same: BaseException = cls.__new__(cls)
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


_models: Dict[str, Any] = {}
_models_lock = threading.Lock()
# Runs whose chunk this process saw interrupted by Ctrl-C: their chunks
# still queued here are not started.
_interrupted: Set[str] = set()


def _model(ref: Tuple[Any, ...]) -> Any:
    """The model of a chunk: sent along (threads, other executors), or
    pickled once by the caller and loaded once per process, from the
    chunk itself or from a file."""
    how, token, data, path = ref[:4]
    if how == "object":
        return data
    with _models_lock:
        model = _models.get(token)
        if model is None:
            if how == "file":
                with open(path, "rb") as f:
                    if not _is_run_file(os.fstat(f.fileno()), ref[4] if len(ref) > 4 else None):
                        raise RuntimeError("the run's file is gone: its caller has stopped")
                    data = f.read(data)  # the model, then its pool's record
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
    how, token, data, path = ref[:4]
    if token in _interrupted:
        return False
    return path is None or _same_file(path, ref[4] if len(ref) > 4 else None)


def _same_file(path: str, identity: Optional[Tuple[int, int]]) -> bool:
    """Whether the run's file is there: on Linux the caller's open file
    itself, which has no name (it goes when the caller closes it or dies,
    and a file that took its number is not it)."""
    try:
        st = os.stat(path)
    except OSError:
        return False
    return _is_run_file(st, identity)


def _is_run_file(st: os.stat_result, identity: Optional[Tuple[Any, ...]]) -> bool:
    """Whether a file of the run's name is the run's own (device and inode),
    not one that took its number after the caller closed it."""
    return identity is None or (st.st_dev, st.st_ino) == tuple(identity)


def _stat_fields(pid: int) -> Optional[List[str]]:
    """The fields of /proc/<pid>/stat after the command's name (Linux),
    from the process's state on; None where it cannot be read."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    # The name may hold spaces and parentheses: it ends at the last ")".
    return stat[stat.rfind(")") + 2 :].split()


def _started(pid: int) -> Optional[str]:
    """When process `pid` started (Linux), None where it cannot be read."""
    fields = _stat_fields(pid)
    # A zombie is a caller that has died.
    return fields[19] if fields and fields[0] not in ("Z", "X") else None


def _parent(pid: int) -> Optional[int]:
    fields = _stat_fields(pid)
    return int(fields[1]) if fields is not None and len(fields) > 1 else None


def _alive(pid: int, started: Optional[str]) -> bool:
    if started is not None:
        return _started(pid) == started
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        pass
    return True


# How often a pool's worker looks whether its caller still lives.
WATCH_SECONDS = 0.25
# The most workers of a pool that its record in the run's file names; a
# larger pool's later workers are known from its chunks alone.
POOL_RECORD_PIDS = 1024
# The caller this process watches, (pid, started, pool), the run's file and
# where in it the caller keeps its pool's workers; and that file, open.
_watching: List[Tuple[Any, ...]] = []
_pool_file: List[Any] = [None, None]  # the run's file (name, identity), its descriptor


def pool_record(pids: Tuple[int, ...]) -> bytes:
    """The pool's workers as the caller writes them into the run's file,
    after the model: a worker started by the very submit of a chunk is not
    in that chunk's list, and one that never had a chunk watches nothing."""
    body = struct.pack("<I%dI" % len(pids), len(pids), *pids)
    return body + struct.pack("<I", zlib.crc32(body))


def pool_record_offset(ref: Tuple[Any, ...]) -> int:
    """Where the pool's record sits in the run's file: after the model, when
    the model travels in the file (its length is in the reference)."""
    return ref[2] if ref[0] == "file" else 0


def _pool_in(fd: int, offset: int) -> Tuple[int, ...]:
    """The pids of the caller's last record, or none for a record torn or
    not yet written."""
    try:
        data = os.pread(fd, 4 + 4 * POOL_RECORD_PIDS + 4, offset)
        (count,) = struct.unpack_from("<I", data)
        if count > POOL_RECORD_PIDS or len(data) < 8 + 4 * count:
            return ()
        body = data[: 4 + 4 * count]
        if struct.unpack_from("<I", data, 4 + 4 * count)[0] != zlib.crc32(body):
            return ()
        return struct.unpack_from("<%dI" % count, body, 4)
    except (OSError, struct.error):
        return ()


def _open_run_file(path: Optional[str], identity: Optional[Tuple[Any, ...]]) -> None:
    """Holds the run's file open while the caller lives (under the lock),
    so that its pool's record can be read after the caller has died."""
    # A later run of the caller may have its file under the same number.
    if _pool_file[0] == (path, identity):
        return
    if _pool_file[1] is not None:
        os.close(_pool_file[1])
    _pool_file[:] = [(path, identity), None]
    if path is None or not hasattr(os, "pread"):
        return
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    if not _is_run_file(os.fstat(fd), identity):
        os.close(fd)  # the caller has gone
        return
    _pool_file[1] = fd


def _watch(caller: Tuple[Any, ...], ref: Tuple[Any, ...]) -> None:
    """Ends this worker process when the caller that fed it has died, and
    the pool's other workers with it, which may never have had a chunk: a
    pool's workers would otherwise wait for work for ever (the forkserver
    that made them outlives the caller while they live). The run's file,
    when it has a name, goes with them."""
    if caller[0] == os.getpid() or sys.platform == "win32":
        return
    path = ref[3]
    offset = pool_record_offset(ref)
    identity = tuple(ref[4]) if len(ref) > 4 and ref[4] is not None else None
    with _models_lock:
        first = not _watching
        _watching[:] = [caller + ((path, identity), offset)]
        _open_run_file(path, identity)
        if not first:
            return

    def watch() -> None:
        while True:
            time.sleep(WATCH_SECONDS)
            pid, started, pool, (path, identity), offset = _watching[0]
            if _alive(pid, started):
                continue
            with _models_lock:
                if _pool_file[0] == (path, identity) and _pool_file[1] is not None:
                    pool = tuple(pool) + _pool_in(_pool_file[1], offset)
            if path is not None and not path.startswith("/proc/"):
                try:
                    os.unlink(path)
                except OSError:
                    pass
            parent = os.getppid()
            for other in set(pool):
                # Only a worker of the same pool: a sibling of this one.
                if other != os.getpid() and _parent(other) == parent:
                    try:
                        os.kill(other, signal.SIGKILL)
                    except OSError:
                        pass
            os._exit(1)

    threading.Thread(target=watch, name="tavlinx-caller-watch", daemon=True).start()


class _Interrupt(object):
    """Ctrl-C in a worker process of a pool: it stops the chunk running, as
    a KeyboardInterrupt in the model, and the chunk returns what it did.
    Between chunks the worker's own handling stands, so that a worker the
    caller no longer waits for ends as a plain pool's worker would."""

    def __init__(self) -> None:
        self.seen = False
        self.previous: Any = None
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
    caller: Optional[Tuple[Any, ...]] = None,
) -> _Outcome:
    """One chunk on a worker: its own copies of the streams, each put at
    substream r before replication r. `caller` (its pid, when it
    started, and its pool's workers) is the process that waits for it, on
    a process pool."""
    if caller is not None:
        _watch(caller, ref)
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
    values: List[Any] = []
    moved: Optional[int] = None
    before = _counts(streams)
    began = time.perf_counter()
    failed: Optional[_Failed] = None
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
