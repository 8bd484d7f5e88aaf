#!/usr/bin/env python3
"""Builds tavlin for every CPython 3.6-3.15 and runs the whole test suite:
the C++ unit tests, the Python tests on each interpreter, and the Python
tests again under address and undefined-behaviour sanitizers on the newest
interpreter this machine builds against natively.

CPython 3.6-3.13 come from this machine (pyenv or PATH). Where it has no 3.14
or 3.15, they come from a Debian unstable root made once with debootstrap and
kept in ~/.cache/tavlin/sid-root (see debian_root.py); its GCC, the newest
that Debian has, builds the module and the C++ tests there too. Every build
here treats warnings as errors (TAVLIN_WERROR); a user's build never does.

Prints a table of what ran and ends with the line "N passed, N failed",
summed over every run. Exit status is non-zero when anything failed.

    python3 scripts/run_tests.py              # everything
    python3 scripts/run_tests.py --only 3.11  # one interpreter, no extras
    python3 scripts/run_tests.py --only 3.15  # one interpreter of the root
    python3 scripts/run_tests.py --long       # longer property-based runs
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time
import xml.etree.ElementTree as ET

import debian_root
import platform_rows

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "test")
LOGS = os.path.join(BUILD, "logs")
VERSIONS = ["3.%d" % minor for minor in range(6, 16)]
# scikit-build-core serves 3.7 and newer; older interpreters are built by
# CMake directly from the same CMakeLists.txt.
FIRST_BACKEND_VERSION = (3, 7)
# Every build here fails on a warning; users' builds never do.
WERROR = "TAVLIN_WERROR=ON"

# What the test suite installs, per package: the release each interpreter
# takes where the newest does not serve it (the last one for the oldest
# interpreters, whose pip does not always pick it by itself), or None where
# the package is not to be installed at all (its tests then skip, naming
# the reason). An interpreter not named takes the newest release. A new
# dependency is one line, as in "numpy": {"3.6": "1.19.5", "3.7": "1.21.6"}.
TEST_REQUIREMENTS = {
    "pytest": {"3.6": "7.0.1", "3.7": "7.4.4"},
    "hypothesis": {"3.6": "6.31.6", "3.7": "6.79.4"},
    "pytest-timeout": {"3.6": "2.1.0", "3.7": "2.2.0"},
    "numpy": {"3.6": "1.19.5", "3.7": "1.21.6"},
    # Only the type checks use it, on the newest interpreter.
    "mypy": {"3.6": None, "3.7": None},
    # The replication tests, the progress bar and the example's figure:
    # pip picks the last release each interpreter runs.
    "dask[distributed]": {},
    "tqdm": {},
    "matplotlib": {},
}


def test_requirements(version):
    """pip's requirement list for the test suite on CPython `version`
    ("3.12"): the same for the venvs on this machine and in the root."""
    reqs = []
    for package, pins in TEST_REQUIREMENTS.items():
        if version not in pins:
            reqs.append(package)
        elif pins[version] is not None:
            reqs.append("%s==%s" % (package, pins[version]))
    return reqs


print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


class StepFailed(Exception):
    pass


class Missing(Exception):
    """What a row needs cannot be had on this machine; the text says why."""


class Outcome:
    def __init__(self, passed, failed, skipped, seconds, label=None, status=None, note=None):
        self.passed, self.failed, self.skipped, self.seconds = passed, failed, skipped, seconds
        self.label, self.status, self.note = label, status, note


# --- running commands -------------------------------------------------------

# Every command runs in a process group of its own, so that an interrupted
# run can end each one with all its children (compilers, test workers, the
# processes inside the root) and leave nothing behind.
children = set()
children_lock = threading.Lock()
stopping = threading.Event()


def run(cmd, log, env=None, cwd=ROOT, check=True, timeout=None, capture=False, shown=None):
    with open(log, "a") as out:
        out.write("\n$ %s\n" % (shown or " ".join(cmd)))
        out.flush()
        with children_lock:
            if stopping.is_set():
                raise StepFailed("interrupted")
            proc = subprocess.Popen(cmd, stdout=subprocess.PIPE if capture else out,
                                    stderr=out, env=env, cwd=cwd, start_new_session=True,
                                    universal_newlines=True)
            children.add(proc)
        try:
            text, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            end_group(proc)
            raise StepFailed("%s timed out after %ds (log: %s)" % (os.path.basename(cmd[0]), timeout,
                                                                   os.path.relpath(log, ROOT)))
        finally:
            with children_lock:
                children.discard(proc)
        if capture:
            out.write(text)
    if stopping.is_set():
        raise StepFailed("interrupted")
    if check and proc.returncode != 0:
        raise StepFailed("%s exited with %d (log: %s)" % (os.path.basename(cmd[0]), proc.returncode,
                                                         os.path.relpath(log, ROOT)))
    return text if capture else proc.returncode


def end_group(proc):
    for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(grace)
            return
        except subprocess.TimeoutExpired:
            continue


def stop_everything():
    stopping.set()
    with children_lock:
        running = list(children)
    for proc in running:
        end_group(proc)


def interrupted(signum, frame):
    raise KeyboardInterrupt


def tail(path, lines=40):
    try:
        with open(path) as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


# --- where commands run: this machine or the root ---------------------------

class Host:
    """This machine, with cmake and ninja from `tools` first on the PATH."""

    where = ""

    def __init__(self, tools):
        self.tools = tools

    def run(self, cmd, log, extra_env=None, **kw):
        env = dict(os.environ)
        env["PATH"] = self.tools + os.pathsep + env.get("PATH", "")
        # pyenv shims must not pick another interpreter for the build.
        env.pop("PYENV_VERSION", None)
        env.update(extra_env or {})
        return run(cmd, log, env=env, **kw)

    def tool(self, name):
        return os.path.join(self.tools, name)

    def has_python(self, python, version):
        return os.path.exists(python)


class InRoot:
    """The Debian unstable root, with this clone bound in at its own path,
    so that builds, venvs, logs and reports under build/ are the same files
    on both sides."""

    where = ", " + debian_root.LABEL

    def __init__(self, root):
        self.root = root

    def run(self, cmd, log, extra_env=None, **kw):
        return run(debian_root.command(self.root.path, cmd, binds=[ROOT], cwd=kw.pop("cwd", ROOT)),
                   log, env=debian_root.environment(self.root.path, extra_env),
                   shown="[in %s] %s" % (self.root.path, " ".join(cmd)), **kw)

    def tool(self, name):
        return name  # the root's own cmake and ninja

    def has_python(self, python, version):
        # The venv's python links to the root's interpreter, which the host
        # sees only under the root.
        return (os.path.lexists(python)
                and os.path.exists(debian_root.inside(self.root.path, "/usr/bin/python" + version)))


# --- finding interpreters and tools -----------------------------------------

def pyenv_versions():
    try:
        out = subprocess.run(["pyenv", "versions", "--bare"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, universal_newlines=True).stdout
    except OSError:
        return []
    return [line.strip() for line in out.splitlines() if line.strip()]


def version_key(text):
    return tuple(int(p) for p in re.findall(r"\d+", text))


def find_interpreter(version):
    """The newest CPython `version` on PATH or under pyenv, or None."""
    candidates = []
    on_path = shutil.which("python" + version)
    if on_path:
        candidates.append(on_path)
    for name in sorted(pyenv_versions(), key=version_key, reverse=True):
        if re.fullmatch(re.escape(version) + r"\.\d+", name):
            try:
                prefix = subprocess.run(["pyenv", "prefix", name], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL,
                                        universal_newlines=True).stdout.strip()
            except OSError:
                continue
            exe = os.path.join(prefix, "bin", "python" + version)
            if os.path.exists(exe):
                candidates.append(exe)
    for exe in candidates:
        try:
            out = subprocess.run([exe, "-c", "import sys, platform; print('%d.%d' % sys.version_info[:2],"
                                  " platform.python_implementation(), platform.python_version())"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 universal_newlines=True).stdout.split()
        except OSError:
            continue
        if len(out) == 3 and out[0] == version and out[1] == "CPython":
            return exe, out[2]
    return None


def apt_install(packages, log):
    """Installs Debian packages, updating the package lists only when the
    first try fails."""
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    apt = sudo + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get"]
    if run(apt + ["install", "-y", "-q"] + packages, log, check=False) != 0:
        run(apt + ["update", "-q"], log)
        run(apt + ["install", "-y", "-q"] + packages, log)


def ensure_venv_support(python, log):
    """Debian ships venv's pip bootstrap apart from the interpreter."""
    probe = [python, "-c", "import ensurepip, venv"]
    if subprocess.run(probe, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        return
    if shutil.which("apt-get") is None:
        raise StepFailed("%s cannot make virtual environments (no ensurepip)" % python)
    say("%s has no ensurepip: installing Debian's python3-venv" % python)
    apt_install(["python3-venv", "python%d.%d-venv" % sys.version_info[:2]], log)


def tool_dir(log):
    """A directory holding cmake and ninja, installed into a venv if this
    interpreter does not have them."""
    scripts = sysconfig.get_path("scripts")
    if all(os.path.exists(os.path.join(scripts, t)) for t in ("cmake", "ninja")):
        return scripts
    venv = os.path.join(BUILD, "tools")
    bin_dir = os.path.join(venv, "bin")
    if not all(os.path.exists(os.path.join(bin_dir, t)) for t in ("cmake", "ninja")):
        ensure_venv_support(sys.executable, log)
        run([sys.executable, "-m", "venv", venv], log)
        run([os.path.join(bin_dir, "python"), "-m", "pip", "install", "-q",
             "--disable-pip-version-check", "cmake", "ninja"], log)
    return bin_dir


# --- building and testing ---------------------------------------------------

def make_venv(place, exe, version, log, name):
    venv = os.path.join(BUILD, "venvs", name)
    python = os.path.join(venv, "bin", "python")
    if not place.has_python(python, version):
        place.run([exe, "-m", "venv", "--clear", venv], log)
    if version == "3.6":
        # pip 18 takes the newest releases whatever Python they need.
        place.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "pip>=21,<22"], log)
    place.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
              + test_requirements(version), log)
    return python


def check_werror(build_dir):
    """A build that should fail on warnings and would not is a failure."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            if re.search(r"^TAVLIN_WERROR:BOOL=ON$", f.read(), re.M):
                return
    except OSError:
        pass
    raise StepFailed("%s was not built with TAVLIN_WERROR=ON" % os.path.relpath(build_dir, ROOT))


def cmake_build(place, python, build_dir, log, extra=()):
    cmake = place.tool("cmake")
    place.run([cmake, "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-D" + WERROR]
              + (["-DPython_EXECUTABLE=" + python] if python else []) + list(extra), log)
    place.run([cmake, "--build", build_dir], log)
    check_werror(build_dir)


def install_module(place, python, version, name, log):
    if version_key(version) >= FIRST_BACKEND_VERSION:
        # A kept build directory makes a second run quick.
        build_dir = os.path.join(BUILD, "skbuild", name)
        # The define goes through the environment: the pip of the oldest
        # interpreters has no --config-settings.
        place.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                   "--force-reinstall", "--no-deps", ROOT],
                  log, extra_env={"SKBUILD_BUILD_DIR": build_dir, "SKBUILD_CMAKE_DEFINE": WERROR})
        check_werror(build_dir)
        return
    build_dir = os.path.join(BUILD, "direct", name)
    cmake_build(place, python, build_dir, log, ["-DCMAKE_BUILD_TYPE=Release"])
    platlib = place.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                        log, capture=True).strip()
    cmake_install(place, build_dir, platlib, log)


def cmake_install(place, build_dir, prefix, log):
    """Installs both packages as a wheel would lay them out."""
    place.run([place.tool("cmake"), "--install", build_dir, "--prefix", prefix], log)


def junit_counts(path):
    root = ET.parse(path).getroot()
    suites = [root] if root.tag == "testsuite" else list(root)
    total = failed = skipped = 0
    for s in suites:
        total += int(s.get("tests", 0))
        failed += int(s.get("failures", 0)) + int(s.get("errors", 0))
        skipped += int(s.get("skipped", 0))
    return total - failed - skipped, failed, skipped


def pytest_run(place, python, name, log, extra_env=None, extra=(), paths=("tests",)):
    xml = os.path.join(BUILD, "junit-%s.xml" % name)
    if os.path.exists(xml):
        os.remove(xml)
    # -X dev and -W error: warnings the module emits are seen as errors.
    # attrs warns that it will drop 3.6; that is the test tools' business.
    cmd = [python, "-X", "dev", "-W", "error", "-W", "ignore::DeprecationWarning:attr", "-m", "pytest", "-q", "-p", "no:cacheprovider",
           "--junitxml=" + xml] + list(paths) + list(extra)
    rc = place.run(cmd, log, extra_env=extra_env, check=False)
    if not os.path.exists(xml):
        raise StepFailed("pytest exited with %d before reporting (log: %s)" % (rc, os.path.relpath(log, ROOT)))
    passed, failed, skipped = junit_counts(xml)
    if rc != 0 and failed == 0:
        failed = 1  # a crash or an error outside any test
    return passed, failed, skipped


def test_interpreter(place, version, exe, pytest_extra, name=None):
    name = name or version
    log = os.path.join(LOGS, "python%s.log" % name)
    open(log, "w").close()
    started = time.time()
    python = make_venv(place, exe, version, log, name)
    install_module(place, python, version, name, log)
    result = pytest_run(place, python, name, log, extra=pytest_extra)
    return Outcome(*result, time.time() - started)


def test_cpp(place, name="cpp"):
    log = os.path.join(LOGS, name + ".log")
    open(log, "w").close()
    started = time.time()
    build_dir = os.path.join(BUILD, name)
    configure = [place.tool("cmake"), "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-D" + WERROR,
                 "-DTAVLIN_BUILD_MODULE=OFF", "-DTAVLIN_BUILD_TESTS=ON"]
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
    return Outcome(passed, failed, skipped, time.time() - started,
                   label="C++ unit tests, GCC %s%s" % (compiler, place.where))


def sanitizer_runtime(name):
    out = subprocess.run(["g++", "-print-file-name=" + name], stdout=subprocess.PIPE,
                         universal_newlines=True).stdout.strip()
    return out if os.path.isabs(out) else None


# The files run again with leak detection: it needs the plain allocator and
# slow, full stack unwinding (the interpreter has no frame pointers), which
# the whole suite cannot afford.
LEAK_CHECK_FILES = ["tests/test_leaks.py", "tests/test_arguments.py", "tests/test_streams.py",
                    "tests/test_pickling.py", "tests/test_module.py", "tests/test_hostile.py",
                    "tests/test_threads.py", "tests/test_seeking.py"]
SANITIZER_ERROR = re.compile(r"ERROR: (Address|Undefined|Leak)Sanitizer|runtime error:")


def build_sanitized(place, version, exe):
    log = os.path.join(LOGS, "sanitizer-build.log")
    open(log, "w").close()
    # A venv of its own: the plain run of this interpreter installs into its
    # own at the same time.
    python = make_venv(place, exe, version, log, name=version + "-sanitize")
    build_dir = os.path.join(BUILD, "sanitize", version)
    cmake_build(place, python, build_dir, log, ["-DTAVLIN_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    stage = os.path.join(build_dir, "stage")
    shutil.rmtree(stage, ignore_errors=True)
    cmake_install(place, build_dir, stage, log)
    runtimes = [sanitizer_runtime("libasan.so"), sanitizer_runtime("libubsan.so")]
    if not all(runtimes):
        raise StepFailed("sanitizer runtimes not found")
    return python, stage, runtimes


def sanitizer_env(build_dir, runtimes, asan_options):
    return {
        # The sanitized module comes first on the path.
        "PYTHONPATH": build_dir,
        "TAVLIN_EXPECT_BUILD": build_dir,
        "LD_PRELOAD": ":".join(runtimes),
        "ASAN_OPTIONS": asan_options + ":halt_on_error=1:abort_on_error=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    }


def test_sanitized(place, build, pytest_extra):
    started = time.time()
    python, build_dir, runtimes = build.result()
    log = os.path.join(LOGS, "sanitizers.log")
    open(log, "w").close()
    env = sanitizer_env(build_dir, runtimes, "detect_leaks=0")
    passed, failed, skipped = pytest_run(place, python, "sanitize", log, extra_env=env, extra=pytest_extra)
    with open(log) as f:
        if SANITIZER_ERROR.search(f.read()):
            failed = max(failed, 1)
    return Outcome(passed, failed, skipped, time.time() - started)


def module_leaks(report_dir):
    """Leak reports whose allocation stack passes through the module's own
    code. The interpreter leaks by design at exit (interned texts, caches);
    those reports are left out, never the module's."""
    ours = re.compile(re.escape(os.path.join(ROOT, "src") + os.sep) + r"|tavlin\.cpython|tavlin::")
    found, errors = [], []
    for name in sorted(os.listdir(report_dir)):
        with open(os.path.join(report_dir, name), errors="replace") as f:
            text = f.read()
        if SANITIZER_ERROR.search(text.replace("ERROR: LeakSanitizer", "")):
            errors.append(name)
        for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
            # An interned text is the interpreter's even when the module
            # named it (an attribute set at import): it outlives its owner.
            if (block.lstrip().startswith(("Direct leak", "Indirect leak")) and ours.search(block)
                    and "PyUnicode_InternFromString" not in block):
                found.append(block.strip())
    return found, errors


def test_sanitized_leaks(place, build, pytest_extra):
    started = time.time()
    python, build_dir, runtimes = build.result()
    log = os.path.join(LOGS, "leaks.log")
    open(log, "w").close()
    report_dir = os.path.join(BUILD, "leak-reports")
    shutil.rmtree(report_dir, ignore_errors=True)
    os.makedirs(report_dir)
    env = sanitizer_env(build_dir, runtimes,
                        "detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=12")
    # Every object a malloc block that the leak checker sees; reports go to
    # files, one per process, and are sorted out below.
    env["PYTHONMALLOC"] = "malloc"
    env["LSAN_OPTIONS"] = "exitcode=0:log_path=" + os.path.join(report_dir, "lsan")
    passed, failed, skipped = pytest_run(place, python, "leaks", log, extra_env=env, extra=pytest_extra,
                                         paths=LEAK_CHECK_FILES)
    leaks, errors = module_leaks(report_dir)
    with open(log, "a") as out:
        out.write("\n%d leak report(s) through the module's code; sanitizer errors in: %s\n"
                  % (len(leaks), ", ".join(errors) or "none"))
        for block in leaks:
            out.write("\n" + block + "\n")
    with open(log) as f:
        if SANITIZER_ERROR.search(f.read().replace("ERROR: LeakSanitizer", "")):
            errors.append("leaks.log")
    if leaks or errors:
        failed += 1
    return Outcome(passed, failed, skipped, time.time() - started)


# --- the Debian unstable root -----------------------------------------------

def prepare_root(root):
    """Checks the cached root, or makes it; Missing when that cannot be done."""
    log = os.path.join(LOGS, "sid-root.log")
    open(log, "w").close()
    started = time.time()
    try:
        root.prepare(log, run=run)
    except debian_root.Unavailable as exc:
        raise Missing(str(exc))
    place = InRoot(root)
    versions = {}
    for version in debian_root.VERSIONS:
        out = place.run(["python" + version, "-c", "import platform; print(platform.python_version())"],
                        log, capture=True, check=False)
        versions[version] = out.strip()
    if root.made:
        note = "made in %.0fs, %.0f MB, in %s" % (root.seconds, (root.size or 0) / 1e6, root.path)
    else:
        note = "checked in %.1fs, in %s" % (time.time() - started, root.path)
    outcome = Outcome(0, 0, 0, time.time() - started, status="made" if root.made else "reused", note=note,
                      label="%s (CPython %s)" % (debian_root.LABEL, ", ".join(versions.values())))
    outcome.versions = versions
    return outcome


def in_root(prepared, root, job, *args):
    """Runs `job` inside the root once it is ready."""
    try:
        versions = prepared.result().versions
    except (Missing, StepFailed) as exc:
        raise Missing("no %s: %s" % (debian_root.LABEL, exc))
    return job(InRoot(root), versions, *args)


def root_interpreter(place, versions, version, pytest_extra):
    if not versions.get(version):
        raise Missing("the root has no python%s" % version)
    outcome = test_interpreter(place, version, "python" + version, pytest_extra, name=version + "-sid")
    outcome.label = "Python %s%s" % (versions[version], place.where)
    return outcome


def root_cpp(place, versions):
    return test_cpp(place, name="cpp-sid")


def test_docs(python_exe):
    """The documentation build on the newest interpreter: the pages with
    warnings as errors, then every example in them; one passed per example."""
    log = os.path.join(LOGS, "docs.log")
    started = time.time()
    with open(log, "w") as out:
        try:
            proc = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "build_docs.py"),
                                   "--python", python_exe], stdout=out, stderr=subprocess.STDOUT,
                                  cwd=ROOT, timeout=1800)
        except subprocess.TimeoutExpired:
            raise StepFailed("the documentation build took over 30 minutes (log: %s)" % os.path.relpath(log, ROOT))
    m = re.search(r"^(\d+) examples passed, (\d+) failed$", tail(log, 5), re.M)
    passed, failed = (int(m.group(1)), int(m.group(2))) if m else (0, 1)
    if proc.returncode != 0 and failed == 0:
        failed = 1
    return Outcome(passed, failed, 0, time.time() - started)


def test_types(place, version, exe):
    """stubtest of both packages against what is installed, and mypy
    --strict on the examples, in a venv of their own."""
    log = os.path.join(LOGS, "types.log")
    open(log, "w").close()
    started = time.time()
    name = version + "-types"
    python = make_venv(place, exe, version, log, name)
    install_module(place, python, version, name, log)
    checks = [[python, "-m", "mypy.stubtest", "tavlin", "tavlinx", "--ignore-unused-allowlist",
               "--allowlist", os.path.join(ROOT, "tests", "stubtest_allowlist.txt")],
              [python, "-m", "mypy", "--strict", "--no-incremental", os.path.join(ROOT, "examples")]]
    # Outside the checkout, so that the installed packages are the ones seen.
    failed = sum(place.run(cmd, log, cwd=BUILD, check=False) != 0 for cmd in checks)
    return Outcome(len(checks) - failed, failed, 0, time.time() - started)


# --- the whole run -----------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", metavar="VERSION", help="test one interpreter only (no C++ or sanitizer run)")
    parser.add_argument("--long", action="store_true", help="longer property-based runs")
    parser.add_argument("--no-root", action="store_true",
                        help="leave out the %s (3.14 and 3.15 then show as missing)" % debian_root.LABEL)
    parser.add_argument("--no-emulation", action="store_true",
                        help="leave out the rows of aarch64 and s390x under qemu and the check across platforms")
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:
        cpus = os.cpu_count() or 1
    parser.add_argument("--jobs", type=int, default=max(1, min(4, cpus)))
    args = parser.parse_args()

    os.makedirs(LOGS, exist_ok=True)
    if args.long:
        os.environ["TAVLIN_HYPOTHESIS_PROFILE"] = "long"
    pytest_extra = []
    if shutil.which("g++") is None and shutil.which("apt-get"):
        say("g++ is missing: installing Debian's g++")
        apt_install(["g++"], os.path.join(LOGS, "tools.log"))
    host = Host(tool_dir(os.path.join(LOGS, "tools.log")))

    wanted = [args.only] if args.only else VERSIONS
    found, missing, from_root = {}, [], []
    for version in wanted:
        hit = find_interpreter(version)
        if hit:
            found[version] = hit
        elif version in debian_root.VERSIONS and not args.no_root:
            from_root.append(version)
        else:
            missing.append(version)
    say("interpreters: " + ", ".join("%s (%s)" % (v, found[v][1]) for v in sorted(found, key=version_key))
        + ("; from the %s: %s" % (debian_root.LABEL, ", ".join(from_root)) if from_root else "")
        + ("; missing: " + ", ".join(missing) if missing else ""))

    root = debian_root.Root()
    jobs = []  # (label, log name, future)
    started = time.time()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs)
    try:
        if from_root:
            # Making the root takes a minute of mostly waiting for the
            # network: it starts first and overlaps the machine's own jobs.
            prepared = pool.submit(prepare_root, root)
            jobs.append((debian_root.LABEL, "sid-root", prepared))
        if not args.only:
            jobs.append(("C++ unit tests", "cpp", pool.submit(test_cpp, host)))
        if not args.only and found:
            jobs.append(("docs", "docs", pool.submit(test_docs, found[max(found, key=version_key)][0])))
        sanitized = []
        if not args.only and found:
            newest = max(found, key=version_key)
            label = "Python %s, sanitizers" % found[newest][1]
            # The longest job starts first; both sanitizer runs share one build.
            build = pool.submit(build_sanitized, host, newest, found[newest][0])
            sanitized.append((label + ", leak check", "leaks",
                              pool.submit(test_sanitized_leaks, host, build, pytest_extra)))
        if not args.only:
            platform_rows.add_rows(pool, jobs, args, found, pytest_extra)
        for version in sorted(found, key=version_key):
            jobs.append(("Python %s" % found[version][1], "python" + version,
                         pool.submit(test_interpreter, host, version, found[version][0], pytest_extra)))
        for version in from_root:
            jobs.append(("Python %s%s" % (version, InRoot.where), "python%s-sid" % version,
                         pool.submit(in_root, prepared, root, root_interpreter, version, pytest_extra)))
        if from_root and not args.only:
            jobs.append(("C++ unit tests%s" % InRoot.where, "cpp-sid",
                         pool.submit(in_root, prepared, root, root_cpp)))
        if not args.only and found:
            jobs.append(("Python %s, types" % found[newest][1], "types",
                         pool.submit(test_types, host, newest, found[newest][0])))
        if sanitized:
            sanitized.insert(0, (label, "sanitizers", pool.submit(test_sanitized, host, build, pytest_extra)))
        jobs += sanitized
        rows = []  # label, result, passed, failed, skipped, note, log name, seconds
        for name, log_name, future in jobs:
            try:
                o = future.result()
                status = o.status or ("ok" if o.failed == 0 else "FAILED")
                rows.append((o.label or name, status, o.passed, o.failed, o.skipped,
                             o.note or "%.0fs" % o.seconds, log_name, o.seconds))
            except Missing as exc:
                rows.append((name, "missing", 0, 0, 0, str(exc), log_name, 0))
            except StepFailed as exc:
                rows.append((name, "FAILED", 0, 1, 0, str(exc), log_name, 0))
            say("finished: %s" % rows[-1][0])
    except BaseException:
        # Interrupted (Ctrl-C, or SIGTERM and SIGHUP turned into the same):
        # every command still running ends with its children, and no job
        # starts another.
        stop_everything()
        raise
    finally:
        pool.shutdown(wait=True)
        root.close()
        platform_rows.close_roots()
    wall = time.time() - started

    for version in missing:
        why = "not on this machine" + (", and --no-root" if version in debian_root.VERSIONS else "")
        rows.append(("Python %s" % version, "missing", 0, 0, 0, why, None, 0))

    for row in rows:
        if row[1] == "FAILED" and row[6]:
            say("\n--- end of log for %s ---\n%s" % (row[0], tail(os.path.join(LOGS, row[6] + ".log"))))

    width = max(len(r[0]) for r in rows)
    say("\n%-*s  %-7s %7s %7s %7s  %s" % (width, "run", "result", "passed", "failed", "skipped", "time / note"))
    for r in rows:
        say("%-*s  %-7s %7d %7d %7d  %s" % (width, r[0], r[1], r[2], r[3], r[4], r[5]))
    root_seconds = sum(r[7] for r in rows if debian_root.LABEL in r[0])
    if root_seconds:
        say("the %s's jobs: %.0fs of the run's work; the whole run: %.0fs"
            % (debian_root.LABEL, root_seconds, wall))
    total_passed = sum(r[2] for r in rows)
    total_failed = sum(r[3] for r in rows)
    say("%d passed, %d failed" % (total_passed, total_failed))
    return 1 if total_failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        say("interrupted: every command stopped")
        sys.exit(130)
