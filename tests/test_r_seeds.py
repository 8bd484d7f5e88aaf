"""R's "L'Ecuyer-CMRG" seeds on tavlin: the mapping that the documentation's
seeding page gives (`.Random.seed[2:7]`, each taken modulo 2**32, to
``SetSeed``), checked against R itself. R's documented seed layout is
c(10407L, s1, ..., s6), the six numbers stored as signed 32-bit integers.
Skips where R cannot be had (the test command installs Debian's
r-base-core where apt-get can)."""

import shutil
import subprocess

import pytest

import tavlin
import tavlinx
from support import state

RSCRIPT = shutil.which("Rscript")
pytestmark = pytest.mark.skipif(
    RSCRIPT is None,
    reason="no Rscript on PATH: R (Debian's r-base-core) is not installed where this interpreter runs "
    "(the test command installs it on the machine itself, not in the Debian unstable root)",
)

# For each seed: R's seed, five runif values, the seed after them, the next
# stream's and the next substream's seed, one line each.
R_PROGRAM = r"""
RNGkind("L'Ecuyer-CMRG")
for (n in c(1L, 2026L, 123456789L)) {
    set.seed(n)
    s <- .Random.seed
    cat(s, "\n")
    cat(sprintf("%.17g", runif(5)), "\n")
    cat(.Random.seed, "\n")
    cat(parallel::nextRNGStream(s), "\n")
    cat(parallel::nextRNGSubStream(s), "\n")
}
"""


def from_r(seed):
    """The seed of SetSeed from R's .Random.seed, as the documentation's seeding page writes it."""
    assert seed[0] == 10407
    return [x % 2**32 for x in seed[1:7]]


def to_r(six):
    return [10407] + [int(x) - 2**32 if x >= 2**31 else int(x) for x in six]


@pytest.fixture(scope="module")
def r_output():
    proc = subprocess.run(
        [RSCRIPT, "--vanilla", "-e", R_PROGRAM],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    lines = [line.split() for line in proc.stdout.splitlines() if line.strip()]
    assert len(lines) == 15, proc.stdout
    return [lines[k : k + 5] for k in range(0, 15, 5)]


def test_runif_equals_randu01_from_the_mapped_seed(r_output):
    for seed, values, _, _, _ in r_output:
        s = tavlin.Tavlin("from R")
        s.SetSeed(from_r([int(x) for x in seed]))
        assert [s.RandU01() for _ in range(5)] == [float(v) for v in values]


def test_the_state_after_the_draws_maps_back_to_r(r_output):
    for seed, _, after, _, _ in r_output:
        s = tavlin.Tavlin("from R")
        s.SetSeed(from_r([int(x) for x in seed]))
        for _ in range(5):
            s.RandU01()
        assert to_r(state(s)) == [int(x) for x in after]


def test_next_stream_and_substream_are_the_grid(r_output):
    for seed, _, _, stream, substream in r_output:
        six = from_r([int(x) for x in seed])
        assert to_r(tavlinx.stream_seed(1, six)) == [int(x) for x in stream]
        s = tavlin.Tavlin("from R")
        s.SetSeed(six)
        s.ResetNextSubstream()
        assert to_r(state(s)) == [int(x) for x in substream]
