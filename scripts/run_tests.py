#!/usr/bin/env python3
"""Builds tavlin for every CPython 3.6-3.15 and runs the whole test suite:
the C++ unit tests, the Python tests on each interpreter, and the Python
tests again under address and undefined-behaviour sanitizers on the newest
interpreter this machine builds against natively.

CPython 3.6-3.13 come from this machine (pyenv or PATH). Where it has no 3.14
or 3.15, they come from a Debian unstable root made once with debootstrap and
kept in ~/.cache/tavlin/sid-root (see testrun/roots.py); its GCC, the newest
that Debian has, builds the module and the C++ tests there too. Every build
here treats warnings as errors (TAVLIN_WERROR); a user's build never does.

Prints a table of what ran and ends with the line "N passed, N failed",
summed over every run. Exit status is non-zero when anything failed.

    python3 scripts/run_tests.py              # everything
    python3 scripts/run_tests.py --only 3.11  # one interpreter, no extras
    python3 scripts/run_tests.py --only 3.15  # one interpreter of the root
    python3 scripts/run_tests.py --only types # one row, by its log name
    python3 scripts/run_tests.py --long       # longer property-based runs

The machinery is the package testrun/ beside this file; its docstring says
how to add a row.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from testrun.commands import say  # noqa: E402
from testrun.main import main  # noqa: E402


def interrupted(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    try:
        sys.exit(main(doc=__doc__))
    except KeyboardInterrupt:
        say("interrupted: every command stopped")
        sys.exit(130)
