"""The test command's rows for other platforms: aarch64 and s390x under
emulation (emulated_roots.py), and the check across platforms that values
and pickles agree bit for bit between them and this machine.

scripts/run_tests.py calls add_rows(); each row's function returns the
runner's Outcome or raises its Missing with the reason. arm64_root() hands
the arm64 root to other rows (the aarch64 wheel test).
"""

import os
import sys
import threading
import time

import emulated_roots

# The test files of the emulated rows: the whole suite takes about ten
# minutes of fifteen cores under qemu, more than CI's two cores can give.
# These check every value, word, layout and pickle in full; what they leave
# out (argument checks, hostile objects, memory failures, leaks, threads,
# replications on pools and Dask, the docs) is the same code on every
# processor, with no arithmetic or byte order of its own.
EMULATED_TESTS = ["tests/test_sequences.py", "tests/test_model.py", "tests/test_step_paths.py",
                  "tests/test_arrays.py", "tests/test_bitgen.py", "tests/test_pickling.py",
                  "tests/test_kernels.py", "tests/test_seeking.py"]
TEST_PACKAGES = ["pytest", "pytest-timeout", "hypothesis", "pytest-xdist"]
# Every command in an emulated root gets a limit: a hung qemu must end the
# row, not the run.
COMMAND_TIMEOUT = 60 * 60


def runner():
    """The test runner's module, whether it runs as a script or was
    imported."""
    main = sys.modules.get("__main__")
    if main is not None and hasattr(main, "Missing") and hasattr(main, "pytest_run"):
        return main
    import run_tests
    return run_tests


def values_path(name):
    return os.path.join(runner().BUILD, "platforms", "values-%s.json" % name)


# --- the roots, made once per run and held until it ends -----------------------

_roots = {}
_roots_lock = threading.Lock()


class _Held:
    def __init__(self):
        self.lock = threading.Lock()
        self.root = None
        self.error = None
        self.note = None


def emulated_root(arch, log=None):
    """The EmulatedRoot of `arch`, checked or made once in this run and held
    (shared lock) until the run ends; raises the runner's Missing with the
    reason when it cannot be had."""
    r = runner()
    with _roots_lock:
        held = _roots.setdefault(arch, _Held())
    with held.lock:
        if held.root is None and held.error is None:
            log = log or os.path.join(r.LOGS, "%s-root.log" % arch)
            os.makedirs(os.path.dirname(log), exist_ok=True)
            root = emulated_roots.EmulatedRoot(arch)
            started = time.time()
            try:
                root.prepare(log, run=r.run)
            except emulated_roots.Unavailable as exc:
                root.close()
                held.error = str(exc)
            except r.StepFailed as exc:
                root.close()
                held.error = "making it failed: %s" % exc
            else:
                held.root = root
                held.note = ("made in %.0fs, %.0f MB" % (root.seconds, (root.size or 0) / 1e6) if root.made
                             else "checked in %.1fs" % (time.time() - started))
        if held.error is not None:
            raise r.Missing("no %s: %s" % (emulated_roots.label(arch), held.error))
        return held.root


def arm64_root(log=None):
    """The path of the Debian arm64 root, ready for use; raises the
    runner's Missing with the reason when it cannot be had."""
    return emulated_root("arm64", log).path


def close_roots():
    with _roots_lock:
        for held in _roots.values():
            if held.root is not None:
                held.root.close()


# --- the emulated rows -------------------------------------------------------

def emulated_place(root):
    r = runner()

    class Emulated(r.InRoot):
        where = ", %s under qemu" % emulated_roots.ARCHES[root.arch].machine

        def run(self, cmd, log, extra_env=None, **kw):
            kw.setdefault("timeout", COMMAND_TIMEOUT)
            return super().run(cmd, log, extra_env=extra_env, **kw)

    return Emulated(root)


def emulated_row(arch, pytest_extra, workers):
    """Builds the module in the root with its GCC as a user's pip install
    does, runs EMULATED_TESTS there and writes the root's values file for
    the check across platforms."""
    r = runner()
    log = os.path.join(r.LOGS, "%s.log" % arch)
    open(log, "w").close()
    started = time.time()
    root = emulated_root(arch)
    place = emulated_place(root)
    version = ".".join(root.python_version.split(".")[:2])
    name = arch + "-emulated"
    venv = os.path.join(r.BUILD, "venvs", name)
    python = os.path.join(venv, "bin", "python")
    spec = emulated_roots.ARCHES[arch]
    if not place.has_python(python, version):
        place.run(["python3", "-m", "venv", "--clear"] + (["--system-site-packages"] if spec.system_numpy else [])
                  + [venv], log)
    place.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
              + TEST_PACKAGES + ([] if spec.system_numpy else ["numpy"]), log)
    r.install_module(place, python, version, name, log)
    extra = list(pytest_extra) + (["-n", str(workers)] if workers > 1 else [])
    passed, failed, skipped = r.pytest_run(place, python, name, log, extra=extra, paths=EMULATED_TESTS)
    out = values_path(arch)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    if os.path.exists(out):
        os.remove(out)
    place.run([python, os.path.join(r.ROOT, "tests", "platform_values.py"), out], log)
    outcome = r.Outcome(passed, failed, skipped, time.time() - started,
                        label="Python %s%s, %d test files" % (root.python_version, place.where,
                                                              len(EMULATED_TESTS)))
    outcome.note = "%.0fs; root %s" % (outcome.seconds, _roots[arch].note)
    outcome.python = python
    outcome.place = place
    return outcome


# --- across platforms ----------------------------------------------------------

def host_checker(exe, version, log):
    """A venv of this machine's newest interpreter with the module and
    numpy, for its side of the check across platforms."""
    r = runner()
    place = r.Host(r.tool_dir(log))
    name = version + "-across"
    venv = os.path.join(r.BUILD, "venvs", name)
    python = os.path.join(venv, "bin", "python")
    if not place.has_python(python, version):
        place.run([exe, "-m", "venv", "--clear", venv], log)
    place.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
               "pytest", "pytest-timeout", "numpy"], log)
    r.install_module(place, python, version, name, log)
    return place, python


def across_row(emulated, exe, version):
    """Values and pickles of this machine against each emulated root's, in
    both directions: this build checks the root's values and continues its
    pickles, and the root's build checks this machine's."""
    r = runner()
    log = os.path.join(r.LOGS, "across.log")
    open(log, "w").close()
    started = time.time()
    host, python = host_checker(exe, version, log)
    mine = values_path("x86_64")
    os.makedirs(os.path.dirname(mine), exist_ok=True)
    host.run([python, os.path.join(r.ROOT, "tests", "platform_values.py"), mine], log, timeout=600)
    others, missing = [], []
    for arch, future in emulated:
        try:
            outcome = future.result()
        except (r.Missing, r.StepFailed) as exc:
            missing.append("%s: %s" % (arch, exc))
            continue
        if os.path.exists(values_path(arch)):
            others.append((arch, outcome))
        else:
            missing.append("%s wrote no values" % arch)
    if not others:
        raise r.Missing("no emulated platform to compare with (%s)" % "; ".join(missing))
    counts = [0, 0, 0]
    check = [os.path.join("tests", "across_platforms.py")]
    env = {"TAVLIN_PLATFORM_FILES": os.pathsep.join(values_path(arch) for arch, _ in others)}
    results = [r.pytest_run(host, python, "across-x86_64", log, extra_env=env, paths=check)]
    for arch, outcome in others:
        results.append(r.pytest_run(outcome.place, outcome.python, "across-" + arch, log,
                                    extra_env={"TAVLIN_PLATFORM_FILES": mine}, paths=check))
    for result in results:
        counts = [a + b for a, b in zip(counts, result)]
    # A platform that could not take part is a failure here, never a
    # quiet pass over fewer machines; its own row says why.
    failed = counts[1] + len(missing)
    machines = ["x86_64"] + [emulated_roots.ARCHES[arch].machine for arch, _ in others]
    outcome = r.Outcome(counts[0], failed, counts[2], time.time() - started,
                        label="across platforms: values and pickles, %s" % " <-> ".join(machines))
    outcome.note = "%.0fs" % outcome.seconds + ("; not compared: " + "; ".join(missing) if missing else "")
    return outcome


# --- the hook ------------------------------------------------------------------

def add_rows(pool, jobs, args, found, pytest_extra, which=None):
    """Submits the platform rows to the runner's pool and adds them to its
    list of (label, log name, future); `which` names the rows to run (all
    by default). Rows left out by --no-emulation show as missing."""
    r = runner()
    which = which or ROWS
    arches = [arch for arch in emulated_roots.ARCHES if arch in which]
    # Emulated runs are CPU-bound in qemu: a worker per spare core helps
    # alone, but under the whole run the pool keeps every core busy already.
    workers = max(1, min(4, (len(os.sched_getaffinity(0)) - args.jobs) // max(1, len(arches))))
    emulated = []
    for arch in arches:
        label = "Python 3, %s under qemu" % emulated_roots.ARCHES[arch].machine
        if getattr(args, "no_emulation", False):
            jobs.append((label, None, _missing(pool, r, "left out (--no-emulation)")))
            continue
        future = pool.submit(emulated_row, arch, pytest_extra, workers)
        emulated.append((arch, future))
        jobs.append((label, arch, future))
    if "across" in which:
        label = "across platforms: values and pickles"
        if getattr(args, "no_emulation", False):
            jobs.append((label, None, _missing(pool, r, "left out (--no-emulation)")))
        elif not found:
            jobs.append((label, None, _missing(pool, r, "no interpreter on this machine")))
        else:
            newest = max(found, key=r.version_key)
            jobs.append((label, "across", pool.submit(across_row, emulated, found[newest][0], newest)))


ROWS = list(emulated_roots.ARCHES) + ["across"]


def _missing(pool, r, why):
    def fail():
        raise r.Missing(why)
    return pool.submit(fail)


def main():
    """These rows alone, with the runner's table and closing line."""
    import argparse
    import concurrent.futures
    r = runner()
    parser = argparse.ArgumentParser(description="the platform rows of scripts/run_tests.py alone")
    parser.add_argument("rows", nargs="*", help="rows to run, of %s (default: all)" % ", ".join(ROWS))
    parser.add_argument("--jobs", type=int, default=len(ROWS))
    args = parser.parse_args()
    unknown = [row for row in args.rows if row not in ROWS]
    if unknown:
        parser.error("no row %s; the rows are %s" % (", ".join(unknown), ", ".join(ROWS)))
    os.makedirs(r.LOGS, exist_ok=True)
    found = {}
    for version in reversed(r.VERSIONS):
        hit = r.find_interpreter(version)
        if hit:
            found[version] = hit
            break
    jobs = []
    started = time.time()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs)
    try:
        add_rows(pool, jobs, args, found, [], which=args.rows or ROWS)
        rows = []
        for name, log_name, future in jobs:
            try:
                o = future.result()
                rows.append((o.label or name, "ok" if o.failed == 0 else "FAILED", o.passed, o.failed,
                             o.skipped, o.note or "%.0fs" % o.seconds, log_name))
            except r.Missing as exc:
                rows.append((name, "missing", 0, 0, 0, str(exc), log_name))
            except r.StepFailed as exc:
                rows.append((name, "FAILED", 0, 1, 0, str(exc), log_name))
    except BaseException:
        r.stop_everything()
        raise
    finally:
        pool.shutdown(wait=True)
        close_roots()
    width = max(len(row[0]) for row in rows)
    for row in rows:
        r.say("%-*s  %-7s %7d %7d %7d  %s" % (width, row[0], row[1], row[2], row[3], row[4], row[5]))
    r.say("the whole run: %.0fs" % (time.time() - started))
    r.say("%d passed, %d failed" % (sum(row[2] for row in rows), sum(row[3] for row in rows)))
    return 1 if sum(row[3] for row in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
