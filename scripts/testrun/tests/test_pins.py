"""The pins of the test toolchain: what --pin writes from the venvs is what
a later run reads back, and a venv holding anything else is caught."""

import os

import pytest

from testrun import pins


def fake_venv(root, name, python, packages):
    """A venv directory holding `packages` ({name: version}) for `python`."""
    site = os.path.join(str(root), name, "lib", "python" + python, "site-packages")
    for dist, version in packages.items():
        info = os.path.join(site, "%s-%s.dist-info" % (dist.replace("-", "_"), version))
        os.makedirs(info)
        with open(os.path.join(info, "METADATA"), "w") as f:
            f.write("Metadata-Version: 2.1\nName: %s\nVersion: %s\n\nbody\n" % (dist, version))
    return os.path.join(str(root), name)


@pytest.fixture
def venvs(tmp_path):
    return [
        fake_venv(tmp_path, "3.6", "3.6", {"pytest": "7.0.1", "pip": "21.3.1", "Typing_Extensions": "4.1.1"}),
        fake_venv(tmp_path, "3.13", "3.13", {"pytest": "9.2.0", "numpy": "2.5.5", "tavlin": "0.1.0"}),
        fake_venv(tmp_path, "3.13-tools", "3.13", {"pytest": "9.2.0", "ruff": "0.17.8"}),
        fake_venv(tmp_path, "3.14-dbg", "3.14d", {"pytest": "9.2.0"}),
    ]


def test_what_is_written_reads_back(venvs):
    collected, conflicts = pins.collect(venvs)
    assert conflicts == []
    assert collected == {
        "3.6": {"pytest": "7.0.1", "typing-extensions": "4.1.1"},
        "3.13": {"pytest": "9.2.0", "numpy": "2.5.5", "ruff": "0.17.8"},
        "3.14": {"pytest": "9.2.0"},
    }
    text = pins.render(collected)
    assert 'pytest==7.0.1 ; python_version == "3.6"' in text.splitlines()
    assert pins.parse(text) == collected


def test_two_versions_of_one_package_are_reported(tmp_path, venvs):
    other = fake_venv(tmp_path, "3.13-other", "3.13", {"numpy": "2.4.0"})
    collected, conflicts = pins.collect(venvs + [other])
    assert collected["3.13"]["numpy"] == "2.5.5"
    assert len(conflicts) == 1 and conflicts[0].startswith("numpy on 3.13: 2.5.5 and 2.4.0")


def test_a_venv_off_the_pins_is_named(tmp_path, venvs, monkeypatch):
    collected, _ = pins.collect(venvs)
    constraints = tmp_path / "constraints.txt"
    constraints.write_text(pins.render(collected))
    monkeypatch.setattr(pins, "CONSTRAINTS", str(constraints))
    monkeypatch.delenv(pins.NEWEST_VARIABLE, raising=False)
    assert pins.unpinned(venvs[1]) == []
    drifted = fake_venv(tmp_path, "3.13-drift", "3.13", {"numpy": "2.6.0", "hypothesis": "6.179.0"})
    assert pins.unpinned(drifted) == ["hypothesis==6.179.0 on 3.13", "numpy==2.6.0 on 3.13"]
    assert pins.pip_options() == ["-c", str(constraints)]
    monkeypatch.setenv(pins.NEWEST_VARIABLE, "1")
    assert pins.unpinned(drifted) == []
    assert "-c" not in pins.pip_options() and pins.build_environment() == {}


def test_the_checked_in_file_parses_whole():
    with open(pins.CONSTRAINTS) as f:
        lines = [line for line in f.read().splitlines() if line and not line.startswith("#")]
    assert lines and all(pins.LINE.match(line) for line in lines)


def test_a_rows_own_pin_holds_over_the_file(tmp_path, venvs, monkeypatch):
    collected, _ = pins.collect(venvs)
    constraints = tmp_path / "constraints.txt"
    constraints.write_text(pins.render(collected))
    monkeypatch.setattr(pins, "CONSTRAINTS", str(constraints))
    monkeypatch.setattr(pins, "BUILD", str(tmp_path / "build"))
    monkeypatch.delenv(pins.NEWEST_VARIABLE, raising=False)
    assert pins.constraints_for(["pytest", "numpy"]) == str(constraints)
    own = ["pytest==9.2.0", "numpy==1.19.0", "dask[distributed]==2026.1.0"]
    derived = pins.constraints_for(own)
    with open(derived) as f:
        kept = pins.parse(f.read())
    assert "numpy" not in kept["3.13"] and "pytest" not in kept["3.13"] and kept["3.13"]["ruff"] == "0.17.8"
    old = fake_venv(tmp_path, "3.13-old", "3.13", {"numpy": "1.19.0", "ruff": "0.17.8"})
    assert pins.unpinned(old, own) == []
    assert pins.unpinned(old) == ["numpy==1.19.0 on 3.13"]
