"""One version number: tavlinx.__version__, which the package metadata, the
changelog and the documentation all use; tavlin has none of its own."""

import os
import re

import pytest

import tavlin
import tavlinx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(*parts):
    with open(os.path.join(ROOT, *parts)) as f:
        return f.read()


def test_one_place_for_the_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+(\.dev\d+|rc\d+)?", tavlinx.__version__)
    assert not hasattr(tavlin, "__version__")
    pyproject = read("pyproject.toml")
    assert re.search(r'^dynamic = \["version"\]', pyproject, re.M)
    tables = dict(re.findall(r"^\[([^]]+)\]\n(.*?)(?=^\[|\Z)", pyproject, re.M | re.S))
    assert not re.search(r"^version\s*=", tables["project"], re.M)
    assert re.search(r'^input = "python/tavlinx/__init__.py"$', tables["tool.scikit-build.metadata.version"], re.M)
    assert re.findall(r"^__version__ = \"(.+)\"$", read("python", "tavlinx", "__init__.py"), re.M) == [
        tavlinx.__version__
    ]
    # The newest entry of the changelog comes first and is this version.
    releases = re.findall(r"^## (\S+)", read("CHANGELOG.md"), re.M)
    assert releases and releases[0] == tavlinx.__version__
    assert "tavlinx.__version__" in read("docs", "conf.py")


def test_installed_metadata_carries_it():
    try:
        from importlib import metadata
    except ImportError:
        pytest.skip("importlib.metadata is new in CPython 3.8")
    try:
        version = metadata.version("tavlin")
    except metadata.PackageNotFoundError:
        pytest.skip("installed by CMake directly, without package metadata")
    assert version == tavlinx.__version__
