"""replicate's and TaskStreams' arguments, checked before any stream is
made, and the streams made from a seed."""

from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import tavlin


def _names(streams: Any) -> List[Optional[str]]:
    if isinstance(streams, (str, bytes)):
        raise TypeError("streams must be a sequence of stream names, not a single %s" % type(streams).__name__)
    try:
        names = list(streams)
    except TypeError:
        raise TypeError("streams must be a sequence of stream names, got %s" % type(streams).__name__) from None
    for name in names:
        if name is not None and type(name) is not str:
            raise TypeError("stream names must be str or None, got %s" % type(name).__name__)
    return names


def _scenarios(scenarios: Any) -> Optional[List[Tuple[Any, Any]]]:
    """(name, what the model is given) for each scenario: the scenario
    itself from a sequence, its parameters from a mapping."""
    if scenarios is None:
        return None
    if isinstance(scenarios, (str, bytes)):
        raise TypeError("scenarios must be a sequence of scenarios, not a single %s" % type(scenarios).__name__)
    if isinstance(scenarios, Mapping):
        return [(key, scenarios[key]) for key in list(scenarios)]
    try:
        keys = list(scenarios)
    except TypeError:
        raise TypeError("scenarios must be a sequence, got %s" % type(scenarios).__name__) from None
    seen: Dict[Any, None] = {}
    for key in keys:
        try:
            if key in seen:
                raise ValueError("scenario %r appears twice" % (key,))
        except TypeError:
            raise TypeError("scenarios must be hashable, got %s" % type(key).__name__) from None
        seen[key] = None
    return [(key, key) for key in keys]


def _unnamed(start: Sequence[int]) -> tavlin.Tavlin:
    """A stream that starts at `start`, made without the constructor, so
    that the package seed stays where it is; it has no name."""
    g = tavlin.Tavlin.__new__(tavlin.Tavlin)
    g.SetSeed(list(start))
    return g


def _start(g: tavlin.Tavlin) -> List[float]:
    # Called on streams fresh from the constructor: they stand at their start.
    state = [0.0] * 6
    g.GetState(state)
    return state
