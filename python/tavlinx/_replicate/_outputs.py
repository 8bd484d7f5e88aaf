"""What replicate returns: lists that record the seed, numpy arrays, or a
pandas table in long form."""

import importlib
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Tuple

if TYPE_CHECKING:
    from ._run import _Run

OUTPUTS = ("list", "array", "table")


def _output_module(output: str) -> Any:
    name = "numpy" if output == "array" else "pandas"
    try:
        return importlib.import_module(name)
    except ImportError:
        raise ImportError("output=%r needs %s, which is not installed" % (output, name)) from None


class Results(list):  # type: ignore[type-arg]
    """The list ``replicate`` returns: the results in order of replication,
    with ``seed``, where the first stream started (``replicate(...,
    seed=results.seed)`` makes the same streams again), and ``start``, the
    first replication."""

    seed: Optional[Tuple[int, ...]] = None
    start = 0


class ScenarioResults(dict):  # type: ignore[type-arg]
    """The dict ``replicate`` returns with scenarios, from each scenario to
    its list, with ``seed`` and ``start`` as a ``Results`` has them."""

    seed: Optional[Tuple[int, ...]] = None
    start = 0


def _output(run: "_Run", output: str) -> Any:
    if output == "list":
        return run.kept()
    if output == "array":
        np = _output_module("array")

        def array(values: List[Any]) -> Any:
            if values and all(isinstance(v, Mapping) for v in values):
                keys = list(values[0])
                return np.rec.fromrecords([tuple(v[k] for k in keys) for v in values], names=keys)
            return np.array(values)

        if run.scenarios is None:
            return array(run.results[0])
        tables = ScenarioResults((key, array(values)) for (key, _), values in zip(run.groups, run.results))
        tables.seed, tables.start = run.seed, run.first
        return tables
    pd = _output_module("table")
    rows: List[Dict[str, Any]] = []
    for (key, _), values in zip(run.groups, run.results):
        for r, v in enumerate(values, run.first):
            row: Dict[str, Any] = {"scenario": key} if run.with_scenario else {}
            row["replication"] = r
            if isinstance(v, Mapping):
                row.update(v)
            elif isinstance(v, tuple):
                row.update(("value_%d" % k, x) for k, x in enumerate(v))
            else:
                row["value"] = v
            rows.append(row)
    table = pd.DataFrame(rows)
    table.attrs["seed"] = run.seed
    return table
