"""tavlinx.replicate's seed, start, callback, scenarios with parameters and
outputs, and TaskStreams for a pool of the user's own."""

import concurrent.futures
import pickle
import sys
import warnings

import pytest

import tavlin
import tavlinx
import model as M
import replicate_models as models
from replicate_executors import process_pool
from support import package_seed_at, PY37
from tavlinx._seeding import seed_vector

SEED = [float(x) for x in M.jump(M.DEFAULT_SEED, 23 * M.STREAM_STEPS)]

package_seed_at_seed = package_seed_at(SEED)


def by_hand(model, n, starts, lead=()):
    """The loop a user would write, from streams set at `starts`."""
    streams = []
    for start in starts:
        s = tavlin.Tavlin.__new__(tavlin.Tavlin)  # the package seed stays
        s.SetSeed(list(start))
        streams.append(s)
    out = []
    for r in range(n):
        for s in streams:
            s.ResetStartSubstream()
        out.append(model(*(lead + (r,) + tuple(streams))))
        for s in streams:
            s.ResetNextSubstream()
    return out


def starts(origin, count):
    return [tavlinx.stream_seed(k, origin) for k in range(count)]


def seeds():
    cases = [7, [1, 2, 3, 4, 5, 6]]
    try:
        import numpy

        cases.append(numpy.random.SeedSequence(2024).spawn(2)[1])
    except ImportError:
        pass
    return cases


# --- seed ------------------------------------------------------------------------


@pytest.mark.timeout(120)
@pytest.mark.parametrize("seed", seeds(), ids=lambda s: type(s).__name__)
def test_a_seed_fixes_the_streams_and_leaves_the_package_seed(seed):
    vector = seed_vector(seed)
    want = by_hand(models.pair, 30, starts(vector, 2))
    got = tavlinx.replicate(models.pair, 30, ["a", "b"], seed=seed)
    assert got == want and got.seed == vector
    with process_pool(2) as pool:
        assert tavlinx.replicate(models.pair, 30, ["a", "b"], seed=seed, executor=pool, chunksize=4) == want
    assert tavlinx.stream_seed(0) == tuple(int(x) for x in SEED)


def test_the_recorded_seed_makes_the_same_run_again():
    first = tavlinx.replicate(models.pair, 10, ["a", "b"], scenarios=None)
    assert first.seed == tuple(int(x) for x in SEED) and first.start == 0
    assert tavlinx.replicate(models.pair, 10, ["a", "b"], seed=first.seed) == first


@pytest.mark.parametrize(
    "seed, exc", [("7", TypeError), (-1, ValueError), (True, TypeError), ([0, 0, 0, 1, 1, 1], ValueError)]
)
def test_a_bad_seed_is_refused_before_anything(seed, exc):
    with pytest.raises(exc):
        tavlinx.replicate(models.pair, 3, ["a", "b"], seed=seed)
    assert tavlinx.stream_seed(0) == tuple(int(x) for x in SEED)


# --- start and callback -------------------------------------------------------------


@pytest.mark.timeout(120)
def test_start_extends_a_run_and_callbacks_see_every_chunk():
    whole = tavlinx.replicate(models.pair, 100, ["a", "b"], seed=3)
    seen = []
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        more = tavlinx.replicate(
            models.pair,
            60,
            ["a", "b"],
            seed=3,
            start=40,
            executor=pool,
            chunksize=7,
            callback=lambda *chunk: seen.append(chunk),
        )
    assert more == whole[40:] and more.start == 40
    assert sorted(r for _, rs, _ in seen for r in rs) == list(range(40, 100))
    for scenario, rs, values in seen:
        assert scenario is None and values == whole[rs.start : rs.stop]


def test_a_callback_that_raises_stops_the_run():
    def callback(scenario, rs, values):
        raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        tavlinx.replicate(models.pair, 50, ["a", "b"], callback=callback)


# --- scenarios with parameters ------------------------------------------------------------


def test_a_mapping_passes_each_scenarios_parameters():
    params = {"slow": {"x": 0.8}, "fast": 0.75}
    got = tavlinx.replicate(models.param_draw, 5, ["a"], scenarios=params)
    assert list(got) == ["slow", "fast"]
    draws = by_hand(models.one_draw, 5, starts(SEED, 1))
    assert got["slow"] == [(0.8, r, u) for r, u in enumerate(draws)]
    assert got["fast"] == [(0.75, r, u) for r, u in enumerate(draws)]


# --- outputs ---------------------------------------------------------------------


def test_array_output():
    np = pytest.importorskip("numpy")
    got = tavlinx.replicate(
        lambda scenario, r, a, b: models.pair(r, a, b), 8, ["a", "b"], seed=5, output="array", scenarios=["x", "y"]
    )
    want = np.array(by_hand(models.pair, 8, starts(seed_vector(5), 2)))
    assert list(got) == ["x", "y"] and got.seed == seed_vector(5)
    assert np.array_equal(got["x"], want) and np.array_equal(got["y"], want)
    records = tavlinx.replicate(models.as_dict, 4, ["a"], seed=5, output="array")
    assert list(records.r) == [0, 1, 2, 3]
    assert list(records.u) == by_hand(models.one_draw, 4, starts(seed_vector(5), 1))


def test_table_output():
    pytest.importorskip("pandas")
    table = tavlinx.replicate(
        lambda scenario, r, a, b: models.pair(r, a, b),
        3,
        ["a", "b"],
        seed=5,
        start=10,
        output="table",
        scenarios=["x", "y"],
    )
    assert list(table.columns) == ["scenario", "replication", "value_0", "value_1"]
    assert list(table.scenario) == ["x"] * 3 + ["y"] * 3
    assert list(table.replication) == [10, 11, 12] * 2
    want = by_hand(models.pair, 13, starts(seed_vector(5), 2))[10:]
    assert list(zip(table.value_0, table.value_1)) == want * 2
    assert table.attrs["seed"] == seed_vector(5)


def test_output_errors(monkeypatch):
    with pytest.raises(ValueError, match="^output must be one of 'list', 'array', 'table', got 'csv'$"):
        tavlinx.replicate(models.pair, 3, ["a", "b"], output="csv")
    monkeypatch.setitem(sys.modules, "pandas", None)  # as if it were not installed
    with pytest.raises(ImportError, match="^output='table' needs pandas, which is not installed$"):
        tavlinx.replicate(models.pair, 3, ["a", "b"], output="table")
    assert tavlinx.stream_seed(0) == tuple(int(x) for x in SEED)


# --- TaskStreams -----------------------------------------------------------------


@pytest.mark.timeout(120)
@pytest.mark.parametrize("method", ["forkserver", "spawn"])
def test_task_streams_in_a_pool_of_ones_own(method):
    factory = tavlinx.TaskStreams(["a", "b"])
    # It made its streams as replicate does: the package seed moved by two.
    assert tavlinx.stream_seed(0) == tavlinx.stream_seed(2, SEED) and factory.seed == tuple(int(x) for x in SEED)
    with process_pool(2, method) as pool:
        got = list(pool.map(models.task_draws, [factory] * 12, range(12)))
    assert got == tavlinx.replicate(models.pair, 12, ["a", "b"], seed=factory.seed)
    assert len(set(got)) == 12


def test_task_streams_pickle_and_warn_on_a_task_handed_out_twice():
    factory = tavlinx.TaskStreams(["a", None], seed=11)
    again = pickle.loads(pickle.dumps(factory)) if PY37 else factory
    a, b = again(3)
    assert (a.RandU01(), b.RandU01()) == by_hand(models.pair, 4, starts(seed_vector(11), 2))[3]
    with pytest.warns(tavlinx.ReplicationWarning, match="^the streams of task 3 were handed out before"):
        factory(3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        factory(4)
    assert tavlinx.stream_seed(0) == tuple(int(x) for x in SEED)
