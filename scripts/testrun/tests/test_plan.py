"""Which rows a run makes of the plan, and what a job may share."""

import threading

import pytest

from testrun import plan
from testrun.main import Run, table, tasks

FOUND = {"3.12": ("/py/3.12", "3.12.1"), "3.13": ("/py/3.13", "3.13.0")}
ROOT_VERSIONS = ["3.14", "3.15"]


def names(chosen):
    return [t.name for t in chosen]


def test_a_full_run_has_every_row_in_the_plans_order():
    chosen = tasks(None, FOUND, ROOT_VERSIONS)
    assert names(chosen) == [
        "sid-root",
        "cpp",
        "docs",
        "python3.12",
        "python3.13",
        "python3.14-sid",
        "python3.15-sid",
        "numpy-oldest",
        "cpp-sid",
        "types",
        "format",
        "runner",
        "arm64",
        "s390x",
        "across",
        "python3.14-dbg",
        "wheels",
        "wheel-oldest",
        "wheel-newest",
        "sdist",
        "wheel-arm64",
        "sanitizers",
        "leaks",
    ]
    labels = {t.name: t.label for t in chosen}
    assert labels["python3.12"] == "Python 3.12.1"
    assert labels["sanitizers"] == "Python 3.13.0, sanitizers"
    assert [t.item for t in chosen if t.row.each] == ["3.12", "3.13", "3.14", "3.15"]


def test_every_row_has_a_name_of_its_own():
    chosen = tasks(None, FOUND, ROOT_VERSIONS)
    assert len(set(names(chosen))) == len(chosen)
    assert all(callable(r.job) for r in plan.PLAN)


@pytest.mark.parametrize(
    "only, from_root, expected",
    [
        ("3.13", [], ["python3.13"]),
        ("3.14", ["3.14"], ["sid-root", "python3.14-sid"]),
        ("types", ROOT_VERSIONS, ["types"]),
        ("cpp-sid", ROOT_VERSIONS, ["cpp-sid"]),
        ("python3.12", ROOT_VERSIONS, ["python3.12"]),
        ("nothing", ROOT_VERSIONS, []),
        (
            None,
            [],
            [
                "cpp",
                "docs",
                "python3.12",
                "python3.13",
                "numpy-oldest",
                "types",
                "format",
                "runner",
                "arm64",
                "s390x",
                "across",
                "python3.14-dbg",
                "wheels",
                "wheel-oldest",
                "wheel-newest",
                "sdist",
                "wheel-arm64",
                "sanitizers",
                "leaks",
            ],
        ),
        ("across", ROOT_VERSIONS, ["across"]),
    ],
)
def test_only(only, from_root, expected):
    # --only VERSION looks for that version alone.
    found = {"3.13": FOUND["3.13"]} if only == "3.13" else {} if only == "3.14" else FOUND
    assert names(tasks(only, found, from_root)) == expected


def test_rows_that_start_first_are_those_marked():
    first = [t.name for t in tasks(None, FOUND, ROOT_VERSIONS) if t.row.first]
    assert first == ["sid-root", "arm64", "s390x", "wheels", "leaks"]


def test_shared_runs_once_for_every_job_that_waits_and_hands_on_its_failure():
    run = Run(None, None, FOUND)
    calls = []
    gate = threading.Event()

    def slow(r):
        gate.wait(10)
        calls.append(r)
        return len(calls)

    results = []
    threads = [threading.Thread(target=lambda: results.append(run.shared("build", slow))) for _ in range(4)]
    for t in threads:
        t.start()
    gate.set()
    for t in threads:
        t.join(10)
    assert results == [1, 1, 1, 1] and calls == [run]

    def broken(r):
        calls.append("broken")
        raise RuntimeError("no compiler")

    for _ in range(2):
        with pytest.raises(RuntimeError, match="no compiler"):
            run.shared("other", broken)
    assert calls.count("broken") == 1


def test_table_closes_with_the_sums_of_every_row():
    rows = [
        ("Python 3.12.1", "ok", 10, 0, 2, "5s", "python3.12", 5.0),
        ("C++ unit tests", "FAILED", 3, 1, 0, "2s", "cpp", 2.0),
        ("Python 3.6", "missing", 0, 0, 0, "not on this machine", None, 0),
    ]
    lines = table(rows, 7.0)
    assert lines[-1] == "13 passed, 1 failed"
    assert lines[0].split() == ["run", "result", "passed", "failed", "skipped", "time", "/", "note"]
    assert lines[2].split()[:7] == ["C++", "unit", "tests", "FAILED", "3", "1", "0"]


@pytest.mark.parametrize(
    "cpus, platforms, only, runs",
    [
        (2, False, None, False),
        (3, False, None, False),
        (2, True, None, True),
        (2, False, "s390x", True),
        (4, False, None, True),
        (15, False, None, True),
    ],
)
def test_emulated_rows_wait_for_a_flag_on_few_cores(cpus, platforms, only, runs):
    ran = []
    job = plan.emulated(lambda run, item: ran.append(item) or "outcome")

    class FakeRun:
        class args:
            pass

    FakeRun.args.cpus, FakeRun.args.platforms, FakeRun.args.only = cpus, platforms, only
    if runs:
        assert job(FakeRun, "x") == "outcome" and ran == ["x"]
    else:
        with pytest.raises(plan.Deferred, match="^%d cores: --platforms runs it" % cpus):
            job(FakeRun, "x")
        assert ran == []
    gated = {r.name for r in plan.PLAN if r.job.__code__ is job.__code__}
    assert gated == {
        "arm64",
        "s390x",
        "across",
        "python3.14-dbg",
        "wheel-oldest",
        "wheel-newest",
        "wheel-arm64",
        "leaks",
    }
