"""One lock per stream, shared by every numpy bit generator and every
``tavlinx.Random`` on it.

numpy draws with the interpreter lock released, holding the bit
generator's ``lock``; two bit generators (or a bit generator and a Random)
on one stream must therefore hold the same lock, or their draws would meet
in the stream's state. tavlin's streams have no room for it, so the locks
are kept here, by the stream's ``id``, and only for as long as something
holds them.

Why an ``id`` is safe here: an entry lives exactly as long as its lock
(the dictionary holds the locks weakly), the only holders of a lock are
the consumers of its stream, and each consumer holds the stream too. So
while an entry exists its stream exists, and no other object can have its
``id``. (A consumer torn down by the cycle collector may let the stream go
a moment before the lock; a stream made at the same address in that
moment would only share a lock with an object about to vanish, which
costs a wait, never a wrong value.) Nothing here refers to a stream, so the
registry adds no reference the collector cannot see.
"""

import threading
import weakref
from typing import Any

import tavlin

_locks: "weakref.WeakValueDictionary[int, Any]" = weakref.WeakValueDictionary()
# One stream, one lock, even when two threads ask at once.
_guard = threading.Lock()


def lock_of(stream: tavlin.Tavlin) -> Any:
    """The lock of `stream` (a ``threading.Lock``), made on first asking."""
    key = id(stream)
    with _guard:
        lock = _locks.get(key)
        if lock is None:
            lock = threading.Lock()
            _locks[key] = lock
        return lock
