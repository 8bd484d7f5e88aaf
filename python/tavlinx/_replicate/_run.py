"""One call's book-keeping: the work left and how it is cut into chunks,
the results, and what went wrong."""

import pickle
import warnings
from typing import Any, Callable, List, NoReturn, Optional, Tuple

import tavlin

from ._errors import LostReplications, RemoteTraceback, ReplicationError, ReplicationWarning
from ._outputs import Results, ScenarioResults
from ._progress import _Progress
from ._worker import _Failed, _Kept, _Outcome

# Each new chunk takes about this fraction of what remains, per worker
# (guided self-scheduling): big chunks while much is left, short ones at the
# end, so that the workers finish together.
SHARE = 1.0 / 3.0
# Chunks before any has been timed: small, so that a fault shows at once.
FIRST_CHUNK = 16


class Pace(object):
    """How an engine's chunks are cut: how many are in flight per worker,
    the bounds in seconds of the model's time on one, and whether they
    grow from one replication (in this process) rather than start at a
    share of the work."""

    in_flight = 1
    chunk_seconds = (0.0, 1.0)
    grows = False


class _Run(object):
    """One call's state: the work left, the results, what went wrong."""

    def __init__(
        self,
        model: Any,
        names: List[Optional[str]],
        made: Tuple[tavlin.Tavlin, ...],
        scenarios: Optional[List[Tuple[Any, Any]]],
        first: int,
        n: int,
        bar: _Progress,
        callback: Optional[Callable[..., Any]],
        fixed: Optional[int],
        origin: Tuple[int, ...],
    ) -> None:
        self.model = model
        self.names = names
        self.made = made
        self.fixed = fixed
        self.scenarios = scenarios
        self.with_scenario = scenarios is not None
        self.groups = scenarios if scenarios is not None else [(None, None)]
        self.first = first
        self.n = n
        self.bar = bar
        self.callback = callback
        self.results: List[List[Any]] = [[None] * n for _ in self.groups]
        self.done: List[List[Tuple[int, int]]] = [[] for _ in self.groups]
        # Work not yet handed out: (group, next replication) in order.
        self.group = 0
        self.next = first
        self.seconds = 0.0
        self.timed = 0
        self.moved: Optional[Tuple[int, int]] = None
        self.seed: Optional[Tuple[int, ...]] = origin
        self.checkpoint: Any = None
        self.last: Optional[Tuple[int, int, int]] = None
        # Spans read from the checkpoint, by group, sorted: not handed out.
        self.ahead: List[List[Tuple[int, int]]] = [[] for _ in self.groups]

    def resume(self, checkpoint: Any) -> None:
        """Takes in the chunks that a checkpoint holds, and appends every
        chunk that finishes from now on to it."""
        for group, start, count, data in checkpoint.found:
            values = pickle.loads(data)
            if not isinstance(values, list) or len(values) != count:
                raise ValueError("checkpoint %r is damaged: a record holds %s" % (checkpoint.shown, type(values)))
            at = start - self.first
            self.results[group][at : at + count] = values
            self.done[group].append((start, start + count))
            self.bar.update(count)
        for group, spans in enumerate(self.done):
            merged: List[Tuple[int, int]] = []
            for start, stop in sorted(spans):
                if merged and start <= merged[-1][1]:
                    merged[-1] = (merged[-1][0], max(merged[-1][1], stop))
                else:
                    merged.append((start, stop))
            self.ahead[group] = merged
        self.checkpoint = checkpoint
        self._skip()

    def _skip(self) -> None:
        """Moves what is left to hand out past the spans already done."""
        end = self.first + self.n
        while self.group < len(self.groups):
            for start, stop in self.ahead[self.group]:
                if start <= self.next < stop:
                    self.next = stop
            if self.next < end:
                return
            self.group += 1
            self.next = self.first

    def left(self) -> int:
        if self.group >= len(self.groups):
            return 0
        left = (len(self.groups) - self.group) * self.n - (self.next - self.first)
        for group in range(self.group, len(self.groups)):
            for start, stop in self.ahead[group]:
                if group == self.group:
                    start = max(start, self.next)
                left -= max(0, stop - start)
        return left

    def take(self, workers: int, pace: "Pace") -> Optional[Tuple[int, int, int]]:
        """The next chunk, never across scenarios: `chunksize` when given;
        in this process, growing fourfold from one replication, so that a
        fault of the first shows at once; elsewhere a share of what is left.
        Both within the engine's bounds in time once a chunk has been
        timed."""
        if self.n == 0 or self.group >= len(self.groups):
            return None
        low, high = pace.chunk_seconds
        each = self.seconds / self.timed if self.timed and self.seconds > 0 else None
        if self.fixed is not None:
            size = self.fixed
        elif pace.grows:
            size = max(1, 4 * (self.next - self.first))
            if each is not None:
                size = min(size, max(1, int(high / each)))
        elif each is None:
            # A chunk for every worker of a large pool (one each until a
            # chunk has been timed).
            size = min(FIRST_CHUNK, -(-self.left() // workers))
        else:
            share = max(1, int(self.left() * SHARE / workers))
            size = min(max(share, int(low / each)), max(1, int(high / each)))
        end = self.first + self.n
        stop = min(self.next + size, end)
        for start, _ in self.ahead[self.group]:
            if self.next < start < stop:
                stop = start  # a span done before
                break
        chunk = (self.group, self.next, stop)
        self.last = chunk
        self.next = stop
        if stop == end:
            self.group += 1
            self.next = self.first
        self._skip()
        return chunk

    def give_back(self, chunk: Tuple[int, int, int]) -> None:
        """A chunk that could not be handed out is left to do (and so
        named missing)."""
        if chunk == self.last:
            self.group, self.next = chunk[0], chunk[1]
            self.last = None

    def lead(self, group: int) -> Tuple[Any, ...]:
        return (self.groups[group][1],) if self.with_scenario else ()

    def store(self, chunk: Tuple[int, int, int], out: _Outcome) -> None:
        """Takes a chunk's values in; raises what went wrong in it."""
        group, start, stop = chunk
        values = out.values
        if isinstance(values, bytes):
            values = pickle.loads(values)
        if not isinstance(values, list) or len(values) != out.count or out.count > stop - start:
            raise RuntimeError("a worker returned %r for replications %d to %d" % (type(values), start, stop - 1))
        if out.moved is not None and (self.moved is None or (group, out.moved) < self.moved):
            # The first in order of the ones seen. Threads share the
            # package seed: there a replication running beside the one that
            # moved it may be the one named.
            self.moved = (group, out.moved)
        self.seconds += out.seconds
        self.timed += out.count
        if values:
            self.results[group][start - self.first : start - self.first + len(values)] = values
            self.done[group].append((start, start + len(values)))
            if self.checkpoint is not None:
                # Kept before the caller hears of it: a caller killed in its
                # callback has it.
                self.checkpoint.add(group, start, len(values), out.values if isinstance(out.values, bytes) else values)
            self.bar.update(len(values))
            if self.callback is not None:
                self.callback(self.groups[group][0], range(start, start + len(values)), values)
        if out.failed is not None:
            # Values that travelled pickled came from another process.
            self.fail(group, out.failed, not isinstance(out.values, list))

    def fail(self, group: int, failed: _Failed, remote: bool) -> NoReturn:
        scenario = self.groups[group][0]
        exc = failed.exception()
        if isinstance(exc, _Kept):
            where = (
                "replication %d" % exc.r
                if exc.r is not None
                else "one of replications %d to %d" % (exc.start, exc.stop - 1)
            )
            if self.with_scenario:
                where += " of scenario %r" % (scenario,)
            note = ReplicationError(
                "%s kept its stream %r (in its result or elsewhere): a stream is lent to one replication, "
                "and on another executor it would be another object in another state; return what it drew, "
                "or a copy.copy of the stream" % (where, self.names[exc.stream]),
                exc.r,
                scenario if self.with_scenario else None,
            )
            self.fill(note)
            raise note from None
        name = type(exc).__name__
        if failed.interrupted:
            text = "replication %d was interrupted" % failed.r
        elif self.with_scenario:
            text = "replication %d of scenario %r raised %s" % (failed.r, scenario, name)
        else:
            text = "replication %d raised %s" % (failed.r, name)
        note = ReplicationError(text, failed.r, scenario if self.with_scenario else None)
        self.fill(note)
        if remote:
            note.__cause__ = RemoteTraceback(failed.text)
        else:
            # The model's own chain stays readable behind the note.
            note.__cause__ = (
                exc.__cause__ if exc.__cause__ is not None else (None if exc.__suppress_context__ else exc.__context__)
            )
        raise exc from note

    def missing(self) -> List[Tuple[Any, range]]:
        gaps = []
        for group, spans in enumerate(self.done):
            at = self.first
            for start, stop in sorted(spans):
                if start > at:
                    gaps.append((self.groups[group][0], range(at, start)))
                at = max(at, stop)
            if at < self.first + self.n:
                gaps.append((self.groups[group][0], range(at, self.first + self.n)))
        return gaps

    def fill(self, note: ReplicationError) -> None:
        note.results = self.kept()
        note.missing = self.missing()
        note.seed = self.seed

    def shaped(self) -> Any:
        if self.scenarios is None:
            return self.results[0]
        return dict(zip((key for key, _ in self.groups), self.results))

    def kept(self) -> Any:
        """The results so far, of the type a complete run returns (copies:
        a failure's results do not change as a harvest goes on)."""
        shaped = self.shaped()
        out: Any = Results(shaped) if self.scenarios is None else ScenarioResults(shaped)
        out.seed, out.start = self.seed, self.first
        return out

    def gaps_text(self, gaps: List[Tuple[Any, range]]) -> str:
        if not gaps:
            return "every replication has its result"
        shown = ", ".join(
            ("%d to %d" % (g.start, g.stop - 1) if len(g) > 1 else str(g.start))
            + ("" if not self.with_scenario else " of scenario %r" % (s,))
            for s, g in gaps[:8]
        )
        more = " and %d more ranges" % (len(gaps) - 8) if len(gaps) > 8 else ""
        return "replications %s%s have no results" % (shown, more)

    def lost(self, error: BaseException) -> None:
        gaps = self.missing()
        if not gaps:
            return
        first_scenario, first = gaps[0] if gaps else (None, range(0))
        lost = LostReplications(
            "%s: %s: %s" % (self.gaps_text(gaps), type(error).__name__, str(error).strip().split("\n")[0]),
            first.start if gaps else None,
            first_scenario if self.with_scenario else None,
            error,
        )
        self.fill(lost)
        raise lost from None

    def warn_if_moved(self) -> None:
        if self.moved is None:
            return
        group, r = self.moved
        where = "replication %d" % r
        if self.with_scenario:
            where += " of scenario %r" % (self.groups[group][0],)
        warnings.warn(
            "%s moved the package seed (it made a tavlin.Tavlin): the streams made there start "
            "where the replications before it in the same process left the package seed, which "
            "differs from executor to executor; take every stream as an argument of the model" % where,
            ReplicationWarning,
            stacklevel=3,
        )
