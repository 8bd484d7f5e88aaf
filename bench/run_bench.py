#!/usr/bin/env python3
"""Side-by-side benchmark of tavlin and the generators a user would otherwise pick.

    python3 bench/run_bench.py                     # this interpreter, tavlin already installed
    python3 bench/run_bench.py --build             # build a private copy first (bench/.build/)
    python3 bench/run_bench.py --python PY [--python PY2 ...]
    python3 bench/run_bench.py --all --build       # every CPython 3.8-3.15 on the machine
    python3 bench/run_bench.py --build --publish   # the published figures (bench/README.md)

Each interpreter is measured in one process of its own. Every operation is
timed beside its peer in alternating rounds (tavlin first in one round, the
peer first in the next), so that drift in the machine's speed hits both sides
alike. A round times each statement with timeit, inlined in timeit's loop; the
time of an empty statement in the same loop is measured in every round too and
subtracted from both sides, and the median over the rounds is reported.

--all takes CPython 3.8-3.15 from pyenv, and 3.14 and 3.15 from the Debian
unstable root that scripts/run_tests.py keeps (~/.cache/tavlin/sid-root) where
pyenv has none; those run inside the root, built with its compiler.

Figures go to the terminal as a table and to bench/results/<version>.json.
The script itself runs on CPython 3.6 and newer.
"""

import argparse
import gc
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402  (the published tables, bench/report.py)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "results")
BUILDS = os.path.join(HERE, ".build")
ALL_VERSIONS = [(3, minor) for minor in range(8, 16)]
MEMORY_STREAMS = 100000


# --- what is measured ---------------------------------------------------------


def at_once(r, a, b):
    return r


def busy_2ms(r, a):
    """A model that keeps a core busy for 2 ms."""
    end = time.perf_counter() + 0.002
    while time.perf_counter() < end:
        pass
    return a.RandU01()


def make_namespace(tavlin, np, tavlinx=None):
    """The objects the timed statements use, all bound before timing starts."""
    import pickle
    import random

    s = tavlin.Tavlin("bench")
    s_prec = tavlin.Tavlin("bench-precise")
    s_prec.IncreasedPrecis(1)
    s_nav = tavlin.Tavlin("bench-nav")
    r = random.Random(12345)
    ns = {
        "tav_u01": s.RandU01,
        "tav_u01_prec": s_prec.RandU01,
        "tav_int": s.RandInt,
        "tav_new": tavlin.Tavlin,
        "tav_next": s_nav.ResetNextSubstream,
        "tav_seed": s_nav.SetSeed,
        "seed": [12345, 12345, 12345, 12345, 12345, 12345],
        "tav_obj": s,
        "py_random": r.random,
        "py_randint": r.randint,
        "py_new": random.Random,
        "py_obj": r,
        "dumps": pickle.dumps,
        "loads": pickle.loads,
        "floor": (0.5).conjugate,
    }
    if tavlinx is not None:
        tx = tavlin.Tavlin("bench-seek")
        a, b = tavlin.Tavlin("loop-a"), tavlin.Tavlin("loop-b")

        def plain_loop(model, n):
            # What a user writes without replicate: each replication on the
            # next substream of both streams.
            out = []
            append = out.append
            for r in range(n):
                append(model(r, a, b))
                a.ResetNextSubstream()
                b.ResetNextSubstream()
            return out

        ns.update(
            {
                "tx_substream": tavlinx.substream,
                "tx_advance": tavlinx.advance,
                "tx_stream_seed": tavlinx.stream_seed,
                "tx_replicate": tavlinx.replicate,
                "tx_s": tx,
                "K9": 10**9,
                "P100": 2**100,
                "M6": 10**6,
                "names": ["a", "b"],
                "at_once": at_once,
                "plain_loop": plain_loop,
                "REPS": REPLICATIONS_PER_CALL,
            }
        )
    if np is not None:
        g = np.random.default_rng(12345)
        ns.update(
            {
                "np_random": g.random,
                "np_integers": g.integers,
                "np_new": np.random.default_rng,
                "np_obj": g,
            }
        )
    return ns


def timed_statements(np_available, can_pickle, tavlinx_available=False):
    """name -> statement; every statement runs inside timeit's loop."""
    stmts = {
        "empty": "pass",
        "floor": "floor()",
        "tav_u01": "tav_u01()",
        "py_random": "py_random()",
        "tav_u01_prec": "tav_u01_prec()",
        "py_random2": "py_random(); py_random()",
        "tav_int": "tav_int(1, 6)",
        "py_randint": "py_randint(1, 6)",
        "tav_new": "tav_new()",
        "py_new": "py_new()",
        "tav_next": "tav_next()",
        "tav_seed": "tav_seed(seed)",
    }
    if tavlinx_available:
        stmts["tx_substream"] = "tx_substream(tx_s, K9)"
        stmts["tx_advance"] = "tx_advance(tx_s, P100)"
        stmts["tx_stream_seed"] = "tx_stream_seed(M6)"
        stmts["tx_replicate"] = "tx_replicate(at_once, REPS, names)"
        stmts["py_loop"] = "plain_loop(at_once, REPS)"
    if can_pickle:
        stmts["tav_pickle"] = "loads(dumps(tav_obj))"
        stmts["py_pickle"] = "loads(dumps(py_obj))"
    if np_available:
        stmts["np_random"] = "np_random()"
        stmts["np_random2"] = "np_random(); np_random()"
        stmts["np_integers"] = "np_integers(1, 7)"
        stmts["np_new"] = "np_new()"
        if can_pickle:
            stmts["np_pickle"] = "loads(dumps(np_obj))"
    return stmts


# RandU01's goal depends on the interpreter: 0.92 from 3.13 on, 1.0 before.
RANDU01_GOAL = 0.92 if sys.version_info >= (3, 13) else 1.0
# randint() itself is faster from 3.14 on.
RANDINT_GOAL = 0.18 if sys.version_info >= (3, 14) else 0.15

# operation label, tavlin statement, peer label, peer statement, goal, numpy statement
ROWS = [
    ("RandU01()", "tav_u01", "Random().random()", "py_random", RANDU01_GOAL, "np_random"),
    ("RandU01(), increased precision", "tav_u01_prec", "2 x random()", "py_random2", 1.0, "np_random2"),
    ("RandInt(1, 6)", "tav_int", "randint(1, 6)", "py_randint", RANDINT_GOAL, "np_integers"),
    ("Tavlin()", "tav_new", "random.Random()", "py_new", 0.05, "np_new"),
    ("ResetNextSubstream()", "tav_next", "RandU01()", "tav_u01", 3.0, None),
    ("SetSeed(list of six)", "tav_seed", "RandU01()", "tav_u01", 5.0, None),
    ("loads(dumps(stream))", "tav_pickle", "same, Random()", "py_pickle", 0.2, "np_pickle"),
    ("tavlinx.substream(s, 10**9)", "tx_substream", "ResetNextSubstream()", "tav_next", 50.0, None),
    ("tavlinx.advance(s, 2**100)", "tx_advance", "ResetNextSubstream()", "tav_next", 50.0, None),
    ("tavlinx.stream_seed(10**6)", "tx_stream_seed", "Tavlin()", "tav_new", 50.0, None),
    ("replicate(), per replication", "tx_replicate", "a plain loop", "py_loop", 1.5, None),
]
# Statements that run many operations; their figures are per operation.
REPLICATIONS_PER_CALL = 2000
PER_STATEMENT = {"tx_replicate": REPLICATIONS_PER_CALL, "py_loop": REPLICATIONS_PER_CALL}
SKIPPED = {"tav_pickle": "needs pickling (CPython 3.7 and newer)"}
for _name in ("tx_substream", "tx_advance", "tx_stream_seed", "tx_replicate"):
    SKIPPED[_name] = "needs tavlinx"
PARALLEL_WORKERS = 4
# A stream drawn this often one value at a time holds its look-ahead: one
# block of the largest fill (4352 steps, 34 KB), whatever it draws after.
BULK_DRAWS = 10000
BULK_MEMORY_GOAL = 16.0
# Agents: every stream drawn this often one value at a time, in turn.
TURN_DRAWS = 3000
TURN_GOAL_BYTES = 1024.0  # per stream, beyond an idle one
# All look-ahead blocks of the process together (src/arithmetic/lookahead.hpp).
LOOK_AHEAD_BUDGET = 4 << 20
PARALLEL_REPLICATIONS = 2000


def parallel_efficiency(tavlinx):
    """replicate() of a 2 ms model on PARALLEL_WORKERS processes against the
    same in this process: (time here / time there) / workers."""
    import concurrent.futures

    started = time.perf_counter()
    here = tavlinx.replicate(busy_2ms, PARALLEL_REPLICATIONS, ["p"])
    t_here = time.perf_counter() - started
    with concurrent.futures.ProcessPoolExecutor(PARALLEL_WORKERS) as pool:
        pool.submit(abs, 1).result()  # the workers are up before the clock starts
        list(pool.map(abs, range(PARALLEL_WORKERS * 4)))
        started = time.perf_counter()
        there = tavlinx.replicate(busy_2ms, PARALLEL_REPLICATIONS, ["p"], executor=pool)
        t_there = time.perf_counter() - started
    assert len(here) == len(there) == PARALLEL_REPLICATIONS
    return t_here, t_there


# tavlinx's rows: arrays, numpy's distributions and random.Random on a
# stream. Array rows are per call (n values); numpy is their peer.
MILLION = 10**6
COMPANION_ROWS = [
    ("fill(s, out), n = 10^6", "tx_fill", "PCG64 random(out=out)", "pcg_fill", 0.5, None),
    ("the same, portable kernel", "tx_fill_portable", "PCG64 random(out=out)", "pcg_fill", 1.0, None),
    ("uniforms(s, 10^7)", "tx_uniforms", "PCG64 random(10^7)", "pcg_uniforms", 0.6, None),
    ("Generator(BitGenerator(s)).random(10^6)", "tg_random", "the same on PCG64", "pcg_random", 1.0, None),
    ("the same, standard_normal(10^6)", "tg_normal", "the same on PCG64", "pcg_normal", 1.0, None),
    ("the same, integers(0, 100, 10^6)", "tg_integers", "the same on PCG64", "pcg_integers100", 1.0, None),
    ("the same, exponential(1.0, 10^6)", "tg_expo", "the same on PCG64", "pcg_expo", 1.0, None),
    ("integers(s, 1, 6, 10^6)", "tx_integers", "PCG64 integers(1, 7, 10^6)", "pcg_integers", 1.0, None),
    # Looked up on the instance at each call, as users write it: a random()
    # that the instance shadows costs its lookup there, from 3.12 on.
    ("Random(s).random()", "txr_random", "Random().random()", "py_random_attr", 1.0, None),
    ("the same, bound beforehand", "txr_random_bound", "the same", "py_random", 1.0, None),
    ("Random(s).gauss(0, 1)", "txr_gauss", "Random().gauss(0, 1)", "py_gauss", 1.1, None),
    ("Random(s).expovariate(1)", "txr_expo", "Random().expovariate(1)", "py_expo", 1.1, None),
]
ROWS += COMPANION_ROWS
SKIPPED.update({row[1]: "needs tavlinx and numpy" for row in COMPANION_ROWS})
SKIPPED["tx_fill_portable"] = "no kernels built (no tavlinx._core._use_kernel)"


def companion_namespace(ns, tavlin, tavlinx, np):
    """tavlinx's objects, beside numpy's PCG64 and random.Random."""
    import random

    s = tavlin.Tavlin("bench-companion")
    out = np.empty(MILLION)
    pcg = np.random.Generator(np.random.PCG64(12345))
    tg = np.random.Generator(tavlinx.BitGenerator(tavlin.Tavlin("bench-generator")))
    txr = tavlinx.Random(tavlin.Tavlin("bench-random"))
    r = random.Random(12345)
    use = getattr(tavlinx._core, "_use_kernel", None)
    ns.update(
        {
            "tx_s": s,
            "tx_out": out,
            "tx_fill": tavlinx.fill,
            "tx_uniforms": tavlinx.uniforms,
            "tx_integers": tavlinx.integers,
            "tx_use": use,
            "pcg_random": pcg.random,
            "pcg_normal": pcg.standard_normal,
            "pcg_integers": pcg.integers,
            "tg_random": tg.random,
            "tg_normal": tg.standard_normal,
            "tg_integers": tg.integers,
            "tg_expo": tg.exponential,
            "pcg_expo": pcg.exponential,
            "txr": txr,
            "txr_bound": txr.random,
            "txr_gauss": txr.gauss,
            "txr_expo": txr.expovariate,
            "py_r": r,
            "py_gauss": r.gauss,
            "py_expo": r.expovariate,
        }
    )


def companion_statements(ns):
    stmts = {
        "tx_fill": "tx_fill(tx_s, tx_out)",
        "pcg_fill": "pcg_random(out=tx_out)",
        "tx_uniforms": "tx_uniforms(tx_s, 10000000)",
        "pcg_uniforms": "pcg_random(10000000)",
        "tg_random": "tg_random(1000000)",
        "pcg_random": "pcg_random(1000000)",
        "tg_normal": "tg_normal(1000000)",
        "pcg_normal": "pcg_normal(1000000)",
        "tg_integers": "tg_integers(0, 100, 1000000)",
        "pcg_integers100": "pcg_integers(0, 100, 1000000)",
        "tg_expo": "tg_expo(1.0, 1000000)",
        "pcg_expo": "pcg_expo(1.0, 1000000)",
        "tx_integers": "tx_integers(tx_s, 1, 6, 1000000)",
        "pcg_integers": "pcg_integers(1, 7, 1000000)",
        "txr_random": "txr.random()",
        "py_random_attr": "py_r.random()",
        "txr_random_bound": "txr_bound()",
        "txr_gauss": "txr_gauss(0, 1)",
        "py_gauss": "py_gauss(0, 1)",
        "txr_expo": "txr_expo(1)",
        "py_expo": "py_expo(1)",
    }
    if ns["tx_use"] is not None:
        # Forced for this statement only; the switch costs two calls in
        # a million values.
        stmts["tx_fill_portable"] = "tx_use('portable'); tx_fill(tx_s, tx_out); tx_use('automatic')"
    return stmts


def peak_bytes(call):
    """The peak that tracemalloc sees while `call` runs (numpy reports its
    arrays' memory to it)."""
    import tracemalloc

    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        result = call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    del result
    return peak - base


def calibrate(timer, target):
    """A loop count for which one measurement takes about `target` seconds."""
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= target / 5 or number >= 10**9:
            break
        number *= 10
    return max(1, int(number * target / max(elapsed, 1e-9)))


def measure_times(ns, stmts, rounds, target, progress):
    timers = {name: timeit.Timer(stmt, timer=time.perf_counter, globals=ns) for name, stmt in stmts.items()}
    numbers = {name: calibrate(t, target) for name, t in timers.items()}
    # Pairs are timed next to each other; their order flips every round.
    pairs = [(row[1], row[3]) for row in ROWS if row[1] in stmts and row[3] in stmts]
    order = ["floor"] + [name for pair in pairs for name in pair]
    order += [row[5] for row in ROWS if row[5] and row[5] in stmts]
    seen = set()
    order = [n for n in order if not (n in seen or seen.add(n))]
    net = {name: [] for name in order}
    for rnd in range(rounds):
        sequence = order if rnd % 2 == 0 else list(reversed(order))
        empty = []
        per_call = {}
        for name in sequence:
            # The empty loop is timed between the others, so that its median
            # follows the same drift.
            empty.append(timers["empty"].timeit(numbers["empty"]) / numbers["empty"])
            per_call[name] = timers[name].timeit(numbers[name]) / numbers[name]
        overhead = statistics.median(empty)
        for name in sequence:
            net[name].append((per_call[name] - overhead) * 1e9)
        net.setdefault("empty", []).append(overhead * 1e9)
        if progress:
            sys.stderr.write("\r  round %d/%d" % (rnd + 1, rounds))
            sys.stderr.flush()
    if progress:
        sys.stderr.write("\n")
    return net, numbers


def malloc_bytes():
    """Bytes the C allocator has handed out (glibc's mallinfo2), or None."""
    import ctypes
    import ctypes.util

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd")] + [
            (name, ctypes.c_size_t) for name in ("usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")
        ]

    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes():
    """This process's resident memory (Linux), or None."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return None


def streams_in_turn(tavlin, count, draws):
    """Bytes per stream, allocated and resident, that `count` streams gain
    when each is drawn `draws` times one value at a time, in turn (round
    robin, as agents are), beyond what they take idle."""
    streams = [tavlin.Tavlin() for _ in range(count)]
    calls = [s.RandU01 for s in streams]
    gc.collect()
    allocated, resident = malloc_bytes(), resident_bytes()
    for _ in range(draws):
        for f in calls:
            f()
    gc.collect()
    after_allocated, after_resident = malloc_bytes(), resident_bytes()
    del calls, streams
    gc.collect()
    return (
        None if allocated is None else (after_allocated - allocated) / count,
        None if resident is None else (after_resident - resident) / count,
    )


def traced_bytes_per_object(factory, count):
    """Bytes per object held by `count` live objects made by `factory`, by tracemalloc."""
    import tracemalloc

    held = [None] * count  # the list is allocated before the baseline
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for k in range(count):
            held[k] = factory()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    del held
    gc.collect()
    return (after - before) / count


def load_average():
    """The 1, 5 and 15 minute load of the machine, or None where it cannot be read."""
    try:
        return list(os.getloadavg())
    except (AttributeError, OSError):
        return None


def machine_description():
    cpu = platform.processor() or ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "system": platform.system(),
        "release": platform.release(),
        "machine": platform.machine(),
        "cpu": cpu,
        "cpus": os.cpu_count(),
        # Fewer under taskset: the cores this process may run on.
        "cpus_used": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
    }


def median_or_none(values):
    return statistics.median(values) if values else None


def worker(args):
    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    try:
        import tavlin
    except ImportError as exc:
        sys.stderr.write(
            "tavlin is not importable in %s (%s).\nInstall it first "
            "(python -m pip install . in the project) or pass --build.\n" % (sys.executable, exc)
        )
        return 2
    if args.module_dir and not os.path.abspath(tavlin.__file__).startswith(os.path.abspath(args.module_dir)):
        sys.stderr.write("expected tavlin from %s, got %s\n" % (args.module_dir, tavlin.__file__))
        return 2
    np = None
    if not args.no_numpy:
        try:
            import numpy as np
        except ImportError:
            np = None
    can_pickle = sys.version_info >= (3, 7)  # older builds have no pickling

    version = "%d.%d.%d" % sys.version_info[:3]
    sys.stderr.write("Python %s (%s)\n  tavlin from %s\n" % (version, sys.executable, tavlin.__file__))
    try:
        import tavlinx
    except ImportError:
        tavlinx = None
    if args.publish and (np is None or tavlinx is None):
        sys.stderr.write("published figures need numpy and tavlinx in %s\n" % sys.executable)
        return 2
    load_before = load_average()
    ns = make_namespace(tavlin, np, tavlinx)
    stmts = timed_statements(np is not None, can_pickle, tavlinx is not None)
    if tavlinx is not None and np is not None:
        companion_namespace(ns, tavlin, tavlinx, np)
        stmts.update(companion_statements(ns))
    progress = not args.quiet and sys.stderr.isatty()
    net, numbers = measure_times(ns, stmts, args.rounds, args.target_ms / 1000.0, progress)
    med = {name: median_or_none(values) for name, values in net.items()}
    for name, count in PER_STATEMENT.items():
        if name in med:
            med[name] /= count

    memory = {}
    if not args.no_memory:
        import random

        sys.stderr.write("  memory: %d streams of each kind under tracemalloc\n" % args.streams)
        memory["tavlin"] = traced_bytes_per_object(tavlin.Tavlin, args.streams)
        memory["random"] = traced_bytes_per_object(random.Random, args.streams)

        def stream_in_bulk_use():
            # Past the bulk threshold and several fills of the look-ahead.
            s = tavlin.Tavlin()
            draw = s.RandU01
            for _ in range(BULK_DRAWS):
                draw()
            return s

        memory["bulk"] = traced_bytes_per_object(stream_in_bulk_use, min(args.streams, 2000))
        memory["bulk_streams"] = min(args.streams, 2000)
        sys.stderr.write("  memory: %d streams drawn %d times each, in turn\n" % (args.streams, TURN_DRAWS))
        memory["turn_allocated"], memory["turn_resident"] = streams_in_turn(tavlin, args.streams, TURN_DRAWS)
        if np is not None:
            memory["numpy"] = traced_bytes_per_object(np.random.default_rng, min(args.streams, 20000))
        if tavlinx is not None and np is not None:
            memory["uniforms"] = peak_bytes(lambda: tavlinx.uniforms(ns["tx_s"], 10**7))

    rows = []
    for label, tav, peer_label, peer, goal, np_name in ROWS:
        if tav not in med or peer not in med:
            rows.append(
                {"operation": label, "peer": peer_label, "goal": goal, "skipped": SKIPPED.get(tav, "not measured")}
            )
            continue
        ratio = med[tav] / med[peer] if med[peer] > 0 else float("inf")
        row = {
            "operation": label,
            "unit": "ns/call",
            "tavlin": med[tav],
            "peer": peer_label,
            "peer_value": med[peer],
            "ratio": ratio,
            "goal": goal,
            "met": ratio <= goal,
            "over_floor": med[tav] / med["floor"] if med["floor"] > 0 else None,
        }
        if np_name and np_name in med:
            row["numpy"] = med[np_name]
        rows.append(row)
    if memory:
        row = {
            "operation": "memory per stream",
            "unit": "bytes",
            "tavlin": memory["tavlin"],
            "peer": "random.Random()",
            "peer_value": memory["random"],
            "ratio": memory["tavlin"] / memory["random"],
            "goal": 0.1,
            "met": memory["tavlin"] / memory["random"] <= 0.1,
            "over_floor": None,
        }
        if "numpy" in memory:
            row["numpy"] = memory["numpy"]
        rows.append(row)
        rows.append(
            {
                "operation": "memory per stream in bulk use (%d draws)" % BULK_DRAWS,
                "unit": "bytes",
                "tavlin": memory["bulk"],
                "peer": "random.Random()",
                "peer_value": memory["random"],
                "ratio": memory["bulk"] / memory["random"],
                "goal": BULK_MEMORY_GOAL,
                "met": memory["bulk"] / memory["random"] <= BULK_MEMORY_GOAL,
                "over_floor": None,
            }
        )
        for kind in ("allocated", "resident"):
            value = memory["turn_" + kind]
            if value is None:
                continue
            rows.append(
                {
                    "operation": "memory per stream, %d streams drawn %d times each in turn, %s"
                    % (args.streams, TURN_DRAWS, kind),
                    "unit": "bytes",
                    "tavlin": value,
                    "peer": "1 kB per stream",
                    "peer_value": TURN_GOAL_BYTES,
                    "ratio": value / TURN_GOAL_BYTES,
                    "goal": 1.0,
                    "met": value <= TURN_GOAL_BYTES,
                    "over_floor": None,
                }
            )
        total = (memory["bulk"] - memory["tavlin"]) * memory["bulk_streams"]  # beyond idle streams
        rows.append(
            {
                "operation": "look-ahead blocks in the process, %d streams in bulk use" % memory["bulk_streams"],
                "unit": "bytes",
                "tavlin": total,
                "peer": "the budget, 4 MiB",
                "peer_value": float(LOOK_AHEAD_BUDGET),
                "ratio": total / LOOK_AHEAD_BUDGET,
                "goal": 1.0,
                "met": total <= LOOK_AHEAD_BUDGET,
                "over_floor": None,
            }
        )
    if "uniforms" in memory:
        ratio = memory["uniforms"] / 8e7
        rows.append(
            {
                "operation": "peak memory, uniforms(s, 10^7)",
                "unit": "bytes",
                "tavlin": memory["uniforms"],
                "peer": "the 80 MB result",
                "peer_value": 8e7,
                "ratio": ratio,
                "goal": 1.05,
                "met": ratio <= 1.05,
                "over_floor": None,
            }
        )

    if tavlinx is not None and not args.no_parallel:
        sys.stderr.write(
            "  replicate() of a 2 ms model, %d replications, here and on %d processes\n"
            % (PARALLEL_REPLICATIONS, PARALLEL_WORKERS)
        )
        t_here, t_there = parallel_efficiency(tavlinx)
        efficiency = t_here / t_there / PARALLEL_WORKERS
        rows.append(
            {
                "operation": "replicate(), %d processes, 2 ms model" % PARALLEL_WORKERS,
                "unit": "s",
                "tavlin": t_there,
                "peer": "in-process / %d" % PARALLEL_WORKERS,
                "peer_value": t_here / PARALLEL_WORKERS,
                "ratio": efficiency,
                "goal": 0.8,
                "at_least": True,
                "met": efficiency >= 0.8,
                "over_floor": None,
                "cores": os.cpu_count(),
            }
        )

    result = {
        "python": version,
        "implementation": platform.python_implementation(),
        "executable": sys.executable,
        "build": sys.version.replace("\n", " "),
        "tavlin_module": tavlin.__file__,
        "numpy": np.__version__ if np is not None else None,
        "machine": machine_description(),
        "date": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
        "load": {"before": load_before, "after": load_average()} if load_before else None,
        "settings": {
            "rounds": args.rounds,
            "target_ms": args.target_ms,
            "memory_streams": args.streams,
            "loops": numbers,
        },
        "floor_ns": med["floor"],
        "loop_overhead_ns": med["empty"],
        "rows": rows,
        "samples_ns": net,
        "statements": stmts,
    }
    if not os.path.isdir(RESULTS):
        os.makedirs(RESULTS)
    # Published figures are tracked under the interpreter's minor version;
    # other runs keep the full version, and git ignores them.
    path = os.path.join(RESULTS, ("%d.%d" % sys.version_info[:2] if args.publish else version) + ".json")
    with open(path, "w") as f:
        json.dump(result, f, indent=1, sort_keys=True)
        f.write("\n")
    print(format_table(result))
    print("saved %s" % os.path.relpath(path))
    return 0 if all(row.get("met", True) for row in rows) or not args.strict else 1


def format_table(result):
    has_numpy = result["numpy"] is not None
    head = ["operation", "tavlin", "peer", "peer", "ratio", "goal", "met?", "x floor"]
    if has_numpy:
        head.append("numpy")
    lines = [head]
    for row in result["rows"]:
        if "skipped" in row:
            line = [row["operation"], "-", row["peer"], "-", "-", "<= %g" % row["goal"], "skipped", ""]
            if has_numpy:
                line.append("")
            lines.append(line)
            continue
        fmt = {"bytes": "%.0f B", "s": "%.2f s"}.get(row["unit"], "%.1f ns")
        line = [
            row["operation"],
            fmt % row["tavlin"],
            row["peer"],
            fmt % row["peer_value"],
            "%.3f" % row["ratio"],
            (">= %g" if row.get("at_least") else "<= %g") % row["goal"],
            "yes" if row["met"] else "NO",
            "%.1f" % row["over_floor"] if row["over_floor"] is not None else "",
        ]
        if has_numpy:
            line.append(fmt % row["numpy"] if "numpy" in row else "")
        lines.append(line)
    widths = [max(len(line[k]) for line in lines) for k in range(len(head))]
    out = [
        "Python %s on %s (%s)%s"
        % (
            result["python"],
            result["machine"]["cpu"] or result["machine"]["machine"],
            result["machine"]["system"],
            ", numpy " + result["numpy"] if has_numpy else ", no numpy",
        )
    ]
    out.append(
        "floor: x.conjugate() on a float, bound: %.1f ns/call; loop overhead subtracted: "
        "%.1f ns" % (result["floor_ns"], result["loop_overhead_ns"])
    )
    for n, line in enumerate(lines):
        out.append(
            "  ".join(cell.ljust(w) if k in (0, 2) else cell.rjust(w) for k, (cell, w) in enumerate(zip(line, widths)))
        )
        if n == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


# --- finding interpreters and building ---------------------------------------


class Place:
    """Where an interpreter runs: this machine, or inside the Debian root
    (whose binaries need its own C library), with the project bound in at
    its own path so that builds and results land in the same files."""

    def __init__(self, root=None):
        self.root = root

    def command(self, cmd):
        if self.root is None:
            return cmd
        return debian_root().command(self.root, cmd, binds=[ROOT], cwd=ROOT)

    def env(self):
        return None if self.root is None else debian_root().environment(self.root)

    def check_output(self, cmd, **kw):
        return subprocess.check_output(self.command(cmd), env=self.env(), **kw)

    def call(self, cmd, **kw):
        return subprocess.call(self.command(cmd), env=self.env(), **kw)


def test_command_package():
    """scripts/testrun: the test command's interpreter discovery and root."""
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    try:
        import testrun.interpreters
        import testrun.roots
    finally:
        del sys.path[0]
    return testrun


def debian_root():
    return test_command_package().roots


def interpreter_version(python, place):
    out = place.check_output(
        [python, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"], universal_newlines=True
    )
    return out.strip()


def test_venv_python(name):
    """The interpreter of the test command's venv `name` (build/test/venvs/)."""
    return os.path.join(ROOT, "build", "test", "venvs", name, "bin", "python")


def short_version(python, place):
    return ".".join(interpreter_version(python, place).split(".")[:2])


def machine_interpreters():
    """{(3, minor): python} for each version found on PATH or under pyenv."""
    found = test_command_package().interpreters.find_all(["%d.%d" % key for key in ALL_VERSIONS])
    out = {}
    for version, (exe, _) in found.items():
        # The test command's venv of that version has numpy.
        venv = test_venv_python(version)
        out[tuple(int(p) for p in version.split("."))] = venv if os.path.exists(venv) else exe
    return out


def all_interpreters():
    """(python, place) for every CPython of ALL_VERSIONS on the machine, and
    the root that they hold while in use (or None)."""
    found = {key: (python, Place()) for key, python in machine_interpreters().items()}
    module = debian_root()
    wanted = [v for v in module.VERSIONS if tuple(int(p) for p in v.split(".")) not in found]
    root = None
    if wanted:
        root = module.Root()
        if root.attach():
            for version in wanted:
                # The test command's venv in the root has numpy; the root's
                # own interpreter may not.
                python = test_venv_python(version + "-sid")
                if not os.path.lexists(python):  # a link into the root
                    python = "/usr/bin/python" + version
                if os.path.lexists(python) or os.path.exists(module.inside(root.path, python)):
                    found[tuple(int(p) for p in version.split("."))] = (python, Place(root.path))
        else:
            sys.stderr.write(
                "CPython %s: not found by pyenv, and the %s in %s is missing, "
                "incomplete or needs root privileges (python3 scripts/run_tests.py "
                "makes it)\n" % (", ".join(wanted), module.LABEL, root.path)
            )
            root = None
    for key in ALL_VERSIONS:
        if key not in found:
            sys.stderr.write("CPython %d.%d: not found, skipped\n" % key)
    return [found[key] for key in sorted(found)], root


def find_tool(name, place):
    if place.root is not None:
        return name  # the root's own
    candidates = [os.path.join(os.path.dirname(sys.executable), name), shutil.which(name)]
    for tool in candidates:
        if not tool or not os.path.exists(tool):
            continue
        try:
            subprocess.check_output([tool, "--version"], stderr=subprocess.STDOUT)
        except (OSError, subprocess.CalledProcessError):
            continue  # a pyenv shim that does not resolve here, say
        return tool
    return None


def build_directory(version, place):
    return os.path.join(BUILDS, version + ("-sid" if place.root else ""))


def numpy_venv(python, place):
    """A venv of `python` beside its build, with numpy from PyPI; returns its
    interpreter. The published figures have numpy's rows on every version."""
    venv = os.path.join(build_directory(interpreter_version(python, place), place), "venv")
    venv_python = os.path.join(venv, "bin", "python")
    log_path = venv + ".log"
    if not os.path.isdir(os.path.dirname(venv)):
        os.makedirs(os.path.dirname(venv))
    with open(log_path, "w") as log:
        steps = [[venv_python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "numpy"]]
        if not os.path.exists(venv_python):
            steps.insert(0, [python, "-m", "venv", venv])
        for cmd in steps:
            if place.call(cmd, stdout=log, stderr=subprocess.STDOUT) != 0:
                raise RuntimeError("numpy for %s could not be installed, see %s" % (python, log_path))
    return venv_python


def build_module(python, place):
    """Builds tavlin for `python` in bench/.build/<version>/; returns that directory."""
    cmake = find_tool("cmake", place)
    if cmake is None:
        raise RuntimeError("--build needs cmake (python3 -m pip install cmake ninja)")
    ninja = find_tool("ninja", place)
    version = interpreter_version(python, place)
    build_dir = build_directory(version, place)
    configure = [cmake, "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DPython_EXECUTABLE=" + python]
    if ninja and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure += ["-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja]
    log_path = build_dir + ".log"
    if not os.path.isdir(BUILDS):
        os.makedirs(BUILDS)
    with open(log_path, "w") as log:
        # Installed into a stage beside the build, so that tavlinx finds its
        # _core inside its package.
        stage = os.path.join(build_dir, "stage")
        for cmd in (
            configure,
            [cmake, "--build", build_dir, "--parallel"],
            [cmake, "--install", build_dir, "--prefix", stage],
        ):
            if place.call(cmd, stdout=log, stderr=subprocess.STDOUT) != 0:
                raise RuntimeError("build for %s failed, see %s" % (python, log_path))
    return stage


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--python", action="append", default=[], help="interpreter to measure (repeatable); default: this one"
    )
    parser.add_argument("--all", action="store_true", help="every CPython 3.8-3.15 on the machine (see above)")
    parser.add_argument(
        "--versions", help="with --all, only these versions, comma-separated (for example 3.13,3.14,3.15)"
    )
    parser.add_argument(
        "--publish",
        action="store_true",
        help="the published figures: CPython %s, each built (--build) and with numpy in a venv of its own, "
        "into bench/results/<minor version>.json, then the README's tables from them" % ", ".join(report.PUBLISHED),
    )
    parser.add_argument(
        "--build", action="store_true", help="build a private Release copy of tavlin into bench/.build/ first"
    )
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds (default 15)")
    parser.add_argument("--target-ms", type=float, default=20.0, help="time of one measurement in ms (default 20)")
    parser.add_argument(
        "--streams", type=int, default=MEMORY_STREAMS, help="streams held for the memory figure (default 100000)"
    )
    parser.add_argument("--quick", action="store_true", help="5 rounds of 5 ms, 20000 streams")
    parser.add_argument("--no-numpy", action="store_true", help="leave numpy out even if present")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory figure")
    parser.add_argument("--no-parallel", action="store_true", help="skip replicate() on worker processes (about 5 s)")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a goal is not met")
    parser.add_argument("--quiet", action="store_true", help="no progress on stderr")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--module-dir", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.target_ms, args.streams = 5, 5.0, 20000

    if args.publish and not args.worker:
        if args.python or args.all or args.versions:
            parser.error("--publish measures its own interpreters; it takes no --python, --all or --versions")
        args.build = True
    targets = [(python, Place()) for python in args.python]
    root = None
    if args.all or (args.publish and not args.worker):
        found, root = all_interpreters()
        if args.publish:
            found = [(python, place) for python, place in found if short_version(python, place) in report.PUBLISHED]
            if len(found) != len(report.PUBLISHED):
                sys.stderr.write("--publish needs CPython %s\n" % ", ".join(report.PUBLISHED))
                if root is not None:
                    root.close()
                return 1
        elif args.versions:
            wanted = set(args.versions.split(","))
            found = [(python, place) for python, place in found if short_version(python, place) in wanted]
        targets += found
    if args.worker or (not targets and not args.build):
        return worker(args)
    if not targets:
        targets = [(sys.executable, Place())]

    passed = ["--rounds", str(args.rounds), "--target-ms", str(args.target_ms), "--streams", str(args.streams)]
    for flag in ("no_numpy", "no_memory", "no_parallel", "strict", "quiet", "publish"):
        if getattr(args, flag):
            passed.append("--" + flag.replace("_", "-"))
    status = 0
    try:
        for python, place in targets:
            cmd = [python, os.path.abspath(__file__), "--worker"] + passed
            if args.build:
                try:
                    if args.publish:
                        cmd[0] = numpy_venv(python, place)
                    cmd += ["--module-dir", build_module(python, place)]
                except (RuntimeError, OSError, subprocess.CalledProcessError) as exc:
                    sys.stderr.write("%s: %s\n" % (python, exc))
                    status = 1
                    continue
            sys.stdout.flush()
            code = place.call(cmd)
            print()
            status = status or code
    finally:
        if root is not None:
            root.close()
    if args.publish and status == 0:
        written = report.write_readme(report.load_published())
        print("README.md: %s" % ("its tables rewritten" if written else "its tables already up to date"))
    return status


if __name__ == "__main__":
    sys.exit(main())
