"""The test toolchain's versions, pinned in one checked-in file.

Every pip install that the test command makes (the suite's venvs on this
machine, in the Debian roots and under emulation, the tools, the docs, the
wheels' tools and the build backend that pip fetches for `pip install .`)
takes tests/constraints.txt, so a run on a fresh machine next month installs
what passed today. `--newest` runs against what the registry serves newest
instead, to show what the next releases would break; `--pin` then writes
the versions that the run's venvs hold into the file (a package that no
venv of the run holds keeps its pin).
"""

import glob
import hashlib
import os
import re
from email.parser import HeaderParser

from testrun import BUILD, ROOT

CONSTRAINTS = os.path.join(ROOT, "tests", "constraints.txt")
# Read by scripts/build_docs.py and build_wheels.py too, and handed into the
# roots with the other TAVLIN_ variables.
NEWEST_VARIABLE = "TAVLIN_TEST_NEWEST"

# What each venv has of its own, not chosen by the test command.
UNPINNED = {"pip", "setuptools", "wheel", "distribute", "tavlin"}


def newest():
    return os.environ.get(NEWEST_VARIABLE) == "1"


EXPLICIT = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*)(?:\[[^]]*\])?==([^;\s]+)$")


def explicit_pins(requirements):
    """{name: version} of the requirements that name one release: a row's
    own pin (the oldest numpy's row, say) holds over the file's."""
    found = {}
    for requirement in requirements or ():
        match = EXPLICIT.match(requirement)
        if match:
            found[normalized(match.group(1))] = match.group(2)
    return found


def constraints_for(requirements=None):
    """The constraints file for `requirements`: the checked-in one, or a
    copy under build/ without the lines of the packages they pin."""
    explicit = explicit_pins(requirements)
    with open(CONSTRAINTS) as f:
        text = f.read()
    kept = [
        line for line in text.splitlines() if not (LINE.match(line) and normalized(line.split("==")[0]) in explicit)
    ]
    if len(kept) == len(text.splitlines()):
        return CONSTRAINTS
    digest = hashlib.sha1("\n".join(kept).encode()).hexdigest()[:12]
    path = os.path.join(BUILD, "constraints", digest + ".txt")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".tmp", "w") as f:
            f.write("\n".join(kept) + "\n")
        os.replace(path + ".tmp", path)
    return path


def pip_options(requirements=None):
    """What every `pip install` of the test command adds."""
    if newest():
        return ["--upgrade", "--upgrade-strategy", "eager"]
    return ["-c", constraints_for(requirements)]


def build_environment(requirements=None):
    """The environment a `pip install .` adds: pip installs the build
    backend in an isolated environment of its own, which reads the
    constraints only through the environment."""
    return {} if newest() else {"PIP_CONSTRAINT": constraints_for(requirements)}


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def venv_dirs():
    """Every venv the test command and the scripts it runs make."""
    dirs = glob.glob(os.path.join(BUILD, "venvs", "*"))
    dirs += [os.path.join(BUILD, "tools"), os.path.join(ROOT, "build", "docs", "venv")]
    dirs += [os.path.join(ROOT, "build", "wheels", "tools")]
    return sorted(d for d in dirs if os.path.isdir(d))


def installed(venv):
    """{python version: {name: version}} of the distributions in `venv`."""
    found = {}
    for meta in glob.glob(os.path.join(venv, "lib", "python*", "site-packages", "*.dist-info", "METADATA")):
        version = re.search(r"python(\d+\.\d+)", meta[len(venv) :]).group(1)
        with open(meta, encoding="utf-8", errors="replace") as f:
            headers = HeaderParser().parse(f, headersonly=True)
        name = normalized(headers.get("Name", ""))
        if name and name not in UNPINNED:
            found.setdefault(version, {})[name] = headers.get("Version", "")
    return found


def collect(dirs):
    """{python version: {name: version}} over `dirs`, and the conflicts
    (two venvs of one interpreter holding two versions of a package)."""
    pins, conflicts = {}, []
    for venv in dirs:
        for python, packages in installed(venv).items():
            have = pins.setdefault(python, {})
            for name, version in packages.items():
                if have.setdefault(name, version) != version:
                    conflicts.append("%s on %s: %s and %s (%s)" % (name, python, have[name], version, venv))
    return pins, conflicts


def version_key(text):
    return tuple(int(p) for p in text.split("."))


def render(pins):
    lines = [
        "# The test toolchain at the versions that passed: every package the",
        "# test command installs, per interpreter. Written by",
        "# `python3 scripts/run_tests.py --newest --pin` from the run's venvs;",
        "# do not edit by hand. `--newest` alone shows what newer releases break.",
    ]
    names = sorted({n for packages in pins.values() for n in packages})
    for name in names:
        for python in sorted(pins, key=version_key):
            if name in pins[python]:
                lines.append('%s==%s ; python_version == "%s"' % (name, pins[python][name], python))
    return "\n".join(lines) + "\n"


LINE = re.compile(r'^([A-Za-z0-9][A-Za-z0-9._-]*)==(\S+)\s*;\s*python_version\s*==\s*"(\d+\.\d+)"\s*$')


def parse(text):
    """{python version: {name: version}} of a file that render() wrote."""
    pins = {}
    for line in text.splitlines():
        match = LINE.match(line)
        if match:
            name, version, python = match.groups()
            pins.setdefault(python, {})[normalized(name)] = version
    return pins


def unpinned(venv, requirements=None):
    """What `venv` holds that the file (or `requirements`' own pins) does
    not pin at that version: a requirement added without --pin, or a pin
    that pip did not honour."""
    if newest():
        return []
    with open(CONSTRAINTS) as f:
        pins = parse(f.read())
    explicit = explicit_pins(requirements)
    wrong = []
    for python, packages in installed(venv).items():
        for name, version in sorted(packages.items()):
            if explicit.get(name, pins.get(python, {}).get(name)) != version:
                wrong.append("%s==%s on %s" % (name, version, python))
    return wrong


def write():
    """Writes the constraints from the venvs over those of the file, so that
    a run of a few rows keeps the pins of the others; returns the conflicts."""
    found, conflicts = collect(venv_dirs())
    try:
        with open(CONSTRAINTS) as f:
            pins = parse(f.read())
    except OSError:
        pins = {}
    for python, packages in found.items():
        pins.setdefault(python, {}).update(packages)
    with open(CONSTRAINTS, "w") as f:
        f.write(render(pins))
    return conflicts
