"""Writes what this build draws, in a file that another platform's build can
check: values of every kind (floats as exact hex, words as integers), and
pickles of streams, bit generators and Random objects in odd positions and
switch states, each with the values that the original draws after it was
pickled.

    python tests/platform_values.py OUT.json

tests/across_platforms.py reads such files, made on other processors, and
checks that this build draws the same values and that their pickles load
and continue here exactly as they did there. Nothing in the file is
written by hand: a change of the rules changes both sides alike.
"""

import array
import base64
import json
import pickle
import platform
import sys

import tavlin
import tavlinx

try:
    import numpy
except ImportError:
    numpy = None

FORMAT = "tavlin platform values 1"
# Protocol 2 is what copyreg-era readers take; 4 frames and memoizes
# differently. Every interpreter that pickles streams reads both.
PROTOCOLS = (2, 4)
SEED = [4294967086, 12345, 1, 4294944442, 7, 3000000000]


def hexes(values):
    return [float(v).hex() for v in values]


def state(stream):
    target = [0.0] * 6
    stream.GetState(target)
    return hexes(target)


def layout(value):
    """A reduce value as JSON: floats exact, classes and functions named."""
    if isinstance(value, float):
        return {"float": value.hex()}
    if isinstance(value, (bool, int, str)) or value is None:
        return value
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    if isinstance(value, (tuple, list)):
        return [layout(v) for v in value]
    if isinstance(value, dict):
        return {"dict": [[layout(k), layout(v)] for k, v in sorted(value.items(), key=repr)]}
    return {"global": "%s.%s" % (getattr(value, "__module__", "?"), getattr(value, "__qualname__", "?"))}


def stream_after(s):
    """What a stream draws from where it stands (and the state there)."""
    start = state(s)
    return {
        "state": start,
        "u01": hexes(s.RandU01() for _ in range(12)),
        "int": [s.RandInt(-5, 1000) for _ in range(4)] + [s.RandInt(-2147483648, 2147483647)],
        "substream": (s.ResetNextSubstream(), hexes([s.RandU01(), s.RandU01()]))[1],
    }


def bitgen_after(b):
    s = b.stream
    out = {"raw": [int(w) for w in b.random_raw(5)]}
    g = numpy.random.Generator(b)
    out["uint32"] = [int(w) for w in g.integers(0, 2**32, size=3, dtype=numpy.uint32)]
    out["uint64"] = [int(w) for w in g.integers(0, 2**64, size=3, dtype=numpy.uint64)]
    out["random"] = hexes(g.random(3))
    out["bytes"] = g.bytes(7).hex()
    out["stream"] = hexes([s.RandU01()])
    return out


def random_after(r):
    return {
        "random": hexes(r.random() for _ in range(3)),
        "bits": [r.getrandbits(k) for k in (1, 31, 32, 33, 100)],
        "randrange": [r.randrange(10**9) for _ in range(3)],
        "stream": hexes([r.stream.RandU01()]),
    }


def odd_streams():
    """(name, stream) in odd positions and switch states; made in order
    after SEED, so that every build makes the same ones."""
    tavlin.SetPackageSeed(SEED)
    made = []
    s = tavlin.Tavlin("plain")
    for _ in range(7):
        s.RandU01()
    made.append(("plain, seven draws", s))
    s = tavlin.Tavlin("anti")
    s.SetAntithetic(-7)
    s.RandU01()
    s.RandInt(3, 9)
    made.append(("antithetic -7, in the first substream", s))
    s = tavlin.Tavlin(None)
    s.IncreasedPrecis(1)
    for _ in range(3):
        s.ResetNextSubstream()
    for _ in range(5):
        s.RandU01()
    made.append(("increased precision, substream 3, no name", s))
    s = tavlin.Tavlin("str\u00f6m \u2211")
    s.SetSeed([1, 2, 3, 4, 5, 6])
    s.SetAntithetic(1)
    s.IncreasedPrecis(2**31 - 1)
    for _ in range(11):
        s.RandU01()
    made.append(("both switches after SetSeed, a name beyond ASCII", s))
    s = tavlin.Tavlin("far")
    tavlinx.advance(s, 2**75 + 12345)
    tavlinx.substream(s, 2**20 + 1)
    s.RandU01()
    made.append(("seeked far, then one draw", s))
    return made


def record():
    out = {
        "format": FORMAT,
        "machine": platform.machine(),
        "byteorder": sys.byteorder,
        "python": platform.python_version(),
        "numpy": numpy.__version__ if numpy else None,
        "values": {},
        "pickles": [],
    }
    values = out["values"]

    for name, s in odd_streams():
        values["reduce: " + name] = layout(s.__reduce__())
        data = [pickle.dumps(s, protocol) for protocol in PROTOCOLS]
        # Pickling does not move it; a loaded copy must draw what it draws.
        drawn = stream_after(s)
        for protocol, pickled in zip(PROTOCOLS, data):
            out["pickles"].append(
                {
                    "kind": "stream",
                    "name": name,
                    "protocol": protocol,
                    "data": base64.b64encode(pickled).decode(),
                    "after": drawn,
                }
            )

    tavlin.SetPackageSeed(SEED)
    streams = [tavlin.Tavlin() for _ in range(4)]
    values["stream starts"] = [state(s) for s in streams]
    a, b, c, d = streams
    b.SetAntithetic(1)
    c.IncreasedPrecis(1)
    d.SetAntithetic(1)
    d.IncreasedPrecis(1)
    for name, s in zip(("plain", "antithetic", "increased precision", "both"), streams):
        values["RandU01, " + name] = hexes(s.RandU01() for _ in range(200))
        values["RandInt, " + name] = [
            s.RandInt(i, j) for i, j in ((0, 1), (-2147483648, 2147483647), (1, 6), (-10, 10**9)) for _ in range(5)
        ]
        # fill writes the buffer natively; its values, not its bytes, travel.
        buf = array.array("d", [0.0]) * 1031
        tavlinx.fill(s, buf)
        values["fill, " + name] = hexes(buf)
        if numpy is not None:
            values["uniforms, " + name] = hexes(tavlinx.uniforms(s, 517))
            values["integers, " + name] = [int(v) for v in tavlinx.integers(s, -3, 2**31 - 1, 263)]
        values["state after, " + name] = state(s)
    s = tavlin.Tavlin("jumps")
    for k in (1, 2, 3, 100):
        for _ in range(k):
            s.ResetNextSubstream()
        values["ResetNextSubstream x%d" % k] = state(s)
    for n in (1, 2**32 + 5, 2**76 - 1, 2**127 + 3, -99):
        tavlinx.advance(s, n)
        values["advance %d" % n] = state(s)
    values["stream_seed"] = [hexes(tavlinx.stream_seed(k, SEED)) for k in (0, 1, 2, 2**40 + 7)]

    r = tavlinx.Random(tavlin.Tavlin("random"))
    values["Random"] = random_after(r)
    r.stream.SetAntithetic(1)
    values["Random, antithetic"] = random_after(r)
    out["pickles"].append(
        {
            "kind": "random",
            "name": "Random after odd draws",
            "protocol": 2,
            "data": base64.b64encode(pickle.dumps(r, 2)).decode(),
            "after": random_after(r),
        }
    )

    if numpy is not None:
        s = tavlin.Tavlin("bits")
        b = tavlinx.BitGenerator(s)
        values["bit generator"] = bitgen_after(b)
        g = numpy.random.Generator(b)
        values["Generator.bytes"] = [g.bytes(n).hex() for n in (1, 3, 4, 5, 8, 13, 64, 1000)]
        values["Generator.integers uint32"] = [int(w) for w in g.integers(0, 2**32, 101, dtype=numpy.uint32)]
        values["Generator.integers uint64"] = [int(w) for w in g.integers(0, 2**64, 101, dtype=numpy.uint64)]
        values["random_raw"] = [int(w) for w in b.random_raw(101)]
        values["Generator.random"] = hexes(g.random(101))
        s.SetAntithetic(1)
        values["bit generator, antithetic stream"] = bitgen_after(b)
        b.random_raw(3)
        s.RandU01()
        out["pickles"].append(
            {
                "kind": "bitgen",
                "name": "bit generator after odd draws",
                "protocol": 4,
                "data": base64.b64encode(pickle.dumps(b, 4)).decode(),
            }
        )
        out["pickles"][-1]["after"] = bitgen_after(b)
    return out


def after(kind, obj):
    return {"stream": stream_after, "random": random_after, "bitgen": bitgen_after}[kind](obj)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: platform_values.py OUT.json")
    with open(sys.argv[1], "w") as f:
        json.dump(record(), f, indent=0, sort_keys=True)
