"""One function per kind of row: each takes the run (see main.Run) and the
row's item (its interpreter version, or None) and returns an Outcome, or
raises Missing or StepFailed, which the table shows as such."""

import os
import re
import shutil
import subprocess
import sys
import time

from testrun import BUILD, LOGS, ROOT, formatting, roots
from testrun.building import (
    check_werror,
    cmake_build,
    cmake_install,
    install_module,
    junit_counts,
    make_venv,
    oldest_numpy_requirements,
    OLDEST_NUMPY,
    pytest_run,
)
from testrun.commands import Missing, StepFailed, apt_install, fresh_log, run as run_command, say, tail
from testrun.leaks import SANITIZER_ERROR, module_leaks, sanitizer_errors
from testrun.places import InRoot


class Outcome:
    """What a row reports: counts, seconds, and optionally its own label,
    status ("made", "reused") and note in place of the time."""

    def __init__(self, passed, failed, skipped, seconds, label=None, status=None, note=None):
        self.passed, self.failed, self.skipped, self.seconds = passed, failed, skipped, seconds
        self.label, self.status, self.note = label, status, note


def timed(started, counts, **kw):
    return Outcome(*counts, seconds=time.time() - started, **kw)


# --- the interpreters --------------------------------------------------------


def interpreter(run, version, place=None, exe=None, name=None):
    """The whole Python suite on one interpreter, in a venv of its own."""
    place = place or run.host
    exe = exe or run.found[version][0]
    name = name or version
    log = fresh_log("python" + name)
    started = time.time()
    python = make_venv(place, exe, version, log, name)
    install_module(place, python, version, name, log)
    return timed(started, pytest_run(place, python, name, log))


# What numpy reaches: tavlinx's arrays, bit generator, Random and seeds, and
# numpy's peers on them.
NUMPY_TESTS = (
    "tests/test_arrays.py",
    "tests/test_bitgen.py",
    "tests/test_random.py",
    "tests/test_seeding.py",
    "tests/test_numpy_peers.py",
)


def oldest_numpy(run, item):
    """The suite's numpy files against the oldest numpy tavlinx supports."""
    version, release = OLDEST_NUMPY
    if version not in run.found:
        raise Missing("no CPython %s for numpy %s" % (version, release))
    log = fresh_log("numpy-oldest")
    started = time.time()
    name = "numpy-" + release
    python = make_venv(run.host, run.found[version][0], version, log, name, oldest_numpy_requirements())
    install_module(run.host, python, version, name, log)
    outcome = timed(started, pytest_run(run.host, python, name, log, paths=NUMPY_TESTS))
    outcome.label = "Python %s, numpy %s" % (run.found[version][1], release)
    return outcome


def root_interpreter(run, version):
    place, versions = run.in_root()
    if not versions.get(version):
        raise Missing("the root has no python%s" % version)
    outcome = interpreter(run, version, place, "python" + version, name=version + "-sid")
    outcome.label = "Python %s%s" % (versions[version], place.where)
    return outcome


# --- the C++ unit tests --------------------------------------------------------


def cpp(run, item, place=None, name="cpp"):
    place = place or run.host
    log = fresh_log(name)
    started = time.time()
    build_dir = os.path.join(BUILD, name)
    configure = [
        place.tool("cmake"),
        "-S",
        ROOT,
        "-B",
        build_dir,
        "-G",
        "Ninja",
        "-DTAVLIN_WERROR=ON",
        "-DTAVLIN_BUILD_MODULE=OFF",
        "-DTAVLIN_BUILD_TESTS=ON",
    ]
    if place.run(configure, log, check=False) != 0:
        if isinstance(place, InRoot):
            raise StepFailed("GoogleTest not found in the root (log: %s)" % os.path.relpath(log, ROOT))
        say("GoogleTest is missing: installing Debian's libgtest-dev")
        apt_install(["libgtest-dev"], log)
        shutil.rmtree(build_dir, ignore_errors=True)
        if place.run(configure, log, check=False) != 0:
            raise StepFailed("GoogleTest not found after installing it (log: %s)" % os.path.relpath(log, ROOT))
    place.run([place.tool("cmake"), "--build", build_dir], log)
    check_werror(build_dir)
    compiler = place.run(["g++", "-dumpfullversion"], log, capture=True).strip()
    xml = os.path.join(BUILD, "gtest-%s.xml" % name)
    if os.path.exists(xml):
        os.remove(xml)
    rc = place.run([os.path.join(build_dir, "tavlin_cpp_tests"), "--gtest_output=xml:" + xml], log, check=False)
    if not os.path.exists(xml):
        raise StepFailed("C++ tests exited with %d before reporting" % rc)
    passed, failed, skipped = junit_counts(xml)
    if rc != 0 and failed == 0:
        failed = 1
    return timed(started, (passed, failed, skipped), label="C++ unit tests, GCC %s%s" % (compiler, place.where))


def root_cpp(run, item):
    place, _ = run.in_root()
    return cpp(run, item, place, name="cpp-sid")


# --- the sanitizers -------------------------------------------------------------

# The files run again with leak detection: it needs the plain allocator and
# slow, full stack unwinding (the interpreter has no frame pointers), which
# the whole suite cannot afford.
LEAK_CHECK_FILES = [
    "tests/test_leaks.py",
    "tests/test_arguments.py",
    "tests/test_streams.py",
    "tests/test_pickling.py",
    "tests/test_module.py",
    "tests/test_hostile.py",
    "tests/test_threads.py",
    "tests/test_seeking.py",
]


def sanitizer_runtime(name):
    out = subprocess.run(
        ["g++", "-print-file-name=" + name], stdout=subprocess.PIPE, universal_newlines=True
    ).stdout.strip()
    return out if os.path.isabs(out) else None


def build_sanitized(run):
    """One sanitized build for both sanitizer rows: (python, stage, runtimes)."""
    version = run.newest()
    log = fresh_log("sanitizer-build")
    # A venv of its own: the plain run of this interpreter installs into its
    # own at the same time.
    python = make_venv(run.host, run.found[version][0], version, log, name=version + "-sanitize")
    build_dir = os.path.join(BUILD, "sanitize", version)
    cmake_build(run.host, python, build_dir, log, ["-DTAVLIN_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    stage = os.path.join(build_dir, "stage")
    shutil.rmtree(stage, ignore_errors=True)
    cmake_install(run.host, build_dir, stage, log)
    runtimes = [sanitizer_runtime("libasan.so"), sanitizer_runtime("libubsan.so")]
    if not all(runtimes):
        raise StepFailed("sanitizer runtimes not found")
    return python, stage, runtimes


def sanitizer_env(stage, runtimes, asan_options):
    return {
        # The sanitized module comes first on the path.
        "PYTHONPATH": stage,
        "TAVLIN_EXPECT_BUILD": stage,
        "LD_PRELOAD": ":".join(runtimes),
        "ASAN_OPTIONS": asan_options + ":halt_on_error=1:abort_on_error=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    }


def sanitized(run, item):
    python, stage, runtimes = run.shared("sanitizer build", build_sanitized)
    started = time.time()
    log = fresh_log("sanitizers")
    env = sanitizer_env(stage, runtimes, "detect_leaks=0")
    passed, failed, skipped = pytest_run(run.host, python, "sanitize", log, extra_env=env)
    with open(log) as f:
        if SANITIZER_ERROR.search(f.read()):
            failed = max(failed, 1)
    return timed(started, (passed, failed, skipped))


def sanitized_leaks(run, item):
    python, stage, runtimes = run.shared("sanitizer build", build_sanitized)
    started = time.time()
    log = fresh_log("leaks")
    report_dir = os.path.join(BUILD, "leak-reports")
    shutil.rmtree(report_dir, ignore_errors=True)
    os.makedirs(report_dir)
    env = sanitizer_env(stage, runtimes, "detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=12")
    # Every object a malloc block that the leak checker sees; reports go to
    # files, one per process, and are sorted out below.
    env["PYTHONMALLOC"] = "malloc"
    env["LSAN_OPTIONS"] = "exitcode=0:log_path=" + os.path.join(report_dir, "lsan")
    passed, failed, skipped = pytest_run(run.host, python, "leaks", log, extra_env=env, paths=LEAK_CHECK_FILES)
    leaks, errors = module_leaks(report_dir, os.path.join(ROOT, "src"))
    with open(log, "a") as out:
        out.write(
            "\n%d leak report(s) through the module's code; sanitizer errors in: %s\n"
            % (len(leaks), ", ".join(errors) or "none")
        )
        for block in leaks:
            out.write("\n" + block + "\n")
    with open(log) as f:
        if sanitizer_errors(f.read()):
            errors.append("leaks.log")
    if leaks or errors:
        failed += 1
    return timed(started, (passed, failed, skipped))


# --- the Debian unstable root -------------------------------------------------


def prepare_root(run):
    """Checks the cached root, or makes it; Missing when that cannot be done.
    The Outcome carries the root's interpreter releases as `versions`."""
    log = fresh_log("sid-root")
    started = time.time()
    try:
        run.root.prepare(log, run=run_command)
    except roots.Unavailable as exc:
        raise Missing(str(exc))
    place = InRoot(run.root)
    versions = {}
    for version in roots.VERSIONS:
        out = place.run(
            ["python" + version, "-c", "import platform; print(platform.python_version())"],
            log,
            capture=True,
            check=False,
        )
        versions[version] = out.strip()
    if run.root.made:
        note = "made in %.0fs, %.0f MB, in %s" % (run.root.seconds, (run.root.size or 0) / 1e6, run.root.path)
    else:
        note = "checked in %.1fs, in %s" % (time.time() - started, run.root.path)
    if run.root.added:
        note += "; installed there: " + ", ".join(run.root.added)
    outcome = timed(
        started,
        (0, 0, 0),
        status="made" if run.root.made else "reused",
        note=note,
        label="%s (CPython %s)" % (roots.LABEL, ", ".join(versions.values())),
    )
    outcome.versions = versions
    return outcome


def root(run, item):
    return run.shared("root", prepare_root)


# --- the documentation and the types ------------------------------------------


def docs(run, item):
    """The documentation build on the newest interpreter: the pages with
    warnings as errors, then every example in them; one passed per example."""
    exe = run.found[run.newest()][0]
    log = os.path.join(LOGS, "docs.log")
    started = time.time()
    with open(log, "w") as out:
        try:
            proc = subprocess.run(
                [sys.executable, os.path.join(ROOT, "scripts", "build_docs.py"), "--python", exe],
                stdout=out,
                stderr=subprocess.STDOUT,
                cwd=ROOT,
                timeout=1800,
            )
        except subprocess.TimeoutExpired:
            raise StepFailed("the documentation build took over 30 minutes (log: %s)" % os.path.relpath(log, ROOT))
    m = re.search(r"^(\d+) examples passed, (\d+) failed$", tail(log, 5), re.M)
    passed, failed = (int(m.group(1)), int(m.group(2))) if m else (0, 1)
    if proc.returncode != 0 and failed == 0:
        failed = 1
    return timed(started, (passed, failed, 0))


def types(run, item):
    """stubtest of both packages against what is installed, and mypy
    --strict on the examples and on tavlinx itself, in a venv of their own."""
    version = run.newest()
    log = fresh_log("types")
    started = time.time()
    name = version + "-types"
    python = make_venv(run.host, run.found[version][0], version, log, name)
    install_module(run.host, python, version, name, log)
    checks = [
        [
            python,
            "-m",
            "mypy.stubtest",
            "tavlin",
            "tavlinx",
            "--ignore-unused-allowlist",
            "--allowlist",
            os.path.join(ROOT, "tests", "stubtest_allowlist.txt"),
        ],
        [python, "-m", "mypy", "--strict", "--no-incremental", os.path.join(ROOT, "examples")],
        # The installed package, as its users' checkers see it.
        [python, "-m", "mypy", "--strict", "--no-incremental", "-p", "tavlinx"],
    ]
    # Outside the checkout, so that the installed packages are the ones seen.
    failed = sum(run.host.run(cmd, log, cwd=BUILD, check=False) != 0 for cmd in checks)
    return timed(started, (len(checks) - failed, failed, 0))


# --- the project's own tools ----------------------------------------------------

# The tools of the checks on the project's own code, pinned so that every
# machine judges alike; a new release is taken by changing its line here.
TOOLS = ["pytest", "pytest-timeout", "ruff==0.17.8", "clang-format==23.1.5"]


def tools_venv(run):
    """A venv on the newest interpreter holding TOOLS; returns its python."""
    version = run.newest()
    log = fresh_log("tools-venv")
    return make_venv(run.host, run.found[version][0], version, log, version + "-tools", requirements=TOOLS)


def runner(run, item):
    """The test command's own unit tests (scripts/testrun/tests)."""
    python = run.shared("tools venv", tools_venv)
    log = fresh_log("runner")
    started = time.time()
    return timed(
        started, pytest_run(run.host, python, "runner", log, paths=[os.path.join("scripts", "testrun", "tests")])
    )


def layout(run, item):
    """The lint and both formatters, one check each; the log lists every
    file that differs and how to fix them all."""
    python = run.shared("tools venv", tools_venv)
    log = fresh_log("format")
    started = time.time()
    results = formatting.check(os.path.dirname(python))
    with open(log, "a") as out:
        for name, files, output in results:
            out.write("\n%s: %s\n" % (name, "%d file(s) differ" % len(files) if files else "ok"))
            out.write("".join("    %s\n" % f for f in files))
            if files and output.strip():
                out.write(output.rstrip() + "\n")
        if any(files for _, files, _ in results):
            out.write(
                "\nTo apply both formatters and the lint's safe fixes to the whole tree:\n"
                "    python3 scripts/run_tests.py --fix-format\n"
            )
    failed = [(name, files) for name, files, _ in results if files]
    note = "; ".join("%s: %d file(s) differ" % (name, len(files)) for name, files in failed)
    return timed(started, (len(results) - len(failed), len(failed), 0), note=note or None)
