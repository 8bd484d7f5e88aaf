"""replicate itself: its arguments checked, the run's streams made, and
the loop that hands chunks to an engine and takes their results in."""

import os
import sys
import typing
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Iterable,
    List,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
    Union,
    overload,
)

import tavlin

from .._seeding import seed_vector
from .._seeking import stream_seed
from ._checkpoint import Checkpoint, describe
from .._arguments import count as _count
from ._checks import _names, _scenarios, _unnamed
from ._engine import Came, Chunk, Engine
from ._engines import engine_for
from ._errors import ReplicationError
from ._outputs import OUTPUTS, Results, ScenarioResults, _output, _output_module
from ._progress import _Progress
from ._run import _Run
from ._worker import _Outcome

if TYPE_CHECKING or sys.version_info >= (3, 8):
    from typing import Literal, SupportsIndex

    # A count: an int, or anything with __index__ (a numpy integer).
    _Index = typing.Union[int, SupportsIndex]
else:
    # What help() and typing.get_type_hints show before 3.8, which has no
    # SupportsIndex.
    _Index = int

_T = TypeVar("_T")
# A checkpoint's path, as open() takes it.
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_S = TypeVar("_S")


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
    checkpoint: "Optional[_Path]" = None,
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
    checkpoint: "Optional[_Path]" = None,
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
    checkpoint: "Optional[_Path]" = None,
) -> Any: ...


def replicate(
    model: Callable[..., Any],
    n: _Index,
    streams: Sequence[Optional[str]],
    scenarios: Optional[Iterable[Any]] = None,
    executor: Optional[object] = None,
    chunksize: Optional[_Index] = None,
    progress: bool = False,
    start: _Index = 0,
    callback: Optional[Callable[..., Any]] = None,
    seed: object = None,
    output: str = "list",
    checkpoint: "Optional[_Path]" = None,
) -> typing.Union[Results, ScenarioResults, Any]:
    """Runs `n` replications of `model`, r = `start` to ``start + n - 1``,
    each with every stream at the start of its substream r.

    One ``tavlin.Tavlin`` per name in `streams` is created at the call, in
    order, from the package seed as it stands, which moves on as
    ``Tavlin(name)`` moves it. The model is called as ``model(r,
    *streams)``, or as ``model(scenario, r, *streams)`` for each of the
    `scenarios`; replication r of every scenario sees the same numbers
    (common random numbers). Before each replication every stream is put
    back at its start, at substream r, with both switches off: nothing a
    model does to the streams carries over to the next one. A stream is
    lent to its replication: a model that keeps one (in its result, or
    anywhere) is refused with ReplicationError, since on another executor
    it would be another object in another state.

    The work goes out in chunks of replications of one scenario, each of
    which positions its own copies of the streams. By default the chunks
    are sized as the run goes: a share of what is left, between about
    10 ms and 1 s of the model's time on a pool, 50 ms and 1 s on Dask,
    with two chunks per worker thread in flight, three on Dask, once the
    first has come back (the workers are the pool's size, or the Dask
    cluster's threads as it grows or shrinks). The model is pickled once:
    a process pool's worker loads it once, a Dask worker gets it once
    (scattered, or with each chunk when it pickles to a few kilobytes at
    most) and loads it once, and results come back pickled, a chunk at a
    time. On 3.6, where streams do not
    pickle, the copies are rebuilt from where each stream starts and have
    no name. The results are the same, bit for bit, for every executor,
    worker count, chunk size and order of completion.

    When the model raises in replication r (any exception,
    KeyboardInterrupt and SystemExit included), the remaining work is
    cancelled and that exception, of its own type on every executor, is
    raised, chained to a ReplicationError that names r and the scenario
    and carries the results done. An exception that cannot travel back
    from a worker comes as its own type with its text (RuntimeError when
    its type cannot be named there), with the worker's traceback as the
    note's cause; a result that does not pickle is that failure of its
    replication. Ctrl-C cancels the work that has not started, interrupts
    the chunks running in a process pool's workers (a terminal sends it to
    all of them) and returns at once; the KeyboardInterrupt raised is
    chained to a ReplicationError (its ``__cause__``) that carries the
    results done and the ranges missing.

    Parameters
    ----------
    model : callable
        A function of ``(r, *streams)``, or ``(scenario, r, *streams)``
        with `scenarios`. On a pool or a cluster it must pickle: a function
        at the top level of a module, not a lambda.
    n : int
        How many replications, ``n >= 0``.
    streams : sequence of str or None
        The names of the streams, one stream per name.
    scenarios : iterable or mapping, optional
        Run every replication once per scenario. With a mapping from names
        to parameters, the model gets the parameters, ``model(params, r,
        *streams)``, and the results are keyed by the names.
    executor : None, concurrent.futures.Executor or dask.distributed.Client, optional
        Where to run: None runs here; any ``concurrent.futures.Executor``
        (``ProcessPoolExecutor`` included) or a ``dask.distributed.Client``
        runs the chunks there. The executor stays open.
    chunksize : int, optional
        Replications per chunk, ``chunksize >= 1``; by default sized as the
        run goes (above).
    progress : bool, optional
        Show a bar on standard error (tqdm's when it is installed).
    start : int, optional
        The first replication, ``start >= 0``: with the same package seed
        at the call (or the same `seed`), replications `start` to ``start +
        n - 1`` get the numbers they get in any longer run, so a run can
        extend or resume another.
    callback : callable, optional
        Called in this thread as each chunk completes, as
        ``callback(scenario, replications, values)`` with the scenario
        (None without scenarios), a range and the list of its results.
    seed : int, six numbers or numpy.random.SeedSequence, optional
        Fixes the streams instead of the package seed: the k-th starts
        where the k-th stream made after ``tavlinx.seed(seed)`` starts (the
        rule of :func:`tavlinx.seed`; the documentation's page on seeding
        compares the ways to seed), the package seed does not move, and the
        streams have no names.
    output : {"list", "array", "table"}, optional
        The form of the results (below).
    checkpoint : str, bytes or os.PathLike, optional
        A file (made with mode 0600) that every finished chunk is appended
        to, fsync'd; the same call made again runs only what it lacks and
        returns what an uninterrupted run would. ValueError, naming what
        differs, for a checkpoint of another model, seed, start, n,
        streams or scenarios. It holds pickles: load only your own.

    Returns
    -------
    Results, ScenarioResults, numpy.ndarray or pandas.DataFrame
        With `output` "list" (the default), a ``Results`` list of the `n`
        results in order of r, or with `scenarios` a ``ScenarioResults``
        dict from each scenario, in the order given, to such a list; both
        record ``seed``, where the first stream started (given again as
        `seed`, it makes the same streams), and ``start``. With "array", a
        numpy array (a record array when the results are mappings), or a
        ``ScenarioResults`` of them; with "table", a pandas DataFrame in
        long form (``scenario``, ``replication``, then ``value``,
        ``value_0``... for tuples, or the keys of mappings), the seed in
        ``attrs["seed"]``.

    Raises
    ------
    TypeError, ValueError
        For bad arguments, before any stream is created; ValueError also
        when the package seed is not a state of the generator.
    ImportError
        Before anything runs, when `output` needs numpy or pandas and it is
        missing.
    Exception
        The model's own exception, chained to a ReplicationError (above).
    LostReplications
        When a worker or the cluster is lost (a pool that broke, a Dask
        chunk whose workers died more often than the scheduler allows):
        the other chunks in flight are let finish, and the exception names
        the replications missing and carries every result. A lost Dask
        scheduler is reported as soon as the client loses it, not after the
        client stops trying to reach it again.

    Warns
    -----
    ReplicationWarning
        When a replication moves the package seed (it made a
        ``tavlin.Tavlin``), naming the first one seen.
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
    engine = engine_for(executor)
    if output not in OUTPUTS:
        raise ValueError("output must be one of %s, got %r" % (", ".join(repr(o) for o in OUTPUTS), output))
    if output != "list":
        _output_module(output)
    if checkpoint is not None:
        try:
            # The caller's path as given, nothing made from it.
            checkpoint = os.fspath(checkpoint)
        except TypeError:
            raise TypeError("checkpoint must be a path, got %s" % type(checkpoint).__name__) from None
    # Read, not moved: an odd package seed is refused before anything exists.
    origin = stream_seed(0) if seed is None else seed_vector(seed)
    # A checkpoint of another run is refused before any stream is made.
    kept = (
        Checkpoint(
            checkpoint, describe(model, names, groups, first, n, origin), len(groups) if groups is not None else 1
        )
        if checkpoint is not None
        else None
    )
    try:
        if seed is None:
            made = tuple(tavlin.Tavlin(name) for name in names)
        else:
            made = tuple(_unnamed(stream_seed(k, origin)) for k in range(len(names)))
        bar = _Progress(n * (len(groups) if groups is not None else 1), bool(progress))
        run = _Run(model, names, made, groups, first, n, bar, callback, chunksize, origin)
        try:
            if kept is not None:
                run.resume(kept)
            _drive(run, engine(run, executor))
        finally:
            bar.close()
    finally:
        if kept is not None:
            kept.close()
    run.warn_if_moved()
    return _output(run, output)


def _drive(run: _Run, engine: Engine) -> None:
    """Hands the run's chunks to the engine, as many in flight as it has
    room for, and takes their results in as they come, until none is left
    or something fails."""
    inflight: Dict[Any, Chunk] = {}
    submitted = 0
    lost: Optional[BaseException] = None

    def fill() -> None:
        nonlocal submitted, lost
        workers = engine.workers()
        # One chunk per worker until one has come back timed: the first
        # chunks are tiny, and on Dask each costs the scheduler and this
        # process a task's round trip, more than the chunk itself.
        room = (engine.in_flight if run.timed else 1) * workers
        while lost is None and len(inflight) < room:
            chunk = run.take(workers, engine)
            if chunk is None:
                return
            try:
                handle = engine.submit(chunk, submitted)
            except Exception as exc:
                # A broken or closed pool takes no more work.
                lost = exc
                run.give_back(chunk)
                return
            submitted += 1
            inflight[handle] = chunk

    # The annotation a text: a closure's are evaluated at every call.
    def take_in(came: "List[Came]") -> None:
        nonlocal lost
        for handle, out, exc in came:
            chunk = inflight.pop(handle, None)
            if chunk is None:
                continue
            if exc is not None:
                if not engine.is_loss(exc):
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
            take_in(engine.completed(inflight))
            gone = engine.gone() if inflight else None
            if gone is not None:
                if lost is None:
                    lost = gone
                take_in(engine.completed(inflight))
                break
            fill()
        if lost is not None:
            run.lost(lost)
    except BaseException as failure:
        # The user's executor stays open; only this call's work stops.
        engine.stop(list(inflight))
        if isinstance(failure, KeyboardInterrupt) and not isinstance(failure.__cause__, ReplicationError):
            # Ctrl-C in the caller: what finished goes with it.
            failure.__cause__ = ReplicationError("", None, None)
        _harvest(run, engine.finished(inflight), failure)
        # The traceback keeps this frame: not the chunks with it.
        inflight.clear()
        raise
    finally:
        engine.close()


def _harvest(run: _Run, finished: Iterable[Tuple[Chunk, Any]], failure: BaseException) -> None:
    """After a failure, the chunks that had finished unseen join the
    results that the failure carries."""
    note = failure if isinstance(failure, ReplicationError) else failure.__cause__
    if not isinstance(note, ReplicationError):
        return
    for chunk, out in finished:
        if isinstance(out, _Outcome) and out.failed is None:
            run.callback = None
            try:
                run.store(chunk, out)
            except BaseException:
                continue
    run.fill(note)
    if not note.args or not note.args[0]:
        gaps = note.missing
        note.replication = gaps[0][1].start if gaps else None
        note.scenario = gaps[0][0] if gaps and run.with_scenario else None
        note.args = ("interrupted: %s" % run.gaps_text(gaps),)
