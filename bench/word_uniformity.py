#!/usr/bin/env python3
"""Statistical check of the bit generator's words against PCG64, at a size
no test run affords (10**9 draws by default; --n for fewer):

- ``integers(0, 10**7)``: the hits of the top value (9999999) and of every
  value, the values never drawn, and a chi-square over the 10**7 values;
- ``bytes``: the 256 byte buckets, the top byte's hits and a chi-square.

Words of single steps (z - 1 in [0, 4294967086]) left the top value at
about 51 % of its due rate and some values of large ranges undrawn; exact
words must look like PCG64 here. The chi-square is given as a z score,
(X2 - df) / sqrt(2 df): for uniform draws it is about standard normal.

    python bench/word_uniformity.py            # 10**9 draws of each
    python bench/word_uniformity.py --n 1e8

Needs numpy and tavlin installed; takes about a minute per 10**9 on one core.
"""

import argparse
import math
import time

import numpy as np

import tavlin
import tavlinx

RANGE = 10**7
CHUNK = 10**7


def z_score(counts, n):
    expected = n / len(counts)
    x2 = float(np.sum((counts - expected) ** 2) / expected)
    df = len(counts) - 1
    return (x2 - df) / math.sqrt(2 * df)


def integers(rng, n):
    counts = np.zeros(RANGE, dtype=np.int64)
    done = 0
    while done < n:
        k = min(CHUNK, n - done)
        counts += np.bincount(rng.integers(0, RANGE, k), minlength=RANGE)
        done += k
    return counts


def byte_buckets(rng, n):
    counts = np.zeros(256, dtype=np.int64)
    done = 0
    while done < n:
        k = min(CHUNK * 4, n - done)
        counts += np.bincount(np.frombuffer(rng.bytes(k), dtype=np.uint8), minlength=256)
        done += k
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=float, default=1e9, help="draws of each (default 1e9)")
    parser.add_argument("--seed", type=int, default=2026, help="PCG64's seed and tavlinx.seed_vector's int")
    args = parser.parse_args()
    n = int(args.n)
    from tavlinx._seeding import seed_vector

    s = tavlin.Tavlin("words")
    s.SetSeed(list(seed_vector(args.seed)))
    sides = [
        ("tavlinx", lambda: np.random.Generator(tavlinx.BitGenerator(s))),
        ("PCG64", lambda: np.random.Generator(np.random.PCG64(args.seed))),
    ]
    print("n = %d draws of each; integers(0, 10**7): %.1f hits expected per value" % (n, n / RANGE))
    print(
        "%-8s %9s %9s %9s %10s %10s %9s %7s"
        % ("", "top hits", "undrawn", "chi2 z", "byte 255", "expected", "bytes z", "seconds")
    )
    for name, make in sides:
        started = time.time()
        counts = integers(make(), n)
        b = byte_buckets(make(), n)
        print(
            "%-8s %9d %9d %9.2f %10d %10.0f %9.2f %7.0f"
            % (
                name,
                counts[-1],
                int(np.sum(counts == 0)),
                z_score(counts, n),
                b[255],
                n / 256,
                z_score(b, n),
                time.time() - started,
            )
        )


if __name__ == "__main__":
    main()
