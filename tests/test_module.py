"""Import, the module's names, the class's properties and the jump matrices;
interpreters and runtimes that end while the process goes on."""

import gc
import os
import re
import subprocess
import sys
import textwrap
import weakref

import pytest

import tavlin
import model as M
from support import PY37, module_entries, run_python, state, without_leak_check

STANDARD_MODULE_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
METHODS = [
    "ResetStartStream",
    "ResetNextSubstream",
    "ResetStartSubstream",
    "SetSeed",
    "GetState",
    "WriteState",
    "WriteStateFull",
    "IncreasedPrecis",
    "SetAntithetic",
    "RandU01",
    "RandInt",
]
if PY37:
    METHODS += ["__reduce__", "__setstate__"]


def test_module_dictionary():
    expected = {"Tavlin", "SetPackageSeed", "__test__", "__builtins__"}
    if PY37:
        expected.add("__pyx_unpickle_Tavlin")
    assert set(vars(tavlin)) - STANDARD_MODULE_NAMES == expected
    assert tavlin.__test__ == {} and type(tavlin.__test__) is dict
    assert tavlin.__builtins__ is sys.modules["builtins"]
    for name in ("_nextSeed", "_m1", "_MatVecModM", "_CheckSeed"):
        assert not hasattr(tavlin, name)


def test_functions_are_builtins_of_the_module():
    functions = [tavlin.SetPackageSeed]
    if PY37:
        functions.append(tavlin.__pyx_unpickle_Tavlin)
    for f in functions:
        assert type(f).__name__ == "builtin_function_or_method"
        assert f.__module__ == "tavlin"
        assert f.__self__ is None


def test_no_docstrings_anywhere():
    objects = [tavlin, tavlin.Tavlin, tavlin.SetPackageSeed] + [getattr(tavlin.Tavlin, m) for m in METHODS]
    if PY37:
        objects.append(tavlin.__pyx_unpickle_Tavlin)
    assert [o for o in objects if o.__doc__ is not None] == []


def test_no_docstring_on_instances_or_in_the_class_dictionary():
    class Sub(tavlin.Tavlin):
        pass

    assert tavlin.Tavlin().__doc__ is None and vars(tavlin.Tavlin)["__doc__"] is None
    assert Sub.__doc__ is None and Sub().__doc__ is None


# The text signatures that help() and inspect.signature show.
SIGNATURES = [
    ("Tavlin", "(gname='')"),
    ("SetPackageSeed", "(seed, /)"),
    ("ResetStartStream", "(self, /)"),
    ("ResetNextSubstream", "(self, /)"),
    ("ResetStartSubstream", "(self, /)"),
    ("SetSeed", "(self, seed, /)"),
    ("GetState", "(self, seed, /)"),
    ("WriteState", "(self, /)"),
    ("WriteStateFull", "(self, /)"),
    ("IncreasedPrecis", "(self, incp, /)"),
    ("SetAntithetic", "(self, a, /)"),
    ("RandU01", "(self, /)"),
    ("RandInt", "(self, /, i, j)"),
]
if PY37:
    SIGNATURES += [
        ("__reduce__", "(self, /)"),
        ("__setstate__", "(self, state, /)"),
        ("__pyx_unpickle_Tavlin", "(__pyx_type, __pyx_checksum, __pyx_state)"),
    ]


@pytest.mark.parametrize("name, expected", SIGNATURES)
def test_text_signatures(name, expected):
    import inspect

    method = expected.startswith("(self")
    obj = getattr(tavlin.Tavlin if method else tavlin, name)
    assert str(inspect.signature(obj)) == expected
    assert obj.__doc__ is None
    # Bound to a stream, the method's signature loses self (and a "/" that
    # then has nothing before it).
    if method:
        params = expected[1:-1].split(", ")[1:]
        if params[0] == "/":
            params = params[1:]
        assert str(inspect.signature(getattr(tavlin.Tavlin(), name))) == "(%s)" % ", ".join(params)


def test_help_shows_the_signature():
    import pydoc

    text = pydoc.render_doc(tavlin.Tavlin.RandInt, renderer=pydoc.plaintext)
    assert "RandInt(self, /, i, j)" in text


def test_class_presentation():
    T = tavlin.Tavlin
    assert (T.__module__, T.__name__, T.__qualname__) == ("tavlin", "Tavlin", "Tavlin")
    assert T.__bases__ == (object,)
    assert T.__eq__ is object.__eq__ and T.__hash__ is object.__hash__ and T.__repr__ is object.__repr__
    # The method table in its order; pickling names, moved at import, come last.
    assert [n for n in vars(T) if n in METHODS] == METHODS
    assert "__reduce_tavlin__" not in vars(T) and "__setstate_tavlin__" not in vars(T)
    assert [type(v).__name__ for v in vars(T).values()].count("PyCapsule") == 1


def test_instances_have_no_dictionary_and_no_weak_references():
    g = tavlin.Tavlin()
    with pytest.raises(AttributeError):
        g.anything = 1
    with pytest.raises(AttributeError):
        g._Cg = [0] * 6
    with pytest.raises(TypeError):
        weakref.ref(g)
    assert not hasattr(g, "__dict__")
    other = tavlin.Tavlin()
    assert g == g and g != other and hash(g) != hash(other)


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.RandU01(1),
        lambda g: g.ResetStartStream(None),
        lambda g: g.WriteState(1),
        lambda g: g.SetSeed(),
        lambda g: g.SetSeed([1] * 6, [1] * 6),
        lambda g: g.SetSeed(seed=[1] * 6),
        lambda g: g.GetState(),
        lambda g: g.SetAntithetic(a=1),
        lambda g: g.IncreasedPrecis(incp=1),
        lambda g: tavlin.SetPackageSeed(seed=[1] * 6),
        lambda g: tavlin.SetPackageSeed(),
    ],
    ids=[
        "RandU01(1)",
        "ResetStartStream(None)",
        "WriteState(1)",
        "SetSeed()",
        "SetSeed(a, b)",
        "SetSeed(seed=)",
        "GetState()",
        "SetAntithetic(a=)",
        "IncreasedPrecis(incp=)",
        "SetPackageSeed(seed=)",
        "SetPackageSeed()",
    ],
)
def test_calling_styles_refused_by_the_interpreter(call):
    g = tavlin.Tavlin()
    before = state(g)
    with pytest.raises(TypeError) as excinfo:
        call(g)
    assert module_entries(excinfo) == []  # refused before the module ran
    assert state(g) == before


def test_second_import_keeps_the_package_seed():
    first = state(tavlin.Tavlin())
    import importlib

    again = importlib.import_module("tavlin")
    assert again is tavlin
    assert state(again.Tavlin()) == [float(x) for x in M.jump([int(x) for x in first], M.STREAM_STEPS)]


def test_first_thousand_streams_after_import():
    # A fresh process: the package seed as import leaves it.
    rc, out, err = run_python("""
        import tavlin
        for _ in range(1000):
            s = [0] * 6
            tavlin.Tavlin().GetState(s)
            print(*[repr(x) for x in s])
    """)
    assert rc == 0, err
    expected = M.DEFAULT_SEED
    lines = out.splitlines()
    assert len(lines) == 1000
    for k, line in enumerate(lines):
        assert line.split() == [repr(float(x)) for x in expected], "stream %d" % k
        expected = M.jump(expected, M.STREAM_STEPS)


UNIT = [(1, 0, 0), (0, 1, 0), (0, 0, 1)]


def module_jump_columns(jump_from):
    """Both jump matrices of the module, read column by column: the jump
    applied to unit vectors in both halves at once."""
    columns = [jump_from(list(e + e)) for e in UNIT]
    a1 = tuple(tuple(int(columns[c][r]) for c in range(3)) for r in range(3))
    a2 = tuple(tuple(int(columns[c][3 + r]) for c in range(3)) for r in range(3))
    return a1, a2


def next_substream_of(seed):
    g = tavlin.Tavlin()
    g.SetSeed(seed)
    g.ResetNextSubstream()
    return state(g)


def next_stream_of(seed):
    tavlin.SetPackageSeed(seed)
    tavlin.Tavlin()
    return state(tavlin.Tavlin())


@pytest.mark.parametrize(
    "steps, jump_from",
    [(M.SUBSTREAM_STEPS, next_substream_of), (M.STREAM_STEPS, next_stream_of)],
    ids=["2^76", "2^127"],
)
def test_jump_matrices_are_powers_of_the_one_step_matrices(steps, jump_from):
    # Repeated squaring in Python integers, independent of the module.
    assert module_jump_columns(jump_from) == (M.mat_pow(M.A1, steps, M.M1), M.mat_pow(M.A2, steps, M.M2))


def test_subclass_inherits_everything():
    class Sub(tavlin.Tavlin):
        pass

    tavlin.SetPackageSeed([7] * 6)
    g = Sub("sub")
    base = tavlin.Tavlin("base")
    base.SetSeed([7] * 6)
    assert state(g) == [7.0] * 6
    assert [g.RandU01() for _ in range(5)] == [base.RandU01() for _ in range(5)]
    g.flag = 1  # a Python subclass has an instance dictionary
    assert vars(g) == {"flag": 1}


@pytest.mark.parametrize("slots", [False, True], ids=["dict", "slots"])
def test_subclass_finalizer_runs_once(slots):
    calls = []

    class Final(tavlin.Tavlin):
        if slots:
            __slots__ = ()

        def __del__(self):
            calls.append(1)

    g = Final("f")
    del g
    gc.collect()
    assert calls == [1]


@pytest.mark.parametrize("slots", [False, True], ids=["dict", "slots"])
def test_subclass_finalizer_may_resurrect(slots):
    kept, calls = [], []

    class Phoenix(tavlin.Tavlin):
        if slots:
            __slots__ = ()

        def __del__(self):
            calls.append(1)
            kept.append(self)

    g = Phoenix("p")
    g.SetSeed([3] * 6)
    del g
    gc.collect()
    assert calls == [1] and len(kept) == 1
    assert state(kept[0]) == [3.0] * 6  # still a whole stream
    assert kept[0].RandU01() > 0
    kept.clear()
    gc.collect()
    # Before 3.8 the interpreter keeps no finalized mark on objects outside
    # the cyclic collector (a subclass with empty __slots__), so it finalizes
    # them again at their second release.
    assert calls == ([1, 1] if slots and sys.version_info < (3, 8) else [1])


def test_allocation_alone():
    g = tavlin.Tavlin.__new__(tavlin.Tavlin)
    assert state(g) == [0.0] * 6
    assert type(g) is tavlin.Tavlin


IMPORT_WITHOUT_RANGE = """
    import builtins, importlib.util

    def own_entries(exc):
        # The module's entries carry its name as their file name; the
        # import system's frames around them differ from release to release.
        names, tb = [], exc.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == "tavlin":
                names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        return names

    found = importlib.util.find_spec("tavlin")
    saved = builtins.range
    del builtins.range
    try:
        import tavlin
    except NameError as exc:
        # From 3.15.1 the import system calls range() itself, and may fail
        # before the module runs at all.
        print("statement:", exc, own_entries(exc) in ([], ["init tavlin"]))
    try:
        # The loader alone: here only the module's own code needs range.
        found.loader.exec_module(importlib.util.module_from_spec(found))
    except NameError as exc:
        print("loader:", exc, own_entries(exc))
    builtins.range = saved
    import tavlin
    s = [0] * 6
    tavlin.Tavlin().GetState(s)
    print("retry:", s[0], tavlin.Tavlin().RandU01() > 0)
"""


def test_import_fails_without_range_and_can_be_retried():
    rc, out, err = run_python(IMPORT_WITHOUT_RANGE)
    assert rc == 0, err
    assert out.splitlines() == [
        "statement: name 'range' is not defined True",
        "loader: name 'range' is not defined ['init tavlin']",
        "retry: 12345.0 True",
    ]


# The last built-in missing: the four bound before it are given back.
IMPORT_WITHOUT_INDEX_ERROR = """
    import builtins, sys
    saved = builtins.IndexError
    del builtins.IndexError
    before = [sys.getrefcount(x) for x in (range, RuntimeError, TypeError, OverflowError)]
    for attempt in range(20):
        try:
            import tavlin
        except NameError as exc:
            error = str(exc)
    after = [sys.getrefcount(x) for x in (range, RuntimeError, TypeError, OverflowError)]
    builtins.IndexError = saved
    import tavlin
    print(error, [b - a for a, b in zip(before, after)], 0 < tavlin.Tavlin().RandU01() < 1)
"""


def test_failed_binding_keeps_no_references():
    rc, out, err = run_python(IMPORT_WITHOUT_INDEX_ERROR)
    assert rc == 0, err
    assert out.splitlines() == ["name 'IndexError' is not defined [0, 0, 0, 0] True"]


@pytest.mark.skipif(not PY37, reason="multi-phase initialisation from 3.7 on")
def test_executing_the_definition_again():
    import ctypes
    import types

    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(tavlin)
    assert api.PyModule_ExecDef(tavlin, definition) == 0  # the same module: nothing happens
    with pytest.raises(
        RuntimeError, match="^Module 'tavlin' has already been imported. Re-initialisation is not supported.$"
    ):
        api.PyModule_ExecDef(types.ModuleType("tavlin"), definition)


SUBINTERPRETER_IMPORT = """
    import _testcapi, tavlin
    _testcapi.run_in_subinterp(
        "import os\\n"
        "try:\\n"
        "    import tavlin\\n"
        "    os.write(1, b'imported\\\\n')\\n"
        "except ImportError as exc:\\n"
        "    os.write(1, ('ImportError: %s\\\\n' % exc).encode())\\n")
    print("main still works:", tavlin.Tavlin().RandU01() > 0)
"""


@pytest.mark.skipif(not PY37, reason="the interpreter check comes with multi-phase initialisation")
def test_import_from_another_interpreter_is_refused():
    pytest.importorskip("_testcapi")
    rc, out, err = run_python(SUBINTERPRETER_IMPORT)
    assert rc == 0, err
    assert out.splitlines() == [
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process.",
        "main still works: True",
    ]


# --- interpreters and runtimes that end ----------------------------------------

# A subinterpreter imports the module first and ends; the main interpreter
# imports it afterwards (the module's entry point runs again on 3.6; from
# 3.7 on the module's first interpreter has ended and the main one takes
# over), then a second subinterpreter tries while the main one lives.
FIRST_INTERPRETER_ENDS = r"""
import _testcapi, sys, traceback
SUB = '''
import os
try:
    import tavlin
    s = [0] * 6
    tavlin.Tavlin().GetState(s)
    os.write(1, ("sub: %r\\n" % s[0]).encode())
except ImportError as exc:
    os.write(1, ("ImportError: %s\\n" % exc).encode())
'''
assert _testcapi.run_in_subinterp(SUB) == 0
import tavlin
s = [0] * 6
tavlin.Tavlin("main").GetState(s)
print("main:", s[0], tavlin.Tavlin.__module__, sorted(vars(tavlin))[:2])
try:
    tavlin.SetPackageSeed([0, 0, 0, 1, 1, 1])
except RuntimeError as exc:
    print("error:", exc, [f.name for f in traceback.extract_tb(exc.__traceback__)][1:])
tavlin.Tavlin("report").WriteState()
# The subinterpreter writes straight to the file; what this one printed
# goes first.
sys.stdout.flush()
_testcapi.run_in_subinterp(SUB)
print("main again:", 0 < tavlin.Tavlin().RandU01() < 1)
"""


def test_import_after_the_first_interpreter_ended():
    pytest.importorskip("_testcapi")
    rc, out, err = run_python(FIRST_INTERPRETER_ENDS, env=without_leak_check())
    assert rc == 0, err
    lines = out.splitlines()
    # One runtime, one package seed: the main interpreter's first stream
    # starts where the subinterpreter's left the package seed.
    second, third = M.jump(M.DEFAULT_SEED, M.STREAM_STEPS), M.jump(M.DEFAULT_SEED, 3 * M.STREAM_STEPS)
    assert lines[:4] == [
        "sub: 12345.0",
        "main: %r tavlin ['SetPackageSeed', 'Tavlin']" % float(second[0]),
        "error: First seeds = 0 ['tavlin.SetPackageSeed', 'tavlin._CheckSeed']",
        "The current state of the Tavlin report:",
    ]
    # Before 3.7 a second interpreter shares the module; from 3.7 on it is
    # refused while the main interpreter lives.
    second_sub = (
        "sub: %r" % float(third[0])
        if not PY37
        else "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    )
    assert lines[-2:] == [second_sub, "main again: True"]


# tavlinx._core in interpreters that end: a subinterpreter imports both
# packages first and ends, the main interpreter then takes tavlin over and
# gets a _core of its own, and a second subinterpreter meets tavlin's rule
# while the main one lives (before 3.7 tavlin is shared, and the second gets
# a _core of its own too). The jumps of more than 64 bits and Random's
# class are the module's own objects.
COMPANION_INTERPRETERS = r"""
import _testcapi, sys
SUB = '''
import os
try:
    import tavlin, tavlinx
    s = tavlin.Tavlin()
    tavlinx.advance(s, 2 ** 100)
    r = tavlinx.Random(tavlin.Tavlin())
    os.write(1, ("sub: %r %r %r\\n" % (s.RandU01(), r.random(), r.getrandbits(70))).encode())
except ImportError as exc:
    os.write(1, ("ImportError: %s\\n" % exc).encode())
'''
assert _testcapi.run_in_subinterp(SUB) == 0
import tavlin, tavlinx
from tavlinx import _core
tavlin.SetPackageSeed([12345] * 6)
s = tavlin.Tavlin()
tavlinx.advance(s, 2 ** 100)
r = tavlinx.Random(tavlin.Tavlin())
print("main: %r %r %r" % (s.RandU01(), r.random(), r.getrandbits(70)))
print("main's class:", type(r).__mro__[1] is _core.RandomBase)
sys.stdout.flush()
_testcapi.run_in_subinterp(SUB)
print("main again:", 0 < tavlinx.Random(tavlin.Tavlin()).random() < 1, tavlinx.stream_seed(2 ** 70)[0] > 0)
"""


def test_companion_in_interpreters_that_end():
    pytest.importorskip("_testcapi")
    rc, out, err = run_python(COMPANION_INTERPRETERS, env=without_leak_check())
    assert rc == 0, err
    lines = out.splitlines()
    assert len(lines) == 5, out
    first, main = lines[0], lines[1]
    # Each interpreter's first streams start at the same package seed.
    assert first.startswith("sub: ") and first[len("sub: ") :] == main[len("main: ") :], lines
    assert lines[2] == "main's class: True"
    if PY37:
        assert lines[3] == (
            "ImportError: Interpreter change detected - this module can only be loaded into one "
            "interpreter per process."
        )
    else:
        assert lines[3].startswith("sub: ") and lines[3] != first
    assert lines[4] == "main again: True True"


# Run in each runtime of one embedding process; prints one line per runtime.
EACH_RUNTIME = """
import io, pickle, sys, traceback
import tavlin
import tavlin as again
assert again is tavlin and isinstance(tavlin.Tavlin, type), tavlin.Tavlin

class Sub(tavlin.Tavlin):
    def __del__(self):
        # Runs while the runtime finalises.
        self.RandInt(1, 6)
        self.GetState([0] * 6)

g = tavlin.Tavlin("g")
s = [0] * 6
g.GetState(s)
u = g.RandU01()
try:
    g.SetSeed([0, 0, 0, 1, 1, 1])
except RuntimeError as exc:
    error = "%s %s" % (exc, [f.name for f in traceback.extract_tb(exc.__traceback__)][1:])
out, saved = io.StringIO(), sys.stdout
sys.stdout = out
g.WriteState()
sys.stdout = saved
copied = "no pickling"
if sys.version_info >= (3, 7):
    copy = pickle.loads(pickle.dumps(g))
    copied = copy.RandU01() == g.RandU01() and "__setstate_tavlin__" not in vars(tavlin.Tavlin)
kept = Sub("kept")
kept.cycle = kept
print("start %r, first %r, %s, %r, %s" % (s[0], u, error, out.getvalue().splitlines()[0], copied))
"""


def embedding_flags():
    """Compiler and linker flags for a program that embeds this interpreter,
    from its python3.X-config (python3.Xd-config for a debug build, whose
    library and modules are its own)."""
    import sysconfig

    names = ["python%d.%d%s-config" % (sys.version_info[:2] + (flags,)) for flags in (sys.abiflags, "")]
    configs = [os.path.join(sysconfig.get_config_var("BINDIR"), name) for name in names]
    config = next((c for c in configs if os.path.exists(c)), configs[-1])
    if not os.path.exists(config):
        pytest.skip("no %s to build an embedding program with" % os.path.basename(config))
    # --embed (3.8+) adds the interpreter's library; before 3.8 --ldflags has it.
    options = ["--cflags", "--ldflags"] + (["--embed"] if sys.version_info >= (3, 8) else [])
    flags = subprocess.run(
        [config] + options, stdout=subprocess.PIPE, universal_newlines=True, check=True, timeout=60
    ).stdout.split()
    if not sysconfig.get_config_var("Py_ENABLE_SHARED") and not sysconfig.get_config_var("LIBRARY"):
        pytest.skip("this interpreter has no library to embed")
    return flags


@pytest.fixture(scope="module")
def restart_program(tmp_path_factory):
    """tests/embed/restart.c built against this interpreter."""
    import shutil

    compiler = shutil.which("cc") or shutil.which("gcc")
    # A machine without build tools may still have a cc that cannot run
    # (the wheel rows cover every compiler with /bin/false).
    if (
        compiler is None
        or subprocess.run(
            [compiler, "--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60
        ).returncode
        != 0
    ):
        pytest.skip("no C compiler")
    program = str(tmp_path_factory.mktemp("embed") / "restart")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "embed", "restart.c")
    build = subprocess.run(
        [compiler, "-o", program, source] + embedding_flags(),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        timeout=120,
    )
    assert build.returncode == 0, build.stdout
    return program


def runtimes(program, script):
    """Runs `script` in three runtimes, one after the other, of one process;
    returns the finished process."""
    env = without_leak_check()
    env["PYTHONHOME"] = sys.base_prefix
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(tavlin.__file__))
    return subprocess.run(
        [program, "3", textwrap.dedent(script)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=240,
    )


def run_in_runtimes(program, script):
    """The output of `script` in three runtimes of one process, each run a
    success."""
    proc = runtimes(program, script)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return proc.stdout


@pytest.mark.timeout(300)
def test_runtime_started_again_in_one_process(restart_program):
    """Py_Initialize, import, Py_Finalize, three times in one process: each
    runtime gets a working module of its own, starting at the package seed
    12345 as a new process would."""
    out = run_in_runtimes(restart_program, EACH_RUNTIME)
    model = M.Stream()
    expected = (
        "start 12345.0, first %r, First seeds = 0 ['tavlin.Tavlin.SetSeed', 'tavlin._CheckSeed'], "
        "'The current state of the Tavlin g:', %s" % (model.u01(), True if PY37 else "no pickling")
    )
    assert out.splitlines() == [expected] * 3


# tavlinx in each runtime: its module, with objects of that runtime's own,
# draws and jumps as in the first.
COMPANION_EACH_RUNTIME = """
import tavlin, tavlinx
from tavlinx import _core
s = tavlin.Tavlin("s")
tavlinx.advance(s, 2 ** 100)
r = tavlinx.Random(tavlin.Tavlin("r"))
kept = tavlinx.Random(tavlin.Tavlin("kept"))
kept.cycle = kept
print(s.RandU01(), tavlinx.stream_seed(-(2 ** 80)), r.random(), r.getrandbits(100), r.gauss(0, 1),
      isinstance(r, _core.RandomBase))
"""


@pytest.mark.timeout(300)
def test_companion_started_again_in_one_process(restart_program):
    # tavlinx imports hashlib (seeding), which some interpreters (CPython
    # 3.12.1) cannot import in a second runtime: their _hashlib crashes.
    if runtimes(restart_program, "import hashlib").returncode != 0:
        pytest.skip("this interpreter's hashlib cannot be imported in a second runtime")
    lines = run_in_runtimes(restart_program, COMPANION_EACH_RUNTIME).splitlines()
    assert len(lines) == 3 and lines[0] == lines[1] == lines[2] and lines[0].endswith(" True"), lines


# Operator new, and every way C++ code raises: what the module's shared
# library may not import, so that no C++ exception can ever arise in it and
# reach the interpreter.
CXX_THROWING = re.compile(r"^(_Zn[wa]|_ZSt\d+__throw_|__cxa_(throw|rethrow|allocate_exception)\b)")


def test_no_cxx_exception_can_arise_in_the_module():
    import shutil

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no nm to list the library's imports with")
    out = subprocess.run(
        [nm, "-D", "--undefined-only", tavlin.__file__],
        stdout=subprocess.PIPE,
        universal_newlines=True,
        check=True,
        timeout=60,
    ).stdout
    imported = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert imported and [name for name in imported if CXX_THROWING.match(name)] == []
