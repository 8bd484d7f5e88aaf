"""The project's layout rules: ruff (lint and format) for the Python,
clang-format for the C++, with their settings in pyproject.toml and
.clang-format. check() lists the files that differ; fix() applies both."""

import os
import re
import subprocess

from testrun import ROOT

PYTHON = ("*.py", "*.pyi")
CPP = ("*.cpp", "*.hpp", "*.h", "*.c")


def tracked(patterns):
    """The clone's files matching `patterns`, as paths relative to ROOT:
    those git keeps and new ones it does not ignore."""
    out = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--"] + list(patterns),
        cwd=ROOT,
        stdout=subprocess.PIPE,
        check=True,
        timeout=60,
    ).stdout.decode()
    return sorted(set(p for p in out.split("\0") if p and os.path.exists(os.path.join(ROOT, p))))


def tool(bin_dir, name):
    return os.path.join(bin_dir, name)


def cpp_differing(clang_format, files, cwd=ROOT):
    """The files of `files` that clang-format would change."""
    differing = []
    for path in files:
        with open(os.path.join(cwd, path), "rb") as f:
            text = f.read()
        formatted = subprocess.run(
            [clang_format, "--style=file", path], cwd=cwd, stdout=subprocess.PIPE, check=True, timeout=60
        ).stdout
        if formatted != text:
            differing.append(path)
    return differing


def listed_paths(output):
    """The paths that ruff names at the start of its lines ("path:3:1: ...")
    or after "Would reformat: "."""
    found = set()
    for line in output.splitlines():
        m = re.match(r"Would reformat: (.+)$", line) or re.match(r"([^\s:][^:]*\.pyi?):\d+:\d+: ", line)
        if m:
            found.add(m.group(1))
    return sorted(found)


def _ruff(bin_dir, args, files):
    proc = subprocess.run(
        [tool(bin_dir, "ruff")] + args + ["--"] + files,
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        timeout=600,
    )
    return proc.returncode, proc.stdout


def check(bin_dir):
    """[(check, files that differ, tool output)] for the lint, the Python
    layout and the C++ layout."""
    python, cpp = tracked(PYTHON), tracked(CPP)
    results = []
    rc, out = _ruff(bin_dir, ["check", "--no-fix", "--output-format", "concise"], python)
    results.append(("ruff check", listed_paths(out) or (["(ruff exited with %d)" % rc] if rc else []), out))
    rc, out = _ruff(bin_dir, ["format", "--check", "--output-format", "concise"], python)
    results.append(("ruff format", listed_paths(out) or (["(ruff exited with %d)" % rc] if rc else []), out))
    results.append(("clang-format", cpp_differing(tool(bin_dir, "clang-format"), cpp), ""))
    return results


def fix(bin_dir):
    """Applies the lint's safe fixes and both formatters to the whole tree;
    returns what the lint still finds (fixed by hand)."""
    python, cpp = tracked(PYTHON), tracked(CPP)
    _ruff(bin_dir, ["check", "--fix", "--output-format", "concise"], python)
    _ruff(bin_dir, ["format"], python)
    for start in range(0, len(cpp), 50):
        subprocess.run(
            [tool(bin_dir, "clang-format"), "--style=file", "-i"] + cpp[start : start + 50],
            cwd=ROOT,
            check=True,
            timeout=600,
        )
    rc, out = _ruff(bin_dir, ["check", "--no-fix", "--output-format", "concise"], python)
    return out if rc else ""
