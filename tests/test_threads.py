"""Threads, other interpreters and deep recursion."""

import sys
import threading

import pytest

import tavlin
import model as M
from support import PY37, run_python, state

THREADS = 16
STREAMS_PER_THREAD = 40
DRAWS_PER_THREAD = 500


@pytest.fixture
def fast_switching():
    # Switch threads as often as the interpreter allows, so that calls from
    # different threads interleave as finely as they can.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def in_threads(work):
    """Runs work(k) on THREADS threads released together; their results."""
    barrier = threading.Barrier(THREADS)
    results = [None] * THREADS
    errors = []

    def run(k):
        try:
            barrier.wait()
            results[k] = work(k)
        except BaseException as exc:  # reported by the test, not lost in the thread
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results


def test_streams_created_from_many_threads(fast_switching):
    seed = M.jump(M.DEFAULT_SEED, 11 * M.SUBSTREAM_STEPS)
    tavlin.SetPackageSeed(seed)
    made = in_threads(lambda k: [tuple(state(tavlin.Tavlin("t%d" % k))) for _ in range(STREAMS_PER_THREAD)])
    starts = [s for per_thread in made for s in per_thread]
    expected = []
    start = seed
    for _ in range(THREADS * STREAMS_PER_THREAD):
        expected.append(tuple(float(x) for x in start))
        start = M.jump(start, M.STREAM_STEPS)
    assert len(set(starts)) == len(starts)
    assert sorted(starts) == sorted(expected)
    # Within each thread the streams come in the package's order.
    order = dict((s, n) for n, s in enumerate(expected))
    for per_thread in made:
        positions = [order[s] for s in per_thread]
        assert positions == sorted(positions)
    assert tuple(state(tavlin.Tavlin())) == tuple(float(x) for x in start)


def test_one_stream_shared_by_many_threads(fast_switching):
    # Each draw is whole: together the threads draw exactly the stream's
    # first values, each once.
    g = tavlin.Tavlin("shared")
    g.SetSeed(M.DEFAULT_SEED)
    drawn = in_threads(lambda k: [g.RandU01() for _ in range(DRAWS_PER_THREAD)])
    values = [u for per_thread in drawn for u in per_thread]
    model = M.Stream(M.DEFAULT_SEED)
    assert sorted(values) == sorted(model.draws(THREADS * DRAWS_PER_THREAD))
    assert state(g) == [float(x) for x in model.Cg]


# Tries each way this interpreter has of making another interpreter; prints
# one line per way: its name and what importing the module there gave.
SUBINTERPRETERS = r"""
import os, sys
import tavlin
import _testcapi

before = [0] * 6
tavlin.Tavlin().GetState(before)
tavlin.SetPackageSeed(before)

CODE = '''
import os
try:
    import tavlin
    os.write(1, b"imported\\n")
except ImportError as exc:
    os.write(1, ("ImportError: %s\\n" % exc).encode())
'''

def report(way, run):
    for attempt in range(2):
        sys.stdout.flush()
        os.write(1, (way + ": ").encode())
        run()

report("run_in_subinterp", lambda: _testcapi.run_in_subinterp(CODE))
try:
    import _interpreters as interpreters
except ImportError:
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        interpreters = None
if interpreters is not None:
    configs = [None]
    if sys.version_info >= (3, 13):
        configs.append("legacy")
    for config in configs:
        iid = interpreters.create() if config is None else interpreters.create(config)
        report("%s(%s)" % (interpreters.__name__, config or "default"),
               lambda: interpreters.run_string(iid, CODE))
        interpreters.destroy(iid)

after = [0] * 6
tavlin.Tavlin().GetState(after)
print("package seed kept:", after == before)
print("main still works:", 0 < tavlin.Tavlin().RandU01() < 1)
"""

CHECK = "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."
REFUSAL = "ImportError: module tavlin does not support loading in subinterpreters"


@pytest.mark.skipif(not PY37, reason="the interpreter check comes with multi-phase initialisation (3.7+)")
def test_other_interpreters_are_refused():
    pytest.importorskip("_testcapi")
    rc, out, err = run_python(SUBINTERPRETERS)
    assert rc == 0, err
    lines = out.splitlines()
    assert lines[-2:] == ["package seed kept: True", "main still works: True"]
    outcomes = dict()
    for line in lines[:-2]:
        way, _, what = line.partition(": ")
        outcomes.setdefault(way, []).append(what)
    assert outcomes.pop("run_in_subinterp") == [CHECK] * 2
    for way, seen in outcomes.items():
        # An isolated interpreter (the default from 3.12 on) refuses the
        # module itself; a legacy one gets as far as the module's check.
        isolated = sys.version_info >= (3, 12) and not way.endswith("(legacy)")
        assert seen == [REFUSAL if isolated else CHECK] * 2, way


RECURSION = r"""
import sys
import tavlin

class Recursive(tavlin.Tavlin):
    def RandU01(self):
        return self.RandInt(1, 6)

if len(sys.argv) > 1:
    sys.setrecursionlimit(int(sys.argv[1]))
g = Recursive("deep")
for attempt in range(3):
    try:
        g.RandInt(1, 6)
    except RecursionError as exc:
        print("RecursionError")
print(0 < tavlin.Tavlin().RandU01() < 1)
"""


@pytest.mark.parametrize("limit", [None, 100, 5000])
def test_recursion_through_rand_int_ends_in_recursion_error(limit):
    rc, out, err = run_python(RECURSION, *([] if limit is None else [str(limit)]))
    assert rc == 0, err
    assert out.splitlines() == ["RecursionError"] * 3 + ["True"]
