"""A study run under an engine's launcher (mpiexec -n N python -m
mpi4py.futures replicate_study.py MODE OUT): the cases of CASES on the
engine's pool, their outcomes pickled into OUT. With MODE "here" the same
cases run in this process, for the test to compare."""

import os
import pickle
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tavlinx  # noqa: E402
import replicate_models as models  # noqa: E402

LAMBDA = lambda r, a: a.RandU01()  # noqa: E731


def cases(pool):
    run = tavlinx.replicate
    return [
        ("plain", lambda: run(models.draws, 60, ["a", "b"], seed=3, executor=pool)),
        (
            "scenarios",
            lambda: run(
                models.scenario_draws, 30, ["a", "b"], scenarios=["A", "B"], seed=4, executor=pool, chunksize=4
            ),
        ),
        ("start", lambda: run(models.pair, 20, ["a", "b"], seed=5, start=1000, executor=pool)),
        ("raises", lambda: run(models.raises_in_seven, 30, ["a"], scenarios=["s"], seed=6, executor=pool, chunksize=3)),
        ("lambda", lambda: run(LAMBDA, 10, ["a"], seed=7, executor=pool)),
    ]


def outcome(call):
    """What a case gives, in terms that compare: the results with their
    seed, or what was raised with its note."""
    try:
        got = call()
    except Exception as exc:
        note = exc.__cause__
        return (
            "raised",
            type(exc).__name__,
            str(exc),
            type(note).__name__,
            str(note) if isinstance(note, tavlinx.ReplicationError) else None,
            getattr(note, "replication", None),
        )
    return ("returned", dict(got) if isinstance(got, dict) else list(got), got.seed)


def mpi(out):
    from mpi4py.futures import MPIPoolExecutor

    with MPIPoolExecutor() as pool:
        done = {"workers": pool.num_workers}
        for name, call in cases(pool):
            done[name] = outcome(call)
    with open(out, "wb") as f:
        pickle.dump(done, f)


def dies(out):
    """A worker that ends (os._exit) in replication 25: the callback writes
    each chunk as it comes."""
    from mpi4py.futures import MPIPoolExecutor

    def keep(scenario, replications, values):
        with open(out, "a") as f:
            f.write("%d %d\n" % (replications.start, replications.stop))

    with MPIPoolExecutor() as pool:
        try:
            tavlinx.replicate(
                models.exits_in_twenty_five, 400, ["a"], seed=8, executor=pool, chunksize=5, callback=keep
            )
        except BaseException as exc:
            print("raised %s" % type(exc).__name__, flush=True)
            raise
    print("returned", flush=True)


if __name__ == "__main__":
    mode, out = sys.argv[1:3]
    if mode == "here":
        with open(out, "wb") as f:
            pickle.dump({name: outcome(call) for name, call in cases(None)}, f)
    else:
        {"mpi": mpi, "dies": dies}[mode](out)
