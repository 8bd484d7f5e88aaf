"""The queue of queue_crn.py, 100,000 replications per scenario, on many
processes or a Dask cluster, with the same numbers wherever it runs.

Two scenarios estimate the difference of the mean waiting time between a
faster server (B) and the current one (A): with common random numbers both
variants see the same customers in each replication; with independent
streams each variant draws its own. tavlinx.replicate puts every stream at
the start of substream r for replication r, in whichever worker runs it, so
the table below does not depend on how or where the work ran. With
--replications 300 it is the table queue_crn.py prints.

    python3 examples/replications.py                      # a local process pool
    python3 examples/replications.py --dask               # a Dask cluster on this machine
    python3 examples/replications.py --scheduler tcp://127.0.0.1:8786
    python3 examples/replications.py --replications 2000 --workers 4

With matplotlib installed it also saves the two distributions of the
differences as a PNG (replications.png, or --figure PATH): the central 99%
of the pooled differences (how many lie outside is in its title), with each
scenario's mean dashed and zero marked, and n in the legend.
"""

import argparse
import concurrent.futures
import ipaddress
import math
import os
import sys
import time
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, cast
from urllib.parse import urlsplit

import tavlin
import tavlinx

if TYPE_CHECKING:
    import distributed

CUSTOMERS = 400
ARRIVAL_MEAN = 1.0
SERVICE_MEAN = {"A": 0.80, "B": 0.75}
SCENARIOS = ["common", "independent"]
# In this order, so that the streams are those of queue_crn.py: its common
# pair first, then one pair per variant.
STREAMS = ["arrivals", "services", "arrivals A", "services A", "arrivals B", "services B"]
# Each scenario's differences, in order of replication.
Results = Dict[str, List[float]]


def exponential(stream: tavlin.Tavlin, mean: float) -> float:
    # RandU01 lies strictly inside (0, 1), so the logarithm is finite.
    return -mean * math.log(stream.RandU01())


def mean_wait(arrivals: tavlin.Tavlin, services: tavlin.Tavlin, service_mean: float) -> float:
    """Mean waiting time of CUSTOMERS customers (Lindley's recursion)."""
    wait = total = 0.0
    for _ in range(CUSTOMERS):
        total += wait
        service = exponential(services, 1.0)
        wait = max(0.0, wait + service * service_mean - exponential(arrivals, ARRIVAL_MEAN))
    return total / CUSTOMERS


def difference(
    scenario: str,
    r: int,
    arrivals: tavlin.Tavlin,
    services: tavlin.Tavlin,
    arrivals_a: tavlin.Tavlin,
    services_a: tavlin.Tavlin,
    arrivals_b: tavlin.Tavlin,
    services_b: tavlin.Tavlin,
) -> float:
    """Replication r: variant B's mean wait minus variant A's. Every stream
    stands at the start of its substream r."""
    if scenario == "common":
        a = mean_wait(arrivals, services, SERVICE_MEAN["A"])
        # Back to the start of this replication's substreams: variant B sees
        # exactly the customers that variant A saw.
        arrivals.ResetStartSubstream()
        services.ResetStartSubstream()
        return mean_wait(arrivals, services, SERVICE_MEAN["B"]) - a
    a = mean_wait(arrivals_a, services_a, SERVICE_MEAN["A"])
    return mean_wait(arrivals_b, services_b, SERVICE_MEAN["B"]) - a


def summary(differences: List[float]) -> Tuple[float, float]:
    n = len(differences)
    mean = sum(differences) / n
    variance = sum((d - mean) ** 2 for d in differences) / (n - 1)
    return mean, variance


def print_table(crn: Tuple[float, float], ind: Tuple[float, float], replications: int) -> None:
    # Lines of at most 50 columns: the table fits a phone's screen.
    print("Mean waiting time, variant B - variant A,")
    print("over %d replications of %d customers" % (replications, CUSTOMERS))
    print()
    print("%-26s %9s %11s" % ("", "common", "independent"))
    print("%-26s %9.5f %11.5f" % ("estimated difference", crn[0], ind[0]))
    print("%-26s %9.6f %11.6f" % ("variance of a replication", crn[1], ind[1]))
    std_errors = math.sqrt(crn[1] / replications), math.sqrt(ind[1] / replications)
    print("%-26s %9.6f %11.6f" % (("std. error of the estimate",) + std_errors))
    print()
    print("Common random numbers cut the variance %.1f-fold." % (ind[1] / crn[1]))


# The figure shows the central part of the pooled differences: a few
# replications of a congested queue lie far out and would squeeze the rest
# into a handful of bins.
CLIP = 0.005


def quantile(ordered: List[float], q: float) -> float:
    """The q-quantile of a sorted list, interpolated between neighbours."""
    at = q * (len(ordered) - 1)
    low = int(math.floor(at))
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (at - low)


def save_figure(results: Results, path: str) -> None:
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no figure.")
        return
    matplotlib.use("Agg")
    from matplotlib import pyplot

    pooled = sorted(v for values in results.values() for v in values)
    low, high = quantile(pooled, CLIP), quantile(pooled, 1 - CLIP)
    outside = sum(1 for v in pooled if not low <= v <= high)
    bins = [low + (high - low) * k / 80 for k in range(81)]
    fig, ax = pyplot.subplots(figsize=(7, 4))
    for scenario, colour in zip(SCENARIOS, ("C0", "C1")):
        values = results[scenario]
        mean = sum(values) / len(values)
        label = "common random numbers" if scenario == "common" else "independent streams"
        ax.hist(
            [v for v in values if low <= v <= high],
            bins=bins,
            histtype="step",
            color=colour,
            label="%s (n = %d, mean %.4f)" % (label, len(values), mean),
        )
        ax.axvline(mean, color=colour, linestyle="--", linewidth=1)
    ax.axvline(0.0, color="black", linewidth=0.8)
    ax.set_xlabel("mean wait of B - mean wait of A, one replication")
    ax.set_ylabel("replications")
    ax.set_title(
        "central %g%% of the differences (%d of %d outside); dashed: means"
        % (100 * (1 - 2 * CLIP), outside, len(pooled)),
        fontsize=9,
    )
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    pyplot.close(fig)
    print("Figure of the two distributions of differences saved to %s." % path)


def is_loopback(host: str) -> bool:
    if host in ("localhost", ""):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def connect(address: str, args: argparse.Namespace) -> "distributed.Client":
    """A client of an existing scheduler. Dask unpickles what comes back
    from the cluster, so a scheduler on another machine is reached only over
    TLS with certificates that authenticate both sides."""
    import distributed
    from distributed.security import Security

    parts = urlsplit(address if "://" in address else "tcp://" + address)
    if parts.scheme == "tls":
        if not (args.tls_ca_file and args.tls_cert and args.tls_key):
            sys.exit("a tls:// scheduler needs --tls-ca-file, --tls-cert and --tls-key")
        security = Security(  # type: ignore[no-untyped-call]
            tls_ca_file=args.tls_ca_file,
            tls_client_cert=args.tls_cert,
            tls_client_key=args.tls_key,
            require_encryption=True,
        )
        return distributed.Client(address, security=security)  # type: ignore[no-untyped-call]
    if parts.scheme in ("tcp", "inproc") and is_loopback(parts.hostname or ""):
        return distributed.Client(address)  # type: ignore[no-untyped-call]
    sys.exit(
        "refusing %s: a scheduler on another machine must be reached over tls:// "
        "(with --tls-ca-file, --tls-cert and --tls-key)" % address
    )


def run(args: argparse.Namespace) -> Tuple[Results, str]:
    tavlin.SetPackageSeed([12345] * 6)
    call: Dict[str, Any] = dict(
        model=difference,
        n=args.replications,
        streams=STREAMS,
        scenarios=SCENARIOS,
        chunksize=args.chunksize,
        progress=args.progress,
    )
    if args.scheduler:
        with connect(args.scheduler, args) as client:
            where = "the Dask cluster at %s" % args.scheduler
            return cast(Results, tavlinx.replicate(executor=client, **call)), where
    if args.dask:
        import logging

        import distributed

        # Scheduler, workers and dashboard listen on the loopback interface
        # only, the dashboard on a free port.
        with distributed.LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=args.workers,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
            silence_logs=logging.ERROR,
        ) as cluster, distributed.Client(cluster) as client:  # type: ignore[no-untyped-call]
            where = "a Dask LocalCluster of %d worker processes" % args.workers
            return cast(Results, tavlinx.replicate(executor=client, **call)), where
    with concurrent.futures.ProcessPoolExecutor(args.workers) as pool:
        where = "a process pool of %d workers" % args.workers
        return cast(Results, tavlinx.replicate(executor=pool, **call)), where


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--replications", type=int, default=100000, metavar="N", help="replications per scenario (default 100000)"
    )
    parser.add_argument(
        "--workers",
        type=int,
        default=os.cpu_count() or 1,
        metavar="N",
        help="worker processes of the pool or the LocalCluster (default: the cores)",
    )
    parser.add_argument(
        "--chunksize",
        type=int,
        default=None,
        metavar="N",
        help="replications per task (default: about eight tasks per worker)",
    )
    place = parser.add_mutually_exclusive_group()
    place.add_argument("--dask", action="store_true", help="start a Dask LocalCluster on this machine")
    place.add_argument("--scheduler", metavar="ADDRESS", help="use the Dask cluster whose scheduler is there")
    parser.add_argument("--tls-ca-file", help="for a tls:// scheduler: the certificate authority")
    parser.add_argument("--tls-cert", help="for a tls:// scheduler: this client's certificate")
    parser.add_argument("--tls-key", help="for a tls:// scheduler: this client's key")
    parser.add_argument(
        "--figure", default="replications.png", metavar="PATH", help="where the PNG goes (default replications.png)"
    )
    parser.add_argument("--progress", action="store_true", help="show a progress bar on standard error")
    args = parser.parse_args(argv)
    if args.replications < 2:
        parser.error("--replications needs at least 2, for a variance")

    started = time.time()
    results, where = run(args)
    # How it ran goes to standard error: standard output is the same
    # however it ran.
    sys.stderr.write(
        "%d replications of each scenario on %s in %.1f s\n" % (args.replications, where, time.time() - started)
    )
    print_table(summary(results["common"]), summary(results["independent"]), args.replications)
    save_figure(results, args.figure)


if __name__ == "__main__":
    main()
