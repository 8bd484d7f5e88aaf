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
others wait for.
"""

from testrun import jobs, wheels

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
    Row("cpp-sid", "C++ unit tests, {root}", jobs.root_cpp, when="full root"),
    Row("types", "Python {newest}, types", jobs.types),
    Row("format", "Python and C++ layout (ruff, clang-format)", jobs.layout),
    Row("runner", "Python {newest}, the test command's own tests", jobs.runner),
    # What users install without a compiler (see wheels.py); the build that
    # the other three wait for starts first.
    Row("wheels", "wheels, sdist and their checks", wheels.wheels, first=True),
    Row("wheel-oldest", "the oldest Python, wheel, no compiler", wheels.wheel_oldest),
    Row("wheel-newest", "the newest Python, wheel, no compiler", wheels.wheel_newest),
    Row("sdist", "sdist, fresh venvs", wheels.sdist),
    Row("sanitizers", "Python {newest}, sanitizers", jobs.sanitized),
    # The longest job of all.
    Row("leaks", "Python {newest}, sanitizers, leak check", jobs.sanitized_leaks, first=True),
]
