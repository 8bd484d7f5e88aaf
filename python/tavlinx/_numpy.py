"""numpy, imported on first use: tavlinx itself works without it."""

from types import ModuleType


def numpy(what: str) -> ModuleType:
    """The numpy module, or ImportError saying that `what` needs it."""
    try:
        import numpy
    except ImportError as exc:
        raise ImportError('%s needs numpy (pip install "numpy>=1.19")' % what) from exc
    return numpy
