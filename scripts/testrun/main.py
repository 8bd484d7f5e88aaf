"""The test command: options, the rows to run, their scheduling on a pool of
threads, and the table that ends with "N passed, N failed"."""

import argparse
import concurrent.futures
import os
import shutil
import threading
import time

from testrun import LOGS, interpreters, pins, roots
from testrun.building import tool_dir
from testrun.commands import Deferred, Missing, StepFailed, apt_install, say, stop_everything, tail
from testrun.places import Host, InRoot
from testrun.plan import PLAN


class Task:
    """A row of the plan made concrete: its log name, label and item."""

    def __init__(self, row, name, label, item):
        self.row, self.name, self.label, self.item = row, name, label, item


class Run:
    """What a job sees of the whole run."""

    def __init__(self, args, host, found):
        self.args = args
        self.host = host
        self.found = found  # {version: (executable, release)} on this machine
        self.root = roots.Root()
        self._shared = {}
        self._shared_lock = threading.Lock()

    def newest(self):
        """The newest version found on this machine; Missing when none is."""
        newest = interpreters.newest(self.found)
        if newest is None:
            raise Missing("no CPython 3.6-3.15 on this machine")
        return newest

    def shared(self, key, function):
        """function(self), computed once for every job that asks for `key`:
        the first asks and computes, the others wait for its result."""
        with self._shared_lock:
            future = self._shared.get(key)
            mine = future is None
            if mine:
                future = self._shared[key] = concurrent.futures.Future()
        if mine:
            try:
                future.set_result(function(self))
            except BaseException as exc:
                future.set_exception(exc)
        return future.result()

    def in_root(self):
        """(the root as a place, {version: release} of its interpreters),
        once the root is ready; Missing when it cannot be had."""
        from testrun.jobs import prepare_root

        try:
            versions = self.shared("root", prepare_root).versions
        except (Missing, StepFailed) as exc:
            raise Missing("no %s: %s" % (roots.LABEL, exc))
        return InRoot(self.root), versions


def tasks(only, found, from_root):
    """The rows to run, in the table's order."""
    newest = interpreters.newest(found)
    fields = {"root": roots.LABEL, "newest": found[newest][1] if newest else "(none)"}
    one_row = only is not None and only not in interpreters.VERSIONS
    everything = only is None or one_row
    chosen = []
    for row in PLAN:
        if row.each == "host":
            items = [(v, found[v][1]) for v in sorted(found, key=interpreters.version_key)]
        elif row.each == "root":
            items = [(v, v) for v in from_root]
        elif row.when == "root":
            items = [(None, None)] if from_root else []
        elif everything and (row.when == "full" or from_root):
            items = [(None, None)]
        else:
            items = []
        for version, release in items:
            name = row.name.format(version=version, **fields)
            label = row.label.format(version=version, release=release, **fields)
            chosen.append(Task(row, name, label, version))
    if one_row:
        chosen = [t for t in chosen if t.name == only]
    return chosen


def schedule(run, chosen, jobs):
    """Runs every task on `jobs` threads; the table's rows in their order:
    (label, result, passed, failed, skipped, note, log name, seconds)."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    futures = {}
    try:
        for task in sorted(chosen, key=lambda t: not t.row.first):
            futures[task] = pool.submit(task.row.job, run, task.item)
        rows = []
        for task in chosen:
            try:
                o = futures[task].result()
                status = o.status or ("ok" if o.failed == 0 else "FAILED")
                rows.append(
                    (
                        o.label or task.label,
                        status,
                        o.passed,
                        o.failed,
                        o.skipped,
                        o.note or "%.0fs" % o.seconds,
                        task.name,
                        o.seconds,
                    )
                )
            except Missing as exc:
                status = "deferred" if isinstance(exc, Deferred) else "missing"
                rows.append((task.label, status, 0, 0, 0, str(exc), task.name, 0))
            except StepFailed as exc:
                rows.append((task.label, "FAILED", 0, 1, 0, str(exc), task.name, 0))
            say("finished: %s" % rows[-1][0])
        return rows
    except BaseException:
        # Interrupted (Ctrl-C, or SIGTERM and SIGHUP turned into the same):
        # every command still running ends with its children, and no job
        # starts another.
        stop_everything()
        raise
    finally:
        pool.shutdown(wait=True)
        run.root.close()


def table(rows, wall):
    """The table, and the closing line summed over every row."""
    lines = []
    width = max(len(r[0]) for r in rows)
    lines.append("%-*s  %-7s %7s %7s %7s  %s" % (width, "run", "result", "passed", "failed", "skipped", "time / note"))
    for r in rows:
        lines.append("%-*s  %-7s %7d %7d %7d  %s" % (width, r[0], r[1], r[2], r[3], r[4], r[5]))
    root_seconds = sum(r[7] for r in rows if roots.LABEL in r[0])
    if root_seconds:
        lines.append("the %s's jobs: %.0fs of the run's work; the whole run: %.0fs" % (roots.LABEL, root_seconds, wall))
    lines.append("%d passed, %d failed" % (sum(r[2] for r in rows), sum(r[3] for r in rows)))
    return lines


def fix_format(run):
    from testrun import formatting
    from testrun.jobs import tools_venv

    try:
        python = run.shared("tools venv", tools_venv)
    except (Missing, StepFailed) as exc:
        say("cannot have the formatters: %s" % exc)
        return 1
    remaining = formatting.fix(os.path.dirname(python))
    say("formatted the tree (git diff shows what changed)")
    if remaining:
        say("the lint still finds, to be mended by hand:\n" + remaining.rstrip())
        return 1
    return 0


def parse(argv, doc):
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument(
        "--only",
        metavar="VERSION|ROW",
        help="one interpreter only (no C++ or sanitizer run), or one row by its log name "
        "(" + ", ".join(sorted(set(r.name for r in PLAN if "{" not in r.name))) + ")",
    )
    parser.add_argument("--long", action="store_true", help="longer property-based runs")
    parser.add_argument(
        "--newest",
        action="store_true",
        help="install the newest release of every test requirement instead of the versions pinned in "
        "tests/constraints.txt, to show what the next releases break",
    )
    parser.add_argument(
        "--pin",
        action="store_true",
        help="after the run, write tests/constraints.txt from what the run's venvs hold (with --newest: "
        "pin the newest)",
    )
    parser.add_argument(
        "--all-wheels",
        action="store_true",
        help="build every wheel (CPython 3.6-3.15, x86-64 and aarch64), not only the tested ones",
    )
    parser.add_argument(
        "--fix-format",
        action="store_true",
        help="apply ruff (its safe lint fixes, then its formatter) and clang-format to the whole tree, and run nothing",
    )
    parser.add_argument(
        "--no-root", action="store_true", help="leave out the %s (3.14 and 3.15 then show as missing)" % roots.LABEL
    )
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:
        cpus = os.cpu_count() or 1
    parser.add_argument(
        "--platforms",
        action="store_true",
        help="run the emulated aarch64 and s390x rows, the debug interpreter, the suite on the "
        "wheels and the sanitizers' leak check also on a machine of fewer than 4 cores",
    )
    parser.add_argument("--jobs", type=int, default=max(1, min(4, cpus)))
    args = parser.parse_args(argv)
    args.cpus = cpus
    return args


def main(argv=None, doc=__doc__):
    args = parse(argv, doc)
    os.makedirs(LOGS, exist_ok=True)
    if args.long:
        os.environ["TAVLIN_HYPOTHESIS_PROFILE"] = "long"
    if args.newest:
        os.environ[pins.NEWEST_VARIABLE] = "1"
        say("--newest: the test requirements at their newest releases, not tests/constraints.txt")
    if shutil.which("g++") is None and shutil.which("apt-get"):
        say("g++ is missing: installing Debian's g++")
        apt_install(["g++"], os.path.join(LOGS, "tools.log"))
    if shutil.which("Rscript") is None and shutil.which("apt-get"):
        # R is a peer for one comparison (tests/test_r_seeds.py), which
        # skips, naming why, where R cannot be had.
        say("Rscript is missing: installing Debian's r-base-core")
        try:
            apt_install(["--no-install-recommends", "r-base-core"], os.path.join(LOGS, "tools.log"))
        except StepFailed as exc:
            say("r-base-core could not be installed (%s): the comparison with R skips" % exc)
    host = Host(tool_dir(os.path.join(LOGS, "tools.log")))

    wanted = [args.only] if args.only in interpreters.VERSIONS else interpreters.VERSIONS
    found = interpreters.find_all(wanted)
    from_root = [v for v in wanted if v not in found and v in roots.VERSIONS and not args.no_root]
    missing = [v for v in wanted if v not in found and v not in from_root]
    say(
        "interpreters: "
        + ", ".join("%s (%s)" % (v, found[v][1]) for v in sorted(found, key=interpreters.version_key))
        + ("; from the %s: %s" % (roots.LABEL, ", ".join(from_root)) if from_root else "")
        + ("; missing: " + ", ".join(missing) if missing else "")
    )

    one_row = args.only is not None and args.only not in interpreters.VERSIONS
    if args.fix_format:
        return fix_format(Run(args, host, found))
    chosen = tasks(args.only, found, from_root)
    if one_row and not chosen:
        say("--only %s names no interpreter and no row of this run" % args.only)
        return 2
    started = time.time()
    rows = schedule(Run(args, host, found), chosen, args.jobs)
    wall = time.time() - started
    if not one_row:
        for version in missing:
            why = "not on this machine" + (", and --no-root" if version in roots.VERSIONS else "")
            rows.append(("Python %s" % version, "missing", 0, 0, 0, why, None, 0))

    for row in rows:
        if row[1] == "FAILED" and row[6]:
            say("\n--- end of log for %s ---\n%s" % (row[0], tail(os.path.join(LOGS, row[6] + ".log"))))
    if args.pin:
        conflicts = pins.write()
        say("wrote %s from the venvs" % os.path.relpath(pins.CONSTRAINTS, os.getcwd()))
        for line in conflicts:
            say("  two versions, the first kept: " + line)
    say("\n" + "\n".join(table(rows, wall)))
    return 1 if sum(r[3] for r in rows) else 0
