"""tavlinx.replicate: the numbers of a hand-written loop over substreams,
the same for every executor, worker count and chunk size; errors that name
the replication; progress; Ctrl-C. The Dask tests are in
test_replicate_dask.py."""

import concurrent.futures
import concurrent.futures.process
import functools
import gc
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tavlin
import tavlinx
import model as M
import replicate_models as models
from replicate_executors import KINDS, executor_of, param, process_pool
from support import package_seed_at, PY37, state

SEED = [float(x) for x in M.jump(M.DEFAULT_SEED, 11 * M.STREAM_STEPS)]
TESTS = os.path.dirname(os.path.abspath(__file__))

package_seed_at_seed = package_seed_at(SEED)


def by_hand(model, n, names, scenarios=None):
    """The loop a user would write: streams from the package seed at SEED,
    one substream per replication, every scenario from the same substream."""
    tavlin.SetPackageSeed(SEED)
    streams = [tavlin.Tavlin(name) for name in names]
    out = {key: [] for key in (scenarios if scenarios is not None else [None])}
    for r in range(n):
        for key in out:
            for s in streams:
                s.ResetStartSubstream()
            args = (r,) + tuple(streams) if scenarios is None else (key, r) + tuple(streams)
            out[key].append(model(*args))
        for s in streams:
            s.ResetNextSubstream()
    tavlin.SetPackageSeed(SEED)
    return out[None] if scenarios is None else out


def test_in_process_equals_the_hand_loop():
    assert tavlinx.replicate(models.draws, 50, ["arrivals", "services"]) == by_hand(models.draws, 50, "ab")


def test_scenarios_share_the_numbers_of_each_replication():
    got = tavlinx.replicate(models.scenario_draws, 20, ["a", "b"], scenarios=[2, "x", None])
    assert list(got) == [2, "x", None]
    assert got == by_hand(models.scenario_draws, 20, "ab", [2, "x", None])
    assert [u[2:] for u in got[2]] == [u[2:] for u in got["x"]] == [u[2:] for u in got[None]]


def test_streams_come_from_the_package_seed_and_move_it():
    seen = []

    def model(r, *streams):
        if r == 0:
            seen.append(state(streams[1]))
        return r

    assert tavlinx.replicate(model, 3, ["a", None, "c"]) == [0, 1, 2]
    assert seen == [list(tavlinx.stream_seed(1, SEED))]
    assert tavlinx.stream_seed(0) == tavlinx.stream_seed(3, SEED)


def test_no_replications_and_no_streams():
    assert tavlinx.replicate(models.draws, 0, ["a", "b"]) == []
    assert tavlinx.replicate(models.scenario_draws, 0, ["a", "b"], scenarios=["x", "y"]) == {"x": [], "y": []}
    assert tavlinx.replicate(lambda r: r * r, 4, []) == [0, 1, 4, 9]
    assert tavlinx.stream_seed(0) == tavlinx.stream_seed(4, SEED)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("workers, chunksize", [(None, 1), (None, 7), (None, 1000), (1, 3), (3, 1), (3, 5)])
def test_chunks_and_threads_give_the_same_numbers(workers, chunksize):
    # The model meddles with its streams: a chunk must start each
    # replication afresh, or the cut between chunks would show.
    want = tavlinx.replicate(models.meddling, 40, ["a", "b"])
    tavlin.SetPackageSeed(SEED)
    if workers is None:
        got = tavlinx.replicate(models.meddling, 40, ["a", "b"], chunksize=chunksize)
    else:
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            got = tavlinx.replicate(models.meddling, 40, ["a", "b"], executor=pool, chunksize=chunksize)
    assert got == want
    assert got[5][1] == by_hand(models.draws, 6, "ab")[5][1]


def pool_contexts():
    if not PY37:
        return [None]  # ProcessPoolExecutor takes a context from 3.7 on
    return ["fork", "spawn"]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("method", pool_contexts())
def test_process_pool(method):
    want = by_hand(models.scenario_draws, 60, "ab", ["A", "B"])
    extra = {} if method is None else {"mp_context": multiprocessing.get_context(method)}
    with concurrent.futures.ProcessPoolExecutor(2, **extra) as pool:
        got = tavlinx.replicate(models.scenario_draws, 60, ["a", "b"], scenarios=["A", "B"], executor=pool, chunksize=7)
        again = tavlinx.replicate(models.scenario_draws, 60, ["a", "b"], scenarios=["A", "B"], executor=pool)
    assert got == want
    # The second call's streams came two streams on.
    tavlin.SetPackageSeed(tavlinx.stream_seed(2, SEED))
    assert again == tavlinx.replicate(models.scenario_draws, 60, ["x", "y"], scenarios=["A", "B"])


@pytest.mark.timeout(120)
def test_every_thread_of_a_large_pool_gets_work():
    busy = models.Busy()
    with concurrent.futures.ThreadPoolExecutor(200) as pool:
        got = tavlinx.replicate(busy, 2000, ["a"], executor=pool)
    assert got == by_hand(models.one_draw, 2000, "a")
    assert busy.most >= 180  # not the 8 chunks per core of the machine


@pytest.mark.timeout(120)
def test_a_pool_worker_loads_the_model_once(tmp_path):
    loads = tmp_path / "loads"
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        got = tavlinx.replicate(models.CountsItsLoads(str(loads)), 40, ["a"], executor=pool, chunksize=1)
        pids = loads.read_text().split()
        assert len(pids) == len(set(pids)) <= 2
        # The same model again is a new run: loaded again, once per worker.
        tavlinx.replicate(models.CountsItsLoads(str(loads)), 40, ["a"], executor=pool, chunksize=1)
    assert got == by_hand(models.one_draw, 40, "a")
    assert len(loads.read_text().split()) <= 4


# --- failures ------------------------------------------------------------------


def check_failure(info, r, scenario, with_scenario=True, name=None):
    exc = info.value
    note = exc.__cause__
    assert isinstance(note, tavlinx.ReplicationError)
    assert (note.replication, note.scenario) == (r, scenario if with_scenario else None)
    name = name or type(exc).__name__
    text = (
        "replication %d of scenario %r raised %s" % (r, scenario, name)
        if with_scenario
        else "replication %d raised %s" % (r, name)
    )
    assert str(note) == text


def test_model_error_in_process_names_the_replication_and_stops():
    calls = []

    def model(scenario, r, a):
        calls.append((scenario, r))
        return models.raises_in_seven(scenario, r, a)

    with pytest.raises(KeyError) as info:
        tavlinx.replicate(model, 20, ["a"], scenarios=["first", "second"])
    check_failure(info, 7, "first")
    assert calls[-1] == ("first", 7)  # nothing ran after it


def test_model_error_keeps_the_models_own_chain():
    def model(r):
        try:
            {}["missing"]
        except KeyError as cause:
            raise ValueError("bad") from cause

    with pytest.raises(ValueError) as info:
        tavlinx.replicate(model, 3, [])
    check_failure(info, 0, None, with_scenario=False)
    assert isinstance(info.value.__cause__.__cause__, KeyError)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", ["threads", "processes"])
def test_model_error_from_a_pool(kind):
    make = concurrent.futures.ThreadPoolExecutor if kind == "threads" else process_pool
    with make(2) as pool:
        with pytest.raises(KeyError) as info:
            tavlinx.replicate(models.raises_in_seven, 30, ["a"], scenarios=["s"], executor=pool, chunksize=4)
        check_failure(info, 7, "s")
        if kind == "processes":
            # The worker's traceback travels as the note's cause.
            assert "raises_in_seven" in str(info.value.__cause__.__cause__)
        # One that does not pickle, or pickles but does not load, comes back
        # as its own type with its text, as it is raised in this process.
        with pytest.raises(models.Unpicklable, match="^three$") as info:
            tavlinx.replicate(models.raises_unpicklable, 10, ["a"], executor=pool)
        check_failure(info, 3, None, with_scenario=False)
        with pytest.raises(models.Unloadable, match="^five and six$") as info:
            tavlinx.replicate(models.raises_unloadable, 10, ["a"], executor=pool)
        check_failure(info, 5, None, with_scenario=False)
        # The executor is the caller's, and still works.
        assert pool.submit(abs, -3).result() == 3


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_base_exceptions_name_the_replication(kind, raised):
    with executor_of(kind) as pool:
        with pytest.raises(raised, match="^two$") as info:
            tavlinx.replicate(models.RaisesInTwo(raised), 10, ["a"], executor=pool, chunksize=1)
        check_failure(info, 2, None, with_scenario=False)
        # What was done and seen is kept (in this process, replications 0
        # and 1), with the numbers of a run that raised nothing.
        note = info.value.__cause__
        want = by_hand(models.one_draw, 10, "a")
        assert all(got in (None, w) for got, w in zip(note.results, want))
        if kind == "here":
            assert note.results[:2] == want[:2]
        missing = set().union(*(set(g) for _, g in note.missing))
        assert 2 in missing and not missing & {r for r, got in enumerate(note.results) if got is not None}


@pytest.mark.timeout(120)
def test_a_result_that_does_not_pickle_names_its_replication():
    with process_pool(2) as pool:
        with pytest.raises(TypeError, match="pickle") as info:
            tavlinx.replicate(models.returns_a_lock_in_four, 10, ["a"], executor=pool, chunksize=3)
    check_failure(info, 4, None, with_scenario=False)
    assert info.value.__cause__.results[3] == by_hand(models.one_draw, 4, "a")[3]


@pytest.mark.timeout(120)
def test_a_lost_worker_keeps_every_result_and_names_the_missing():
    want = by_hand(models.one_draw, 60, "a")
    pool = process_pool(2)
    try:
        with pytest.raises(tavlinx.LostReplications) as info:
            tavlinx.replicate(models.exits_in_twenty_five, 60, ["a"], executor=pool, chunksize=5)
    finally:
        # 3.6's broken pool terminates its other workers, one of which may
        # hold the result queue's lock: waiting on it then waits for ever.
        pool.shutdown(wait=sys.version_info >= (3, 7))
    lost = info.value
    missing = set().union(*(set(g) for _, g in lost.missing))
    assert 25 in missing and all(s is None for s, _ in lost.missing)
    assert lost.replication == min(missing)
    assert "BrokenProcessPool" in str(lost) and "%d to " % min(missing) in str(lost)
    assert isinstance(lost.error, concurrent.futures.process.BrokenProcessPool)
    assert len(lost.results) == 60
    # What a complete run returns, with the seed that runs the rest.
    assert type(lost.results) is tavlinx.Results and lost.results.seed == lost.seed
    for r, value in enumerate(lost.results):
        assert value == (None if r in missing else want[r])
    # The missing ones, run again from the same seed, fill the gaps.
    for _, gap in lost.missing:
        tavlin.SetPackageSeed(lost.seed)
        lost.results[gap.start : gap.stop] = tavlinx.replicate(models.one_draw, len(gap), ["a"], start=gap.start)
    assert lost.results == want


@pytest.fixture
def kept():
    yield
    del models.KEPT[:]
    del models.HELD[:]


SOMEWHERE = "replication \\d+|one of replications \\d+ to \\d+"


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "make, where",
    [
        (lambda: models.returns_its_stream, "replication \\d+"),
        (lambda: models.keeps_its_stream, SOMEWHERE),
        (lambda: models.keeps_a_bound_method, SOMEWHERE),
        (lambda: models.keeps_a_random, SOMEWHERE),
        # Made here, so that only this call holds the model.
        (models.KeepsOnItself, SOMEWHERE),
        (lambda: functools.partial(models.keeps_into, []), SOMEWHERE),
    ],
    ids=["returned", "in a list", "a bound method", "a Random", "on the model itself", "in the model's list"],
)
def test_a_kept_stream_is_refused(kind, make, where, kept):
    model = make()
    with executor_of(kind) as pool:
        with pytest.raises(tavlinx.ReplicationError, match="^(%s) kept its stream 'a'" % where):
            tavlinx.replicate(model, 40, ["a"], executor=pool)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "model", [models.bound_method_in_a_held_frame, models.generator_in_a_held_frame, models.random_in_a_held_frame]
)
def test_a_frame_held_after_the_model_returned_keeps_nothing(kind, model, kept):
    # A sampling profiler (Dask's) holds the model's frame, and so its
    # locals, for a moment after it returns: the model kept no stream.
    with executor_of(kind) as pool:
        got = tavlinx.replicate(model, 40, ["a"], executor=pool)
    assert got == by_hand(model, 40, "a")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", KINDS)
def test_garbage_that_holds_a_stream_keeps_nothing(kind):
    # Whether the collector has run when the chunk ends is chance: with it
    # off, the garbage is surely there.
    gc.disable()
    try:
        with executor_of(kind) as pool:
            got = tavlinx.replicate(models.leaves_a_cycle, 40, ["a"], executor=pool)
    finally:
        gc.enable()
    assert got == by_hand(models.leaves_a_cycle, 40, "a")


WARNING = (
    "%s moved the package seed (it made a tavlin.Tavlin): the streams made there start where the replications "
    "before it in the same process left the package seed, which differs from executor to executor; take every "
    "stream as an argument of the model"
)


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "kind, model, where",
    [param(k, models.makes_a_stream, "replication 0") for k in ("here", "threads", "processes", "dask")]
    # A thread pool shares the package seed: a replication beside the one
    # that moves it may see it move.
    + [param(k, models.makes_a_stream_in_thirteen, "replication 13") for k in ("here", "processes", "dask")],
)
def test_a_model_that_moves_the_package_seed_is_named(kind, model, where):
    with executor_of(kind) as pool:
        with pytest.warns(tavlinx.ReplicationWarning) as seen:
            tavlinx.replicate(model, 20, ["a"], executor=pool, chunksize=8)
    assert [str(w.message) for w in seen] == [WARNING % where]


def test_the_warning_names_the_scenario():
    with pytest.warns(tavlinx.ReplicationWarning) as seen:
        tavlinx.replicate(lambda s, r, a: models.makes_a_stream_in_thirteen(r, a), 20, ["a"], scenarios=["x", "y"])
    assert [str(w.message) for w in seen] == [WARNING % "replication 13 of scenario 'x'"]


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (dict(model=5), TypeError, "model must be callable, got int"),
        (dict(n=-1), ValueError, "n must be 0 or more, got -1"),
        (dict(n=2.0), TypeError, "n must be an int, got float"),
        (dict(n=True), TypeError, "n must be an int, got bool"),
        (dict(streams="ab"), TypeError, "streams must be a sequence of stream names, not a single str"),
        (dict(streams=3), TypeError, "streams must be a sequence of stream names, got int"),
        (dict(streams=["a", 1]), TypeError, "stream names must be str or None, got int"),
        (dict(scenarios=[1, 2, 1]), ValueError, "scenario 1 appears twice"),
        (dict(scenarios=[[1]]), TypeError, "scenarios must be hashable, got list"),
        (dict(scenarios="AB"), TypeError, "scenarios must be a sequence of scenarios, not a single str"),
        (dict(chunksize=0), ValueError, "chunksize must be 1 or more, got 0"),
        (
            dict(executor=object()),
            TypeError,
            "executor must be None, a concurrent.futures.Executor (ProcessPoolExecutor, ThreadPoolExecutor, "
            "joblib's loky executor, mpi4py's MPIPoolExecutor) or a dask.distributed.Client, got object; another "
            'engine needs a concurrent.futures.Executor of a few lines around it: see "Other engines" in the '
            "replications guide",
        ),
    ],
)
def test_argument_errors_create_no_stream(kwargs, exc, text):
    call = dict(model=models.draws, n=3, streams=["a", "b"])
    call.update(kwargs)
    with pytest.raises(exc, match="^%s$" % re.escape(text)):
        tavlinx.replicate(**call)
    assert tavlinx.stream_seed(0) == tuple(int(x) for x in SEED)


def test_odd_package_seed_is_refused_before_any_stream():
    tavlin.SetPackageSeed([1, 2, 3.5, 4, 5, 6])
    with pytest.raises(ValueError, match="the package seed is not six integers"):
        tavlinx.replicate(models.draws, 3, ["a", "b"])
    assert state(tavlin.Tavlin()) == [1, 2, 3.5, 4, 5, 6]


# --- progress --------------------------------------------------------------------


def test_plain_progress_counter(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # as if it were not installed
    tavlinx.replicate(models.scenario_draws, 30, ["a", "b"], scenarios=[1, 2], chunksize=10, progress=True)
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.split("\r")[1:] == ["replications: %d of 60" % k for k in (0, 10, 20, 30, 40, 50)] + [
        "replications: 60 of 60\n"
    ]


def test_tqdm_progress_bar(capsys):
    pytest.importorskip("tqdm", reason="tqdm does not install on this interpreter")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        tavlinx.replicate(models.draws, 30, ["a", "b"], executor=pool, progress=True)
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "30/30" in captured.err
    # The rate reads "1234.56 replications/s", not "1234.56replication/s".
    assert re.search(r"(\d|\?) replications/s", captured.err) and "replication/s" not in captured.err


# --- Ctrl-C ------------------------------------------------------------------------

INTERRUPTED = textwrap.dedent(
    """
    import concurrent.futures, signal, sys, time
    # As at an interactive prompt, whatever this test was started from (a
    # job in the background inherits SIGINT ignored).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, %r)
    import tavlinx, replicate_models as models
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        pool.submit(abs, 1).result()  # the workers are up
        print("running", flush=True)
        started = time.time()
        try:
            tavlinx.replicate(models.sleepy, 4000, ["a"], executor=pool, chunksize=int(sys.argv[1]))
        except KeyboardInterrupt:
            print("interrupted after %%.1f s" %% (time.time() - started), flush=True)
    print("done", flush=True)
"""
    % TESTS
)


@pytest.mark.timeout(90)
@pytest.mark.parametrize("presses, chunksize", [(1, 10), (1, 400), (2, 400), (3, 400)])
def test_ctrl_c_stops_the_workers_and_returns(presses, chunksize):
    # As a terminal does it: SIGINT to the whole process group, pressed one
    # to three times. The full run would take 100 s, a chunk of 400 20 s.
    proc = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED, str(chunksize)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        start_new_session=True,
    )
    try:
        assert proc.stdout.readline() == "running\n"
        time.sleep(0.5)
        for _ in range(presses):
            try:
                os.killpg(proc.pid, signal.SIGINT)
            except ProcessLookupError:
                break
            time.sleep(0.3)
        out, err = proc.communicate(timeout=15)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    if presses == 1:
        # One press returns at once, and the pool ends as soon as its
        # workers' chunks stop.
        assert out.startswith("interrupted after"), err[-2000:]
        assert out.endswith("done\n")
    # No worker is left behind in the group, however often it was pressed.
    # A fork server (the default start method from 3.14 on) sees its
    # parent gone and ends within moments.
    deadline = time.time() + 10
    while True:
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            break
        if time.time() > deadline:
            os.killpg(proc.pid, signal.SIGKILL)
            pytest.fail("processes of the interrupted run are still alive")
        time.sleep(0.05)
