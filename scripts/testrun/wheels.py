"""The rows for what users install without a compiler: the wheels (built by
scripts/build_wheels.py, with warnings as errors), each tested as installed,
and the sdist built and installed in fresh venvs.

- wheels: the x86-64 wheels of the oldest and the newest interpreter
  (--all-wheels: every CPython 3.6-3.15 on x86-64 and aarch64) and the
  sdist, with auditwheel, their contents, their metadata and twine check:
  one passed per check.
- wheel-oldest, wheel-newest: the Python suite against a wheel that pip
  installed with --no-index --only-binary :all: from the wheel directory,
  where no compiler can run (no_compiler.py covers every compiler on PATH,
  in a mount namespace of its own). The oldest interpreter is this
  machine's, the newest the Debian unstable root's, so one wheel also runs
  on a C library other than the one it was built beside. They are the
  interpreters the rest of the suite tests; only the compilers are gone,
  which is what a user's machine without build tools lacks.
- wheel-arm64: the aarch64 wheel of the arm64 root's CPython, installed
  the same way in that root under qemu, with the emulated rows' test files.
- sdist: a fresh venv of the oldest interpreter (the in-tree backend) and of
  the newest of this machine (scikit-build-core), pip install of the sdist,
  and the tests of what was installed.
"""

import glob
import os
import shutil
import sys
import time

from testrun import BUILD, ROOT, interpreters, roots
from testrun.building import WERROR, check_werror, make_venv, pip_install, pytest_run, test_requirements
from testrun.commands import Missing, StepFailed, fresh_log, say
from testrun.jobs import Outcome

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NO_COMPILER = os.path.join(SCRIPTS, "no_compiler.py")
WHEELHOUSE = os.path.join(BUILD, "wheelhouse")
# The sdist rows run the tests of the installed package's form; the whole
# suite runs against the wheels and the tree's own builds.
SDIST_TESTS = ["tests/test_version.py", "tests/test_module.py", "tests/test_kernels.py"]

CHECK_NO_COMPILER = (
    "import shutil, subprocess, sys\n"
    "found = [c for c in ('cc', 'c++', 'gcc', 'g++', 'clang') if shutil.which(c)]\n"
    "ran = [c for c in found if subprocess.run([c, '--version'], stdout=subprocess.DEVNULL,"
    " stderr=subprocess.DEVNULL).returncode == 0]\n"
    "sys.exit('a compiler runs here: %s' % ', '.join(ran) if ran else 0)\n"
)


def build_wheels_module():
    if SCRIPTS not in sys.path:
        sys.path.insert(0, SCRIPTS)
    import build_wheels

    return build_wheels


class NoCompiler:
    """A place (this machine or a root) whose commands run with every
    compiler covered; `python` runs no_compiler.py there."""

    def __init__(self, place, python):
        self.place, self.python = place, python
        self.where = place.where

    def run(self, cmd, log, **kw):
        return self.place.run([self.python, NO_COMPILER, "--"] + list(cmd), log, **kw)

    def has_python(self, python, version):
        return self.place.has_python(python, version)

    def tool(self, name):
        return self.place.tool(name)


# --- which interpreters ----------------------------------------------------------


def root_versions(run):
    """{version: release} of the unstable root, or {} where it is not used."""
    if run.args.no_root or all(v in run.found for v in roots.VERSIONS):
        return {}
    try:
        return {v: r for v, r in run.in_root()[1].items() if r}
    except Missing:
        return {}


def oldest(run):
    if not run.found:
        raise Missing("no CPython 3.6-3.15 on this machine")
    return min(run.found, key=interpreters.version_key)


def newest_anywhere(run):
    """(version, True when it is the root's)."""
    here = run.newest()
    there = root_versions(run)
    best = max([here] + list(there), key=interpreters.version_key)
    return best, best not in run.found


# --- building ------------------------------------------------------------------------


def build(run):
    """Builds what the rows test (or everything, --all-wheels); Outcome
    with one passed per check."""
    bw = build_wheels_module()
    started = time.time()
    if run.args.all_wheels:
        versions, arches = bw.VERSIONS, bw.ARCHES
    else:
        versions, arches = sorted({oldest(run), newest_anywhere(run)[0]}, key=interpreters.version_key), ["x86_64"]
    log = fresh_log("wheels")
    try:
        rows, failed = bw.build(versions, arches, WHEELHOUSE, werror=True, sdist=True, jobs=2, log=log, say=say)
    except bw.Failed as exc:
        raise StepFailed(str(exc))
    with open(log, "a") as out:
        for what, result, note in rows:
            out.write("%s: %s, %s\n" % (what, result, note))
    bad = [r for r in rows if r[1] != "ok"]
    wheels = sum(1 for r in rows if r[1] == "ok" and r[0].startswith("cp"))
    note = "%d wheels (%s), %.0fs" % (wheels, ", ".join(arches), time.time() - started)
    if bad:
        note = "; ".join("%s: %s" % (r[0], r[2]) for r in bad)
    return Outcome(len(rows) - len(bad), len(bad), 0, time.time() - started, note=note)


def built(run):
    return run.shared("wheels", build)


def wheels(run, item):
    return built(run)


def find_wheel(version, arch="x86_64"):
    tag = "cp" + version.replace(".", "")
    found = glob.glob(os.path.join(WHEELHOUSE, "tavlin-*-%s-%s*-manylinux*_%s.whl" % (tag, tag, arch)))
    if len(found) != 1:
        raise StepFailed("no %s wheel for %s was built (see the wheels row)" % (tag, arch))
    return found[0]


def own_wheel(run, version, arch):
    """The wheel of `version` for `arch`, built for this row: a wheel left
    from an earlier run may hold older code (the build is incremental)."""
    bw = build_wheels_module()
    log = fresh_log("wheels-%s-%s" % (arch, version))
    try:
        rows, failed = bw.build([version], [arch], WHEELHOUSE, werror=True, sdist=False, jobs=1, log=log, say=say)
    except bw.Failed as exc:
        raise StepFailed(str(exc))
    if failed:
        raise StepFailed("; ".join("%s: %s" % (r[0], r[2]) for r in rows if r[1] != "ok"))
    return find_wheel(version, arch)


# --- testing as installed ------------------------------------------------------------


def wheel_label(wheel):
    """ "wheel cp36m manylinux_2_17_x86_64" for the table."""
    parts = os.path.basename(wheel)[: -len(".whl")].split("-")
    return "wheel %s %s" % (parts[3], parts[4].split(".")[0])


def site_packages(name):
    found = glob.glob(os.path.join(BUILD, "venvs", name, "lib", "python*", "site-packages"))
    if len(found) != 1:
        raise StepFailed("no site-packages in the venv %s" % name)
    return found[0]


def install_wheel(place, python, wheel, name, log):
    """pip installs `wheel` from the wheel directory alone, where no
    compiler runs, and checks that the installed tavlin is that wheel."""
    bw = build_wheels_module()
    bare = NoCompiler(place, python)
    bare.run([python, "-c", CHECK_NO_COMPILER], log)
    pip_install(
        bare,
        python,
        log,
        [
            "--force-reinstall",
            "--no-deps",
            "--no-index",
            "--only-binary",
            ":all:",
            "--find-links",
            os.path.dirname(wheel),
            "tavlin==" + bw._wheel.version(ROOT),
        ],
    )
    site = site_packages(name)
    with open(glob.glob(os.path.join(site, "tavlin-*.dist-info", "WHEEL"))[0]) as f:
        tags = [line.split(":", 1)[1].strip() for line in f if line.startswith("Tag:")]
    wanted = bw._wheel.expand_tag(os.path.basename(wheel)[: -len(".whl")].split("-", 2)[2])
    if sorted(tags) != sorted(wanted):
        raise StepFailed("the installed tavlin is not %s (tags %s)" % (os.path.basename(wheel), tags))
    return bare, site


def installed(run, place, version, exe, name, paths=("tests",), requirements=None):
    started = time.time()
    built(run)
    wheel = find_wheel(version)
    log = fresh_log(name)
    # The test tools come from the index as for every row; only tavlin
    # itself is under test here.
    python = make_venv(place, exe, version, log, name, requirements)
    bare, site = install_wheel(place, python, wheel, name, log)
    counts = pytest_run(bare, python, name, log, paths=paths, extra_env={"TAVLIN_EXPECT_BUILD": site})
    return Outcome(
        *counts,
        seconds=time.time() - started,
        label="Python %s%s, %s, no compiler" % (version, place.where, wheel_label(wheel)),
    )


def wheel_oldest(run, item):
    version = oldest(run)
    return installed(run, run.host, version, run.found[version][0], "wheel-" + version)


def wheel_newest(run, item):
    version, in_root = newest_anywhere(run)
    if version == oldest(run):
        raise Missing("the oldest interpreter is the newest: see wheel-oldest")
    if in_root:
        place, _ = run.in_root()
        return installed(run, place, version, "python" + version, "wheel-%s-sid" % version)
    return installed(run, run.host, version, run.found[version][0], "wheel-" + version)


def wheel_arm64(run, item):
    """The aarch64 wheel of the arm64 root's CPython, installed there where
    no compiler runs, with the emulated rows' test files."""
    from testrun import platforms

    started = time.time()
    log = fresh_log("wheel-arm64")
    root = platforms.emulated_root("arm64", log)
    place = platforms.Emulated(root)
    version = ".".join(root.python_version.split(".")[:2])
    wheel = own_wheel(run, version, "aarch64")
    name = "wheel-arm64"
    venv = os.path.join(BUILD, "venvs", name)
    python = os.path.join(venv, "bin", "python")
    if not place.has_python(python, version):
        place.run(["python3", "-m", "venv", "--clear", venv], log)
    pip_install(place, python, log, platforms.EMULATED_REQUIREMENTS + ["numpy"])
    bare, site = install_wheel(place, python, wheel, name, log)
    workers = platforms.xdist_workers(run)
    counts = pytest_run(
        bare,
        python,
        name,
        log,
        extra_env={"TAVLIN_EXPECT_BUILD": site},
        paths=platforms.EMULATED_TESTS + (["-n", str(workers)] if workers > 1 else []),
    )
    return Outcome(
        *counts,
        seconds=time.time() - started,
        label="Python %s%s, %s, no compiler" % (root.python_version, place.where, wheel_label(wheel)),
    )


# --- the sdist ---------------------------------------------------------------------------


def sdist(run, item):
    """A fresh venv per interpreter, pip install of the sdist (warnings as
    errors, as for every build here), and the tests of what was installed."""
    started = time.time()
    built(run)
    found = glob.glob(os.path.join(WHEELHOUSE, "tavlin-*.tar.gz"))
    if len(found) != 1:
        raise StepFailed("no sdist was built (see the wheels row)")
    log = fresh_log("sdist")
    versions = sorted({oldest(run), run.newest()}, key=interpreters.version_key)
    totals = [0, 0, 0]
    for version in versions:
        name = "sdist-" + version
        shutil.rmtree(os.path.join(BUILD, "venvs", name), ignore_errors=True)
        # The test tools alone: what is tested is the install.
        tools = [r for r in test_requirements(version) if r.startswith(("pytest", "hypothesis"))]
        python = make_venv(run.host, run.found[version][0], version, log, name, tools)
        build_dir = os.path.join(BUILD, "sdist-build", version)
        shutil.rmtree(build_dir, ignore_errors=True)
        pip_install(
            run.host,
            python,
            log,
            ["--no-deps", found[0]],
            extra_env={"SKBUILD_BUILD_DIR": build_dir, "SKBUILD_CMAKE_DEFINE": WERROR},
        )
        check_werror(build_dir)
        counts = pytest_run(
            run.host, python, name, log, paths=SDIST_TESTS, extra_env={"TAVLIN_EXPECT_BUILD": site_packages(name)}
        )
        totals = [a + b for a, b in zip(totals, counts)]
    return Outcome(
        *totals,
        seconds=time.time() - started,
        label="%s, fresh venvs of Python %s" % (os.path.basename(found[0]), ", ".join(versions)),
    )
