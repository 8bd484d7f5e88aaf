"""tavlinx.replicate on a Dask cluster of worker processes on this machine:
the numbers of the in-process run, also when a worker dies mid-run."""

import collections
import contextlib
import logging
import os
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import pytest

import tavlin
import tavlinx
import model as M
import replicate_models as models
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
    want = tavlinx.replicate(models.one_draw, 300, ["a"], seed=9)  # what the model draws
    with local_cluster(1) as cluster, distributed.Client(cluster) as client:
        first = set(client.run(os.getpid).values())
        scaled = []

        def scale_up(scenario, replications, values):
            if not scaled:
                cluster.scale(3)
                scaled.append(replications.stop)

        # 6 s of work for one worker.
        model = models.RecordsItsWorker(str(ran), 0.02)
        got = tavlinx.replicate(model, 300, ["a"], seed=9, executor=client, callback=scale_up)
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


LOST_SCHEDULER = textwrap.dedent(
    """
    import logging, os, sys, threading, warnings
    warnings.simplefilter("ignore")
    sys.path.insert(0, %r)
    import dask, distributed, tavlin, tavlinx, replicate_models as models
    if __name__ == "__main__":
        want = tavlinx.replicate(models.sleepy, 200, ["a"], seed=5)
        # Dask's client tries to reach a lost scheduler again for this long
        # (30 s by default) before it gives up its futures.
        dask.config.set({"distributed.comm.timeouts.connect": "3s"})
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1",
                                           dashboard_address="127.0.0.1:0", silence_logs=logging.CRITICAL)
        client = distributed.Client(cluster)
        # The full run takes 5 s; the scheduler goes after 1.5 s.
        threading.Timer(1.5, lambda: client.loop.add_callback(cluster.scheduler.close)).start()
        try:
            tavlinx.replicate(models.sleepy, 200, ["a"], seed=5, executor=client)
        except tavlinx.LostReplications as lost:
            missing = set().union(*(set(g) for _, g in lost.missing))
            assert missing and lost.replication == min(missing), lost
            assert str(lost).startswith("replications %%d to " %% min(missing)) and 199 in missing, lost
            assert len(lost.results) == 200
            for r, value in enumerate(lost.results):
                assert value == (None if r in missing else want[r]), r
            print("lost %%d of 200" %% len(missing), flush=True)
        # Closing a cluster without its scheduler takes Dask a minute or
        # more; the test ends the processes left.
        os._exit(0)
"""
    % os.path.dirname(os.path.abspath(__file__))
)


@pytest.mark.timeout(120)
def test_a_lost_scheduler_keeps_what_came_back():
    proc = subprocess.Popen(
        [sys.executable, "-c", LOST_SCHEDULER],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=90)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    assert proc.returncode == 0 and out.startswith("lost "), err[-3000:]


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
