"""tavlinx.replicate on the engines beyond this process's pools and Dask:
mpi4py's MPIPoolExecutor under mpiexec, joblib's loky executor, an engine
adapted in a few lines; and what a user is told when an executor cannot
run the model."""

import concurrent.futures
import concurrent.futures.process
import importlib
import multiprocessing.pool
import os
import pickle
import subprocess
import sys
import warnings

import pytest

import tavlinx
import replicate_models as models
from replicate_executors import LAUNCHED, executor_of, kinds, process_pool, run_job

TESTS = os.path.dirname(os.path.abspath(__file__))
STUDY = os.path.join(TESTS, "replicate_study.py")

UNPICKLABLE = (
    "the model <lambda> does not pickle, and this executor sends it to its workers pickled: define it with def "
    "at the top level of a module or of the script (not a lambda, nor inside a function), or run it with "
    "executor=None or on a thread pool"
)

LAMBDA = lambda r, a: a.RandU01()  # noqa: E731


def studied(tmp_path, mode, *launch):
    """The outcomes of replicate_study's cases, run here or under a launcher."""
    out = str(tmp_path / mode)
    if launch:
        done = run_job(launch[0], launch[1], STUDY, mode, out)
        assert done.returncode == 0, done.stderr[-3000:]
    else:
        subprocess.run([sys.executable, STUDY, mode, out], check=True, timeout=60)
    with open(out, "rb") as f:
        return pickle.load(f)


# --- MPI -----------------------------------------------------------------------


@pytest.mark.timeout(180)
@pytest.mark.parametrize("kind", [pytest.param("mpi", marks=LAUNCHED["mpi"][1])])
def test_mpi_gives_the_in_process_results(tmp_path, kind):
    # One job for every case: MPI takes a second to start.
    got = studied(tmp_path, "mpi", kind, 3)
    want = studied(tmp_path, "here")
    assert got.pop("workers") == 2  # the pool counts its workers, the caller not among them
    assert got.pop("lambda") == ("raised", "TypeError", UNPICKLABLE, "PicklingError", None, None)
    del want["lambda"]
    assert got == want
    assert want["raises"][1:] == (
        "KeyError",
        "'seven'",
        "ReplicationError",
        "replication 7 of scenario 's' raised KeyError",
        7,
    )


@pytest.mark.timeout(180)
@pytest.mark.parametrize("kind", [pytest.param("mpi", marks=LAUNCHED["mpi"][1])])
def test_a_dead_mpi_worker_ends_the_whole_job_and_the_callback_kept_what_came(tmp_path, kind):
    done = run_job(kind, 3, STUDY, "dies", str(tmp_path / "kept"))
    # MPI ends every process of the job, the caller too: replicate neither
    # returns nor raises. What the callback wrote stands.
    assert done.returncode != 0
    assert "returned" not in done.stdout and "raised" not in done.stdout
    kept = [tuple(int(x) for x in line.split()) for line in (tmp_path / "kept").read_text().split("\n") if line]
    assert kept and all(not start <= 25 < stop for start, stop in kept)


# --- loky ------------------------------------------------------------------------


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", kinds("loky"))
def test_loky_gives_the_in_process_results(kind):
    want = tavlinx.replicate(models.scenario_draws, 60, ["a", "b"], scenarios=["A", "B"], seed=2)
    with executor_of(kind) as pool:
        got = tavlinx.replicate(models.scenario_draws, 60, ["a", "b"], scenarios=["A", "B"], seed=2, executor=pool)
        again = tavlinx.replicate(
            models.scenario_draws, 60, ["a", "b"], scenarios=["A", "B"], seed=2, executor=pool, chunksize=7
        )
        # loky pickles a lambda by value: it runs there.
        assert tavlinx.replicate(LAMBDA, 10, ["a"], seed=2, executor=pool) == tavlinx.replicate(
            models.one_draw, 10, ["a"], seed=2
        )
    assert got == again == want


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", kinds("loky"))
def test_a_dead_loky_worker_gives_lost_replications_with_every_result(kind):
    want = tavlinx.replicate(models.one_draw, 60, ["a"], seed=3)
    with executor_of(kind) as pool:
        with pytest.raises(tavlinx.LostReplications) as info:
            tavlinx.replicate(models.exits_in_twenty_five, 60, ["a"], seed=3, executor=pool, chunksize=5)
    lost = info.value
    missing = set().union(*(set(g) for _, g in lost.missing))
    assert 25 in missing and lost.replication == min(missing)
    assert isinstance(lost.error, concurrent.futures.process.BrokenProcessPool)
    assert [None if r in missing else w for r, w in enumerate(want)] == lost.results
    # The reusable executor is made anew for the next call.
    with executor_of(kind) as pool:
        assert tavlinx.replicate(models.one_draw, 60, ["a"], seed=3, executor=pool) == want


# --- other engines ------------------------------------------------------------------


class RayLikePool(object):
    """The interface of a pool such as ray.util.multiprocessing.Pool (and
    multiprocessing's): map and apply_async, no submit."""

    def __init__(self, processes):
        self.pool = multiprocessing.pool.ThreadPool(processes)

    def apply_async(self, func, args=(), kwds=None, callback=None, error_callback=None):
        return self.pool.apply_async(func, args, kwds or {}, callback, error_callback)

    def map(self, func, iterable):
        return self.pool.map(func, iterable)

    def close(self):
        self.pool.close()
        self.pool.join()


class PoolExecutor(concurrent.futures.Executor):
    """The guide's adapter: a pool with apply_async as a
    concurrent.futures.Executor."""

    def __init__(self, pool, workers):
        self.pool = pool
        self._max_workers = workers  # read by replicate to size its chunks

    def submit(self, fn, *args, **kwargs):
        future = concurrent.futures.Future()
        future.set_running_or_notify_cancel()  # so that it is never cancelled under the pool
        self.pool.apply_async(fn, args, kwargs, callback=future.set_result, error_callback=future.set_exception)
        return future


def test_a_pool_that_is_not_an_executor_is_refused_naming_what_is():
    pool = RayLikePool(2)
    try:
        with pytest.raises(TypeError) as info:
            tavlinx.replicate(models.one_draw, 10, ["a"], executor=pool)
    finally:
        pool.close()
    assert str(info.value) == (
        "executor must be None, a concurrent.futures.Executor (ProcessPoolExecutor, ThreadPoolExecutor, "
        "joblib's loky executor, mpi4py's MPIPoolExecutor) or a dask.distributed.Client, got RayLikePool; "
        'another engine needs a concurrent.futures.Executor of a few lines around it: see "Other engines" in '
        "the replications guide"
    )


@pytest.mark.timeout(120)
# Not fork: threads that Dask left in this process would go with it (as in
# process_pool).
@pytest.mark.parametrize(
    "make", [RayLikePool, multiprocessing.get_context("forkserver").Pool], ids=["threads", "processes"]
)
def test_an_adapted_pool_gives_the_in_process_results(make):
    want = tavlinx.replicate(models.scenario_draws, 40, ["a", "b"], scenarios=["A", "B"], seed=9)
    pool = make(2)
    try:
        got = tavlinx.replicate(
            models.scenario_draws, 40, ["a", "b"], scenarios=["A", "B"], seed=9, executor=PoolExecutor(pool, 2)
        )
        with pytest.raises(KeyError) as info:
            tavlinx.replicate(models.raises_in_seven, 20, ["a"], scenarios=["s"], executor=PoolExecutor(pool, 2))
    finally:
        pool.close()
        if hasattr(pool, "join"):
            pool.join()
    assert got == want
    assert info.value.__cause__.replication == 7


# --- what a user is told -------------------------------------------------------------


@pytest.mark.timeout(120)
def test_a_model_that_does_not_pickle_on_a_process_pool_says_what_to_write():
    with process_pool(2) as pool:
        with pytest.raises(TypeError) as info:
            tavlinx.replicate(LAMBDA, 10, ["a"], executor=pool)
    assert str(info.value) == UNPICKLABLE
    assert isinstance(info.value.__cause__, (pickle.PicklingError, AttributeError))


class FromAMissingModule(object):
    """A model whose module its workers cannot import: loading it there
    fails as loading a model from a module they lack does."""

    def __call__(self, r, a):
        return a.RandU01()

    def __reduce__(self):
        return (importlib.import_module, ("tavlinx_tests_missing_module",))


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", kinds("dask"))
def test_a_module_the_dask_workers_lack_is_named_with_how_to_ship_it(kind):
    with executor_of(kind) as client:
        with pytest.raises(ModuleNotFoundError) as info:
            tavlinx.replicate(FromAMissingModule(), 10, ["a"], executor=client)
    assert str(info.value) == (
        "the Dask workers cannot import 'tavlinx_tests_missing_module', which the model needs: install it on every "
        "worker, or send a module of one file with client.upload_file('tavlinx_tests_missing_module.py') before "
        "the call (No module named 'tavlinx_tests_missing_module')"
    )
    assert info.value.name == "tavlinx_tests_missing_module"
    assert isinstance(info.value.__cause__, ModuleNotFoundError)


REPEATED = (
    "the streams of task %d were handed out before in this process: two tasks that use them draw the same "
    "numbers (said once per process; to run the same tasks again, make a new TaskStreams(names, seed=streams.seed))"
)


def test_task_streams_run_again_in_one_process_warn_once():
    # joblib's reusable workers keep the factory's record between runs.
    streams = tavlinx.TaskStreams(["a"], seed=12)
    first = [streams(k)[0].RandU01() for k in range(5)]
    with pytest.warns(tavlinx.ReplicationWarning) as seen:
        again = [streams(k)[0].RandU01() for k in range(5)]
    assert [str(w.message) for w in seen] == [REPEATED % 0]
    assert again == first
    # A new factory of the same seed is a new run: the same numbers, said nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fresh = tavlinx.TaskStreams(["a"], seed=streams.seed)
        assert [fresh(k)[0].RandU01() for k in range(5)] == first
