"""Every entry point of tavlin and tavlinx, and where the three robustness
suites call it: hostile arguments (test_hostile.py, by test function),
allocation failure (test_nomemory.py, by operation) and leaks
(test_leaks.py, by operation).

test_entry_points.py fails when a public callable of tavlin or tavlinx, or a
function of tavlinx._core, is missing here; each suite fails when an entry
point has no case in it. A C entry point (tavlin's, tavlinx._core's) counts
as covered by a suite when one of its own cases calls it, or a case of a
public tavlinx entry that `reaches` it. tests/README.md says where to add the
cases of a new entry point.
"""

import sys

SUITES = ("hostile", "nomemory", "leaks")


class Entry(object):
    """An entry point: its dotted name, the C entry points it calls (for the
    Python layer of tavlinx), the interpreters it exists on, and its cases
    in each suite; a suite's cases may instead be the reason it has none."""

    def __init__(self, name, reaches=(), since=(3, 6), **cases):
        assert set(cases) <= set(SUITES), cases
        self.name, self.reaches, self.since = name, tuple(reaches), since
        self.cases = {suite: cases.get(suite, ()) for suite in SUITES}

    @property
    def in_c(self):
        return self.name.startswith(("tavlin.", "tavlinx._core."))

    def __repr__(self):
        return self.name


class From37(str):
    """The name of a case that exists from 3.7 on, where streams pickle."""


# Why the allocation-failure sweep calls no Python function of tavlinx:
# Python frames between the sweep and the failing allocation meet the
# interpreter's own losses (test_nomemory.py); the C below each one is
# swept directly instead.
PYTHON_LAYER = "the Python layer: the C entry points it reaches are swept directly"
PURE_PYTHON = "pure Python that reaches no C entry point"
NO_ARGUMENTS = "takes no arguments to be hostile"

TAVLIN = "tavlin.Tavlin."
CORE = "tavlinx._core."
ENTRY_POINTS = [
    # --- tavlin -------------------------------------------------------------
    Entry(
        "tavlin.Tavlin",
        hostile=["test_constructor"],
        nomemory=["class call", "class call with keyword", "class call, bad name", "subclass call"],
        leaks=["class call", "class call, bad name", "class call, bad keyword", "subclass call"],
    ),
    Entry(TAVLIN + "__new__", hostile=["test_new"], nomemory=["__new__"], leaks=["__new__"]),
    Entry(TAVLIN + "__init__", hostile=["test_constructor"], nomemory=["__init__ again"], leaks=["__init__ again"]),
    Entry(
        TAVLIN + "RandU01",
        hostile=["test_odd_states_never_crash"],
        nomemory=["RandU01", "RandU01, increased precision"],
        leaks=["RandU01"],
    ),
    Entry(
        TAVLIN + "RandInt",
        hostile=["test_rand_int", "test_rand_int_of_an_overriding_subclass", "test_odd_states_never_crash"],
        nomemory=[
            "RandInt",
            "RandInt by keyword",
            "RandInt, overriding subclass",
            "RandInt, subclass",
            "RandInt, bad bound",
            "RandInt, NaN state",
        ],
        leaks=["RandInt", "RandInt, overriding subclass", "RandInt, bad bound", "RandInt, NaN state"],
    ),
    Entry(
        TAVLIN + "SetAntithetic",
        hostile=["test_switches", "test_odd_states_never_crash"],
        nomemory=["SetAntithetic", "SetAntithetic, too large"],
        leaks=["SetAntithetic", "SetAntithetic, too large"],
    ),
    Entry(
        TAVLIN + "IncreasedPrecis",
        hostile=["test_switches", "test_odd_states_never_crash"],
        nomemory=["IncreasedPrecis, huge"],
        leaks=["IncreasedPrecis, bad"],
    ),
    Entry(
        TAVLIN + "ResetStartStream",
        hostile=["test_odd_states_never_crash"],
        nomemory=["ResetStartStream"],
        leaks=["navigation"],
    ),
    Entry(
        TAVLIN + "ResetStartSubstream",
        hostile=["test_odd_states_never_crash"],
        nomemory=["ResetStartSubstream"],
        leaks=["navigation"],
    ),
    Entry(
        TAVLIN + "ResetNextSubstream",
        hostile=["test_odd_states_never_crash"],
        nomemory=["ResetNextSubstream"],
        leaks=["navigation"],
    ),
    Entry(
        TAVLIN + "SetSeed",
        hostile=["test_seeding"],
        nomemory=[
            "SetSeed",
            "SetSeed from a mapping",
            "SetSeed, rejected",
            "SetSeed, entry beyond a double",
            "SetSeed, short",
        ],
        leaks=["SetSeed", "SetSeed, rejected", "SetSeed, bad entry"],
    ),
    Entry(
        TAVLIN + "GetState",
        hostile=["test_get_state", "test_odd_states_never_crash"],
        nomemory=["GetState", "GetState into a mapping", "GetState into a tuple"],
        leaks=["GetState", "GetState, too short"],
    ),
    Entry(
        TAVLIN + "WriteState", hostile=["test_odd_states_never_crash"], nomemory=["WriteState"], leaks=["WriteState"]
    ),
    Entry(
        TAVLIN + "WriteStateFull",
        hostile=["test_odd_states_never_crash"],
        nomemory=["WriteStateFull", "WriteStateFull, NaN state"],
        leaks=["WriteStateFull, NaN state"],
    ),
    Entry(
        TAVLIN + "__reduce__",
        since=(3, 7),
        hostile=["test_odd_states_never_crash"],
        nomemory=["__reduce__", "__reduce__, subclass", "pickle.dumps"],
        leaks=["__reduce__ and restore"],
    ),
    Entry(
        TAVLIN + "__setstate__",
        since=(3, 7),
        hostile=["test_setstate", "test_odd_states_never_crash"],
        nomemory=["__setstate__", "__setstate__, subclass", "__setstate__, short vector", "__setstate__, bad update"],
        leaks=["__setstate__", "__setstate__, short vector", "__setstate__, bad update"],
    ),
    Entry(
        "tavlin.SetPackageSeed",
        hostile=["test_seeding"],
        nomemory=["SetPackageSeed", "SetPackageSeed, rejected"],
        leaks=["SetPackageSeed, rejected"],
    ),
    Entry(
        "tavlin.__pyx_unpickle_Tavlin",
        since=(3, 7),
        hostile=["test_restore_function"],
        nomemory=[
            "__pyx_unpickle_Tavlin",
            "__pyx_unpickle_Tavlin by keyword",
            "__pyx_unpickle_Tavlin, bad checksum",
            "pickle.loads",
        ],
        leaks=["__reduce__ and restore", "__pyx_unpickle_Tavlin, bad checksum", "__pyx_unpickle_Tavlin, bad state"],
    ),
    # --- tavlinx, its public functions and classes ---------------------------
    Entry(
        "tavlinx.fill",
        reaches=[CORE + "fill"],
        hostile=[
            "test_companion_arrays_of_an_overriding_subclass",
            "test_companion_fill_survives_an_override_that_reenters",
            "test_companion_fill_of_a_buffer_written_in_python",
        ],
        nomemory=PYTHON_LAYER,
        leaks=[
            "tavlinx.fill",
            "tavlinx.fill, overriding subclass",
            "tavlinx.fill, read-only",
            "tavlinx.fill, not a buffer",
        ],
    ),
    Entry(
        "tavlinx.uniforms",
        reaches=[CORE + "uniforms"],
        hostile=["test_companion_arrays"],
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx.uniforms", "tavlinx.uniforms, bad count"],
    ),
    Entry(
        "tavlinx.integers",
        reaches=[CORE + "integers"],
        hostile=["test_companion_arrays", "test_companion_arrays_of_an_overriding_subclass"],
        nomemory=PYTHON_LAYER,
        leaks=[
            "tavlinx.integers",
            "tavlinx.integers, overriding subclass",
            "tavlinx.integers, NaN state",
            "tavlinx.integers, bad bound",
        ],
    ),
    Entry(
        "tavlinx.BitGenerator",
        reaches=[CORE + "bind"],
        hostile=["test_companion_entry_points"],
        nomemory=PYTHON_LAYER,
        leaks=[
            "tavlinx.BitGenerator",
            "tavlinx.BitGenerator, Generator draws",
            "tavlinx.BitGenerator, refused",
            "tavlinx.BitGenerator, NaN state refused",
            From37("tavlinx.BitGenerator, pickled"),
        ],
    ),
    Entry("tavlinx.BitGenerator.spawn", hostile=PURE_PYTHON, nomemory=PURE_PYTHON, leaks=PURE_PYTHON),
    # numpy's own random_raw, taken under the stream's lock: its arguments
    # are numpy's to check.
    Entry("tavlinx.BitGenerator.random_raw", hostile=PURE_PYTHON, nomemory=PURE_PYTHON, leaks=PURE_PYTHON),
    Entry(
        "tavlinx.Random",
        reaches=[CORE + "own_draw"],
        hostile=["test_companion_random"],
        nomemory=PYTHON_LAYER,
        leaks=[
            "tavlinx.Random",
            "tavlinx.Random, bad state",
            "tavlinx.Random, NaN state refused",
            From37("tavlinx.Random, pickled"),
        ],
    ),
    Entry(
        "tavlinx.Random.random",
        reaches=[CORE + "RandomBase"],
        hostile=NO_ARGUMENTS,
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx.Random"],
    ),
    Entry(
        "tavlinx.Random.getrandbits",
        reaches=[CORE + "RandomBase", CORE + "getrandbits"],
        hostile=["test_companion_random"],
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx.Random"],
    ),
    Entry(
        "tavlinx.Random.seed",
        reaches=[CORE + "substream"],
        hostile=["test_companion_random"],
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx.Random"],
    ),
    Entry(
        "tavlinx.Random.getstate",
        reaches=[CORE + "get_state", CORE + "word_pool"],
        hostile=NO_ARGUMENTS,
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx.Random"],
    ),
    Entry(
        "tavlinx.Random.setstate",
        reaches=[CORE + "set_state", CORE + "set_word_pool"],
        hostile=["test_companion_random"],
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx.Random", "tavlinx.Random, bad state", "tavlinx.Random, NaN state set"],
    ),
    Entry(
        "tavlinx.advance",
        reaches=[CORE + "advance"],
        hostile=["test_seeking", "test_odd_states_never_crash"],
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx advance", "tavlinx advance, NaN state", "tavlinx advance, bad n"],
    ),
    Entry(
        "tavlinx.substream",
        reaches=[CORE + "substream"],
        hostile=["test_seeking", "test_odd_states_never_crash"],
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx substream", "tavlinx substream, negative"],
    ),
    Entry(
        "tavlinx.stream_seed",
        reaches=[CORE + "stream_seed"],
        hostile=["test_seeking"],
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx stream_seed", "tavlinx stream_seed, bad seed"],
    ),
    Entry(
        "tavlinx.seed",
        reaches=["tavlin.SetPackageSeed"],
        hostile=["test_companion_entry_points"],
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx seed", "tavlinx seed, bad"],
    ),
    Entry(
        "tavlinx.replicate",
        reaches=[CORE + "placer", CORE + "run"],
        hostile=["test_companion_entry_points"],
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx replicate", "tavlinx replicate, model error"],
    ),
    Entry("tavlinx.Results", hostile=PURE_PYTHON, nomemory=PURE_PYTHON, leaks=PURE_PYTHON),
    Entry("tavlinx.ScenarioResults", hostile=PURE_PYTHON, nomemory=PURE_PYTHON, leaks=PURE_PYTHON),
    Entry(
        "tavlinx.TaskStreams",
        reaches=["tavlin.Tavlin", CORE + "stream_seed", CORE + "substream"],
        hostile=["test_companion_entry_points"],
        nomemory=PYTHON_LAYER,
        leaks=["tavlinx TaskStreams", "tavlinx TaskStreams, bad k"],
    ),
    # --- tavlinx._core: the C below the Python layer ---------------------------
    Entry(
        CORE + "fill",
        nomemory=[
            "tavlinx fill",
            "tavlinx fill, overriding subclass",
            "tavlinx fill, read-only",
            "tavlinx fill, not a buffer",
        ],
    ),
    Entry(CORE + "uniforms", nomemory=["tavlinx uniforms", "tavlinx uniforms, negative", "tavlinx uniforms, too many"]),
    Entry(
        CORE + "integers",
        nomemory=[
            "tavlinx integers",
            "tavlinx integers, overriding subclass",
            "tavlinx integers, bad bound",
            "tavlinx integers, NaN state",
        ],
    ),
    Entry(CORE + "bind", nomemory=["tavlinx bind", "tavlinx bind, NaN state"]),
    Entry(CORE + "own_draw", nomemory=["tavlinx own_draw, overriding subclass"]),
    Entry(CORE + "getrandbits", nomemory=["tavlinx getrandbits"]),
    # tavlinx.Random's C base: random(), getrandbits() and _bind().
    Entry(
        CORE + "RandomBase",
        hostile=["test_companion_random"],
        nomemory=["tavlinx RandomBase"],
        leaks=["tavlinx RandomBase", "tavlinx RandomBase, refused"],
    ),
    Entry(
        CORE + "RandomBase.random",
        hostile=NO_ARGUMENTS,
        nomemory=["tavlinx RandomBase random"],
        leaks=["tavlinx RandomBase", "tavlinx RandomBase, refused"],
    ),
    Entry(
        CORE + "RandomBase.getrandbits",
        hostile=["test_companion_random"],
        nomemory=["tavlinx RandomBase getrandbits", "tavlinx RandomBase getrandbits, refused"],
        leaks=["tavlinx RandomBase", "tavlinx RandomBase, refused"],
    ),
    Entry(
        CORE + "RandomBase._bind",
        hostile=["test_companion_random"],
        nomemory=["tavlinx RandomBase _bind", "tavlinx RandomBase _bind, overriding subclass"],
        leaks=["tavlinx RandomBase", "tavlinx RandomBase, refused"],
    ),
    Entry(CORE + "get_state", hostile=["test_companion_entry_points"], nomemory=["tavlinx get_state"]),
    Entry(
        CORE + "word_pool",
        hostile=["test_companion_entry_points"],
        nomemory=["tavlinx word_pool", "tavlinx word_pool, bit generator"],
    ),
    Entry(
        CORE + "set_word_pool",
        hostile=["test_companion_entry_points"],
        nomemory=["tavlinx set_word_pool", "tavlinx set_word_pool, bad"],
    ),
    Entry(CORE + "set_state", nomemory=["tavlinx set_state", "tavlinx set_state, bad", "tavlinx set_state, NaN state"]),
    Entry(
        CORE + "advance",
        nomemory=["tavlinx advance", "tavlinx advance, huge and negative", "tavlinx advance, NaN state"],
    ),
    Entry(CORE + "substream", nomemory=["tavlinx substream", "tavlinx substream, huge"]),
    Entry(
        CORE + "stream_seed",
        nomemory=["tavlinx stream_seed", "tavlinx stream_seed of a seed", "tavlinx stream_seed, bad seed"],
    ),
    Entry(CORE + "placer", nomemory=["tavlinx placer"], leaks=["tavlinx placer and place"]),
    Entry(
        CORE + "place",
        hostile=["test_companion_entry_points"],
        nomemory=["tavlinx place, next", "tavlinx place, far"],
        leaks=["tavlinx placer and place"],
    ),
    Entry(CORE + "run", nomemory=["tavlinx run"], leaks=["tavlinx run, model error"]),
    Entry(CORE + "_kernel", hostile=NO_ARGUMENTS, nomemory=["tavlinx _kernel"], leaks=["tavlinx _kernel"]),
    Entry(
        CORE + "_use_kernel",
        hostile=["test_companion_entry_points"],
        nomemory=["tavlinx _use_kernel", "tavlinx _use_kernel, unknown"],
        leaks=["tavlinx _use_kernel", "tavlinx _use_kernel, unknown", "tavlinx _use_kernel, not a name"],
    ),
]
BY_NAME = {e.name: e for e in ENTRY_POINTS}


def present():
    """The entry points of this interpreter."""
    return [e for e in ENTRY_POINTS if sys.version_info[:2] >= e.since]


def uncovered(suite, case_names):
    """The entry points that `suite` leaves out, given the names of the cases
    it has (its operations, or its test functions), with what is wrong;
    empty when each has a case there or a stated reason for none."""
    problems = []
    covered = set()
    for entry in present():
        cases = entry.cases[suite]
        if isinstance(cases, str):
            continue
        cases = [c for c in cases if not (isinstance(c, From37) and sys.version_info < (3, 7))]
        unknown = [c for c in cases if c not in case_names]
        if unknown:
            problems.append("%s: no case named %s in %s" % (entry.name, ", ".join(map(repr, unknown)), suite))
        if cases:
            covered.add(entry.name)
            covered.update(entry.reaches)
    for entry in present():
        if entry.name not in covered and not isinstance(entry.cases[suite], str):
            problems.append("%s: no case in %s calls it" % (entry.name, suite))
    return problems
