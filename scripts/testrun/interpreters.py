"""Finding CPython interpreters on this machine: on PATH or under pyenv.
The test command, the documentation build and the benchmarks all ask here."""

import os
import re
import shutil
import subprocess

# Every CPython the packages support.
VERSIONS = ["3.%d" % minor for minor in range(6, 16)]

_PROBE = (
    "import sys, platform; print('%d.%d' % sys.version_info[:2],"
    " platform.python_implementation(), platform.python_version())"
)


def version_key(text):
    """(3, 12, 1) for "3.12.1": versions compare as numbers."""
    return tuple(int(p) for p in re.findall(r"\d+", text))


def output_of(cmd, timeout=60):
    """The standard output of `cmd`, or None where it cannot run or does
    not end in `timeout` seconds; its standard error is dropped."""
    try:
        return subprocess.run(
            cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True, timeout=timeout
        ).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None


def pyenv_versions():
    out = output_of(["pyenv", "versions", "--bare"]) or ""
    return [line.strip() for line in out.splitlines() if line.strip()]


def pyenv_prefix(name):
    return (output_of(["pyenv", "prefix", name]) or "").strip()


def candidates(version, pyenv=None):
    """Executables that may be CPython `version` ("3.12"), the first choice
    first: the one on PATH, then pyenv's, newest release first."""
    found = []
    on_path = shutil.which("python" + version)
    if on_path:
        found.append(on_path)
    names = pyenv_versions() if pyenv is None else pyenv
    for name in sorted(names, key=version_key, reverse=True):
        if re.fullmatch(re.escape(version) + r"\.\d+", name):
            exe = os.path.join(pyenv_prefix(name), "bin", "python" + version)
            if os.path.exists(exe):
                found.append(exe)
    return found


def probe(exe):
    """(major.minor, implementation, release) of `exe`, or None."""
    out = (output_of([exe, "-c", _PROBE]) or "").split()
    return tuple(out) if len(out) == 3 else None


def find(version, pyenv=None):
    """(executable, release) of the first CPython `version` found, or None.
    A pyenv shim that resolves to nothing, or another version, is passed by."""
    for exe in candidates(version, pyenv):
        found = probe(exe)
        if found and found[0] == version and found[1] == "CPython":
            return exe, found[2]
    return None


def find_all(versions=VERSIONS):
    """{version: (executable, release)} of those of `versions` found."""
    pyenv = pyenv_versions()
    found = {}
    for version in versions:
        hit = find(version, pyenv)
        if hit:
            found[version] = hit
    return found


def newest(found):
    """The newest version among the keys of `found`, or None."""
    return max(found, key=version_key) if found else None
