"""Helpers shared by the tests."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

PY37 = sys.version_info >= (3, 7)
needs_pickling = pytest.mark.skipif(not PY37, reason="serialisation exists from 3.7 on")


def state(g):
    s = [None] * 6
    assert g.GetState(s) is None
    return s


def package_seed_at(seed):
    """An autouse fixture that puts the package seed at `seed` for each test
    of a module, and back where it stood after it."""

    @pytest.fixture(autouse=True)
    def package_seed_at_seed():
        import tavlin

        saved = state(tavlin.Tavlin())
        tavlin.SetPackageSeed(seed)
        yield
        tavlin.SetPackageSeed(saved)

    return package_seed_at_seed


def module_entries(excinfo_or_exc):
    """Function names of the module's own traceback entries, outermost
    first, as the interpreter prints them."""
    exc = getattr(excinfo_or_exc, "value", excinfo_or_exc)
    names = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "tavlin":
            names.append(code.co_name)
        tb = tb.tb_next
    return names


def raises_text(cls, text):
    """pytest.raises for exactly this text."""
    return pytest.raises(cls, match="^%s$" % re.escape(text))


def run_python(code, *args, **options):
    """Runs `code` in a fresh interpreter; returns (returncode, stdout, stderr).
    `env` replaces the environment."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)] + list(args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        env=options.get("env"),
        timeout=600,
    )
    return proc.returncode, proc.stdout, proc.stderr


def without_leak_check():
    """The environment for a process that leaves objects of an ended
    interpreter or runtime behind on purpose: they can no longer be released,
    and the sanitizers' leak check would count them."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env
