"""The rows of the test command's table, in the table's order.

A Row names its log (build/test/logs/NAME.log; --only NAME runs that row
alone), the label shown until its job gives its own, the job (a function of
jobs.py), and when it runs:

    each="host"         once per CPython of this machine that is asked for
    each="root"         once per CPython asked for that only the root has
    when="full"         once, on a run of everything (no --only)
    when="root"         once, whenever the root serves an interpreter
    when="full root"    once, on a run of everything that uses the root

In NAME and LABEL, {version} is the row's "3.12", {release} its "3.12.1",
{newest} the release of the newest interpreter here, {root} the root's name.
Rows marked first start before the others: the longest ones and those that
others wait for. Rows wrapped in emulated() or spared() run on a machine of
MANY_CORES or more, and elsewhere only with --platforms or --only.
"""

from testrun import jobs, platforms, wheels
from testrun.commands import Deferred

# Emulation, the debug interpreter and the whole suite again on the wheels
# add about 40 minutes of work on two cores, and the sanitizers' leak check
# about 17 (8 of the run's time): with them the whole run would take more
# than three quarters of an hour there.
MANY_CORES = 4


def deferred_on_few_cores(job, more):
    def gated(run, item):
        if run.args.cpus < MANY_CORES and not (run.args.platforms or run.args.only):
            raise Deferred("%d cores: --platforms runs it (%s)" % (run.args.cpus, more))
        return job(run, item)

    gated.__name__ = gated.__qualname__ = job.__name__
    gated.__doc__ = job.__doc__
    return gated


def emulated(job):
    return deferred_on_few_cores(job, "about 40 min more on 2 cores")


def spared(job):
    """The leak check: the sanitizer row runs the whole suite all the same."""
    return deferred_on_few_cores(job, "about 8 min more on 2 cores; the sanitizer row runs")


WHEN = ("full", "root", "full root")


class Row:
    def __init__(self, name, label, job, each=None, when="full", first=False):
        assert each in (None, "host", "root") and when in WHEN, (each, when)
        self.name, self.label, self.job = name, label, job
        self.each, self.when, self.first = each, when, first


PLAN = [
    # Making the root takes a minute of mostly waiting for the network: it
    # starts first and overlaps the machine's own jobs.
    Row("sid-root", "{root}", jobs.root, when="root", first=True),
    Row("cpp", "C++ unit tests", jobs.cpp),
    Row("docs", "docs", jobs.docs),
    Row("python{version}", "Python {release}", jobs.interpreter, each="host"),
    Row("python{version}-sid", "Python {version}, {root}", jobs.root_interpreter, each="root"),
    Row("numpy-oldest", "the oldest numpy", jobs.oldest_numpy),
    Row("cpp-sid", "C++ unit tests, {root}", jobs.root_cpp, when="full root"),
    Row("types", "Python {newest}, types", jobs.types),
    Row("format", "Python and C++ layout (ruff, clang-format)", jobs.layout),
    Row("runner", "Python {newest}, the test command's own tests", jobs.runner),
    # Other processors under qemu, and the check across them that waits
    # for both; the debug interpreter of the unstable root.
    Row("arm64", "Python 3, aarch64 under qemu", emulated(platforms.arm64), first=True),
    Row("s390x", "Python 3, s390x under qemu", emulated(platforms.s390x), first=True),
    Row("across", "across platforms: values and pickles", emulated(platforms.across)),
    Row("python3.14-dbg", "Python 3.14 debug, {root}", emulated(platforms.debug_interpreter)),
    # What users install without a compiler (see wheels.py); the build that
    # the others wait for starts first.
    Row("wheels", "wheels, sdist and their checks", wheels.wheels, first=True),
    Row("wheel-oldest", "the oldest Python, wheel, no compiler", emulated(wheels.wheel_oldest)),
    Row("wheel-newest", "the newest Python, wheel, no compiler", emulated(wheels.wheel_newest)),
    Row("sdist", "sdist, fresh venvs", wheels.sdist),
    # The aarch64 wheel in the arm64 root of the arm64 row above.
    Row("wheel-arm64", "aarch64 wheel under qemu, no compiler", emulated(wheels.wheel_arm64)),
    Row("sanitizers", "Python {newest}, sanitizers", jobs.sanitized),
    # The longest job of all.
    Row("leaks", "Python {newest}, sanitizers, leak check", spared(jobs.sanitized_leaks), first=True),
]
