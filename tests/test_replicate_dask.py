"""tavlinx.replicate on a Dask cluster of worker processes on this machine:
the numbers of the in-process run, also when a worker dies mid-run."""

import logging
import os

import pytest

import tavlin
import tavlinx
import model as M
import replicate_models as models
from support import state

distributed = pytest.importorskip("distributed", reason="dask.distributed does not install on this interpreter")

SEED = [float(x) for x in M.jump(M.DEFAULT_SEED, 17 * M.STREAM_STEPS)]


@pytest.fixture(autouse=True)
def package_seed_at_seed():
    saved = state(tavlin.Tavlin())
    tavlin.SetPackageSeed(SEED)
    yield
    tavlin.SetPackageSeed(saved)


def local_cluster(workers):
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                    dashboard_address=None, silence_logs=logging.CRITICAL)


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
        got = tavlinx.replicate(models.scenario_draws, 30, ["a", "b"], scenarios=["A", "B"], executor=client,
                                chunksize=4)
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
        got = tavlinx.replicate(models.KillsItsWorkerOnce(marker, 13), 40, ["a", "b"], executor=client,
                                chunksize=5)
    assert os.path.exists(marker)  # it did kill one
    with open(marker) as f:
        assert int(f.read()) in pids
    assert got == want
