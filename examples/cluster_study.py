"""A study on a process pool or a Dask cluster, with the same numbers on either.

    python3 cluster_study.py                          # a process pool on this machine
    python3 cluster_study.py tcp://scheduler:8786     # a Dask cluster (pip install ".[dask]" in the source)

The model is in this file, so that nothing else has to be on the path; on
a cluster, the workers need tavlin installed, and nothing more.
"""

import math
import sys
from concurrent.futures import ProcessPoolExecutor
from typing import Any, Dict, List

import tavlin
import tavlinx

CUSTOMERS = 200
REPLICATIONS = 2000
SEED = 2026


def mean_wait(service_mean: float, r: int, arrivals: tavlin.Tavlin, services: tavlin.Tavlin) -> float:
    """Replication r of a single-server queue: the mean wait of CUSTOMERS
    customers. One stream per purpose; replicate puts both at substream r."""
    wait = total = 0.0
    for _ in range(CUSTOMERS):
        total += wait
        gap = -math.log(arrivals.RandU01())
        wait = max(0.0, wait - service_mean * math.log(services.RandU01()) - gap)
    return total / CUSTOMERS


def run(executor: Any) -> Dict[float, List[float]]:
    # Both scenarios see the same numbers in each replication: common random
    # numbers. seed= fixes the streams, wherever the replications run.
    waits: Dict[float, List[float]] = tavlinx.replicate(
        mean_wait, REPLICATIONS, ["arrivals", "services"], scenarios=[0.80, 0.75], seed=SEED, executor=executor
    )
    return waits


def main(argv: List[str]) -> None:
    if len(argv) > 1:
        from dask.distributed import Client

        with Client(argv[1]) as client:  # type: ignore[no-untyped-call]
            waits = run(client)
    else:
        with ProcessPoolExecutor() as pool:
            waits = run(pool)
    differences = [b - a for a, b in zip(waits[0.80], waits[0.75])]
    n = len(differences)
    mean = sum(differences) / n
    se = math.sqrt(sum((d - mean) ** 2 for d in differences) / (n - 1) / n)
    print("B - A = %.4f, standard error %.4f, over %d replications" % (mean, se, n))


if __name__ == "__main__":
    main(sys.argv)
