"""The executors that the replication tests run on, one entry per engine:
`executor_of(kind)` gives one of each, and `KINDS` parametrizes a test over
all of them. A new engine is one more entry in EXECUTORS."""

import concurrent.futures
import contextlib
import logging
import multiprocessing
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

# kind: (the context manager that gives the executor, the marks its tests take)
EXECUTORS = {
    "here": (here, []),
    "threads": (threads, []),
    "processes": (processes, []),
    "dask": (dask, DASK_MARKS),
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
