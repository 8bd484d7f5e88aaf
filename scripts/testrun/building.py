"""Virtual environments, the test suite's requirements, and the builds."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import xml.etree.ElementTree as ET

from testrun import BUILD, ROOT, pins
from testrun.commands import StepFailed, apt_install, run, say

# Every build here fails on a warning; users' builds never do.
WERROR = "TAVLIN_WERROR=ON"

# What the test suite installs, per package: the release each interpreter
# takes where the newest does not serve it (the last one for the oldest
# interpreters, whose pip does not always pick it by itself), or None where
# the package is not to be installed at all (its tests then skip, naming
# the reason). An interpreter not named takes the release pinned in
# tests/constraints.txt (pins.py), or with --newest the newest. A new
# dependency is one line, as in "numpy": {"3.6": "1.19.5", "3.7": "1.21.6"},
# and a run with --pin.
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
    # numpy's conventions as the libraries built on them use them: the
    # qmc engines, clone and pickling of estimators.
    "scipy": {"3.6": "1.5.4", "3.7": "1.7.3"},
    "scikit-learn": {"3.6": "0.24.2", "3.7": "1.0.2"},
    # replicate's long table of results.
    "pandas": {"3.6": "1.1.5", "3.7": "1.3.5"},
    # replicate's engines beyond Dask: loky, and MPI (built against the
    # system's Open MPI where PyPI has no wheel: the last release for 3.6
    # and 3.7 is a source release).
    "joblib": {},
    "mpi4py": {"3.6": "4.0.3", "3.7": "4.0.3"},
}

# What an MPI engine's tests run on, and what builds mpi4py from source.
MPI_PACKAGES = ["openmpi-bin", "libopenmpi-dev"]


def build_requirements():
    """pyproject.toml's build requirements, markers and all. The test venvs
    hold them too, so that --pin pins the build backend that pip fetches
    for `pip install .` in an isolated environment of its own."""
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        block = re.search(r"^requires = \[(.*?)^\]", f.read(), re.M | re.S).group(1)
    return re.findall(r'^\s*"([^"]+)",', block, re.M)


# The oldest numpy tavlinx supports (pyproject's numpy extra says the same),
# on an interpreter its wheels serve: the suite's numpy files run against it
# in a row of their own, with the test tools and the peers this interpreter
# takes otherwise.
OLDEST_NUMPY = ("3.7", "1.19.0")
OLDEST_NUMPY_PEERS = ("pytest", "hypothesis", "pytest-timeout", "scipy", "scikit-learn")


def oldest_numpy_requirements():
    """pip's requirement list for the oldest numpy's row."""
    version, release = OLDEST_NUMPY
    pins = [r for r in test_requirements(version) if re.split(r"[=\[]", r)[0] in OLDEST_NUMPY_PEERS]
    return pins + ["numpy==" + release]


def test_requirements(version):
    """pip's requirement list for the test suite on CPython `version`
    ("3.12"): the same for the venvs on this machine and in the root."""
    reqs = build_requirements()
    for package, releases in TEST_REQUIREMENTS.items():
        if version not in releases:
            reqs.append(package)
        elif releases[version] is not None:
            reqs.append("%s==%s" % (package, releases[version]))
    return reqs


def pip_install(place, python, log, requirements, extra_env=None, **kw):
    """pip installs `requirements` at the pinned versions (see pins.py)."""
    env = dict(pins.build_environment(requirements), **(extra_env or {}))
    cmd = [python, "-m", "pip", "install", "-q", "--disable-pip-version-check"] + pins.pip_options(requirements)
    place.run(cmd + requirements, log, extra_env=env, **kw)
    # The project itself goes in without its dependencies: what the venv
    # holds besides was checked when it was installed.
    wrong = [] if "--no-deps" in requirements else pins.unpinned(os.path.dirname(os.path.dirname(python)), requirements)
    if wrong:
        raise StepFailed("not pinned in tests/constraints.txt (run with --newest --pin): " + ", ".join(wrong))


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
        run(
            [
                os.path.join(bin_dir, "python"),
                "-m",
                "pip",
                "install",
                "-q",
                "--disable-pip-version-check",
            ]
            + pins.pip_options()
            + [
                "cmake",
                "ninja",
            ],
            log,
        )
    return bin_dir


def ensure_mpi(place, requirements, log):
    """Debian's Open MPI on this machine, for a venv that installs mpi4py
    (the roots list it among their packages)."""
    if not getattr(place, "on_host", False) or not any(r.split("=")[0] == "mpi4py" for r in requirements):
        return
    if shutil.which("mpiexec") and shutil.which("mpicc"):
        return
    say("Open MPI is missing: installing Debian's %s" % " and ".join(MPI_PACKAGES))
    apt_install(MPI_PACKAGES, log)


def make_venv(place, exe, version, log, name, requirements=None):
    """The venv build/test/venvs/`name` of `exe`, holding `requirements`
    (by default the test suite's); returns its python."""
    requirements = test_requirements(version) if requirements is None else requirements
    ensure_mpi(place, requirements, log)
    venv = os.path.join(BUILD, "venvs", name)
    python = os.path.join(venv, "bin", "python")
    if not place.has_python(python, version):
        place.run([exe, "-m", "venv", "--clear", venv], log)
    if version == "3.6":
        # The README's pip upgrade: backend-path needs pip 20 or newer. Named
        # as the newest pip for 3.6, since pip 18 behind an extra index that
        # is a local directory takes the newest release whatever Python it
        # needs.
        pip_install(place, python, log, ["pip>=21,<22"])
    pip_install(place, python, log, requirements)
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
    place.run(
        [cmake, "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-D" + WERROR]
        + (["-DPython_EXECUTABLE=" + python] if python else [])
        + list(extra),
        log,
    )
    place.run([cmake, "--build", build_dir], log)
    check_werror(build_dir)


def cmake_install(place, build_dir, prefix, log):
    """Installs both packages as a wheel would lay them out."""
    place.run([place.tool("cmake"), "--install", build_dir, "--prefix", prefix], log)


def install_module(place, python, version, name, log):
    """`pip install .`, as a user installs: through scikit-build-core, or on
    3.6 through the in-tree backend that drives the same CMake files."""
    # A kept build directory makes a second run quick.
    build_dir = os.path.join(BUILD, "skbuild", name)
    # The define goes through the environment, which both backends read:
    # the pip of the oldest interpreters has no --config-settings. The
    # modules keep their symbols (scikit-build-core strips by default), so
    # that tests/test_layout.py can compare what each defines.
    pip_install(
        place,
        python,
        log,
        ["--force-reinstall", "--no-deps", ROOT],
        extra_env={"SKBUILD_BUILD_DIR": build_dir, "SKBUILD_CMAKE_DEFINE": WERROR, "SKBUILD_INSTALL_STRIP": "false"},
    )
    check_werror(build_dir)


def junit_counts(path):
    """(passed, failed, skipped) of a JUnit XML report (pytest's, GoogleTest's)."""
    root = ET.parse(path).getroot()
    suites = [root] if root.tag == "testsuite" else list(root)
    total = failed = skipped = 0
    for s in suites:
        total += int(s.get("tests", 0))
        failed += int(s.get("failures", 0)) + int(s.get("errors", 0))
        skipped += int(s.get("skipped", 0))
    return total - failed - skipped, failed, skipped


def pytest_run(place, python, name, log, extra_env=None, paths=("tests",), cwd=ROOT):
    """Runs pytest on `paths`; (passed, failed, skipped), a crash counting
    as one failure."""
    xml = os.path.join(BUILD, "junit-%s.xml" % name)
    if os.path.exists(xml):
        os.remove(xml)
    # -X dev and -W error: warnings the module emits are seen as errors.
    # attrs warns that it will drop 3.6; that is the test tools' business.
    cmd = [
        python,
        "-X",
        "dev",
        "-W",
        "error",
        "-W",
        "ignore::DeprecationWarning:attr",
        "-m",
        "pytest",
        "-q",
        "-p",
        "no:cacheprovider",
        "--junitxml=" + xml,
    ] + list(paths)
    rc = place.run(cmd, log, extra_env=extra_env, check=False, cwd=cwd)
    if not os.path.exists(xml):
        raise StepFailed("pytest exited with %d before reporting (log: %s)" % (rc, os.path.relpath(log, ROOT)))
    passed, failed, skipped = junit_counts(xml)
    if rc != 0 and failed == 0:
        failed = 1  # a crash or an error outside any test
    return passed, failed, skipped
