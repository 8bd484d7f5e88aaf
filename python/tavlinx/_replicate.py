"""Replications of a simulation model, in this process, on a pool of worker
processes or on a Dask cluster, with the same numbers wherever they run.

Replication r of every scenario sees each stream at the start of its
substream r (common random numbers). A chunk of replications is positioned
by the chunk itself, on its own copies of the streams, so the results
depend neither on where a chunk runs nor on how the work is cut or in which
order the chunks finish.
"""

import concurrent.futures
import copy
import importlib
import math
import multiprocessing
import operator
import os
import pickle
import signal
import sys
import threading
import traceback
import uuid
from typing import Any, Callable, Dict, Iterable, List, NoReturn, Optional, Sequence, Tuple, Union

import tavlin

from . import _core
from ._seeking import stream_seed

# Streams pickle from 3.7 on; on 3.6 a worker rebuilds its copies from the
# six numbers where each stream starts.
PICKLED_STREAMS = sys.version_info >= (3, 7)
# Chunks per worker when the caller leaves the size open: enough to share
# the work out evenly and to keep a progress bar moving.
CHUNKS_PER_WORKER = 8

Chunk = Tuple[int, int, int]  # scenario index, first replication, end


class ReplicationError(Exception):
    """Names the replication, and the scenario, in which the model raised.

    ``replicate`` re-raises the model's own exception; this one is its
    ``__cause__``, with the attributes ``replication`` and ``scenario``
    (None without scenarios).
    """

    def __init__(self, message: str, replication: int, scenario: Any) -> None:
        super().__init__(message)
        self.replication = replication
        self.scenario = scenario


class RemoteTraceback(Exception):
    """The traceback of a model's exception as the worker printed it."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class _Failed(object):
    """What a chunk returns when the model raised in replication r: a value,
    not an exception, so every kind of executor hands it back alike."""

    def __init__(self, r: int, exc: BaseException, name: str, text: str) -> None:
        self.r = r
        self.exc = exc
        self.name = name  # the model's exception type, whatever travels
        self.text = text


def _failed(r: int, exc: Exception, remote: bool) -> _Failed:
    text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    name = type(exc).__name__
    if remote:
        try:
            # Both ways: an exception whose __init__ wants other arguments
            # pickles, and fails only when it is loaded.
            pickle.loads(pickle.dumps(exc))
        except Exception:
            # It could not travel back; its type and text can.
            exc = RuntimeError("%s: %s" % (name, exc))
    return _Failed(r, exc, name, text)


def _run(model: Callable[..., Any], streams: Tuple[tavlin.Tavlin, ...], placer: Any, scenario: Any,
         with_scenario: bool, start: int, stop: int, remote: bool) -> Union[List[Any], _Failed]:
    results = []  # type: List[Any]
    try:
        _core.run(placer, model, (scenario,) if with_scenario else (), start, stop, results)
    except Exception as exc:
        # The loop stops at the replication that raised.
        return _failed(start + len(results), exc, remote)
    return results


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


def _leave_ctrl_c_to_the_caller() -> None:
    """In a worker process of a pool, from its first chunk on, SIGINT is
    ignored. Ctrl-C at a terminal reaches the whole process group; the
    caller's process handles it and cancels the work, while a pool worker
    that dies of it while waiting for work can leave the pool hung for
    good. Threads, and the caller's own process, are left alone."""
    if (multiprocessing.current_process().name != "MainProcess"
            and threading.current_thread() is threading.main_thread()):
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def _run_chunk(model: Callable[..., Any], payload: Tuple[Any, ...], scenario: Any, with_scenario: bool,
               start: int, stop: int, remote: bool) -> Union[List[Any], _Failed]:
    """One chunk on a worker: its own copies of the streams, each put at
    substream r before replication r."""
    if remote:
        _leave_ctrl_c_to_the_caller()
    streams = _own_copies(payload)
    return _run(model, streams, _core.placer(streams), scenario, with_scenario, start, stop, remote)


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


def _scenarios(scenarios: Any) -> Optional[List[Any]]:
    if scenarios is None:
        return None
    if isinstance(scenarios, (str, bytes)):
        raise TypeError("scenarios must be a sequence of scenarios, not a single %s" % type(scenarios).__name__)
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
    return keys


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
    raise TypeError("executor must be None, a concurrent.futures.Executor or a dask.distributed.Client, got %s"
                    % type(executor).__name__)


def _workers(executor: Any, kind: str) -> int:
    if kind == "dask":
        try:
            return max(1, sum(executor.nthreads().values()))
        except Exception:
            return 1
    return os.cpu_count() or 1


def _chunks(n: int, scenarios: int, size: int) -> List[Chunk]:
    return [(i, start, min(start + size, n)) for i in range(scenarios) for start in range(0, n, size)]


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
            self.bar = tqdm.tqdm(total=total, file=sys.stderr, unit="replication", unit_scale=False)

    def show(self) -> None:
        sys.stderr.write("\rreplications: %d of %d" % (self.done, self.total))
        sys.stderr.flush()

    def update(self, count: int) -> None:
        if not self.enabled:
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

def _raise_failure(failed: _Failed, scenario: Any, with_scenario: bool, remote: bool) -> NoReturn:
    name = failed.name
    if with_scenario:
        text = "replication %d of scenario %r raised %s" % (failed.r, scenario, name)
    else:
        text = "replication %d raised %s" % (failed.r, name)
    note = ReplicationError(text, failed.r, scenario if with_scenario else None)
    exc = failed.exc
    if remote:
        note.__cause__ = RemoteTraceback(failed.text)
    else:
        # The model's own chain stays readable behind the note.
        note.__cause__ = exc.__cause__ if exc.__cause__ is not None else (
            None if exc.__suppress_context__ else exc.__context__)
    raise exc from note


def replicate(model: Callable[..., Any], n: int, streams: Sequence[Optional[str]],
              scenarios: Optional[Iterable[Any]] = None, executor: Any = None, chunksize: Optional[int] = None,
              progress: bool = False) -> Union[List[Any], Dict[Any, List[Any]]]:
    """Runs `n` replications of `model`, each with every stream at the start
    of its substream r.

    `streams` names the streams (str or None each); one ``tavlin.Tavlin``
    per name is created at the call, in order, from the package seed as it
    stands, which moves on as ``Tavlin(name)`` moves it. The model is called
    as ``model(r, *streams)``, or as ``model(scenario, r, *streams)`` for
    each of the `scenarios`; replication r of every scenario sees the same
    numbers (common random numbers). Before each replication every stream
    is put back at its start, at substream r, with both switches off:
    nothing a model does to the streams carries over to the next one.

    `executor` is None (run here), any ``concurrent.futures.Executor``
    (``ProcessPoolExecutor`` included) or a ``dask.distributed.Client``; the
    work goes out in chunks of `chunksize` replications of one scenario
    (by default about eight chunks per worker), each of which positions its
    own copies of the streams. On 3.6, where streams do not pickle, the
    copies are rebuilt from where each stream starts and have no name.
    The results are the same, bit for bit, for every executor, worker
    count, chunk size and order of completion. `progress` shows a bar on
    standard error (tqdm's when it is installed).

    Returns the list of the `n` results in order of r, or with `scenarios` a
    dict from each scenario, in the order given, to such a list.

    Raises TypeError or ValueError for bad arguments before any stream is
    created, and ValueError when the package seed is not a state of the
    generator. When the model raises in replication r, the remaining work is
    cancelled and that exception is raised, chained to a ReplicationError
    that names r and the scenario. Ctrl-C cancels the work that has not
    started and returns at once.
    """
    if not callable(model):
        raise TypeError("model must be callable, got %s" % type(model).__name__)
    n = _count(n, "n", 0)
    names = _names(streams)
    keys = _scenarios(scenarios)
    if chunksize is not None:
        chunksize = _count(chunksize, "chunksize", 1)
    kind = _kind(executor)
    # Read, not moved: an odd package seed is refused before anything exists.
    stream_seed(0)
    made = tuple(tavlin.Tavlin(name) for name in names)

    with_scenario = keys is not None
    scenario_list = keys if keys is not None else [None]
    results = [[None] * n for _ in scenario_list]  # type: List[List[Any]]
    total = n * len(scenario_list)
    if chunksize is None:
        if kind == "here":
            chunksize = max(1, math.ceil(n / 100)) if progress else max(1, n)
        else:
            chunksize = max(1, math.ceil(total / (CHUNKS_PER_WORKER * _workers(executor, kind))))
    chunks = _chunks(n, len(scenario_list), chunksize)

    bar = _Progress(total, bool(progress))
    try:
        if kind == "here":
            placer = _core.placer(made)
            for i, start, stop in chunks:
                done = _run(model, made, placer, scenario_list[i], with_scenario, start, stop, False)
                if isinstance(done, _Failed):
                    _raise_failure(done, scenario_list[i], with_scenario, False)
                results[i][start:stop] = done
                bar.update(stop - start)
        else:
            payload = made if PICKLED_STREAMS else tuple(tuple(stream_seed(0, _start(g))) for g in made)
            remote = not isinstance(executor, concurrent.futures.ThreadPoolExecutor)
            _run_elsewhere(executor, kind, chunks, model, payload, scenario_list, with_scenario, remote,
                           results, bar)
    finally:
        bar.close()
    if keys is None:
        return results[0]
    return dict(zip(keys, results))


def _start(g: tavlin.Tavlin) -> List[float]:
    state = [0.0] * 6
    g.GetState(state)
    return state


def _store(out: Any, chunk: Chunk, scenario_list: List[Any], with_scenario: bool, remote: bool,
           results: List[List[Any]], bar: _Progress) -> None:
    i, start, stop = chunk
    if isinstance(out, _Failed):
        _raise_failure(out, scenario_list[i], with_scenario, remote)
    if not isinstance(out, list) or len(out) != stop - start:
        raise RuntimeError("a worker returned %r for replications %d to %d" % (type(out), start, stop - 1))
    results[i][start:stop] = out
    bar.update(stop - start)


def _run_elsewhere(executor: Any, kind: str, chunks: List[Chunk], model: Callable[..., Any],
                   payload: Tuple[Any, ...], scenario_list: List[Any], with_scenario: bool, remote: bool,
                   results: List[List[Any]], bar: _Progress) -> None:
    submitted = {}  # type: Dict[Any, Chunk]
    if kind == "dask":
        distributed = sys.modules["distributed"]  # imported when the client was recognised

        def cancel() -> None:
            executor.cancel(list(submitted))

        prefix = "tavlinx-replicate-%s-" % uuid.uuid4().hex
        try:
            for k, chunk in enumerate(chunks):
                i, start, stop = chunk
                future = executor.submit(_run_chunk, model, payload, scenario_list[i], with_scenario, start, stop,
                                         True, key=prefix + str(k), pure=False)
                submitted[future] = chunk
            for future in distributed.as_completed(list(submitted)):
                _store(future.result(), submitted[future], scenario_list, with_scenario, True, results, bar)
        except BaseException:
            cancel()
            raise
        return
    try:
        for chunk in chunks:
            i, start, stop = chunk
            future = executor.submit(_run_chunk, model, payload, scenario_list[i], with_scenario, start, stop,
                                     remote)
            submitted[future] = chunk
        for future in concurrent.futures.as_completed(submitted):
            _store(future.result(), submitted[future], scenario_list, with_scenario, remote, results, bar)
    except BaseException:
        # The user's executor stays open; only this call's work stops.
        for future in submitted:
            future.cancel()
        raise
