"""replicate's checkpoint: a file that every finished chunk is appended to
as it arrives, so that the same call, made again after its process died,
runs only what is missing.

The file is the magic text, then records, each its payload's length (8
bytes), the payload's CRC-32 (4 bytes) and the payload. The first record
is the run's description, in JSON: it is compared with the call's before
anything else of the file is read, so that no result of another run is
ever unpickled. Every other record is one chunk: its scenario group, first
replication and count (struct), then the pickled list of its results.
Each record is written with one append and fsync'd before the caller sees
the chunk; a record that was cut short or does not match its checksum (a
write torn by a crash) ends what is read, and is cut off before the first
new record is appended.
"""

import hashlib
import json
import os
import pickle
import struct
import sys
import zlib
from typing import Any, Dict, List, Optional, Tuple

from ._kept import PROTOCOL

MAGIC = b"tavlinx replicate checkpoint\n"
FORMAT = 1
_FRAME = struct.Struct(">QI")  # the payload's length and CRC-32
_CHUNK = struct.Struct(">IQQ")  # scenario group, first replication, count
# The run's description is small; a larger first record is no checkpoint.
HEADER_BYTES = 1 << 20


def _digest(thing: Any) -> Optional[str]:
    """A digest of what `thing` pickles to: two models or two sets of
    scenarios of one digest are the same ones. None when it does not
    pickle (a closure run in this process), which is then known by its
    name alone: its repr would differ from process to process."""
    try:
        data = pickle.dumps(thing, PROTOCOL)
    except Exception:
        return None
    return hashlib.sha256(data).hexdigest()


def _differ(there: Any, here: Any) -> bool:
    return there is not None and here is not None and there != here


def _name(model: Any) -> str:
    owner = model if hasattr(model, "__qualname__") else type(model)
    return "%s.%s" % (getattr(owner, "__module__", "?"), getattr(owner, "__qualname__", "?"))


def describe(
    model: Any,
    names: List[Optional[str]],
    groups: Optional[List[Tuple[Any, Any]]],
    first: int,
    n: int,
    seed: Tuple[int, ...],
) -> Dict[str, Any]:
    """What a checkpoint must match to be this call's: the model, the seed,
    start and n, the streams and the scenarios."""
    return {
        "format": FORMAT,
        "model": _name(model),
        "model digest": _digest(model),
        "seed": [int(x) for x in seed],
        "start": first,
        "n": n,
        "streams": list(names),
        "scenarios": None if groups is None else [repr(key) for key, _ in groups],
        "scenarios digest": None if groups is None else _digest(groups),
    }


def _differences(there: Dict[str, Any], here: Dict[str, Any]) -> List[str]:
    said = []
    if there.get("model") != here["model"]:
        said.append("its model is %s, not %s" % (there.get("model"), here["model"]))
    elif _differ(there.get("model digest"), here["model digest"]):
        said.append("its model %s pickles otherwise (another version or other data)" % here["model"])
    for key in ("seed", "start", "n"):
        if there.get(key) != here[key]:
            said.append("its %s is %s, not %s" % (key, json.dumps(there.get(key)), json.dumps(here[key])))
    if there.get("streams") != here["streams"]:
        said.append("its streams are %s, not %s" % (json.dumps(there.get("streams")), json.dumps(here["streams"])))
    if there.get("scenarios") != here["scenarios"]:
        said.append("its scenarios are %s, not %s" % (_shown(there.get("scenarios")), _shown(here["scenarios"])))
    elif _differ(there.get("scenarios digest"), here["scenarios digest"]):
        said.append("its scenarios' parameters differ")
    return said


def _shown(value: Any) -> str:
    # Scenario keys are kept as their reprs.
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        return "[%s]" % ", ".join(value)
    return "None"


def _frame(payload: bytes) -> bytes:
    return _FRAME.pack(len(payload), zlib.crc32(payload) & 0xFFFFFFFF) + payload


def _records(data: bytes, at: int) -> Any:
    """(offset after, payload) of each whole record from `at`, up to the
    first torn or damaged one."""
    while at + _FRAME.size <= len(data):
        length, crc = _FRAME.unpack_from(data, at)
        begin = at + _FRAME.size
        if length > len(data) - begin:
            return
        payload = data[begin : begin + length]
        if zlib.crc32(payload) & 0xFFFFFFFF != crc:
            return
        at = begin + length
        yield at, payload


class Checkpoint(object):
    """A run's checkpoint file, opened (made when it does not exist) and
    checked against the call, locked while the run lasts."""

    def __init__(self, path: Any, description: Dict[str, Any], groups: int) -> None:
        self.path = path
        self.shown = os.fsdecode(path)
        self.fd = -1
        # The chunks found: (group, first replication, pickled results).
        self.found: List[Tuple[int, int, int, bytes]] = []
        flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
        # Results are the caller's own: no one else reads them.
        self.fd = os.open(path, flags, 0o600)
        try:
            self._lock()
            self._read(description, groups)
        except BaseException:
            self.close()
            raise

    def _lock(self) -> None:
        if sys.platform == "win32":
            return
        import fcntl

        try:
            # A record lock is this process's own: a pool's worker forked
            # while the run lasts inherits the file, not the lock.
            fcntl.lockf(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise ValueError("checkpoint %r is in use by another run" % self.shown) from None

    def _read(self, description: Dict[str, Any], groups: int) -> None:
        data = b""
        while True:
            block = os.read(self.fd, 1 << 20)
            if not block:
                break
            data += block
        header = json.dumps(description, sort_keys=True).encode("utf-8")
        if len(data) < len(MAGIC) and MAGIC.startswith(data):
            # New, or its first write was torn: nothing in it yet.
            self._restart(header)
            return
        if not data.startswith(MAGIC):
            raise ValueError("%r is not a checkpoint of replicate" % self.shown)
        at = len(MAGIC)
        if at + _FRAME.size > len(data):
            self._restart(header)
            return
        length, _ = _FRAME.unpack_from(data, at)
        if length > HEADER_BYTES:
            raise ValueError("%r is not a checkpoint of replicate" % self.shown)
        first = next(_records(data, at), None)
        if first is None:
            if at + _FRAME.size + length >= len(data):
                # The run's description was being written: torn, no results.
                self._restart(header)
                return
            raise ValueError("checkpoint %r is damaged: its first record does not match its checksum" % self.shown)
        at, payload = first
        try:
            there = json.loads(payload.decode("utf-8"))
        except ValueError:
            raise ValueError("%r is not a checkpoint of replicate" % self.shown) from None
        if not isinstance(there, dict) or there.get("format") != FORMAT:
            raise ValueError(
                "checkpoint %r was written by another version of tavlinx (format %r)"
                % (self.shown, there.get("format") if isinstance(there, dict) else None)
            )
        said = _differences(there, description)
        if said:
            raise ValueError("checkpoint %r was made by another run: %s" % (self.shown, "; ".join(said)))
        first_r, n = description["start"], description["n"]
        end = at
        for after, payload in _records(data, at):
            if len(payload) < _CHUNK.size:
                break
            group, start, count = _CHUNK.unpack_from(payload)
            if group >= groups or start < first_r or count == 0 or start + count > first_r + n:
                break
            self.found.append((group, start, count, payload[_CHUNK.size :]))
            end = after
        if end < len(data):
            # The torn tail goes before anything new follows it.
            os.ftruncate(self.fd, end)
        os.lseek(self.fd, 0, os.SEEK_END)

    def _restart(self, header: bytes) -> None:
        os.ftruncate(self.fd, 0)
        os.lseek(self.fd, 0, os.SEEK_SET)
        self._write(MAGIC + _frame(header))
        if sys.platform != "win32":
            # The new file's name, too, survives a crash.
            where = os.path.dirname(os.path.abspath(self.path)) or "."
            try:
                dfd = os.open(where, os.O_RDONLY)
            except OSError:
                return
            try:
                os.fsync(dfd)
            except OSError:
                pass
            finally:
                os.close(dfd)

    def _write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view) :]
        os.fsync(self.fd)

    def add(self, group: int, start: int, count: int, values: Any) -> None:
        """Appends one chunk's results: the bytes a worker sent, or the
        list, pickled here."""
        if not isinstance(values, bytes):
            values = pickle.dumps(values, PROTOCOL)
        self._write(_frame(_CHUNK.pack(group, start, count) + values))

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
