"""The progress of a run on standard error."""

import importlib
import sys
from typing import Any


class _Progress(object):
    """tqdm's bar when tqdm is installed, else a one-line counter; both on
    standard error."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total = total
        self.done = 0
        self.bar: Any = None
        self.enabled = enabled
        if not enabled:
            return
        try:
            tqdm = importlib.import_module("tqdm")
        except ImportError:
            self.show()
        else:
            # tqdm writes the unit right after the rate: "1234.56 replications/s".
            self.bar = tqdm.tqdm(total=total, file=sys.stderr, unit=" replications", unit_scale=False)

    def show(self) -> None:
        sys.stderr.write("\rreplications: %d of %d" % (self.done, self.total))
        sys.stderr.flush()

    def update(self, count: int) -> None:
        if not self.enabled or not count:
            return
        self.done += count
        if self.bar is not None:
            self.bar.update(count)
        else:
            self.show()

    def close(self) -> None:
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")
            sys.stderr.flush()
