"""The test command's rows for what users install without a compiler: the
wheels (built by build_wheels.py, with warnings as errors), each tested as
installed, and the sdist built and installed in a fresh venv.

- "wheels": builds the x86-64 wheels of the oldest and the newest
  interpreter (--all-wheels: every CPython 3.6-3.15 on x86-64 and aarch64)
  and the sdist, with auditwheel, the contents, the metadata and twine
  check, one passed per check.
- "wheel, installed": the Python suite against a wheel that pip installed
  with --no-index --only-binary :all: from the wheel directory, in an
  environment where no compiler can run (no_compiler.py: every compiler on
  PATH covered, in a mount namespace of its own). The oldest interpreter
  runs on this machine, the newest in the Debian unstable root, so one
  wheel is tested under a C library other than the one it was built on.
  The interpreters are those the rest of the suite tests; only the
  compilers are gone, which is what a user's machine without build tools
  lacks.
- "sdist": a fresh venv per interpreter (the oldest, through the in-tree
  backend; the newest, through scikit-build-core), `pip install` of the
  sdist, and the tests that check what was installed.
"""

import glob
import os
import shutil
import sys
import time

import build_wheels
import debian_root

HERE = os.path.dirname(os.path.abspath(__file__))
NO_COMPILER = os.path.join(HERE, "no_compiler.py")
# The sdist rows run the tests of the installed package's form; the whole
# suite runs against the wheels and the tree's own builds.
SDIST_TESTS = ["tests/test_version.py", "tests/test_module.py", "tests/test_kernels.py"]


class NoCompiler:
    """A place (this machine or the root) where commands run with every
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


CHECK_NO_COMPILER = (
    "import shutil, subprocess, sys\n"
    "found = [c for c in ('cc', 'c++', 'gcc', 'g++', 'clang') if shutil.which(c)]\n"
    "ran = [c for c in found if subprocess.run([c, '--version'], stdout=subprocess.DEVNULL,"
    " stderr=subprocess.DEVNULL).returncode == 0]\n"
    "sys.exit('a compiler runs here: %s' % ', '.join(ran) if ran else 0)\n")


def wheel_dir(rt):
    return os.path.join(rt.BUILD, "wheelhouse")


def build_row(rt, versions, arches, prepared=None):
    """Builds the wheels and the sdist; one passed per check."""
    started = time.time()
    if prepared is not None and any(v in debian_root.VERSIONS for v in versions):
        try:
            prepared.result()  # the root's headers of 3.14 and 3.15
        except (rt.Missing, rt.StepFailed) as exc:
            rt.say("wheels: no %s (%s): its interpreters' wheels are not built" % (debian_root.LABEL, exc))
    log = os.path.join(rt.LOGS, "wheels.log")
    open(log, "w").close()
    try:
        rows, failed = build_wheels.build(versions, arches, wheel_dir(rt), werror=True, sdist=True,
                                          jobs=2, log=log, say=rt.say)
    except build_wheels.Failed as exc:
        raise rt.StepFailed(str(exc))
    with open(log, "a") as out:
        for what, result, note in rows:
            out.write("%s: %s, %s\n" % (what, result, note))
    missing = [r for r in rows if r[1] == "missing"]
    bad = [r for r in rows if r[1] == "FAILED"]
    note = "%d wheels for %s, %s" % (sum(1 for r in rows if r[1] == "ok" and r[0].startswith("cp")),
                                     "/".join(arches), "%.0fs" % (time.time() - started))
    if bad:
        note = "; ".join("%s: %s" % (r[0], r[2]) for r in bad)
    elif missing:
        note += "; missing: " + ", ".join(r[0] for r in missing)
    return rt.Outcome(sum(r[1] == "ok" for r in rows), len(bad) + len(missing), 0,
                      time.time() - started, note=note)


def find_wheel(rt, version, arch="x86_64"):
    tag = "cp" + version.replace(".", "")
    found = glob.glob(os.path.join(wheel_dir(rt), "tavlin-*-%s-%s*-manylinux*_%s.whl" % (tag, tag, arch)))
    if len(found) != 1:
        raise rt.StepFailed("no %s wheel for %s was built (see the wheels row)" % (tag, arch))
    return found[0]


def installed_row(rt, place, version, exe, built, name, pytest_extra):
    """The suite against the wheel of `version`, installed where no
    compiler runs."""
    started = time.time()
    built.result()
    wheel = find_wheel(rt, version)
    log = os.path.join(rt.LOGS, "%s.log" % name)
    open(log, "w").close()
    # The test tools come from the index as for every row; only tavlin
    # itself is under test here.
    python = rt.make_venv(place, exe, version, log, name)
    bare = NoCompiler(place, python)
    bare.run([python, "-c", CHECK_NO_COMPILER], log)
    bare.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--force-reinstall",
              "--no-deps", "--no-index", "--only-binary", ":all:", "--find-links", wheel_dir(rt),
              "tavlin==" + build_wheels._wheel.version(rt.ROOT)], log)
    site = glob.glob(os.path.join(rt.BUILD, "venvs", name, "lib", "python*", "site-packages"))
    if len(site) != 1:
        raise rt.StepFailed("no site-packages in the venv %s" % name)
    with open(glob.glob(os.path.join(site[0], "tavlin-*.dist-info", "WHEEL"))[0]) as f:
        tags = [line.split(":", 1)[1].strip() for line in f if line.startswith("Tag:")]
    wanted = build_wheels._wheel.expand_tag(os.path.basename(wheel)[:-len(".whl")].split("-", 2)[2])
    if sorted(tags) != sorted(wanted):
        raise rt.StepFailed("the installed tavlin is not %s (tags %s)" % (os.path.basename(wheel), tags))
    passed, failed, skipped = rt.pytest_run(bare, python, name, log, extra=pytest_extra,
                                            extra_env={"TAVLIN_EXPECT_BUILD": site[0]})
    return rt.Outcome(passed, failed, skipped, time.time() - started,
                      label="Python %s%s, %s, no compiler" % (version, place.where, os.path.basename(wheel)))


def root_installed_row(rt, place, versions, version, built, pytest_extra):
    if not versions.get(version):
        raise rt.Missing("the root has no python%s" % version)
    outcome = installed_row(rt, place, version, "python" + version, built, "wheel-%s-sid" % version,
                            pytest_extra)
    return outcome


def sdist_row(rt, place, interpreters, built):
    """A fresh venv per interpreter, pip install of the sdist (warnings as
    errors, as for every build here), and the tests of what was installed."""
    started = time.time()
    built.result()
    found = glob.glob(os.path.join(wheel_dir(rt), "tavlin-*.tar.gz"))
    if len(found) != 1:
        raise rt.StepFailed("no sdist was built (see the wheels row)")
    log = os.path.join(rt.LOGS, "sdist.log")
    open(log, "w").close()
    passed = failed = skipped = 0
    for version, exe in interpreters:
        name = "sdist-" + version
        shutil.rmtree(os.path.join(rt.BUILD, "venvs", name), ignore_errors=True)
        python = rt.make_venv(place, exe, version, log, name)
        build_dir = os.path.join(rt.BUILD, "sdist-build", version)
        shutil.rmtree(build_dir, ignore_errors=True)
        place.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-deps", found[0]],
                  log, extra_env={"SKBUILD_BUILD_DIR": build_dir, "SKBUILD_CMAKE_DEFINE": rt.WERROR})
        rt.check_werror(build_dir)
        site = glob.glob(os.path.join(rt.BUILD, "venvs", name, "lib", "python*", "site-packages"))[0]
        p, f, s = rt.pytest_run(place, python, name, log, paths=SDIST_TESTS,
                                extra_env={"TAVLIN_EXPECT_BUILD": site})
        passed, failed, skipped = passed + p, failed + f, skipped + s
    return rt.Outcome(passed, failed, skipped, time.time() - started,
                      label="sdist, fresh venvs of Python %s" % ", ".join(v for v, _ in interpreters))


def jobs(rt, pool, host, found, from_root, prepared, root, all_wheels, pytest_extra):
    """The rows, as (label, log name, future), for the run's table."""
    rows = []
    if not found:
        return rows
    versions = build_wheels.VERSIONS if all_wheels else []
    oldest = min(found, key=rt.version_key)
    newest_host = max(found, key=rt.version_key)
    newest = max(list(found) + list(from_root), key=rt.version_key)
    if not all_wheels:
        versions = sorted({oldest, newest}, key=rt.version_key)
    arches = build_wheels.ARCHES if all_wheels else ["x86_64"]
    built = pool.submit(build_row, rt, versions, arches, prepared if from_root else None)
    rows.append(("wheels, sdist and their checks", "wheels", built))
    rows.append(("Python %s, wheel, no compiler" % oldest, "wheel-" + oldest,
                 pool.submit(installed_row, rt, host, oldest, found[oldest][0], built, "wheel-" + oldest,
                             pytest_extra)))
    if newest in from_root:
        label = "Python %s%s, wheel, no compiler" % (newest, rt.InRoot.where)
        rows.append((label, "wheel-%s-sid" % newest,
                     pool.submit(rt.in_root, prepared, root, lambda place, versions: root_installed_row(
                         rt, place, versions, newest, built, pytest_extra))))
    elif newest != oldest:
        rows.append(("Python %s, wheel, no compiler" % newest, "wheel-" + newest,
                     pool.submit(installed_row, rt, host, newest, found[newest][0], built, "wheel-" + newest,
                                 pytest_extra)))
    interpreters = [(v, found[v][0]) for v in sorted({oldest, newest_host}, key=rt.version_key)]
    rows.append(("sdist, fresh venvs", "sdist", pool.submit(sdist_row, rt, host, interpreters, built)))
    return rows
