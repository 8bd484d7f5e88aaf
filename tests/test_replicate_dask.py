"""tavlinx.replicate on a Dask cluster of worker processes on this machine:
the numbers of the in-process run, also when a worker dies mid-run."""

import collections
import contextlib
import gc
import logging
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import pytest

import tavlin
import tavlinx
import model as M
import replicate_models as models
from replicate_executors import executor_of
from support import package_seed_at, state

with warnings.catch_warnings():
    # Dask's deprecations of the libraries it uses are not ours to see.
    warnings.simplefilter("ignore")
    distributed = pytest.importorskip("distributed", reason="dask.distributed does not install on this interpreter")
    import dask

# Nor its sockets and files left to the collector.
pytestmark = [
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
    pytest.mark.filterwarnings("ignore::PendingDeprecationWarning"),
    pytest.mark.filterwarnings("ignore::ResourceWarning"),
    pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning"),
]

SEED = [float(x) for x in M.jump(M.DEFAULT_SEED, 17 * M.STREAM_STEPS)]

package_seed_at_seed = package_seed_at(SEED)


@contextlib.contextmanager
def local_cluster(workers):
    # The worker processes are spawned with this interpreter's flags; with
    # -W error a deprecation inside Dask would stop them.
    saved = sys.warnoptions[:]
    sys.warnoptions[:] = [w for w in saved if w != "error"]
    try:
        with distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
            silence_logs=logging.CRITICAL,
        ) as cluster:
            yield cluster
    finally:
        sys.warnoptions[:] = saved


def in_process(model, n, scenarios=None):
    tavlin.SetPackageSeed(SEED)
    out = tavlinx.replicate(model, n, ["a", "b"], scenarios=scenarios)
    tavlin.SetPackageSeed(SEED)
    return out


@pytest.mark.timeout(120)
@pytest.mark.parametrize("workers", [2, 4])
def test_cluster_gives_the_in_process_numbers(workers):
    want = in_process(models.scenario_draws, 30, ["A", "B"])
    with local_cluster(workers) as cluster, distributed.Client(cluster) as client:
        got = tavlinx.replicate(
            models.scenario_draws, 30, ["a", "b"], scenarios=["A", "B"], executor=client, chunksize=4
        )
        with pytest.raises(KeyError) as info:
            tavlinx.replicate(models.raises_in_seven, 20, ["a"], scenarios=["s"], executor=client, chunksize=3)
    assert got == want
    note = info.value.__cause__
    assert isinstance(note, tavlinx.ReplicationError) and (note.replication, note.scenario) == (7, "s")


class CancelledResults(distributed.diagnostics.plugin.SchedulerPlugin):
    """The keys whose results, already in a worker's memory, were cancelled
    by their client; and the keys seen, and those forgotten."""

    def __init__(self):
        self.cancelled = []
        self.seen = set()
        self.forgotten = set()

    def transition(self, key, start, finish, *args, **kwargs):
        self.seen.add(key)
        if finish == "forgotten":
            self.forgotten.add(key)
        if start == "memory" and str(kwargs.get("stimulus_id", "")).startswith("cancel"):
            self.cancelled.append(key)


@pytest.mark.timeout(120)
def test_a_failure_leaves_the_results_on_their_way_uncancelled():
    # A result cancelled while the client fetches it makes Dask log that it
    # could not gather it. Chunk 1's callback waits while chunks 2 (whose
    # model raises) and 3 finish: the failure is taken in with chunk 3's
    # result on its way, which must not be cancelled; chunk 4, handed out
    # as the callback returns, is still running, and is.
    def callback(scenario, replications, values):
        if list(replications) == [1]:
            time.sleep(2)

    with local_cluster(1) as cluster, distributed.Client(cluster) as client:
        plugin = CancelledResults()
        cluster.scheduler.add_plugin(plugin)
        with pytest.raises(KeyError):
            tavlinx.replicate(models.raises_in_two, 10, ["a"], executor=client, chunksize=1, callback=callback)
        # The futures go with the failure's traceback, which holds itself.
        gc.collect()
        deadline = time.monotonic() + 30
        while plugin.seen - plugin.forgotten and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(plugin.seen) >= 4 and plugin.seen == plugin.forgotten
        assert plugin.cancelled == []


@pytest.mark.timeout(120)
def test_a_failure_kept_by_the_caller_holds_no_result_on_the_cluster():
    # A notebook keeps the last exception: its traceback must not keep the
    # chunks' futures, nor their results in the workers' memory.
    with local_cluster(1) as cluster, distributed.Client(cluster) as client:
        plugin = CancelledResults()
        cluster.scheduler.add_plugin(plugin)
        with pytest.raises(KeyError) as info:
            tavlinx.replicate(models.raises_in_two, 10, ["a"], executor=client, chunksize=1)
        deadline = time.monotonic() + 30
        while plugin.seen - plugin.forgotten and time.monotonic() < deadline:
            time.sleep(0.01)
        assert info.value.__traceback__ is not None
        assert len(plugin.seen) >= 3 and plugin.seen == plugin.forgotten


@pytest.mark.timeout(60)
def test_a_client_runs_on_its_own_loop_whatever_the_default_client_does():
    want = tavlinx.replicate(models.one_draw, 50, ["a"], seed=8)
    with executor_of("dask") as client, executor_of("dask") as other:
        with distributed.Client(other.cluster) as default:
            assert default.loop is not client.loop
            released = threading.Event()
            waited = []
            # The default client's loop is held until the run is over: the
            # run must not need it.
            default.loop.add_callback(lambda: waited.append(released.wait(20)))
            try:
                got = tavlinx.replicate(models.one_draw, 50, ["a"], seed=8, executor=client, chunksize=5)
            finally:
                released.set()
            deadline = time.monotonic() + 20
            while not waited and time.monotonic() < deadline:
                time.sleep(0.01)
    assert got == want
    assert waited == [True]  # released by the end of the run, not by its own time limit


@pytest.mark.timeout(120)
def test_a_killed_worker_changes_nothing(tmp_path):
    marker = str(tmp_path / "killed")
    # The same model with its marker already there kills nothing.
    done = str(tmp_path / "done")
    open(done, "w").close()
    want = in_process(models.KillsItsWorkerOnce(done, 13), 40)
    with local_cluster(2) as cluster, distributed.Client(cluster) as client:
        pids = set(client.run(os.getpid).values())
        got = tavlinx.replicate(models.KillsItsWorkerOnce(marker, 13), 40, ["a", "b"], executor=client, chunksize=5)
    assert os.path.exists(marker)  # it did kill one
    with open(marker) as f:
        assert int(f.read()) in pids
    assert got == want


@pytest.mark.timeout(120)
def test_workers_that_join_mid_run_get_work(tmp_path):
    ran = tmp_path / "ran"
    want = tavlinx.replicate(models.one_draw, 400, ["a"], seed=9)  # what the model draws
    with local_cluster(1) as cluster, distributed.Client(cluster) as client:
        first = set(client.run(os.getpid).values())
        scaled = []

        def scale_up(scenario, replications, values):
            if not scaled:
                cluster.scale(3)
                scaled.append(replications.stop)
                # New workers take a second or two to start, and longer on
                # a loaded machine: the run takes no more in meanwhile, so
                # what is left when they join does not depend on the load.
                client.wait_for_workers(3, timeout=60)

        # 8 s of work for one worker.
        model = models.RecordsItsWorker(str(ran), 0.02)
        got = tavlinx.replicate(model, 400, ["a"], seed=9, executor=client, callback=scale_up)
    assert got == want
    by_worker = collections.Counter(line.split()[1] for line in ran.read_text().split("\n") if line)
    joined = {pid: count for pid, count in by_worker.items() if int(pid) not in first}
    # Both new workers took a fair part of what was left when they joined.
    assert len(joined) == 2 and min(joined.values()) >= 30, (scaled, by_worker)


@pytest.mark.timeout(120)
def test_a_chunk_that_kills_every_worker_it_reaches_is_named_missing():
    scenarios = ["A", "B"]
    want = tavlinx.replicate(models.ExitsIn(None, -1), 40, ["a"], scenarios=scenarios, seed=4)
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        with local_cluster(2) as cluster, distributed.Client(cluster) as client:
            began = time.monotonic()
            with pytest.raises(tavlinx.LostReplications) as info:
                tavlinx.replicate(
                    models.ExitsIn("B", 27), 40, ["a"], scenarios=scenarios, seed=4, executor=client, chunksize=5
                )
            took = time.monotonic() - began
    lost = info.value
    assert type(lost.error).__name__ == "KilledWorker", lost.error
    # The chunk tried twice (one more than allowed) and the chunks not yet
    # handed out are missing; nothing else.
    assert any(s == "B" and g.start <= 25 and g.stop >= 30 for s, g in lost.missing), lost.missing
    assert "KilledWorker" in str(lost) and "of scenario 'B'" in str(lost)
    for key in scenarios:
        missing = set().union(*(set(g) for s, g in lost.missing if s == key))
        for r in range(40):
            assert lost.results[key][r] == (None if r in missing else want[key][r]), (key, r)
    assert set(lost.results["A"]) != {None}
    # Two workers' deaths and restarts, not a timeout.
    assert took < 60


@pytest.mark.timeout(120)
def test_the_model_reaches_each_worker_once(tmp_path):
    loads = tmp_path / "loads"
    want = in_process(models.draws, 40)
    with local_cluster(2) as cluster, distributed.Client(cluster) as client:
        got = tavlinx.replicate(models.CountsItsLoads(str(loads)), 40, ["a"], executor=client, chunksize=1)
    pids = loads.read_text().split()
    assert len(pids) == len(set(pids)) <= 2
    assert got == [w[1] for w in want]


# A scheduler and a worker of two threads, each in a process of its own,
# on loopback; each prints its address once it is up.
SCHEDULER = """
import asyncio, sys, warnings
warnings.simplefilter("ignore")
import distributed

async def main():
    async with distributed.Scheduler(host="127.0.0.1", port=0, dashboard_address="127.0.0.1:0") as s:
        print(s.address, flush=True)
        await s.finished()

(getattr(asyncio, "run", None) or asyncio.get_event_loop().run_until_complete)(main())
"""

WORKER = """
import asyncio, sys, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, %r)
import distributed, tavlinx, replicate_models

async def main():
    async with distributed.Worker(sys.argv[1], nthreads=2, host="127.0.0.1", dashboard_address="127.0.0.1:0") as w:
        await w.finished()

(getattr(asyncio, "run", None) or asyncio.get_event_loop().run_until_complete)(main())
""" % os.path.dirname(os.path.abspath(__file__))


@contextlib.contextmanager
def started(code, errors, *args):
    """A process of its own, its standard error into the file `errors`,
    its group killed afterwards."""
    with open(errors, "w") as err:
        proc = subprocess.Popen(
            [sys.executable, "-c", code] + list(args),
            stdout=subprocess.PIPE,
            stderr=err,
            universal_newlines=True,
            start_new_session=True,
        )
    try:
        yield proc
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
        proc.stdout.close()


@pytest.fixture
def quiet_client_log():
    # A client that lost its scheduler logs every try to reach it again.
    logger = logging.getLogger("distributed")
    level = logger.level
    logger.setLevel(logging.CRITICAL + 1)
    yield
    logger.setLevel(level)


# Dask's client tries to reach a lost scheduler again for 30 s (its connect
# timeout) before it gives up; the loss shows at once, well within that. It
# takes a tenth of a second here, and once, on a machine at a load of 15,
# took over 5 s: the bound is 15 s, half the timeout that is the fault.
@pytest.mark.timeout(60)
def test_a_killed_scheduler_is_reported_at_once_with_what_came_back(tmp_path, quiet_client_log):
    want = tavlinx.replicate(models.one_draw, 200, ["a"], seed=5)  # what sleepy draws
    killed = []
    with started(SCHEDULER, str(tmp_path / "scheduler")) as scheduler:
        address = scheduler.stdout.readline().strip()
        assert address.startswith("tcp://127.0.0.1:"), (tmp_path / "scheduler").read_text()[-3000:]
        with started(WORKER, str(tmp_path / "worker"), address), distributed.Client(address) as client:
            client.wait_for_workers(1)

            def kill_the_scheduler(scenario, replications, values):
                if not killed:
                    os.kill(scheduler.pid, signal.SIGKILL)
                    killed.append(time.monotonic())

            # The whole run takes 5 s; the scheduler goes when the first
            # chunk has come back.
            with pytest.raises(tavlinx.LostReplications) as info:
                tavlinx.replicate(models.sleepy, 200, ["a"], seed=5, executor=client, callback=kill_the_scheduler)
            assert time.monotonic() - killed[0] < 15
    lost = info.value
    missing = set().union(*(set(g) for _, g in lost.missing))
    assert missing and lost.replication == min(missing) and 199 in missing
    assert str(lost).startswith("replications %d to " % min(missing))
    assert len(lost.results) == 200
    for r, value in enumerate(lost.results):
        assert value == (None if r in missing else want[r]), r
    assert len(missing) < 200


def test_a_model_pickled_by_value_may_refer_to_tavlinx():
    # Dask pickles a model of __main__ by value, with the modules it refers
    # to by name; tavlinx's module must pickle like any other.
    import cloudpickle

    assert cloudpickle.loads(cloudpickle.dumps(tavlinx)) is tavlinx
    namespace = {"tavlinx": tavlinx, "__name__": "__main__"}
    exec("def model(r, a):\n    return tavlinx.uniforms(a, 2).tolist()\n", namespace)
    loaded = cloudpickle.loads(cloudpickle.dumps(namespace["model"]))
    a = tavlin.Tavlin()
    b = tavlin.Tavlin()
    b.SetSeed(state(a))
    assert loaded(0, a) == [b.RandU01(), b.RandU01()]
