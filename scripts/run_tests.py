#!/usr/bin/env python3
"""Builds tavlin for every CPython 3.6-3.13 on this machine and runs the
whole test suite: the C++ unit tests once, the Python tests on each
interpreter, and the Python tests again under address and undefined-behaviour
sanitizers on one interpreter.

Prints a table of what ran and ends with the line "N passed, N failed".
Exit status is non-zero when anything failed.

    python3 scripts/run_tests.py              # everything
    python3 scripts/run_tests.py --only 3.11  # one interpreter, no extras
    python3 scripts/run_tests.py --long       # longer property-based runs
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import threading
import time
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "test")
LOGS = os.path.join(BUILD, "logs")
VERSIONS = ["3.%d" % minor for minor in range(6, 14)]
# scikit-build-core serves 3.7 and newer; older interpreters are built by
# CMake directly from the same CMakeLists.txt.
FIRST_BACKEND_VERSION = (3, 7)
# The last releases of the test tools for the oldest interpreters, whose pip
# does not always pick them by itself.
TEST_TOOLS = {
    "3.6": ["pytest==7.0.1", "hypothesis==6.31.6", "pytest-timeout==2.1.0"],
    "3.7": ["pytest==7.4.4", "hypothesis==6.79.4", "pytest-timeout==2.2.0"],
}
DEFAULT_TEST_TOOLS = ["pytest", "hypothesis", "pytest-timeout"]
# What the replication tests and the example use where it installs: pip
# picks the last release each interpreter runs.
OPTIONAL_TEST_TOOLS = ["dask[distributed]", "tqdm", "matplotlib"]

print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


class StepFailed(Exception):
    pass


def run(cmd, log, env=None, cwd=ROOT, check=True):
    with open(log, "a") as out:
        out.write("\n$ %s\n" % " ".join(cmd))
        out.flush()
        proc = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=cwd)
    if check and proc.returncode != 0:
        raise StepFailed("%s exited with %d (log: %s)" % (os.path.basename(cmd[0]), proc.returncode,
                                                         os.path.relpath(log, ROOT)))
    return proc.returncode


def tail(path, lines=40):
    try:
        with open(path) as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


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


def tool_dir(log):
    """A directory holding cmake and ninja, installed into a venv if this
    interpreter does not have them."""
    scripts = sysconfig.get_path("scripts")
    if all(os.path.exists(os.path.join(scripts, t)) for t in ("cmake", "ninja")):
        return scripts
    venv = os.path.join(BUILD, "tools")
    bin_dir = os.path.join(venv, "bin")
    if not all(os.path.exists(os.path.join(bin_dir, t)) for t in ("cmake", "ninja")):
        run([sys.executable, "-m", "venv", venv], log)
        run([os.path.join(bin_dir, "python"), "-m", "pip", "install", "-q",
             "--disable-pip-version-check", "cmake", "ninja"], log)
    return bin_dir


def tool_env(tools):
    env = dict(os.environ)
    env["PATH"] = tools + os.pathsep + env.get("PATH", "")
    # pyenv shims must not pick another interpreter for the build.
    env.pop("PYENV_VERSION", None)
    return env


# --- building and testing ---------------------------------------------------

def make_venv(exe, version, log, name=None):
    venv = os.path.join(BUILD, "venvs", name or version)
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        run([exe, "-m", "venv", venv], log)
    if version == "3.6":
        # pip 18 takes the newest releases whatever Python they need.
        run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "pip>=21,<22"], log)
    run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
        + TEST_TOOLS.get(version, DEFAULT_TEST_TOOLS) + OPTIONAL_TEST_TOOLS, log)
    return python


def cmake_build(python, build_dir, tools, log, extra=()):
    env = tool_env(tools)
    cmake = os.path.join(tools, "cmake")
    run([cmake, "-S", ROOT, "-B", build_dir, "-G", "Ninja",
         "-DPython_EXECUTABLE=" + python] + list(extra), log, env=env)
    run([cmake, "--build", build_dir], log, env=env)


def install_module(python, version, tools, log):
    if version_key(version) >= FIRST_BACKEND_VERSION:
        env = tool_env(tools)
        # A kept build directory makes a second run quick.
        env["SKBUILD_BUILD_DIR"] = os.path.join(BUILD, "skbuild", version)
        run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
             "--force-reinstall", "--no-deps", ROOT], log, env=env)
        return
    build_dir = os.path.join(BUILD, "direct", version)
    cmake_build(python, build_dir, tools, log, ["-DCMAKE_BUILD_TYPE=Release"])
    platlib = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                             stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout.strip()
    cmake_install(build_dir, platlib, tools, log)


def cmake_install(build_dir, prefix, tools, log):
    """Installs both packages as a wheel would lay them out."""
    run([os.path.join(tools, "cmake"), "--install", build_dir, "--prefix", prefix], log, env=tool_env(tools))


def junit_counts(path):
    root = ET.parse(path).getroot()
    suites = [root] if root.tag == "testsuite" else list(root)
    total = failed = skipped = 0
    for s in suites:
        total += int(s.get("tests", 0))
        failed += int(s.get("failures", 0)) + int(s.get("errors", 0))
        skipped += int(s.get("skipped", 0))
    return total - failed - skipped, failed, skipped


def pytest_run(python, name, log, env=None, extra=(), paths=("tests",)):
    xml = os.path.join(BUILD, "junit-%s.xml" % name)
    if os.path.exists(xml):
        os.remove(xml)
    # -X dev and -W error: warnings the module emits are seen as errors.
    # attrs warns that it will drop 3.6; that is the test tools' business.
    cmd = [python, "-X", "dev", "-W", "error", "-W", "ignore::DeprecationWarning:attr", "-m", "pytest", "-q", "-p", "no:cacheprovider",
           "--junitxml=" + xml] + list(paths) + list(extra)
    rc = run(cmd, log, env=env, check=False)
    if not os.path.exists(xml):
        raise StepFailed("pytest exited with %d before reporting (log: %s)" % (rc, os.path.relpath(log, ROOT)))
    passed, failed, skipped = junit_counts(xml)
    if rc != 0 and failed == 0:
        failed = 1  # a crash or an error outside any test
    return passed, failed, skipped


def test_interpreter(version, exe, tools, pytest_extra):
    log = os.path.join(LOGS, "python%s.log" % version)
    open(log, "w").close()
    started = time.time()
    python = make_venv(exe, version, log)
    install_module(python, version, tools, log)
    result = pytest_run(python, version, log, extra=pytest_extra)
    return result + (time.time() - started,)


def gtest_available(tools, log):
    build_dir = os.path.join(BUILD, "cpp")
    env = tool_env(tools)
    rc = run([os.path.join(tools, "cmake"), "-S", ROOT, "-B", build_dir, "-G", "Ninja",
              "-DTAVLIN_BUILD_MODULE=OFF", "-DTAVLIN_BUILD_TESTS=ON"], log, env=env, check=False)
    return rc == 0


def install_gtest(log):
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    apt = sudo + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get"]
    if run(apt + ["install", "-y", "-q", "libgtest-dev"], log, check=False) != 0:
        run(apt + ["update", "-q"], log)
        run(apt + ["install", "-y", "-q", "libgtest-dev"], log)


def test_cpp(tools):
    log = os.path.join(LOGS, "cpp.log")
    open(log, "w").close()
    started = time.time()
    if not gtest_available(tools, log):
        say("GoogleTest is missing: installing Debian's libgtest-dev")
        install_gtest(log)
        shutil.rmtree(os.path.join(BUILD, "cpp"), ignore_errors=True)
        if not gtest_available(tools, log):
            raise StepFailed("GoogleTest not found after installing it (log: %s)" % os.path.relpath(log, ROOT))
    build_dir = os.path.join(BUILD, "cpp")
    run([os.path.join(tools, "cmake"), "--build", build_dir], log, env=tool_env(tools))
    xml = os.path.join(BUILD, "gtest.xml")
    rc = run([os.path.join(build_dir, "tavlin_cpp_tests"), "--gtest_output=xml:" + xml], log, check=False)
    if not os.path.exists(xml):
        raise StepFailed("C++ tests exited with %d before reporting" % rc)
    passed, failed, skipped = junit_counts(xml)
    if rc != 0 and failed == 0:
        failed = 1
    return passed, failed, skipped, time.time() - started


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


def build_sanitized(version, exe, tools):
    log = os.path.join(LOGS, "sanitizer-build.log")
    open(log, "w").close()
    # A venv of its own: the plain run of this interpreter installs into its
    # own at the same time.
    python = make_venv(exe, version, log, name=version + "-sanitize")
    build_dir = os.path.join(BUILD, "sanitize", version)
    cmake_build(python, build_dir, tools, log, ["-DTAVLIN_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    stage = os.path.join(build_dir, "stage")
    shutil.rmtree(stage, ignore_errors=True)
    cmake_install(build_dir, stage, tools, log)
    runtimes = [sanitizer_runtime("libasan.so"), sanitizer_runtime("libubsan.so")]
    if not all(runtimes):
        raise StepFailed("sanitizer runtimes not found")
    return python, stage, runtimes


def sanitizer_env(build_dir, runtimes, asan_options):
    env = dict(os.environ)
    env.update({
        # The sanitized module comes first on the path.
        "PYTHONPATH": build_dir,
        "TAVLIN_EXPECT_BUILD": build_dir,
        "LD_PRELOAD": ":".join(runtimes),
        "ASAN_OPTIONS": asan_options + ":halt_on_error=1:abort_on_error=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    })
    return env


def test_sanitized(build, pytest_extra):
    started = time.time()
    python, build_dir, runtimes = build.result()
    log = os.path.join(LOGS, "sanitizers.log")
    open(log, "w").close()
    env = sanitizer_env(build_dir, runtimes, "detect_leaks=0")
    passed, failed, skipped = pytest_run(python, "sanitize", log, env=env, extra=pytest_extra)
    with open(log) as f:
        if SANITIZER_ERROR.search(f.read()):
            failed = max(failed, 1)
    return passed, failed, skipped, time.time() - started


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
            if block.lstrip().startswith(("Direct leak", "Indirect leak")) and ours.search(block):
                found.append(block.strip())
    return found, errors


def test_sanitized_leaks(build, pytest_extra):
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
    passed, failed, skipped = pytest_run(python, "leaks", log, env=env, extra=pytest_extra,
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
    return passed, failed, skipped, time.time() - started


# --- the whole run -----------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", metavar="VERSION", help="test one interpreter only (no C++ or sanitizer run)")
    parser.add_argument("--long", action="store_true", help="longer property-based runs")
    parser.add_argument("--jobs", type=int, default=max(1, min(4, os.cpu_count() or 1)))
    args = parser.parse_args()

    os.makedirs(LOGS, exist_ok=True)
    if args.long:
        os.environ["TAVLIN_HYPOTHESIS_PROFILE"] = "long"
    pytest_extra = []
    tools = tool_dir(os.path.join(LOGS, "tools.log"))

    wanted = [args.only] if args.only else VERSIONS
    found, missing = {}, []
    for version in wanted:
        hit = find_interpreter(version)
        if hit:
            found[version] = hit
        else:
            missing.append(version)
    say("interpreters: " + ", ".join("%s (%s)" % (v, found[v][1]) for v in sorted(found, key=version_key))
        + ("; missing: " + ", ".join(missing) if missing else ""))

    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        if not args.only:
            jobs.append(("C++ unit tests", pool.submit(test_cpp, tools)))
        sanitized = []
        if not args.only and found:
            newest = max(found, key=version_key)
            label = "Python %s, sanitizers" % found[newest][1]
            # The longest job starts first; both sanitizer runs share one build.
            build = pool.submit(build_sanitized, newest, found[newest][0], tools)
            sanitized.append((label + ", leak check", pool.submit(test_sanitized_leaks, build, pytest_extra)))
        for version in sorted(found, key=version_key):
            jobs.append(("Python %s" % found[version][1], pool.submit(test_interpreter, version, found[version][0],
                                                                      tools, pytest_extra)))
        if sanitized:
            sanitized.insert(0, (label, pool.submit(test_sanitized, build, pytest_extra)))
        jobs += sanitized
        rows = []
        for name, future in jobs:
            try:
                passed, failed, skipped, seconds = future.result()
                status = "ok" if failed == 0 else "FAILED"
                rows.append((name, status, passed, failed, skipped, "%.0fs" % seconds))
            except StepFailed as exc:
                rows.append((name, "FAILED", 0, 1, 0, str(exc)))
            say("finished: %s" % name)

    for version in missing:
        rows.append(("Python %s" % version, "missing", 0, 0, 0, "not on this machine"))

    failed_logs = [r for r in rows if r[1] == "FAILED"]
    for name, *_ in failed_logs:
        if name.startswith("C++"):
            key = "cpp"
        elif "leak check" in name:
            key = "leaks"
        elif "sanitizers" in name:
            key = "sanitizers"
        else:
            key = "python" + ".".join(name.split()[1].split(".")[:2])
        say("\n--- end of log for %s ---\n%s" % (name, tail(os.path.join(LOGS, key + ".log"))))

    width = max(len(r[0]) for r in rows)
    say("\n%-*s  %-7s %7s %7s %7s  %s" % (width, "run", "result", "passed", "failed", "skipped", "time / note"))
    for r in rows:
        say("%-*s  %-7s %7d %7d %7d  %s" % (width, r[0], r[1], r[2], r[3], r[4], r[5]))
    total_passed = sum(r[2] for r in rows)
    total_failed = sum(r[3] for r in rows)
    say("%d passed, %d failed" % (total_passed, total_failed))
    return 1 if total_failed else 0


if __name__ == "__main__":
    sys.exit(main())
