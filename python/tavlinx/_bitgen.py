"""numpy's bit-generator protocol on a tavlin stream."""

import copy
import operator
import struct
import sys
import threading
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Tuple, Type, cast

import tavlin

from . import _arguments, _core, _locks, _pool
from ._numpy import numpy
from ._seeding import seed_vector

if TYPE_CHECKING:
    from numpy.random import BitGenerator as _Base
else:
    _Base = object

STATE_NAME = "tavlinx.BitGenerator"
_FIELDS = ("Cg", "Bg", "Ig", "Anti", "IncPrec")


class BitGenerator(_Base):
    """numpy's bit-generator protocol on a tavlin stream, for
    ``Generator(tavlinx.BitGenerator(stream))``, numpy's
    ``numpy.random.Generator``.

    ``BitGenerator(seed=None)`` takes, as numpy's bit generators do:

    - a ``tavlin.Tavlin`` stream: the Generator draws from that stream
      itself, and its calls and the stream's own ``RandU01()`` calls walk
      one sequence. Building one does not move the stream.
    - ``None``: a new stream, ``tavlin.Tavlin()``, the next one the package
      seed gives (which it moves on by one stream, as every new stream does).
    - an int ``n >= 0``, a list, tuple, range or numpy array of such ints
      (entropy, as ``numpy.random.SeedSequence`` takes it), or a
      ``numpy.random.SeedSequence``: a new stream (of ``tavlin.Tavlin``,
      named None) started at the six numbers that ``tavlinx.seed(seq)``
      gives, made from the words of ``seq.generate_state``, where ``seq``
      is the SeedSequence or ``numpy.random.SeedSequence(seed)`` as numpy
      makes it (the documentation's page on seeding compares this with
      ``tavlinx.seed(n)``, which hashes the int itself). The package
      seed does not move; equal seeds give equal streams, and
      ``tavlinx.seed`` of ``numpy.random.SeedSequence(n)`` puts the
      package seed where this stream starts.

    ``seed_seq`` (and numpy's ``_seed_seq``, which scipy reads) is that
    SeedSequence. For a stream given (or made from None) it is
    ``SeedSequence(entropy)`` with the place the stream stands at as
    entropy: the stream's start, its substream's start and its current
    state, 18 entries (or the bytes of those 18 doubles where they are not
    all integers). So a bit generator built on another stream, on another
    substream or at another position reports another sequence, and what
    scipy derives from it (the scrambling of ``scipy.stats.qmc``'s
    engines, which spawn from it) differs with them; the place is read
    when the bit generator is built.

    Words and values:

    - ``next_double`` is exactly the stream's ``RandU01()`` value, switches
      included, so ``Generator.random(n)`` equals ``tavlinx.uniforms(stream, n)``.
    - ``next_uint32`` and ``next_uint64`` (``next_raw`` is ``next_uint64``)
      are words that take every value of 32 or 64 bits, each with
      probability exactly 2**-32 or 2**-64 given uniform steps, independent
      of each other. A step's digit is ``z - 1`` in [0, m1),
      m1 = 4294967087, where ``z`` is the step's combined integer (the
      plain ``RandU01()`` value is ``z / 4294967088``). The bit generator
      keeps a pool ``(x, r)``, ``x`` uniform on [0, r), empty (0, 1) when
      it is built. A word of ``w`` bits first multiplies in digits while
      ``r < 2**(w + 32)`` (``x = x*m1 + d``, ``r = r*m1``); then with
      ``q = r // 2**w * 2**w`` it is ``x % 2**w`` when ``x < q``, and the
      pool keeps ``(x // 2**w, q // 2**w)``; otherwise (probability below
      2**-32) the pool keeps ``(x - q, r - q)`` and the word is taken
      again from there. Both branches leave ``x`` uniform on its new
      range, so nothing but the rejected share is thrown away: in the long
      run a 32-bit word costs 1.0000000022 steps, a 64-bit word
      2.0000000044 (the first word of an empty pool three or four). After
      eight rejections in a row the next ``x`` is taken as it is, so that a
      state the generator never reaches (all zeros, NaN: see
      ``tavlinx.advance``) still gives fixed words and every call ends. The
      same on every platform. numpy's own rejection loops would not end on
      a fixed word, so no bit generator takes such a state (see Raises, and
      ``state``); only ``tavlin``'s own calls can store one later
      (``SetSeed`` lets NaN through, ``__setstate__`` takes any floats). Words of builds before the pool (two steps per 32-bit word,
      three per 64-bit word) differ.

    The switches and numpy's distributions: antithetic values and
    increased precision act on ``next_double`` alone, never on the words.
    So ``random``, ``uniform`` and what numpy computes from ``random``'s
    values by a formula of one value follow the switches: antithetic gives
    exactly ``1 - u`` in place of ``u``, increased precision gives values
    of two steps each (finer than 2**-32, and possibly 0.0). Distributions
    built on words (``integers``, ``choice``, ``permutation``,
    ``shuffle``, ``bytes``, ``random(dtype=numpy.float32)``, and the
    ziggurats of ``standard_normal`` and ``standard_exponential``, which
    use ``next_double`` only in their rare tails) ignore both switches, and
    those that mix the two (``gamma``, ``beta``, ``binomial``, ...) are not
    antithetic pairs. For antithetic variates through numpy, draw
    ``random`` and transform the values by inversion.

    numpy's conventions: ``state`` (get and set, a dict with the pool; see
    there),
    ``spawn`` (from ``seed_seq``), ``jumped`` and ``advance`` on the stream
    grid, and pickling and copying (3.7 and newer) of the bit generator, of
    a ``numpy.random.RandomState`` on it and of a
    ``numpy.random.Generator`` on it, each with its own copy of the stream
    and of the pool that continues where the original stood (pickles of
    builds before the pool load with an empty one); ``jumped`` and
    ``spawn`` start empty pools. Pickling and ``copy.deepcopy``
    keep ``seed_seq`` (its entropy, spawn key and count of children
    spawned), as numpy's own bit generators do; ``copy.copy`` shares it
    with the original. From numpy 1.24 on numpy restores such a Generator or
    RandomState itself; older numpy restores them by their bit
    generator's registered name, so there tavlinx registers reducers for
    ``numpy.random.Generator`` and ``numpy.random.RandomState`` with
    ``copyreg`` that restore those on a ``tavlinx.BitGenerator`` and leave
    every other one to numpy.

    Threads: numpy runs a Generator's methods without the interpreter lock,
    holding ``lock``, and the functions it calls read and write the
    stream's state directly. ``lock`` is the stream's own, one
    ``threading.Lock`` shared by every bit generator and every
    ``tavlinx.Random`` on that stream, so Generators (and RandomStates) on
    one stream in several threads, or a Generator in one and a Random in
    another, take turns and never hand out the same values. Any other use
    of the stream while a Generator on it draws in another thread (the
    stream's own methods, ``SetSeed``, the ``Reset`` methods,
    ``tavlinx.fill``, ``tavlinx.advance``) would race with it on that
    state; such a thread must hold ``lock`` around that use. As numpy's
    own, the lock is not reentrant: never draw from a Generator or Random
    on the stream while holding it. A program in which one thread at a
    time uses the stream, as every single-threaded program does, is always
    safe, and the stream lives as long as any Generator on it (a cycle
    through the stream, such as a stream that keeps its own Generator, is
    collected as any other).

    Speed: numpy asks for one value or word at a time. A stream drawn that
    way for more than 256 steps since it was last looked at, stored or
    drawn as an array (single draws by numpy, ``RandU01``, ``RandInt`` or
    ``tavlinx.Random``) gets a look-ahead: its next steps, made by the
    lane kernels of ``tavlinx.fill``, 768 at first, then 1280 and 2304,
    then 4352 at a time, and handed out in order to every way of drawing,
    exactly the values and words single steps would give in every switch
    combination. Looking at the stream (``GetState``, the reports,
    pickling, ``state``, ``getstate``, ``advance``) finds it exactly where
    its draws so far leave it; that look, like every store of a state
    (``SetSeed``, the ``Reset`` calls, ``tavlinx.substream``, setting a
    state), drops the steps drawn ahead and starts both the count of 256
    and the fills' sizes again. An array (``tavlinx.fill``, ``uniforms``,
    ``integers``) takes the steps the look-ahead holds first, drops none,
    and starts the count again. So a stream drawn a few times between
    looks, stores or arrays (a model that checkpoints every tick) never
    gets one, nor does one drawn in turn with many others (its single
    steps must come in a run). The look-ahead's block, 34 KiB (4352 steps of 8 bytes), stays
    with the stream until the stream is released; all blocks of the
    process together hold at most 4 MiB, and a stream that finds them
    spent takes single steps, with the same values.

    A stream whose class overrides ``RandU01`` is refused (TypeError): the
    functions numpy calls cannot run Python code.

    Raises ImportError without numpy, TypeError for another kind of seed,
    ValueError for a negative int (and what numpy's SeedSequence raises
    for entropy it refuses), and ValueError, naming the vector, for a
    stream with a vector (current state, substream start or stream start)
    that the generator never reaches from a seed: each must be six
    integers, three below 4294967087 and three below 4294944443, neither
    half all zero, as ``SetSeed`` takes a seed (-0.0 counts as 0). From
    zeros (a stream made by ``tavlin.Tavlin.__new__`` alone), NaN, infinite
    or huge entries or entries equal to the moduli every word can be the
    same, so numpy's rejection loops (``integers``, ``gamma``) would never
    end. Seed such a stream first.
    """

    def __new__(cls, seed: object = None) -> "BitGenerator":
        np = numpy("tavlinx.BitGenerator")
        stream, seq = _stream_and_sequence(np, seed)
        return cast("BitGenerator", _build(cls, stream, seq))

    def __init__(self, seed: object = None) -> None:
        pass  # all done in __new__, so that calling it again changes nothing

    @property
    def stream(self) -> tavlin.Tavlin:
        """The stream this bit generator draws from."""
        return _holder.__get__(self, type(self))  # type: ignore[no-any-return]

    @property
    def seed_seq(self) -> Any:
        """The SeedSequence of this bit generator (see the class
        documentation), on every numpy (its own property is 1.25+)."""
        return _sequence.__get__(self, type(self))

    @property
    def _seed_seq(self) -> Any:
        # What scipy and numpy's own Python code read: the same sequence,
        # kept through pickling and copying.
        return _sequence.__get__(self, type(self))

    # Read-only, as numpy's own is at run time (its stubs call it writable).
    @property
    def lock(self) -> Any:  # type: ignore[override]
        """The stream's lock (a ``threading.Lock``), shared by every bit
        generator and ``tavlinx.Random`` on the stream; numpy's Generator
        and RandomState hold it while they draw."""
        return _lock.__get__(self, type(self))

    def random_raw(self, size: Any = None, output: Any = True) -> Any:
        """numpy's ``random_raw``: 64-bit words, ``next_raw`` (see the
        class documentation), holding the stream's lock."""
        with self.lock:
            return _numpy_base(numpy("tavlinx.BitGenerator")).random_raw(self, size, output)

    @property
    def state(self) -> Dict[str, Any]:
        """The stream's fields and this bit generator's pool in numpy's
        form, a new dict at each read: ``{"bit_generator":
        "tavlinx.BitGenerator", "state": {"Cg": ..., "Bg": ..., "Ig": ...,
        "Anti": ..., "IncPrec": ...}, "pool_value": x, "pool_range": r}``,
        the vectors as tuples of six floats (current state, substream
        start, stream start) and the switches as ints, exactly as the
        stream holds them, and the pool of the words' digits as two ints
        (see the class documentation).

        Setting it puts such fields into the stream (vectors of six ints
        or floats, switches ints) and the pool into the bit generator
        (ints with ``0 <= x < r < 2**128``; a dict without both pool keys,
        as earlier builds wrote, sets an empty pool); keys beside those,
        such as the ones ``RandomState`` adds, are ignored. Everything is
        checked before anything is stored: on TypeError or ValueError the
        stream and the pool are unchanged. A vector that is not a state
        the generator reaches (all zero, NaN, ...) is refused (ValueError),
        as the class documentation says.
        """
        cg, bg, ig, anti, incp = _core.get_state(self.stream)
        value, limit = _pool.pool_of(self)
        return {
            "bit_generator": STATE_NAME,
            "state": {"Cg": cg, "Bg": bg, "Ig": ig, "Anti": anti, "IncPrec": incp},
            "pool_value": value,
            "pool_range": limit,
        }

    @state.setter
    def state(self, value: Mapping[str, Any]) -> None:
        fields = _fields_of(value)
        pool = _pool_in(value)
        _core.set_state(self.stream, fields)
        _pool.set_pool(self, pool)

    def spawn(self, n_children: int) -> List["BitGenerator"]:
        """`n_children` new bit generators of this class, as numpy's own bit
        generators spawn: ``type(self)(child)`` for each child of
        ``self.seed_seq.spawn(n_children)``. The children depend only on
        this bit generator's ``seed_seq`` and on how many children it has
        spawned before (the count it keeps, also through pickling); each
        has its own ``spawn_key``, and nothing else moves: neither this
        stream nor the package seed. numpy 1.25 and newer call this for
        ``Generator.spawn``, and scipy spawns the same children from
        ``_seed_seq``.

        The children are not on this stream's grid: each is a new stream
        that starts at the six numbers ``tavlinx.seed(child)`` gives, a place
        drawn from the child's words, so their starts lie scattered over
        the generator's period of about 2**191 rather than 2**127 steps
        apart. Each child has a stream grid of its own (its substreams,
        ``jumped``). For streams independent by construction, take streams
        of the grid instead (``tavlin.Tavlin()``, ``jumped``).

        Raises TypeError for a count that is not an int, ValueError for a
        negative one, TypeError when ``seed_seq`` cannot spawn."""
        n = _arguments.count(n_children, "n_children")
        seq = self.seed_seq
        if not callable(getattr(seq, "spawn", None)):
            raise TypeError("The underlying SeedSequence does not implement spawning.")
        return [type(self)(child) for child in seq.spawn(n)]

    def jumped(self, jumps: int = 1) -> "BitGenerator":
        """A new bit generator of this class on a new stream standing
        `jumps` streams further on: its three vectors (current state,
        substream start, stream start) are this stream's, each moved
        ``jumps * 2**127`` steps, so it stands at the same place of the
        stream that starts `jumps` streams after this one (the stream that
        would be created `jumps` creations after it); a negative `jumps`
        goes back. The switches are copied; the new stream is a
        ``tavlin.Tavlin`` named None. Neither this stream nor the package
        seed moves.

        Raises TypeError for a `jumps` that is not an int and ValueError
        for a stream whose vectors are not states of the generator."""
        k = operator.index(jumps)
        cg, bg, ig, anti, incp = _core.get_state(self.stream)
        moved = tuple(tuple(float(x) for x in _core.stream_seed(k, _ints(v))) for v in (cg, bg, ig))
        stream = tavlin.Tavlin.__new__(tavlin.Tavlin)
        _core.set_state(stream, moved + (anti, incp))
        return type(self)(stream)

    def advance(self, delta: int) -> "BitGenerator":
        """Moves the stream's current state `delta` steps of the generator
        (any int, negative back), as ``tavlinx.advance(self.stream,
        delta)``, and returns this bit generator. A step is one value of
        ``random`` with increased precision off; a 32-bit word takes about
        one step and a 64-bit word about two (see above). The pool is kept.

        Raises TypeError and ValueError as ``tavlinx.advance`` does; the
        stream is then unchanged."""
        _core.advance(self.stream, delta)
        return self

    def __reduce__(self) -> Any:
        # numpy's RandomState and Generator (1.24 and newer) pickle
        # through this. Three parts, as numpy before 2.0 unpacks them, and
        # one argument, which numpy before 2.0 hands to the first part
        # alone: the class, the stream and the seed sequence in one tuple.
        # The pool, a fourth item, is missing from pickles of earlier
        # builds, which restore with an empty one.
        return _restore, ((type(self), self.stream, _sequence_parts(self.seed_seq), _pool.pool_of(self)),), None

    def __copy__(self) -> "BitGenerator":
        other = _build(type(self), _copied(self.stream, None), self.seed_seq)
        _pool.set_pool(other, _pool.pool_of(self))
        return cast("BitGenerator", other)

    def __deepcopy__(self, memo: Dict[int, Any]) -> "BitGenerator":
        other = _build(type(self), _copied(self.stream, memo), copy.deepcopy(self.seed_seq, memo))
        _pool.set_pool(other, _pool.pool_of(self))
        return cast("BitGenerator", other)

    def __repr__(self) -> str:
        return "tavlinx.BitGenerator(%r)" % (self.stream,)


# numpy's SeedSequence before 1.19 gives a sequence's first child the
# parent's own words, so spawned children (tavlinx's, scipy's) would repeat
# their parent's stream.
OLDEST_NUMPY = (1, 19)


def _numpy_base(np: Any) -> Any:
    """numpy.random.BitGenerator, or ImportError for a numpy too old."""
    found = np.__version__
    if tuple(int(p) for p in found.split(".")[:2]) < OLDEST_NUMPY:
        raise ImportError(
            "tavlinx.BitGenerator needs numpy %d.%d or newer, found %s: an older SeedSequence gives its first "
            "child the parent's own words (pip install -U numpy)" % (OLDEST_NUMPY + (found,))
        )
    return np.random.BitGenerator


def _build(cls: Type[Any], stream: tavlin.Tavlin, seq: Any) -> Any:
    base = _numpy_base(numpy("tavlinx.BitGenerator"))
    self = base.__new__(cls)
    # numpy's own set-up: the capsule, a lock of its own (which only its
    # random_raw takes, inside the stream's) and its _seed_seq.
    base.__init__(self, seq)
    _core.bind(self, stream, _holder)
    _sequence.__set__(self, seq)
    _lock.__set__(self, _locks.lock_of(stream))
    return self


def _sequence_parts(seq: Any) -> Any:
    # A SeedSequence pickles with a numpy array, which names the module of
    # the numpy that wrote it (numpy._core from 2.0 on): plain ints load on
    # every numpy, on every machine.
    entropy = seq.entropy
    if entropy is not None and not isinstance(entropy, int):
        entropy = int(entropy) if numpy_scalar(entropy) else tuple(int(x) for x in entropy)
    return (
        "SeedSequence",
        entropy,
        tuple(int(k) for k in seq.spawn_key),
        int(seq.pool_size),
        int(seq.n_children_spawned),
    )


def numpy_scalar(value: Any) -> bool:
    return not hasattr(value, "__len__")


def _restore(parts: Tuple[Any, ...]) -> Any:
    """A pickled tavlinx.BitGenerator: its class, stream, SeedSequence (its
    parts as plain ints, or, as earlier builds wrote, the object) and pool
    (earlier builds pickled no pool: it is then empty)."""
    cls, stream, seq = parts[:3]
    pool = _pool.checked(parts[3], "a pickled pool") if len(parts) > 3 else _pool.EMPTY
    if isinstance(seq, tuple) and seq and seq[0] == "SeedSequence":
        import numpy

        _, entropy, spawn_key, pool_size, spawned = seq
        seq = numpy.random.SeedSequence(entropy, spawn_key=spawn_key, pool_size=pool_size, n_children_spawned=spawned)
    self = _build(cls, stream, seq)
    _pool.set_pool(self, pool)
    return self


def _ints(v: Tuple[float, ...]) -> Tuple[int, ...]:
    # Where the vector holds no integers the jump refuses it below.
    out = []
    for x in v:
        if x != x or x in (float("inf"), float("-inf")) or not float(x).is_integer():
            raise ValueError("this stream's vectors are not states of the generator")
        out.append(int(x))
    return tuple(out)


def _entropy(stream: tavlin.Tavlin) -> Any:
    # The place the stream stands at: stream start, substream start,
    # current state. All three, so that no two places a user can build a
    # bit generator at share a sequence.
    cg, bg, ig = _core.get_state(stream)[:3]
    place = ig + bg + cg
    if all(x == x and abs(x) < 2.0**53 and float(x).is_integer() and x >= 0 for x in place):
        return [int(x) for x in place]
    return int.from_bytes(struct.pack("<18d", *place), "little")


def _stream_and_sequence(np: Any, seed: object) -> Tuple[tavlin.Tavlin, Any]:
    if isinstance(seed, tavlin.Tavlin):
        return seed, np.random.SeedSequence(_entropy(seed))
    if seed is None:
        stream = tavlin.Tavlin()
        return stream, np.random.SeedSequence(_entropy(stream))
    n = _arguments.natural(seed, _arguments.BIT_GENERATOR_SEED_TYPES)
    if n is not None:
        seq = np.random.SeedSequence(n)
    elif _arguments.is_seed_sequence(seed):
        seq = seed
    elif _arguments.is_entropy(seed):
        seq = np.random.SeedSequence(seed)  # numpy's own rules and messages
    else:
        raise TypeError(_arguments.NOT_A_SEED % (_arguments.BIT_GENERATOR_SEED_TYPES, type(seed).__name__))
    stream = tavlin.Tavlin.__new__(tavlin.Tavlin)
    stream.SetSeed(list(seed_vector(seq)))
    return stream, seq


def _vector(x: object, key: str) -> Tuple[float, ...]:
    if isinstance(x, (str, bytes)) or not isinstance(x, (tuple, list)):
        raise TypeError("state['state'][%r] must be six numbers, got %s" % (key, type(x).__name__))
    if len(x) != 6:
        raise ValueError("state['state'][%r] must have six entries, got %d" % (key, len(x)))
    out = []
    for e in x:
        if type(e) is float:
            out.append(e)
        elif type(e) is int and float(e) == e:
            out.append(float(e))
        else:
            raise TypeError("state['state'][%r] entries must be floats or ints exact as floats, got %r" % (key, e))
    return tuple(out)


def _fields_of(value: object) -> Tuple[Any, ...]:
    if not isinstance(value, dict):
        raise TypeError("the state of tavlinx.BitGenerator is a dict, got %s" % type(value).__name__)
    name = value.get("bit_generator")
    if name != STATE_NAME:
        raise ValueError("state['bit_generator'] must be %r, got %r" % (STATE_NAME, name))
    st = value.get("state")
    if not isinstance(st, dict) or set(st) != set(_FIELDS):
        raise ValueError("state['state'] must be a dict of %s" % ", ".join(_FIELDS))
    got = {k: st[k] for k in _FIELDS}  # each read once
    cg, bg, ig = (_vector(got[k], k) for k in _FIELDS[:3])
    switches = []
    for k in _FIELDS[3:]:
        x = got[k]
        if type(x) is not int:
            raise TypeError("state['state'][%r] must be an int, got %s" % (k, type(x).__name__))
        if not -(2**31) <= x < 2**31:
            raise ValueError("state['state'][%r] = %d is not a 32-bit int" % (k, x))
        switches.append(x)
    return cg, bg, ig, switches[0], switches[1]


def _pool_in(value: Mapping[str, Any]) -> Tuple[int, int]:
    # States without a pool (of earlier builds, or written by hand) set an
    # empty one.
    if "pool_value" not in value and "pool_range" not in value:
        return _pool.EMPTY
    return _pool.checked((value.get("pool_value"), value.get("pool_range")), "state['pool_value'], state['pool_range']")


def _copied(stream: tavlin.Tavlin, memo: Optional[Dict[int, Any]]) -> tavlin.Tavlin:
    if sys.version_info >= (3, 7):
        return copy.copy(stream) if memo is None else copy.deepcopy(stream, memo)
    # Streams have no pickling before 3.7: a plain stream with the fields.
    other = tavlin.Tavlin.__new__(tavlin.Tavlin)
    _core.set_state(other, _core.get_state(stream))
    return other


def _generator_of(bit_generator: BitGenerator) -> Any:
    """Restores a pickled numpy.random.Generator (numpy before 1.24)."""
    return numpy("tavlinx.BitGenerator").random.Generator(bit_generator)


def _random_state_of(bit_generator: BitGenerator) -> Any:
    """Restores a pickled numpy.random.RandomState (numpy before 1.24);
    pickle then sets its state."""
    return numpy("tavlinx.BitGenerator").random.RandomState(bit_generator)


def _reduce_generator(g: Any) -> Any:
    if isinstance(g.bit_generator, BitGenerator):
        return _generator_of, (g.bit_generator,)
    return g.__reduce__()


def _reduce_random_state(r: Any) -> Any:
    bit_generator = r._bit_generator
    if isinstance(bit_generator, BitGenerator):
        return _random_state_of, (bit_generator,), r.__getstate__()
    return r.__reduce__()


class Unavailable(object):
    """tavlinx.BitGenerator where numpy is missing or too old: raises
    ImportError saying which."""

    def __new__(cls, seed: object = None) -> Any:
        public_class()
        raise ImportError('tavlinx.BitGenerator needs numpy (pip install "numpy>=1.19")')


_making = threading.Lock()
_made: Optional[Type[Any]] = None
# The slot that keeps each instance's stream, visible to the cycle
# collector; its descriptor is kept here only, out of the class, so that no
# attribute access can take the stream away while numpy's table points
# into it. The same for the slots of its seed sequence and of its stream's
# lock, which numpy's Generator takes at every draw.
_holder: Any = None
_sequence: Any = None
_lock: Any = None


def public_class() -> Type[Any]:
    """tavlinx.BitGenerator itself: this class before numpy's BitGenerator
    (whose state, spawn and reduce it replaces), made on first use so that
    tavlinx imports without numpy."""
    global _made, _holder, _sequence, _lock
    with _making:
        if _made is None:
            np = numpy("tavlinx.BitGenerator")
            base = _numpy_base(np)
            slots = ("_tavlinx_stream", "_tavlinx_seq", "_tavlinx_lock")
            made = type(
                "BitGenerator",
                (BitGenerator, base),
                {"__module__": "tavlinx", "__doc__": BitGenerator.__doc__, "__slots__": slots},
            )
            # numpy prints a Generator as "Generator(<its bit generator's
            # class __name__>)": the name says whose it is. Pickle and
            # repr() go by the module and qualified name.
            made.__name__ = "tavlinx.BitGenerator"
            made.__qualname__ = "BitGenerator"
            _holder, _sequence, _lock = (made.__dict__[name] for name in slots)
            for name in slots:
                delattr(made, name)
            if tuple(int(p) for p in np.__version__.split(".")[:2]) < (1, 24):
                import copyreg

                copyreg.pickle(np.random.Generator, _reduce_generator)
                copyreg.pickle(np.random.RandomState, _reduce_random_state)
            _made = made
        return _made
