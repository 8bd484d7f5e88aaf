"""The types that users' checkers see: numpy array types, fill refusing what
fails at run time, replicate's result narrowed by its scenarios, numpy
integers for counts, GetState into a numpy array. Runs mypy where it is
installed."""

import importlib.util
import re
import subprocess
import sys
import textwrap

import pytest

CASES = textwrap.dedent("""
    import array
    from typing import Dict, List

    import numpy
    import numpy.typing
    import tavlin
    import tavlinx

    s = tavlin.Tavlin("s")
    u: numpy.typing.NDArray[numpy.float64] = tavlinx.uniforms(s, numpy.int64(3))
    k: numpy.typing.NDArray[numpy.int64] = tavlinx.integers(s, 1, 6, numpy.int32(4))
    same: numpy.typing.NDArray[numpy.float64] = tavlinx.fill(s, numpy.empty(2))
    buf: "array.array[float]" = tavlinx.fill(s, array.array("d", [0.0]))
    state = numpy.empty(6)
    s.GetState(state)
    s.GetState([0] * 6)
    tavlinx.advance(s, numpy.int64(5))

    def model(r: int, a: tavlin.Tavlin) -> float:
        return a.RandU01()

    def scenario_model(p: str, r: int, a: tavlin.Tavlin) -> float:
        return a.RandU01()

    plain: List[float] = tavlinx.replicate(model, 3, ["a"])
    keyed: Dict[str, List[float]] = tavlinx.replicate(scenario_model, 3, ["a"], scenarios=["x", "y"])
    tavlinx.fill(s, [0.0])  # E: fill
    wrong: Dict[str, List[float]] = tavlinx.replicate(model, 3, ["a"])  # E: assignment
""")


@pytest.mark.skipif(
    sys.version_info < (3, 8) or importlib.util.find_spec("mypy") is None or importlib.util.find_spec("numpy") is None,
    reason="needs mypy and numpy",
)
@pytest.mark.timeout(240)
def test_checkers_see_what_runs(tmp_path):
    path = tmp_path / "cases.py"
    path.write_text(CASES)
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--cache-dir",
            str(tmp_path / "cache"),
            "--no-error-summary",
            str(path),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        cwd=str(tmp_path),
        timeout=220,
    )
    lines = CASES.split("\n")
    expected = {n + 1 for n, line in enumerate(lines) if "# E:" in line}
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    got = {int(re.search(r":(\d+): error", line).group(1)) for line in errors}
    assert got == expected, proc.stdout


def test_replicate_annotations_evaluate_here_and_name_real_types():
    # help() and typing.get_type_hints read the implementation's
    # annotations, on every interpreter from 3.6 on.
    import typing

    import tavlinx

    hints = typing.get_type_hints(tavlinx.replicate)
    for name in ("n", "executor", "chunksize", "start", "seed", "return"):
        assert hints[name] is not typing.Any, name
    assert tavlinx.Results in getattr(hints["return"], "__args__", ())
    assert tavlinx.ScenarioResults in hints["return"].__args__
    import pydoc

    text = pydoc.render_doc(tavlinx.replicate, renderer=pydoc.plaintext)
    for name in ("n", "executor", "chunksize", "start", "seed"):
        assert "%s: Any" % name not in text, text
    assert ") -> Any" not in text
