"""A caller of replicate that dies mid-run: run as a script, it runs
replicate with a checkpoint on an executor of the tests' table, writes its
pool's worker pids, and kills itself with a signal once its callback has
seen a number of chunks."""

import os
import signal
import sys

import tavlinx
import replicate_models as models
from replicate_executors import executor_of, process_pool

N = 60
CHUNK = 5
SEED = 2024


def run(kind, checkpoint, callback=None):
    with executor_of(kind) as executor:
        return replicate_on(executor, checkpoint, callback)


def replicate_on(executor, checkpoint, callback, n=N):
    return tavlinx.replicate(
        models.draws,
        n,
        ["a", "b"],
        executor=executor,
        chunksize=CHUNK,
        seed=SEED,
        checkpoint=checkpoint,
        callback=callback,
    )


def main(kind, checkpoint, signame, after, n=N):
    seen = []

    def callback(scenario, replications, values):
        seen.append(replications)
        if len(seen) == int(after):
            workers = getattr(executor_now[0], "_processes", None) or {}
            sys.stdout.write(" ".join(str(pid) for pid in workers) + "\n")
            sys.stdout.flush()
            os.kill(os.getpid(), getattr(signal, signame))

    executor_now = [None]
    with executor_of(kind) if kind != "fork" else process_pool(3, "fork") as executor:
        executor_now[0] = executor
        replicate_on(executor, checkpoint, callback, int(n))


if __name__ == "__main__":
    main(*sys.argv[1:])
