"""Whether a model kept one of the streams lent to its replications: in
its results, or anywhere else but in frames."""

import gc
import pickle
import sys
import threading
import time
import types
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

import tavlin

# Results travel back pickled with this protocol, which every supported
# interpreter reads.
PROTOCOL = 4
# How many objects the search for what holds a stream that a model may have
# kept looks at before it calls the stream kept: the holders of a model's
# locals are a few.
HOLDER_SEARCH = 64
# How often, and how far apart in seconds, a chunk whose streams' counts
# grew asks for a collection that another thread's may have turned away:
# only chunks that kept a stream, or whose frames a profiler holds, wait.
COLLECT_TRIES = 5
COLLECT_WAIT = 0.002
_COLLECTING = threading.Lock()


def _counts(streams: Tuple[tavlin.Tavlin, ...]) -> List[int]:
    return [sys.getrefcount(s) for s in streams]


def _keeper(
    streams: Tuple[tavlin.Tavlin, ...], before: List[int], values: List[Any], start: int, lasting: Tuple[Any, ...]
) -> Optional[Tuple[Optional[int], int]]:
    """The replication (None: somewhere in the chunk) that kept one of the
    chunk's streams, and that stream's index. A kept stream is this chunk's
    copy in the state its last replication left it: in this process one
    object for every result, on a pool one per chunk. So it is refused.

    A count that grew is only the hint: frames that hold a stream for a
    moment (a sampling profiler's, such as Dask's, a debugger's) are not
    holders, nor is what only such frames hold (see _held). A result holds
    it if pickling the result reaches it, as a pool's copy would; anything
    else that holds it is found among the stream's referrers. The referrers
    alone miss results: from 3.14 on a tuple of objects the collector does
    not track is untracked when made. `lasting` are the objects that
    outlive every replication (the model, a scenario's parameters): what
    they hold is kept, whoever holds them."""
    after = _counts(streams)
    if after == before:
        return None
    # Garbage in a cycle (a Generator, a scipy engine and the bit generator
    # on the stream, dropped) holds the stream until the collector runs,
    # which it does or not by chance: what only garbage holds is not kept.
    if _collect(lambda: _counts(streams) == before):
        return None
    after = _counts(streams)
    for k in range(len(streams)):
        # By index: a tuple of zip's or enumerate's would hold the stream.
        if after[k] <= before[k]:
            continue
        s = streams[k]
        # The referrers first: the search below makes objects of its own.
        held = _held(s, streams, lasting)
        for j, v in enumerate(values):
            if _reaches(v, s):
                return start + j, k
        if held:
            return None, k
    return None


def _collect(done: Callable[[], bool]) -> bool:
    """Collects garbage until done() holds; whether it did. A collection
    asked for while another thread's runs returns at once, having freed
    nothing (0): chunks that end together in threads of one process would
    miss their garbage, so theirs take turns, and a call that freed nothing
    is tried again a little later."""
    for _ in range(COLLECT_TRIES):
        with _COLLECTING:
            freed = gc.collect()
        if done():
            return True
        if freed:
            return False
        time.sleep(COLLECT_WAIT)
    return False


def _held(stream: tavlin.Tavlin, streams: Tuple[tavlin.Tavlin, ...], lasting: Tuple[Any, ...]) -> bool:
    """Whether anything but frames holds `stream`, directly or through
    other objects: a list, a closure, a bound method or a tavlinx.Random
    kept past the replication. What only frames hold is not held: a
    sampling profiler keeps the model's frame, and with it the frame's
    locals (``u = a.RandU01``, ``rng = tavlinx.Random(a)``), for a moment
    after the model returns.

    The holders are followed up to HOLDER_SEARCH objects (more counts as
    held), and the stream is held as soon as one of them is among
    `lasting`: a model that keeps the stream on itself or in its closure is
    held only by the caller's frames, yet it outlives the replication. Of
    the others, an object is held by frames alone when every holder it has
    is a frame or is itself held by frames alone; a cycle, such as a
    module's globals and its functions, never is."""
    roots = {id(x) for x in lasting}
    found: Dict[int, Any] = {id(stream): stream}
    order: List[Any] = [stream]
    holders: Dict[int, List[int]] = {}
    at = 0
    while at < len(order):
        if len(order) > HOLDER_SEARCH:
            return True
        obj = order[at]
        at += 1
        ups: List[int] = []
        for h in gc.get_referrers(obj):
            # This search's own containers and the chunk's tuple of streams
            # hold nothing; a frame ends the path.
            if h is order or h is found or h is streams or isinstance(h, types.FrameType):
                continue
            if id(h) in roots:
                return True
            ups.append(id(h))
            if id(h) not in found:
                found[id(h)] = h
                order.append(h)
        holders[id(obj)] = ups
    del obj
    by_frames: Set[int] = set()
    grew = True
    while grew:
        grew = False
        for key, ups in holders.items():
            if key not in by_frames and all(u in by_frames for u in ups):
                by_frames.add(key)
                grew = True
    return id(stream) not in by_frames


class _Found(Exception):
    pass


class _Discard:
    def write(self, data: bytes) -> None:
        pass


class _Search(pickle.Pickler):
    """Pickles to nowhere and stops at one object. Defined once, holding
    its target only while it searches: a class made per search would keep
    the target in a closure cell until the collector ran, and the cell
    would pass for a holder."""

    def __init__(self, target: Any) -> None:
        super().__init__(_Discard(), PROTOCOL)
        self.target = target

    def persistent_id(self, obj: Any) -> None:
        if obj is self.target:
            raise _Found
        return None


def _reaches(value: Any, stream: tavlin.Tavlin) -> bool:
    """Whether pickling `value` would copy `stream`."""
    if value is stream:
        return True
    search = _Search(stream)
    try:
        search.dump(value)
    except _Found:
        return True
    except Exception:
        pass  # a result that does not pickle is named by _pack
    finally:
        search.target = None
    return False
