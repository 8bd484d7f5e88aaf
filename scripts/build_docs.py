#!/usr/bin/env python3
"""Builds the user's guide and reference to HTML and runs every example in it.

    python3 scripts/build_docs.py                  # newest CPython on the machine
    python3 scripts/build_docs.py --python python3.12

Makes a virtual environment under build/docs/, installs the project and the
documentation's requirements (docs/requirements.txt) into it, runs
sphinx-build with warnings as errors, then the doctest builder, which runs
every example of the guide and the reference and compares its printed
output. The pages land in build/docs/html/; open index.html there.

Ends with the line "N examples passed, N failed"; the exit status is non-zero
when the build warned or an example failed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from testrun import interpreters  # noqa: E402
from testrun import pins  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "docs")
DOCS = os.path.join(ROOT, "docs")


def newest_interpreter():
    """The newest CPython 3 that PATH or pyenv offers, else this one."""
    found = interpreters.find_all()
    newest = interpreters.newest(found)
    return found[newest][0] if newest else sys.executable


def run(cmd, log, env=None):
    with open(log, "a") as out:
        out.write("\n$ %s\n" % " ".join(cmd))
        out.flush()
        return subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=ROOT).returncode


def tail(path, lines=60):
    with open(path) as f:
        return "".join(f.readlines()[-lines:])


def doctest_counts(output_txt):
    """(passed, failed) from the doctest builder's summary."""
    with open(output_txt) as f:
        text = f.read()
    tests = re.search(r"^\s*(\d+) tests?$", text, re.M)
    failures = [int(n) for n in re.findall(r"^\s*(\d+) failures? in (?:tests|setup code|cleanup code)$", text, re.M)]
    if not tests or len(failures) != 3:
        return 0, 1
    return int(tests.group(1)) - failures[0], sum(failures)


def build(python_exe, log):
    """Builds the pages and runs the examples; returns (passed, failed)."""
    os.makedirs(BUILD, exist_ok=True)
    venv = os.path.join(BUILD, "venv")
    bin_dir = os.path.join(venv, "bin")
    python = os.path.join(bin_dir, "python")
    # The test command's pins hold here too.
    pip = [python, "-m", "pip", "install", "-q", "--disable-pip-version-check"] + pins.pip_options()
    if not os.path.exists(python) and run([python_exe, "-m", "venv", venv], log):
        raise SystemExit("could not make the virtual environment (log: %s)" % log)
    env = dict(os.environ, **pins.build_environment())
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    env.pop("PYENV_VERSION", None)
    env["SKBUILD_BUILD_DIR"] = os.path.join(BUILD, "skbuild")
    env["MPLBACKEND"] = "Agg"
    steps = [
        pip + ["-r", os.path.join(DOCS, "requirements.txt")],
        pip + ["--force-reinstall", "--no-deps", ROOT],
    ]
    for cmd in steps:
        if run(cmd, log, env=env):
            return 0, 1
    doctrees = os.path.join(BUILD, "doctrees")
    shutil.rmtree(doctrees, ignore_errors=True)
    sphinx = [python, "-m", "sphinx", "-W", "--keep-going", "-q", "-d", doctrees]
    html_rc = run(sphinx + ["-b", "html", DOCS, os.path.join(BUILD, "html")], log, env=env)
    out_dir = os.path.join(BUILD, "doctest")
    report = os.path.join(out_dir, "output.txt")
    if os.path.exists(report):
        os.remove(report)
    doctest_rc = run(sphinx + ["-b", "doctest", DOCS, out_dir], log, env=env)
    passed, failed = doctest_counts(report) if os.path.exists(report) else (0, 1)
    if html_rc or doctest_rc:
        failed = max(failed, 1)
    return passed, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", help="the interpreter to build with (default: the newest one)")
    args = parser.parse_args()
    os.makedirs(BUILD, exist_ok=True)
    log = os.path.join(BUILD, "build.log")
    open(log, "w").close()
    python_exe = args.python or newest_interpreter()
    print("building the documentation with %s" % python_exe, flush=True)
    passed, failed = build(python_exe, log)
    if failed:
        print(tail(log))
    print("pages: %s" % os.path.join(os.path.relpath(BUILD, ROOT), "html", "index.html"))
    print("%d examples passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
