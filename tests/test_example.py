"""The README's example runs, is reproducible, and shows what it claims."""

import os
import re
import subprocess
import sys

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "queue_crn.py")


def run_example():
    return subprocess.run([sys.executable, EXAMPLE], stdout=subprocess.PIPE, universal_newlines=True,
                          check=True).stdout


def test_example_is_reproducible_and_reduces_variance():
    out = run_example()
    assert out == run_example()
    variances = re.search(r"variance of a replication\s+(\S+)\s+(\S+)", out).groups()
    common, independent = (float(v) for v in variances)
    assert 0 < common < independent
    assert "Common random numbers cut the variance by a factor of" in out
