"""The rows of other platforms: aarch64 and s390x (big-endian) under qemu in
Debian roots of their own (emulated.py), the check that values and pickles
agree bit for bit between them and this machine, and the whole suite under
Debian's debug interpreter in the unstable root.

arm64_root() hands the arm64 root to any other row (the aarch64 wheel test).
"""

import os
import platform
import threading
import time

from testrun import BUILD, ROOT, emulated, roots
from testrun.building import install_module, make_venv, pip_install, pytest_run
from testrun.commands import Missing, StepFailed, fresh_log, run as run_command
from testrun.jobs import Outcome
from testrun.places import InRoot

# The test files of the emulated rows. The whole suite takes about ten
# minutes of fifteen cores under qemu, far more than CI's two cores can
# give; these take about four minutes of one core, and check every value,
# word, layout and pickle in full: the generator and its jumps, the stream's
# state and printing, conversions of arguments, arrays and the lane kernels,
# the bit generator's words and bytes, Random's words, the look-ahead's fills
# (the portable kernel's steps), seeking, pickles, the
# private table between the two modules. What they leave out (hostile
# objects, memory failures, leaks, threads, replications on pools and Dask,
# the documentation's examples) is code with no arithmetic and no byte order
# of its own.
EMULATED_TESTS = [
    "tests/test_sequences.py",
    "tests/test_model.py",
    "tests/test_step_paths.py",
    "tests/test_lookahead.py",
    "tests/test_arrays.py",
    "tests/test_bitgen.py",
    "tests/test_pickling.py",
    "tests/test_kernels.py",
    "tests/test_seeking.py",
    "tests/test_streams.py",
    "tests/test_random.py",
    "tests/test_arguments.py",
    "tests/test_module.py",
    "tests/test_contract.py",
]
EMULATED_REQUIREMENTS = ["pytest", "pytest-timeout", "hypothesis", "pytest-xdist"]
# Every command in an emulated root has a limit: a hung qemu ends the row,
# never the run.
COMMAND_TIMEOUT = 60 * 60
VALUES = os.path.join(BUILD, "platforms")
DEBUG_VERSION = "3.14"
DEBUG_EXE = "python3.14d"


class Emulated(InRoot):
    """An emulated root as a place for commands, the clone bound in."""

    def __init__(self, root):
        super().__init__(root)
        self.where = ", %s under qemu" % emulated.ARCHES[root.arch].machine

    def run(self, cmd, log, extra_env=None, **kw):
        kw.setdefault("timeout", COMMAND_TIMEOUT)
        return super().run(cmd, log, extra_env=extra_env, **kw)


# --- the roots: checked or made once per run, held until it ends ------------


class _Held:
    def __init__(self):
        self.lock = threading.Lock()
        self.root = None
        self.error = None
        self.note = None


_held = {}
_held_lock = threading.Lock()


def emulated_root(arch, log=None):
    """The EmulatedRoot of `arch`, ready for use: checked, or made, once in
    this process and held (a shared lock on it) until the process ends.
    Missing, with the reason, when it cannot be had."""
    with _held_lock:
        held = _held.setdefault(arch, _Held())
    with held.lock:
        if held.root is None and held.error is None:
            log = log or fresh_log("%s-root" % arch)
            root = emulated.EmulatedRoot(arch)
            started = time.time()
            try:
                root.prepare(log, run=run_command)
            except emulated.Unavailable as exc:
                root.close()
                held.error = str(exc)
            except StepFailed as exc:
                root.close()
                held.error = "making it failed: %s" % exc
            else:
                held.root = root
                held.note = (
                    "root made in %.0fs, %.0f MB" % (root.seconds, (root.size or 0) / 1e6)
                    if root.made
                    else "root checked in %.1fs" % (time.time() - started)
                )
        if held.error is not None:
            raise Missing("no %s: %s" % (emulated.label(arch), held.error))
        return held.root


def arm64_root(log=None):
    """The path of the Debian arm64 root, ready for use; Missing with the
    reason when it cannot be had. Enter it with roots.command()."""
    return emulated_root("arm64", log).path


# --- the emulated rows ----------------------------------------------------------


def values_file(name):
    return os.path.join(VALUES, "values-%s.json" % name)


def write_values(place, python, name, log):
    """tests/platform_values.py's file of this platform's values and
    pickles, for the check across platforms."""
    path = values_file(name)
    os.makedirs(VALUES, exist_ok=True)
    if os.path.exists(path):
        os.remove(path)
    place.run([python, os.path.join(ROOT, "tests", "platform_values.py"), path], log, timeout=COMMAND_TIMEOUT)
    return path


def xdist_workers(run):
    """pytest workers for an emulated row: qemu is CPU-bound, so a worker
    per core that the run's other jobs leave free, at most four."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:
        cpus = os.cpu_count() or 1
    jobs = getattr(run.args, "jobs", None) or 1
    return max(1, min(4, (cpus - jobs) // len(emulated.ARCHES) + 1))


def emulated_row(run, arch):
    """The module built in the root as a user's pip install builds it (the
    root's GCC), EMULATED_TESTS run there, and the root's values written."""
    log = fresh_log(arch)
    started = time.time()
    root = emulated_root(arch)
    place = Emulated(root)
    version = ".".join(root.python_version.split(".")[:2])
    name = arch + "-emulated"
    venv = os.path.join(BUILD, "venvs", name)
    python = os.path.join(venv, "bin", "python")
    spec = emulated.ARCHES[arch]
    if not place.has_python(python, version):
        place.run(
            ["python3", "-m", "venv", "--clear"] + (["--system-site-packages"] if spec.system_numpy else []) + [venv],
            log,
        )
    pip_install(place, python, log, EMULATED_REQUIREMENTS + ([] if spec.system_numpy else ["numpy"]))
    install_module(place, python, version, name, log)
    workers = xdist_workers(run)
    counts = pytest_run(place, python, name, log, paths=EMULATED_TESTS + (["-n", str(workers)] if workers > 1 else []))
    write_values(place, python, arch, log)
    outcome = _outcome(
        started, counts, "Python %s%s, %d test files" % (root.python_version, place.where, len(EMULATED_TESTS))
    )
    outcome.note = "%.0fs; %s" % (outcome.seconds, _held[arch].note)
    outcome.python, outcome.place = python, place
    return outcome


def _outcome(started, counts, label):
    return Outcome(*counts, seconds=time.time() - started, label=label)


def arm64(run, item):
    return run.shared("emulated arm64", lambda r: emulated_row(r, "arm64"))


def s390x(run, item):
    return run.shared("emulated s390x", lambda r: emulated_row(r, "s390x"))


# --- across platforms ----------------------------------------------------------


def host_checker(run, log):
    """This machine's newest interpreter in a venv with the module and
    numpy, for this machine's side of the check."""
    version = run.newest()
    name = version + "-across"
    python = make_venv(
        run.host, run.found[version][0], version, log, name, requirements=["pytest", "pytest-timeout", "numpy"]
    )
    install_module(run.host, python, version, name, log)
    return python


def across(run, item):
    """This machine's values and pickles against each emulated root's, in
    both directions: this build checks a root's values and continues its
    pickles, and that root's build checks this machine's."""
    log = fresh_log("across")
    started = time.time()
    python = host_checker(run, log)
    here = platform.machine()
    mine = write_values(run.host, python, here, log)
    others, absent = [], []
    for arch, row in (("arm64", arm64), ("s390x", s390x)):
        try:
            others.append((arch, row(run, None)))
        except (Missing, StepFailed) as exc:
            absent.append("%s: %s" % (arch, exc))
    if not others:
        raise Missing("no emulated platform to compare with (%s)" % "; ".join(absent))
    check = ["tests/across_platforms.py"]
    results = [
        pytest_run(
            run.host,
            python,
            "across-" + here,
            log,
            paths=check,
            extra_env={"TAVLIN_PLATFORM_FILES": os.pathsep.join(values_file(a) for a, _ in others)},
        )
    ]
    for arch, outcome in others:
        results.append(
            pytest_run(
                outcome.place,
                outcome.python,
                "across-" + arch,
                log,
                paths=check,
                extra_env={"TAVLIN_PLATFORM_FILES": mine},
            )
        )
    passed, failed, skipped = (sum(r[k] for r in results) for k in range(3))
    machines = [here] + [emulated.ARCHES[arch].machine for arch, _ in others]
    # A platform that could not take part is named in the label and the
    # note; its own row counts its failure or says why it is missing.
    outcome = _outcome(
        started,
        (passed, failed, skipped),
        "across platforms: values and pickles, %s" % " <-> ".join(machines),
    )
    if absent:
        outcome.note = "%.0fs; not compared: %s" % (outcome.seconds, "; ".join(absent))
    return outcome


# --- the debug interpreter --------------------------------------------------------


def debug_interpreter(run, item):
    """The whole suite under Debian's debug build of CPython 3.14 (in the
    unstable root), against the module built for it: the C API's checks
    that a release build leaves out run on every call."""
    if getattr(run.args, "no_root", False):
        raise Missing("left out (--no-root)")
    place, versions = run.in_root()
    if not os.path.exists(roots.inside(run.root.path, "/usr/bin/" + DEBUG_EXE)):
        raise Missing("the %s has no %s (python3.14-dbg)" % (roots.LABEL, DEBUG_EXE))
    log = fresh_log("python3.14-dbg")
    started = time.time()
    name = DEBUG_VERSION + "-dbg"
    python = make_venv(place, DEBUG_EXE, DEBUG_VERSION, log, name)
    install_module(place, python, DEBUG_VERSION, name, log)
    # Debian's debug interpreter also loads release builds: the row must
    # test the module built for it.
    built = place.run(
        [
            python,
            "-c",
            "import sys, tavlin, tavlinx._core as c; print(hasattr(sys, 'gettotalrefcount'), "
            "tavlin.__file__, c.__file__)",
        ],
        log,
        capture=True,
    ).split()
    if built[:1] != ["True"] or not all(".cpython-314d-" in path for path in built[1:]):
        raise StepFailed("not a debug interpreter with a debug build of the module: %s" % " ".join(built))
    counts = pytest_run(place, python, name, log)
    release = place.run([python, "-c", "import platform; print(platform.python_version())"], log, capture=True).strip()
    return _outcome(started, counts, "Python %s debug (%s), %s" % (release, DEBUG_EXE, roots.LABEL))
