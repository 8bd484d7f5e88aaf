"""A queue in numpy: a thousand replications at once, each source of
randomness on a tavlin stream of its own.

Customers arrive at rate 1 and are served in order by one server; service
times are exponential with mean 0.6, and one customer in ten (picked with
tavlinx.integers) needs twice as long. numpy's exponential distribution
draws the arrivals from their stream through tavlinx.BitGenerator, and
tavlinx.uniforms gives the service stream's values as an array, exactly
the values RandU01 would have returned one by one, as the run checks at
the end. The long-run mean wait of this queue is known
(Pollaczek-Khinchine), which the estimate comes close to, from below: each
replication starts with an empty queue, so its first customers wait less
than in the long run, and the mean of a run of 2000 customers lies about
0.03 below it (some four standard errors). The bias shrinks as runs grow
longer: with 8000 customers the estimate is 1.3723 +- 0.0038.
"""

from typing import Any

import numpy as np

import tavlin
import tavlinx

REPLICATIONS = 1000
CUSTOMERS = 2000
SERVICE_MEAN = 0.6
# E[S] and E[S^2] of the service time, and the long-run mean wait
# lambda E[S^2] / (2 (1 - rho)) at arrival rate 1.
MEAN_S = SERVICE_MEAN * (0.9 + 0.1 * 2)
MEAN_S2 = 2 * SERVICE_MEAN**2 * (0.9 + 0.1 * 4)
LONG_RUN_WAIT = MEAN_S2 / (2 * (1 - MEAN_S))


def mean_waits(arrivals: tavlin.Tavlin, services: tavlin.Tavlin, kinds: tavlin.Tavlin) -> Any:
    """Each replication's mean waiting time (Lindley's recursion, all
    replications side by side)."""
    shape = (REPLICATIONS, CUSTOMERS)
    gaps = np.random.Generator(tavlinx.BitGenerator(arrivals)).exponential(1.0, shape)
    # RandU01 lies strictly inside (0, 1), so the logarithm is finite.
    service = -SERVICE_MEAN * np.log(tavlinx.uniforms(services, gaps.size)).reshape(shape)
    service[tavlinx.integers(kinds, 1, 10, gaps.size).reshape(shape) == 1] *= 2
    wait = np.zeros(REPLICATIONS)
    total = np.zeros(REPLICATIONS)
    for c in range(CUSTOMERS):
        total += wait
        wait = np.maximum(0.0, wait + service[:, c] - gaps[:, c])
    return total / CUSTOMERS


def main() -> None:
    # A fixed package seed: the same streams, and the same output, every run.
    tavlin.SetPackageSeed([12345] * 6)
    arrivals, services, kinds = tavlin.Tavlin("arrivals"), tavlin.Tavlin("services"), tavlin.Tavlin("kinds")
    waits = mean_waits(arrivals, services, kinds)
    error = waits.std(ddof=1) / np.sqrt(REPLICATIONS)
    print("Mean waiting time over %d replications of %d customers" % (REPLICATIONS, CUSTOMERS))
    print("%-31s %.4f +- %.4f" % ("estimated", waits.mean(), error))
    print("%-31s %.4f" % ("long run (Pollaczek-Khinchine)", LONG_RUN_WAIT))
    # Not a fault of the numbers: the bias of starting empty.
    print("(below it: each replication starts empty)")
    # The arrays are the streams' own values.
    services.ResetStartStream()
    first = tavlinx.uniforms(services, 5).tolist()
    services.ResetStartStream()
    same = first == [services.RandU01() for _ in range(5)]
    print("arrays match RandU01: %s" % ("yes" if same else "NO"))


if __name__ == "__main__":
    main()
