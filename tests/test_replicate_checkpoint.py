"""replicate's checkpoint: a study that survives its caller's death, a
torn last write, a checkpoint of another run refused before any of its
results is loaded; and Ctrl-C in the caller, which keeps what finished."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import tavlinx
import replicate_caller as caller
import replicate_models as models
from replicate_executors import KINDS, executor_of
from tavlinx._seeding import seed_vector

HERE = os.path.dirname(os.path.abspath(__file__))


def ran(log):
    """A callback that records the replications it sees."""

    def callback(scenario, replications, values):
        log.extend(replications)

    return callback


@pytest.fixture
def uninterrupted():
    return caller.run("here", None)


def kill_a_caller(kind, path, signame, after, tmp, n=caller.N):
    """Runs replicate_caller, with `tmp` as its TMPDIR, until it kills
    itself; the pids of its pool's workers. Its output goes to files: a
    pipe would stay open as long as a worker left behind lives."""
    env = dict(os.environ, TMPDIR=tmp, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    with open(os.path.join(tmp, "out"), "w+") as out, open(os.path.join(tmp, "err"), "w+") as err:
        code = subprocess.call(
            [sys.executable, os.path.join(HERE, "replicate_caller.py"), kind, path, signame, str(after), str(n)],
            stdout=out,
            stderr=err,
            env=env,
            timeout=120,
        )
        out.seek(0)
        err.seek(0)
        assert code == -getattr(signal, signame), err.read()[-3000:]
        return [int(pid) for pid in out.read().split()]


def ended(pid):
    """Whether process `pid` has ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


@pytest.mark.timeout(240)
@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
@pytest.mark.parametrize("signame", ["SIGKILL", "SIGTERM"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_killed_caller_resumes_from_its_checkpoint(kind, signame, tmp_path, uninterrupted):
    path = str(tmp_path / "study.ckpt")
    kill_a_caller(kind, path, signame, 3, str(tmp_path))
    log: list = []
    again = caller.run(kind, path, ran(log))
    assert again == uninterrupted and type(again) is tavlinx.Results and again.seed == uninterrupted.seed
    # Only what the dead caller had not seen runs again: its three chunks
    # were kept, and so was anything that arrived before it died.
    assert 0 < len(log) <= caller.N - 3 * caller.CHUNK and len(set(log)) == len(log)
    # Everything is kept now: a third call runs nothing.
    log[:] = []
    assert caller.run(kind, path, ran(log)) == uninterrupted and log == []


@pytest.mark.timeout(120)
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="processes seen through /proc")
@pytest.mark.parametrize(
    "kind, n, pool",
    [
        ("processes", caller.N, 2),
        # One chunk, which lists no worker: the pool starts its three as the
        # chunk is submitted (a forked pool from 3.13 on, any before 3.9), and
        # two never have a chunk.
        pytest.param(
            "fork",
            caller.CHUNK,
            3,
            marks=pytest.mark.skipif(sys.version_info < (3, 7), reason="no pool context before 3.7"),
        ),
    ],
)
def test_a_killed_callers_workers_and_files_go_with_it(kind, n, pool, tmp_path):
    tmp = str(tmp_path)
    workers = kill_a_caller(kind, str(tmp_path / "study.ckpt"), "SIGKILL", 1 if n == caller.CHUNK else 2, tmp, n)
    assert 1 <= len(workers) <= pool
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not all(ended(pid) for pid in workers):
        time.sleep(0.05)
    assert [pid for pid in workers if not ended(pid)] == []
    assert [name for name in os.listdir(tmp) if name.startswith("tavlinx-run-")] == []


@pytest.mark.parametrize("damage", ["torn", "corrupt"])
def test_a_damaged_last_record_is_run_again(damage, tmp_path, uninterrupted):
    path = str(tmp_path / "study.ckpt")
    caller.run("here", path)
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        if damage == "torn":
            f.truncate(size - 3)
        else:
            f.seek(size - 3)
            byte = f.read(1)
            f.seek(size - 3)
            f.write(bytes([byte[0] ^ 0xFF]))
    log: list = []
    assert caller.run("here", path, ran(log)) == uninterrupted
    assert log == list(range(caller.N - caller.CHUNK, caller.N))
    # The damaged record was cut off before the new one was appended.
    assert os.path.getsize(path) == size
    log[:] = []
    assert caller.run("here", path, ran(log)) == uninterrupted and log == []


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX modes")
def test_a_new_checkpoint_is_the_callers_alone(tmp_path):
    path = str(tmp_path / "study.ckpt")
    caller.run("here", path)
    assert os.stat(path).st_mode & 0o777 == 0o600


def refusal(what, there, here):
    return "checkpoint %r was made by another run: its %s" % ("PATH", what % (there, here))


SEED_THERE = json.dumps(list(seed_vector(1)))
SEED_HERE = json.dumps(list(seed_vector(2)))


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(seed=2), "its seed is %s, not %s" % (SEED_THERE, SEED_HERE)),
        (dict(n=9), "its n is 10, not 9"),
        (dict(start=4), "its start is 0, not 4"),
        (dict(streams=["a", "c"]), 'its streams are ["a", "b"], not ["a", "c"]'),
        (dict(model=models.meddling), "its model is replicate_models.draws, not replicate_models.meddling"),
        (dict(scenarios=["x"]), "its scenarios are None, not ['x']"),
        (
            dict(seed=2, n=9),
            "its seed is %s, not %s; its n is 10, not 9" % (SEED_THERE, SEED_HERE),
        ),
    ],
)
def test_a_checkpoint_of_another_run_is_refused(change, message, tmp_path):
    path = str(tmp_path / "study.ckpt")
    call = dict(model=models.draws, n=10, streams=["a", "b"], seed=1)
    tavlinx.replicate(checkpoint=path, **call)
    with open(path, "rb") as f:
        before = f.read()
    call.update(change)
    with pytest.raises(ValueError) as info:
        tavlinx.replicate(checkpoint=path, **call)
    assert str(info.value) == "checkpoint %r was made by another run: %s" % (path, message)
    with open(path, "rb") as f:
        assert f.read() == before


def test_scenarios_of_other_parameters_are_refused(tmp_path):
    path = str(tmp_path / "study.ckpt")
    tavlinx.replicate(models.scenario_draws, 4, ["a", "b"], scenarios={"x": 1}, seed=1, checkpoint=path)
    with pytest.raises(ValueError) as info:
        tavlinx.replicate(models.scenario_draws, 4, ["a", "b"], scenarios={"x": 2}, seed=1, checkpoint=path)
    assert str(info.value) == "checkpoint %r was made by another run: its scenarios' parameters differ" % path


def test_another_runs_results_are_never_loaded(tmp_path):
    path = str(tmp_path / "study.ckpt")
    mark = str(tmp_path / "loaded")
    tavlinx.replicate(models.marks, 3, ["a"], scenarios={"p": mark}, seed=1, checkpoint=path)
    assert not os.path.exists(mark)
    with pytest.raises(ValueError, match="another run"):
        tavlinx.replicate(models.marks, 3, ["a"], scenarios={"p": mark}, seed=2, checkpoint=path)
    assert not os.path.exists(mark)
    # Its own run loads them.
    tavlinx.replicate(models.marks, 3, ["a"], scenarios={"p": mark}, seed=1, checkpoint=path)
    assert os.path.exists(mark)


def closure():
    return lambda r, a: a.RandU01()


def test_a_model_that_does_not_pickle_resumes_by_its_name(tmp_path):
    # Another closure of the same code, as a new process makes it.
    path = str(tmp_path / "study.ckpt")
    one, other = closure(), closure()
    first = tavlinx.replicate(one, 5, ["a"], seed=1, checkpoint=path)
    log: list = []
    assert tavlinx.replicate(other, 5, ["a"], seed=1, checkpoint=path, callback=ran(log)) == first
    assert log == []


@pytest.mark.parametrize("content", [b"not a checkpoint at all", b"\x80\x04K\x01."])
def test_a_file_that_is_no_checkpoint_is_left_alone(content, tmp_path):
    path = str(tmp_path / "study.ckpt")
    with open(path, "wb") as f:
        f.write(content)
    with pytest.raises(ValueError) as info:
        tavlinx.replicate(models.draws, 3, ["a", "b"], checkpoint=path)
    assert str(info.value) == "%r is not a checkpoint of replicate" % path
    with open(path, "rb") as f:
        assert f.read() == content


def test_a_checkpoint_must_be_a_path():
    with pytest.raises(TypeError) as info:
        tavlinx.replicate(models.draws, 3, ["a", "b"], checkpoint=3)
    assert str(info.value) == "checkpoint must be a path, got int"


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_in_the_caller_keeps_what_finished(kind, uninterrupted):
    seen: list = []

    def callback(scenario, replications, values):
        seen.extend(replications)
        if len(seen) >= 3 * caller.CHUNK:
            raise KeyboardInterrupt

    with executor_of(kind) as executor:
        with pytest.raises(KeyboardInterrupt) as info:
            caller.replicate_on(executor, None, callback)
    note = info.value.__cause__
    assert isinstance(note, tavlinx.ReplicationError)
    assert type(note.results) is tavlinx.Results and note.results.seed == uninterrupted.seed
    missing = set().union(*(set(g) for _, g in note.missing))
    assert set(seen) <= set(range(caller.N)) - missing
    for r, value in enumerate(note.results):
        assert value == (None if r in missing else uninterrupted[r])
    assert note.replication == min(missing) and str(note).startswith("interrupted: replications %d" % min(missing))
