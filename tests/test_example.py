"""The README's example runs, is reproducible, and shows what it claims."""

import os
import re
import subprocess
import sys

import pytest

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "queue_crn.py")


def run_example():
    return subprocess.run([sys.executable, EXAMPLE], stdout=subprocess.PIPE, universal_newlines=True,
                          check=True, timeout=300).stdout


def test_example_is_reproducible_and_reduces_variance():
    out = run_example()
    assert out == run_example()
    variances = re.search(r"variance of a replication\s+(\S+)\s+(\S+)", out).groups()
    common, independent = (float(v) for v in variances)
    assert 0 < common < independent
    assert "Common random numbers cut the variance by a factor of" in out


NUMPY_EXAMPLE = os.path.join(os.path.dirname(EXAMPLE), "numpy_queue.py")


def test_numpy_example_is_reproducible_and_close_to_the_long_run():
    pytest.importorskip("numpy", reason="numpy does not install on this interpreter")
    outs = [subprocess.run([sys.executable, NUMPY_EXAMPLE], stdout=subprocess.PIPE, universal_newlines=True,
                           check=True, timeout=300).stdout for _ in range(2)]
    assert outs[0] == outs[1]
    estimate = float(re.search(r"estimated\s+(\S+) \+- ", outs[0]).group(1))
    long_run = float(re.search(r"long run \(Pollaczek-Khinchine\)\s+(\S+)", outs[0]).group(1))
    assert abs(estimate - long_run) < 0.05 * long_run
    assert "arrays match RandU01: yes" in outs[0]
