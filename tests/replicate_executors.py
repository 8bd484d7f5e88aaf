"""The executors that the replication tests run on, one entry per engine:
`executor_of(kind)` gives one of each, and `KINDS` parametrizes a test over
all of them. A new engine is one more entry in EXECUTORS; one whose
executor lives in a job of its own (MPI) is an entry in LAUNCHED, whose
tests run replicate_study.py under its launcher with `run_job`."""

import concurrent.futures
import contextlib
import logging
import multiprocessing
import os
import shutil
import subprocess
import sys
import warnings

import pytest


@contextlib.contextmanager
def here():
    yield None


@contextlib.contextmanager
def threads():
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        yield pool


def process_pool(workers, method="forkserver"):
    # Not fork: Dask, once it has run in this process, leaves threads here,
    # and forking a process with threads warns (an error here) from 3.12 on.
    if sys.version_info < (3, 7):
        return concurrent.futures.ProcessPoolExecutor(workers)  # no context before 3.7
    return concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context(method))


@contextlib.contextmanager
def processes():
    with process_pool(2) as pool:
        yield pool


def dask_available():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            import distributed  # noqa: F401
        except ImportError:
            return False
    return True


@contextlib.contextmanager
def dask():
    """A scheduler and a worker of two threads in this process, on
    loopback: a Dask client in a fraction of a second."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import distributed

        cluster = distributed.LocalCluster(
            n_workers=1,
            threads_per_worker=2,
            processes=False,
            protocol="tcp",
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
            silence_logs=logging.CRITICAL,
        )
        client = distributed.Client(cluster, set_as_default=False)
    try:
        yield client
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            client.close()
            cluster.close()


# Dask's own deprecations, and the sockets it leaves to the collector, are
# not the tests' to see.
DASK_MARKS = [
    pytest.mark.skipif(not dask_available(), reason="dask.distributed does not install on this interpreter"),
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
    pytest.mark.filterwarnings("ignore::PendingDeprecationWarning"),
    pytest.mark.filterwarnings("ignore::ResourceWarning"),
    pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning"),
]


def loky_available():
    try:
        import joblib.externals.loky  # noqa: F401
    except ImportError:
        return False
    return True


@contextlib.contextmanager
def loky():
    """joblib's reusable loky executor of two workers: the same one for
    every test, made anew when a test broke it."""
    from joblib.externals.loky import get_reusable_executor

    yield get_reusable_executor(max_workers=2)


LOKY_MARKS = [pytest.mark.skipif(not loky_available(), reason="joblib does not install on this interpreter")]

# kind: (the context manager that gives the executor, the marks its tests take)
EXECUTORS = {
    "here": (here, []),
    "threads": (threads, []),
    "processes": (processes, []),
    "dask": (dask, DASK_MARKS),
    "loky": (loky, LOKY_MARKS),
}


# An engine whose executor lives in a job of its own: its tests run a study
# script under the engine's launcher. kind: (the command that runs a script
# on n processes, with its environment; the marks its tests take)
def mpi_missing():
    try:
        import mpi4py  # noqa: F401
    except ImportError:
        return "mpi4py does not install on this interpreter"
    if shutil.which("mpiexec") is None:
        return "no mpiexec on this machine (Open MPI is not installed)"
    return None


def mpi_job(processes, script, *args):
    """mpi4py's pool on `processes` MPI processes, one the caller, on
    loopback only, as root too, on a machine of fewer cores."""
    env = dict(
        os.environ,
        OMPI_ALLOW_RUN_AS_ROOT="1",
        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
        OMPI_MCA_btl_tcp_if_include="lo",
        OMPI_MCA_oob_tcp_if_include="lo",
        OMPI_MCA_rmaps_base_oversubscribe="1",
    )
    command = ["mpiexec", "-n", str(processes), sys.executable, "-m", "mpi4py.futures", script] + list(args)
    return command, env


def run_job(kind, processes, script, *args, timeout=120):
    command, env = LAUNCHED[kind][0](processes, script, *args)
    return subprocess.run(
        command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout
    )


MPI_MARKS = [pytest.mark.skipif(mpi_missing() is not None, reason=str(mpi_missing()))]

LAUNCHED = {
    "mpi": (mpi_job, MPI_MARKS),
}


def executor_of(kind):
    return EXECUTORS[kind][0]()


def param(kind, *values):
    """A pytest parameter set of an executor kind and `values`, with the
    marks of that kind."""
    return pytest.param(kind, *values, marks=EXECUTORS[kind][1])


def kinds(*only):
    """The executor kinds, all of them or `only` these, as pytest
    parameters."""
    return [param(kind) for kind in EXECUTORS if not only or kind in only]


KINDS = kinds()
