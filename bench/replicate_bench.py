#!/usr/bin/env python3
"""tavlinx.replicate at scale: a process pool beside a Dask LocalCluster on
the same number of workers, in one run, as ratios.

    python3 bench/replicate_bench.py                    # tiny model, large model
    python3 bench/replicate_bench.py --efficiency       # and 2 ms models on 8 and 14 workers
    python3 bench/replicate_bench.py --before REV       # and the replicate of git revision REV beside it
    python3 bench/replicate_bench.py --breakdown        # only where Dask's time goes on the 2 ms model

Rows:
- 10^6 replications of a model that draws one number: on Dask within 3
  times the pool's time (goal), on a fresh cluster's first call (a new
  cluster for each of the three timings, its start not timed) and warm;
- a model holding 40 MB, 2,000 replications with the default chunks,
  against one chunk per worker: its pickling once per worker, not once per
  chunk, so the ratio is near 1 (goal: at most 1.5);
- with --before REV, the same tiny replications with this replicate and
  with that of REV, in this process, on a thread pool, the process pool
  and Dask (goal: at most 1.1);
- with --efficiency, a 2 ms model (a busy loop, one core each) for 500
  replications per worker on 8 and 14 workers, against the time per
  replication in this process: the parallel efficiency (goals 0.85 at 8,
  0.8 at 14). The machine's load is printed beside it; a busy machine
  lowers it;
- with --breakdown, and nothing else: where the time goes of 8,000
  replications of the 2 ms model on a Dask cluster of 8 workers (not a
  ratio: a table of the worker-seconds and of the CPU of this process's
  threads, see breakdown()).

Every executor is started and warmed before it is timed; each figure is
the median of three timings, taken in turn with its peer
(the 2 ms rows: one timing). Needs tavlin, tavlinx and dask[distributed]
importable; numpy is used for the large model if it is there.
"""

import argparse
import concurrent.futures
import importlib
import logging
import os
import re
import subprocess
import sys
import tempfile
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)  # the workers import the models from this file

import tavlinx  # noqa: E402

WORKERS = 8
TINY = 10**6
LARGE_BYTES = 40 * 10**6
LARGE_REPLICATIONS = 2000
PER_WORKER_2MS = 500
BREAKDOWN_WORKERS = 8
BREAKDOWN_REPLICATIONS = 8000
IDLE_SECONDS = 2.0


def tiny(r, a):
    return a.RandU01()


def busy_2ms(r, a):
    end = time.perf_counter() + 0.002
    while time.perf_counter() < end:
        pass
    return a.RandU01()


class Large(object):
    """A model holding 40 MB of data, as a fitted table or a map might."""

    def __init__(self, nbytes):
        try:
            import numpy

            self.data = numpy.ones(nbytes // 8)
        except ImportError:
            self.data = bytearray(b"\1" * nbytes)

    def __call__(self, r, a):
        return a.RandU01() + float(self.data[r % 1000] - 1)


ROUNDS = 3


def timed(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def side_by_side(first, second):
    """Medians of ROUNDS timings of each, taken in turn, the order swapped
    every round, so that drift in the machine hits both alike."""
    a, b = [], []
    for k in range(ROUNDS):
        if k % 2:
            b.append(timed(second))
            a.append(timed(first))
        else:
            a.append(timed(first))
            b.append(timed(second))
    return sorted(a)[ROUNDS // 2], sorted(b)[ROUNDS // 2]


def warm(rep, executor):
    # The workers import tavlinx and take a first chunk before any timing.
    rep(tiny, 1000, ["a"], executor=executor)


def pool(workers):
    executor = concurrent.futures.ProcessPoolExecutor(workers)
    # Every worker up before anything is timed.
    list(executor.map(time.sleep, [0.2] * workers))
    return executor


def cluster(workers):
    import distributed

    saved = sys.warnoptions[:]
    cluster = distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        silence_logs=logging.CRITICAL,
    )
    sys.warnoptions[:] = saved
    client = distributed.Client(cluster)
    client.wait_for_workers(workers)
    client.run(lambda: None)
    return cluster, client


def git(*args):
    return subprocess.run(
        ["git", "-C", ROOT] + list(args), stdout=subprocess.PIPE, check=True, universal_newlines=True
    ).stdout


def before_module(rev):
    """The replicate of revision `rev`, as a module the workers can import:
    the one file it was, or the package it is, under another name."""
    where = tempfile.mkdtemp(prefix="tavlinx-bench-")
    package = "python/tavlinx/_replicate/"
    files = [f for f in git("ls-tree", "--name-only", rev, package).split() if f.endswith(".py")]
    if not files:
        files = ["python/tavlinx/_replicate.py"]
    for path in files:
        text = git("show", "%s:%s" % (rev, path))
        if path.endswith("/_replicate.py"):
            # Its relative imports, of whichever modules it took, made absolute.
            text = re.sub(
                r"^from \.(\w*) import",
                lambda m: "from tavlinx%s import" % ("." + m.group(1) if m.group(1) else ""),
                text,
                flags=re.M,
            )
            target = os.path.join(where, "replicate_before.py")
        else:
            # Its imports of the rest of tavlinx made absolute; those within
            # the package stay.
            text = re.sub(
                r"^from \.\.(\w*) import",
                lambda m: "from tavlinx%s import" % ("." + m.group(1) if m.group(1) else ""),
                text,
                flags=re.M,
            )
            # Under another name, its pickles must not claim tavlinx's.
            text = text.replace("_public.__module__ = __name__", "pass")
            target = os.path.join(where, "replicate_before", os.path.basename(path))
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        with open(target, "w") as f:
            f.write(text)
    sys.path.insert(0, where)
    return importlib.import_module("replicate_before")


def row(what, a, a_name, b, b_name, goal, at_most=True):
    ratio = a / b
    met = ratio <= goal if at_most else ratio >= goal
    print(
        "%-62s %8.3f s  %-22s %8.3f s %7.3f  %s %-4s %s"
        % ("%s: %s" % (what, a_name), a, b_name, b, ratio, "<=" if at_most else ">=", goal, "yes" if met else "NO")
    )
    sys.stdout.flush()
    return ratio


def per_replication(model):
    """The model's time per replication in this process."""
    here = 200
    return timed(lambda: tavlinx.replicate(model, here, ["p"])) / here


def thread_cpu(client=None):
    """CPU seconds of this thread, or of the event loop thread that runs
    the LocalCluster's scheduler (and the client's traffic, on the same
    loop). Linux's clock, which 3.6 has too."""
    if client is None:
        return time.clock_gettime(time.CLOCK_THREAD_CPUTIME_ID)
    return client.run_on_scheduler(time.clock_gettime, time.CLOCK_THREAD_CPUTIME_ID)


def breakdown(rep, model, n, per, w):
    """Where a Dask run's worker-seconds go, from Dask's task stream, and
    what CPU this process spent: `w` workers times the call's time is the
    model's time (timed in each chunk), the rest of the chunks' compute
    (copies of the streams, pickling the values), the start (before a
    worker's first chunk), the gaps between a worker's chunks (a result
    and the next chunk passing through the scheduler: the per-task cost),
    and the end (after a worker's last chunk, to the call's return). The
    model's time beyond what it took in this process is time the workers
    lost to other work on their cores (the scheduler's among it)."""
    import distributed
    from tavlinx._replicate import _run

    c, client = cluster(w)
    model_seconds = []
    store = _run._Run.store

    def timed_store(self, chunk, out):
        model_seconds.append(out.seconds)
        return store(self, chunk, out)

    try:
        warm(rep, client)
        # The loop's own pace when no work runs (heartbeats, the system
        # monitor), to set beside what the run added.
        idle0 = thread_cpu(client)
        time.sleep(IDLE_SECONDS)
        idle = (thread_cpu(client) - idle0) / IDLE_SECONDS
        _run._Run.store = timed_store
        loop0, main0, process0 = thread_cpu(client), thread_cpu(), time.process_time()
        with distributed.get_task_stream(client) as stream:
            wall0 = time.time()
            t = timed(lambda: rep(model, n, ["p"], executor=client))
            wall1 = time.time()
        loop1, main1, process1 = thread_cpu(client), thread_cpu(), time.process_time()
    finally:
        _run._Run.store = store
        client.close()
        c.close()
    spans = {}
    tasks = 0
    for task in stream.data:
        for part in task["startstops"]:
            if part["action"] == "compute":
                spans.setdefault(task["worker"], []).append((part["start"], part["stop"]))
                tasks += 1
    compute = sum(b - a for v in spans.values() for a, b in v)
    start = sum(min(v)[0] - wall0 for v in spans.values()) + (w - len(spans)) * (wall1 - wall0)
    end = sum(wall1 - max(b for _, b in v) for v in spans.values())
    gaps = sum((max(b for _, b in v) - min(v)[0]) - sum(b - a for a, b in v) for v in spans.values())
    whole = w * (wall1 - wall0)
    modelled = sum(model_seconds)
    print(
        "Breakdown: %d replications of the 2 ms model on Dask, %d workers: %.3f s, efficiency %.3f, %d chunks"
        % (n, w, t, per * n / w / t, tasks)
    )
    rows = [
        ("the model (timed in each chunk)", modelled),
        ("  of which beyond its time in this process", modelled - per * n),
        ("the rest of the chunks' compute", compute - modelled),
        ("before a worker's first chunk", start),
        ("between a worker's chunks", gaps),
        ("after a worker's last chunk", end),
    ]
    for what, seconds in rows:
        print("  %-44s %8.3f worker-s  %5.1f %%" % (what, seconds, 100.0 * seconds / whole))
    print("  %-44s %8.3f worker-s" % ("all (workers x the call)", whole))
    print("  %-44s %8.2f ms" % ("between chunks, per chunk (the task's cost)", 1e3 * gaps / max(1, tasks - len(spans))))
    for what, seconds in (
        ("CPU: the scheduler's loop thread", loop1 - loop0),
        ("  of which it takes idle, as long", idle * t),
        ("CPU: the calling thread", main1 - main0),
        ("CPU: this process (scheduler, client, caller)", process1 - process0),
    ):
        print(
            "  %-44s %8.3f s     %5.1f %% of the call, %.2f ms a chunk"
            % (what, seconds, 100.0 * seconds / t, 1e3 * seconds / max(1, tasks))
        )
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=WORKERS)
    parser.add_argument("--efficiency", action="store_true", help="also the 2 ms model on 8 and 14 workers")
    parser.add_argument("--before", metavar="REV", help="also time replicate as it was at git revision REV")
    parser.add_argument("--breakdown", action="store_true", help="only where Dask's time goes on the 2 ms model")
    args = parser.parse_args()
    import replicate_bench as models  # this file, by a name the workers import

    replicates = [("", tavlinx.replicate)]
    if args.before:
        replicates.append((" (%s)" % args.before, before_module(args.before).replicate))
    print(
        "CPython %s, %d cores, load %s"
        % (sys.version.split()[0], os.cpu_count(), " ".join("%.1f" % x for x in os.getloadavg()))
    )
    if args.breakdown:
        breakdown(
            tavlinx.replicate,
            models.busy_2ms,
            BREAKDOWN_REPLICATIONS,
            per_replication(models.busy_2ms),
            BREAKDOWN_WORKERS,
        )
        return
    w = args.workers
    large = models.Large(LARGE_BYTES)
    executor = pool(w)
    warm(tavlinx.replicate, executor)
    # A fresh cluster's first call, beside the warm pool: its workers load
    # the model, and take their first chunks, during it. A new cluster
    # for each timing (its start not timed), in turn with the pool's, so
    # that both find this process's memory alike.
    firsts, pools = [], []
    for k in range(ROUNDS):
        for which in ("fresh", "pool") if k % 2 == 0 else ("pool", "fresh"):
            if which == "pool":
                pools.append(timed(lambda: tavlinx.replicate(models.tiny, TINY, ["a"], executor=executor)))
                continue
            c, client = cluster(w)
            try:
                firsts.append(timed(lambda: tavlinx.replicate(models.tiny, TINY, ["a"], executor=client)))
            finally:
                client.close()
                c.close()
    t_first, t_pool = sorted(firsts)[ROUNDS // 2], sorted(pools)[ROUNDS // 2]
    row("%d tiny replications, %d workers, first call" % (TINY, w), t_first, "fresh Dask", t_pool, "process pool", 3)
    c, client = cluster(w)
    try:
        for label, rep in replicates:
            n = TINY if not label else TINY // 10
            warm(rep, executor)
            warm(rep, client)
            t_dask, t_pool = side_by_side(
                lambda: rep(models.tiny, n, ["a"], executor=client),
                lambda: rep(models.tiny, n, ["a"], executor=executor),
            )
            row("%d tiny replications%s, %d workers" % (n, label, w), t_dask, "Dask", t_pool, "process pool", 3)
        for label, rep in replicates:
            n = LARGE_REPLICATIONS
            for name, ex in (("process pool", executor), ("Dask", client)):
                default, one = side_by_side(
                    lambda: rep(large, n, ["a"], executor=ex),
                    lambda: rep(large, n, ["a"], executor=ex, chunksize=-(-n // w)),
                )
                row("40 MB model%s, %s" % (label, name), default, "default chunks", one, "one chunk per worker", 1.5)
        if args.before:
            # The same calls of both, side by side: this replicate against
            # that of REV, in this process and on each executor.
            before = replicates[1][1]
            threads = concurrent.futures.ThreadPoolExecutor(w)
            for name, ex, n in (
                ("in this process", None, TINY),
                ("thread pool", threads, TINY // 10),
                ("process pool", executor, TINY // 2),
                ("Dask", client, TINY // 5),
            ):
                warm(before, ex)
                warm(tavlinx.replicate, ex)
                now, then = side_by_side(
                    lambda: tavlinx.replicate(models.tiny, n, ["a"], executor=ex),
                    lambda: before(models.tiny, n, ["a"], executor=ex),
                )
                row("%d tiny replications, %s" % (n, name), now, "this replicate", then, args.before, 1.1)
            threads.shutdown()
    finally:
        client.close()
        c.close()
        executor.shutdown()
    if not args.efficiency:
        return
    per = per_replication(models.busy_2ms)
    for w in (8, 14):
        n = PER_WORKER_2MS * w
        executor = pool(w)
        c, client = cluster(w)
        try:
            for label, rep in replicates:
                for name, ex in (("process pool", executor), ("Dask", client)):
                    warm(rep, ex)
                    t = timed(lambda: rep(models.busy_2ms, n, ["p"], executor=ex))
                    row(
                        "2 ms model%s, %d workers" % (label, w),
                        per * n / w,
                        "in-process / %d" % w,
                        t,
                        name,
                        0.85 if w == 8 else 0.8,
                        at_most=False,
                    )
        finally:
            client.close()
            c.close()
            executor.shutdown()
    print("load after: %s" % " ".join("%.1f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    main()
