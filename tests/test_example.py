"""The README's example runs, is reproducible, and shows what it claims."""

import importlib.util
import os
import re
import subprocess
import sys

import pytest

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "queue_crn.py")


def run_example():
    return subprocess.run(
        [sys.executable, EXAMPLE], stdout=subprocess.PIPE, universal_newlines=True, check=True, timeout=300
    ).stdout


def test_example_is_reproducible_and_reduces_variance():
    out = run_example()
    assert out == run_example()
    variances = re.search(r"variance of a replication\s+(\S+)\s+(\S+)", out).groups()
    common, independent = (float(v) for v in variances)
    assert 0 < common < independent
    assert "Common random numbers cut the variance" in out
    # At most 50 columns: the documentation shows this output on a phone.
    assert max(len(line) for line in out.splitlines()) <= 50


NUMPY_EXAMPLE = os.path.join(os.path.dirname(EXAMPLE), "numpy_queue.py")


def test_numpy_example_is_reproducible_and_close_to_the_long_run():
    pytest.importorskip("numpy", reason="numpy does not install on this interpreter")
    outs = [
        subprocess.run(
            [sys.executable, NUMPY_EXAMPLE], stdout=subprocess.PIPE, universal_newlines=True, check=True, timeout=300
        ).stdout
        for _ in range(2)
    ]
    assert outs[0] == outs[1]
    estimate = float(re.search(r"estimated\s+(\S+) \+- ", outs[0]).group(1))
    long_run = float(re.search(r"long run \(Pollaczek-Khinchine\)\s+(\S+)", outs[0]).group(1))
    assert abs(estimate - long_run) < 0.05 * long_run
    assert "arrays match RandU01: yes" in outs[0]


REPLICATIONS = os.path.join(os.path.dirname(EXAMPLE), "replications.py")


def run_replications(*args):
    return subprocess.run(
        [sys.executable, REPLICATIONS, "--replications", "300"] + list(args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        check=True,
        timeout=240,
    ).stdout


def has_module(name):
    # Found, not imported: what it would warn about is its own business.
    return importlib.util.find_spec(name) is not None


@pytest.mark.timeout(300)
def test_replications_example_gives_the_same_table_however_it_runs(tmp_path):
    figure = str(tmp_path / "differences.png")
    table = run_example()  # queue_crn.py's own loop, 300 replications
    outputs = [
        run_replications("--workers", "2", "--figure", figure),
        run_replications("--workers", "3", "--chunksize", "7", "--figure", figure),
    ]
    if has_module("distributed"):
        outputs.append(run_replications("--dask", "--workers", "2", "--figure", figure))
    if has_module("matplotlib"):
        saved = "Figure of the two distributions of differences saved to %s.\n" % figure
        with open(figure, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    else:
        saved = "matplotlib is not installed: no figure.\n"
    for out in outputs:
        assert out == table + saved


def test_replications_example_refuses_a_plain_remote_scheduler():
    if not has_module("distributed"):
        pytest.skip("dask.distributed does not install on this interpreter")
    proc = subprocess.run(
        [sys.executable, REPLICATIONS, "--scheduler", "tcp://192.0.2.1:8786"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=60,
    )
    assert proc.returncode == 1
    assert "must be reached over tls://" in proc.stderr


CLUSTER = os.path.join(os.path.dirname(EXAMPLE), "cluster_study.py")
# What the how-to page prints for it, on a pool and on a cluster alike.
CLUSTER_OUTPUT = "B - A = -0.7323, standard error 0.0133, over 2000 replications\n"

DASK_RUN = """
import runpy, sys
from dask.distributed import LocalCluster
if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
        sys.argv = [sys.argv[1], cluster.scheduler_address]
        runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.timeout(240)
@pytest.mark.parametrize("where", ["pool", "dask"])
def test_cluster_script_runs_as_printed_from_anywhere(where, tmp_path):
    # From a folder of its own: the script needs nothing beside it.
    if where == "pool":
        cmd = [sys.executable, CLUSTER]
    else:
        if not has_module("distributed"):
            pytest.skip("dask.distributed is not installed")
        runner = tmp_path / "run_on_dask.py"
        runner.write_text(DASK_RUN)
        cmd = [sys.executable, str(runner), CLUSTER]
    out = subprocess.run(
        cmd, stdout=subprocess.PIPE, universal_newlines=True, check=True, timeout=200, cwd=str(tmp_path)
    ).stdout
    assert out.endswith(CLUSTER_OUTPUT)
    with open(os.path.join(os.path.dirname(EXAMPLE), "..", "docs", "howto.rst")) as f:
        assert "   " + CLUSTER_OUTPUT in f.read()


def test_the_crn_page_shows_the_example_line_for_line():
    # The common-random-numbers chapter shows the whole model as code
    # blocks; each of their lines (but comments) is a line of the example.
    with open(os.path.join(os.path.dirname(EXAMPLE), "..", "docs", "guide", "crn.rst")) as f:
        page = f.read()
    blocks = re.findall(r"^\.\. testcode::\n\n((?:   .*\n|\n)+)", page, re.M)
    assert len(blocks) >= 5
    with open(EXAMPLE) as f:
        example = {line.rstrip() for line in f}
    shown = [line[3:].rstrip() for block in blocks for line in block.split("\n")]
    missing = [line for line in shown if line.strip() and not line.strip().startswith("#") and line not in example]
    assert missing == []
