"""Interpreter discovery: the first real CPython of each version, newest
release first, passing by what only looks like one."""

import os
import stat

import pytest

from testrun import interpreters


def test_versions_compare_as_numbers():
    assert interpreters.version_key("3.10.1") > interpreters.version_key("3.9.18")
    assert interpreters.newest({"3.9": 0, "3.10": 0, "3.6": 0}) == "3.10"
    assert interpreters.newest({}) is None


def fake(directory, name, output):
    """An executable that answers the probe with `output`."""
    path = os.path.join(str(directory), name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho '%s'\n" % output)
    os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)
    return path


@pytest.mark.parametrize(
    "answer, found",
    [
        ("3.12 CPython 3.12.4", ("3.12.4",)),
        ("3.11 CPython 3.11.2", ()),  # a link to another version
        ("3.12 PyPy 3.12.0", ()),
        ("", ()),  # a pyenv shim that resolves to nothing
    ],
)
def test_find_takes_only_cpython_of_the_version_asked(tmp_path, monkeypatch, answer, found):
    exe = fake(tmp_path, "python3.12", answer)
    monkeypatch.setenv("PATH", str(tmp_path))
    hit = interpreters.find("3.12", pyenv=[])
    assert hit == ((exe,) + found if found else None)


def test_pyenv_candidates_come_newest_release_first(tmp_path, monkeypatch):
    for release in ("3.12.1", "3.12.10", "3.12.9"):
        bin_dir = tmp_path / release / "bin"
        bin_dir.mkdir(parents=True)
        fake(bin_dir, "python3.12", "3.12 CPython " + release)
    monkeypatch.setattr(interpreters, "pyenv_prefix", lambda name: str(tmp_path / name))
    monkeypatch.setenv("PATH", "")
    names = ["3.12.1", "3.12.10", "3.12.9", "3.1.2", "3.13.0"]
    assert [c.split(os.sep)[-3] for c in interpreters.candidates("3.12", names)] == ["3.12.10", "3.12.9", "3.12.1"]
    assert interpreters.find("3.12", names)[1] == "3.12.10"
