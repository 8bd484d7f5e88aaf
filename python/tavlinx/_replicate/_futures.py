"""The engine of a concurrent.futures.Executor: a thread pool, a process
pool, or any other executor of that interface."""

import concurrent.futures
import concurrent.futures.process
import multiprocessing.reduction
import os
import pickle
import sys
import tempfile
import uuid
from typing import Any, Iterable, List, Mapping, Optional, Tuple

from ._advice import pickles, unpicklable_model
from ._engine import Came, Chunk, Engine, payload
from ._run import _Run
from ._kept import PROTOCOL
from ._worker import POOL_RECORD_PIDS, _run_chunk, _started, pool_record, pool_record_offset

# A pickled model larger than this reaches a process pool's workers through
# a file, read once per process, rather than with every chunk.
MODEL_FILE_BYTES = 1 << 16


class Futures(Engine):
    # Chunks in flight per worker: one running, one waiting, so that no
    # worker idles while the caller takes in a result.
    in_flight = 2
    # Bounds, in seconds of the model's time, on a chunk: long enough that a
    # task's own cost is small beside it, short enough that Ctrl-C, a
    # progress bar and a callback never wait long.
    chunk_seconds = (0.01, 1.0)

    @staticmethod
    def accepts(executor: Any) -> bool:
        return isinstance(executor, concurrent.futures.Executor)

    def __init__(self, run: _Run, executor: Any) -> None:
        super().__init__(run, executor)
        # Threads share this process's objects; other executors pickle.
        self.remote = not isinstance(executor, concurrent.futures.ThreadPoolExecutor)
        self.payload = payload(run)
        self.ref, self.path, self.fd = _model_ref(run, executor, self.remote)
        self.count = _workers(executor)
        self.started = _started(os.getpid())
        self.published: Tuple[int, ...] = ()

    def workers(self) -> int:
        return self.count

    def submit(self, chunk: Chunk, k: int) -> Any:
        group, start, stop = chunk
        caller: Optional[Tuple[Any, ...]] = None
        if self.path is not None:
            try:
                pool = tuple(getattr(self.executor, "_processes", None) or ())  # grown as work comes
            except RuntimeError:
                pool = ()
            caller = (os.getpid(), self.started, pool)
        future = self.executor.submit(
            _run_chunk, self.ref, self.payload, self.run.lead(group), start, stop, self.remote, caller
        )
        if caller is not None:
            self._publish_pool()
        return future

    def _publish_pool(self) -> None:
        """Writes the pool's workers into the run's file when the pool has
        grown (a submit may start one), for the workers to read if this
        process dies before a chunk tells them."""
        try:
            pool = tuple(sorted(getattr(self.executor, "_processes", None) or ()))
        except RuntimeError:
            return
        if pool == self.published or len(pool) > POOL_RECORD_PIDS or sys.platform == "win32" or self.path is None:
            return
        record = pool_record(pool)
        try:
            fd = self.fd if self.fd is not None else os.open(self.path, os.O_WRONLY)
            try:
                os.pwrite(fd, record, pool_record_offset(self.ref))
            finally:
                if fd != self.fd:
                    os.close(fd)
        except OSError:
            return
        self.published = pool

    def completed(self, inflight: Mapping[Any, Chunk]) -> List[Came]:
        done = concurrent.futures.wait(list(inflight), return_when=concurrent.futures.FIRST_COMPLETED)[0]
        came: List[Came] = []
        for future in done:
            try:
                came.append((future, future.result(), None))
            except Exception as exc:
                came.append((future, None, self._explained(exc)))
        return came

    def _explained(self, exc: Exception) -> BaseException:
        """An executor that pickles its own way (mpi4py's, say) fails a
        chunk whose model does not pickle: that is said, the executor's
        error the cause."""
        model = self.run.model
        if self.remote and isinstance(exc, (pickle.PicklingError, AttributeError, TypeError)) and not pickles(model):
            made = unpicklable_model(model, exc)
            made.__cause__ = exc
            return made
        return exc

    def is_loss(self, exc: BaseException) -> bool:
        # A worker, or the pool, went away (rather than the chunk itself
        # failing to start, such as a model that does not pickle).
        return isinstance(exc, (concurrent.futures.process.BrokenProcessPool, concurrent.futures.CancelledError))

    def stop(self, inflight: List[Any]) -> None:
        if self.path is not None:
            # A process pool's chunk not yet started finds the run's file
            # gone and returns at once. Cancelling it instead can leave the
            # pool's shutdown waiting for ever: 3.9's pool drops cancelled
            # work only as it next fills its call queue, then waits again
            # for a result that never comes.
            self._unlink()
        else:
            for future in inflight:
                future.cancel()

    def finished(self, inflight: Mapping[Any, Chunk]) -> Iterable[Tuple[Chunk, Any]]:
        kept: List[Tuple[Chunk, Any]] = []
        for future, chunk in inflight.items():
            if future.done() and not future.cancelled():
                try:
                    kept.append((chunk, future.result()))
                except BaseException:
                    continue
        return kept

    def close(self) -> None:
        self._unlink()

    def _unlink(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        elif self.path is not None:
            try:
                os.unlink(self.path)
            except OSError:
                pass


def _model_ref(run: _Run, executor: Any, remote: bool) -> Tuple[Tuple[Any, ...], Optional[str], Optional[int]]:
    """How chunks find the model, the run's file, and on Linux the open
    file that stands for it."""
    if not remote or not isinstance(executor, concurrent.futures.ProcessPoolExecutor):
        # Threads share it; another executor pickles its own way.
        return ("object", None, run.model, None), None, None
    try:
        data = bytes(multiprocessing.reduction.ForkingPickler.dumps(run.model, PROTOCOL))
    except Exception as exc:
        # Before anything runs: the pool would fail every chunk alike.
        raise unpicklable_model(run.model, exc) from exc
    token = uuid.uuid4().hex
    # The file stands while the run does (see _wanted); a large model
    # travels in it, read once per process, rather than with every chunk.
    fd, path = tempfile.mkstemp(prefix="tavlinx-run-", suffix=".pickle")
    if len(data) > MODEL_FILE_BYTES:
        _write_all(fd, data)
    proc = "/proc/%d/fd/%d" % (os.getpid(), fd)
    identity: Optional[Tuple[int, int]] = None
    if sys.platform.startswith("linux") and os.path.exists(proc):
        # On Linux the file keeps no name: the workers reach it through
        # this process's open file, so it goes when the run ends or this
        # process dies, however it dies.
        st = os.fstat(fd)
        identity = (st.st_dev, st.st_ino)
        os.unlink(path)
        path = proc
        kept: Optional[int] = fd
    else:
        os.close(fd)
        kept = None
    if len(data) > MODEL_FILE_BYTES:
        return ("file", token, len(data), path, identity), path, kept
    return ("bytes", token, data, path, identity), path, kept


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def _workers(executor: Any) -> int:
    """The executor's workers: the size the pool was made with, or the
    cores for an executor that does not say."""
    size = getattr(executor, "_max_workers", None)
    if isinstance(size, int) and not isinstance(size, bool) and size > 0:
        return size
    return os.cpu_count() or 1
