"""The replications behind the figures: the queue of examples/queue_crn.py,
run as that example runs it, keeping every replication's difference."""

import functools

import tavlin

import queue_crn as q


@functools.lru_cache(maxsize=None)
def differences():
    """(common, independent): the difference B - A of each replication, with
    common random numbers and with independent streams, from the example's
    package seed."""
    tavlin.SetPackageSeed([12345] * 6)
    arrivals, services = tavlin.Tavlin("arrivals"), tavlin.Tavlin("services")
    common = []
    for _ in range(q.REPLICATIONS):
        a = q.mean_wait(arrivals, services, q.SERVICE_MEAN["A"])
        arrivals.ResetStartSubstream()
        services.ResetStartSubstream()
        b = q.mean_wait(arrivals, services, q.SERVICE_MEAN["B"])
        common.append(b - a)
        arrivals.ResetNextSubstream()
        services.ResetNextSubstream()
    streams = {v: (tavlin.Tavlin("arrivals " + v), tavlin.Tavlin("services " + v)) for v in "AB"}
    independent = []
    for _ in range(q.REPLICATIONS):
        waits = {}
        for variant, (arrivals, services) in streams.items():
            waits[variant] = q.mean_wait(arrivals, services, q.SERVICE_MEAN[variant])
            arrivals.ResetNextSubstream()
            services.ResetNextSubstream()
        independent.append(waits["B"] - waits["A"])
    # The figures must show the example's own replications: the same summary,
    # to the last bit, as the example computes from the same package seed.
    tavlin.SetPackageSeed([12345] * 6)
    expected = q.common_random_numbers(), q.independent_streams()
    assert (q.summary(common), q.summary(independent)) == expected, "the figures no longer follow the example"
    return tuple(common), tuple(independent)
