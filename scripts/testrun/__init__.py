"""The test command's machinery; scripts/run_tests.py is its front door.

    interpreters.py  finding CPython 3.x on this machine (PATH or pyenv)
    commands.py      running commands in process groups; apt-get
    roots.py         the Debian unstable root for 3.14, 3.15 and the newest GCC
    places.py        where a command runs: this machine or inside the root
    building.py      venvs, test requirements, CMake and pip builds
    leaks.py         sorting the leak checker's reports
    jobs.py          one function per kind of row in the table
    plan.py          the rows, as data
    main.py          options, scheduling, the table and its closing line

Adding a row: write a function `def my_row(run, item)` in jobs.py that
returns an Outcome (or raises Missing / StepFailed), and add one Row to PLAN
in plan.py naming it, with the log name, the label and when it runs (on
every run, only on full runs, once per interpreter of this machine or of the
root). `run` offers the host place, the interpreters found, the root, and
run.shared(key, function) for a step that several rows wait for (one build
for both sanitizer rows). `python3 scripts/run_tests.py --only NAME` runs
one row by its log name; the runner's own tests are in tests/ here.
"""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "test")
LOGS = os.path.join(BUILD, "logs")
