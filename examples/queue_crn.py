"""Why streams and substreams: comparing two variants of a queue.

A single server serves customers in order of arrival. Variant A has a
mean service time of 0.80, variant B (a faster server) of 0.75; customers
arrive at rate 1. Which one lowers the mean waiting time, and by how much?

Each estimate of the difference B - A comes from many replications. With
common random numbers both variants see the same arrivals and the same
service demands in each replication: one stream per source of randomness,
one substream per replication, and the variants differ only in the server.
With independent streams each variant draws its own numbers. Both give an
unbiased estimate; common random numbers give a far smaller variance.
"""

import math
from typing import Dict, List, Tuple

import tavlin

REPLICATIONS = 300
CUSTOMERS = 400
ARRIVAL_MEAN = 1.0
SERVICE_MEAN = {"A": 0.80, "B": 0.75}


def exponential(stream: tavlin.Tavlin, mean: float) -> float:
    # RandU01 lies strictly inside (0, 1), so the logarithm is finite.
    return -mean * math.log(stream.RandU01())


def mean_wait(
    arrivals: tavlin.Tavlin,
    services: tavlin.Tavlin,
    service_mean: float,
) -> float:
    """Mean waiting time of CUSTOMERS customers (Lindley's recursion)."""
    wait = total = 0.0
    for _ in range(CUSTOMERS):
        total += wait
        service = exponential(services, 1.0)
        gap = exponential(arrivals, ARRIVAL_MEAN)
        wait = max(0.0, wait + service * service_mean - gap)
    return total / CUSTOMERS


def summary(differences: List[float]) -> Tuple[float, float]:
    n = len(differences)
    mean = sum(differences) / n
    variance = sum((d - mean) ** 2 for d in differences) / (n - 1)
    return mean, variance


def common_random_numbers() -> Tuple[float, float]:
    arrivals, services = tavlin.Tavlin("arrivals"), tavlin.Tavlin("services")
    differences: List[float] = []
    for _ in range(REPLICATIONS):
        a = mean_wait(arrivals, services, SERVICE_MEAN["A"])
        # Back to the start of this replication's substreams: variant B
        # sees exactly the customers that variant A saw.
        arrivals.ResetStartSubstream()
        services.ResetStartSubstream()
        b = mean_wait(arrivals, services, SERVICE_MEAN["B"])
        differences.append(b - a)
        arrivals.ResetNextSubstream()
        services.ResetNextSubstream()
    return summary(differences)


def independent_streams() -> Tuple[float, float]:
    streams: Dict[str, Tuple[tavlin.Tavlin, tavlin.Tavlin]] = {}
    for v in "AB":
        streams[v] = (
            tavlin.Tavlin("arrivals " + v),
            tavlin.Tavlin("services " + v),
        )
    differences: List[float] = []
    for _ in range(REPLICATIONS):
        waits: Dict[str, float] = {}
        for variant, (arrivals, services) in streams.items():
            mean = SERVICE_MEAN[variant]
            waits[variant] = mean_wait(arrivals, services, mean)
            arrivals.ResetNextSubstream()
            services.ResetNextSubstream()
        differences.append(waits["B"] - waits["A"])
    return summary(differences)


def main() -> None:
    # A fixed package seed: the same streams, and the same output, every run.
    tavlin.SetPackageSeed([12345] * 6)
    crn = common_random_numbers()
    ind = independent_streams()
    # Lines of at most 50 columns: the table fits a phone's screen.
    print("Mean waiting time, variant B - variant A,")
    print("over %d replications of %d customers" % (REPLICATIONS, CUSTOMERS))
    print()
    print("%-26s %9s %11s" % ("", "common", "independent"))
    print("%-26s %9.5f %11.5f" % ("estimated difference", crn[0], ind[0]))
    print("%-26s %9.6f %11.6f" % ("variance of a replication", crn[1], ind[1]))
    n = REPLICATIONS
    std_errors = math.sqrt(crn[1] / n), math.sqrt(ind[1] / n)
    print("%-26s %9.6f %11.6f" % (("std. error of the estimate",) + std_errors))
    print()
    ratio = ind[1] / crn[1]
    print("Common random numbers cut the variance %.1f-fold." % ratio)


if __name__ == "__main__":
    main()
