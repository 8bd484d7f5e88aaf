"""Models for the replication tests, in a module of their own so that
worker processes (spawned, or Dask's) can import them by name."""

import os
import signal
import sys
import time


def draws(r, a, b):
    return (r, a.RandU01(), b.RandU01(), a.RandInt(1, 1000))


def scenario_draws(scenario, r, a, b):
    return (scenario, r, a.RandU01(), b.RandU01())


def meddling(r, a, b):
    """Moves and switches everything it can: none of it may reach the next
    replication, whichever chunk that falls in."""
    first = a.RandU01()
    a.SetAntithetic(1)
    a.IncreasedPrecis(1)
    a.ResetNextSubstream()
    b.SetSeed([1, 2, 3, 4, 5, 6])
    return (r, first, a.RandU01(), b.RandU01())


def raises_in_seven(scenario, r, a):
    if r == 7:
        raise KeyError("seven")
    return a.RandU01()


class Unpicklable(Exception):
    def __reduce__(self):
        raise TypeError("not this one")


class Unloadable(Exception):
    """Pickles, but its __init__ cannot be called with its args again."""

    def __init__(self, a, b):
        super(Unloadable, self).__init__("%s and %s" % (a, b))


def raises_unpicklable(r, a):
    if r == 3:
        raise Unpicklable("three")
    return a.RandU01()


def raises_unloadable(r, a):
    if r == 5:
        raise Unloadable("five", "six")
    return a.RandU01()


def one_draw(r, a):
    return a.RandU01()


def raises_in_two(r, a):
    if r == 2:
        # An error reaches the client with the scheduler's report, a result
        # only when fetched: the wait lets replication 1's come first.
        time.sleep(0.5)
        raise KeyError(r)
    if r >= 4:
        time.sleep(2)  # still running when the failure is taken in
    return a.RandU01()


def two_ms(r, a):
    time.sleep(0.002)
    return a.RandU01()


def sleepy(r, a):
    time.sleep(0.05)
    return a.RandU01()


def at_once(r, a, b):
    return r


class KillsItsWorkerOnce(object):
    """Kills the worker process it runs in at replication `at`, the first
    time only (a marker file remembers): the task must be run again
    elsewhere, with the same numbers."""

    def __init__(self, marker, at):
        self.marker = marker
        self.at = at

    def __call__(self, r, a, b):
        time.sleep(0.01)
        if r == self.at and not os.path.exists(self.marker):
            with open(self.marker, "w") as f:
                f.write(str(os.getpid()))
            os.kill(os.getpid(), signal.SIGKILL)
        return (r, a.RandU01(), b.RandU01())


def returns_its_stream(r, a):
    return (a.RandU01(), a)


KEPT = []


def keeps_its_stream(r, a):
    KEPT.append(a)
    return a.RandU01()


class _Cycle:
    pass


def leaves_a_cycle(r, a):
    """Drops garbage that holds the stream: only the collector frees it."""
    c = _Cycle()
    c.me, c.stream = c, a
    return a.RandU01()


def makes_a_stream(r, a):
    import tavlin

    tavlin.Tavlin("inside")
    return a.RandU01()


def makes_a_stream_in_thirteen(r, a):
    if r == 13:
        makes_a_stream(r, a)
    return a.RandU01()


def keeps_a_bound_method(r, a):
    KEPT.append(a.RandU01)
    return a.RandU01()


class KeepsOnItself(object):
    def __call__(self, r, a):
        # In a list: before 3.13 a dict of untracked objects alone (the
        # attributes {"last": a}) is out of the collector's sight.
        self.last = [a]
        return a.RandU01()


def keeps_into(kept, r, a):
    kept.append(a.RandU01)
    return a.RandU01()


def keeps_a_random(r, a):
    import tavlinx

    KEPT.append(tavlinx.Random(a))
    return a.RandU01()


# The frame a model ran in, kept after it returned, as a sampling profiler
# (Dask's) keeps the last one it sampled: the frame's locals with it.
HELD = []


def hold_the_frame(depth=1):
    HELD[:] = [sys._getframe(depth)]


def bound_method_in_a_held_frame(r, a):
    u = a.RandU01
    hold_the_frame()
    return sum(u() for _ in range(20))


def generator_in_a_held_frame(r, a):
    u = a.RandU01

    def drawn():
        hold_the_frame(2)  # the generator expression's frame
        return u()

    return sum(drawn() for _ in range(20))


def random_in_a_held_frame(r, a):
    import tavlinx

    rng = tavlinx.Random(a)
    hold_the_frame()
    return rng.random()


def returns_a_lock_in_four(r, a):
    import threading

    return threading.Lock() if r == 4 else a.RandU01()


def exits_in_twenty_five(r, a):
    if r == 25:
        os._exit(3)
    return a.RandU01()


class RaisesInTwo(object):
    """Raises an exception of `kind` (KeyboardInterrupt, SystemExit, ...)
    in replication 2."""

    def __init__(self, kind):
        self.kind = kind

    def __call__(self, r, a):
        if r == 2:
            raise self.kind("two")
        return a.RandU01()


class CountsItsLoads(object):
    """Writes the pid of every process that unpickles it into a file."""

    def __init__(self, path):
        self.path = path

    def __setstate__(self, state):
        self.__dict__.update(state)
        with open(self.path, "a") as f:
            f.write("%d\n" % os.getpid())

    def __call__(self, r, a):
        return a.RandU01()


class Busy(object):
    """Counts the replications running at once, across threads."""

    def __init__(self):
        import threading

        self.lock = threading.Lock()
        self.now = self.most = 0

    def __call__(self, r, a):
        with self.lock:
            self.now += 1
            self.most = max(self.most, self.now)
        time.sleep(0.05)
        with self.lock:
            self.now -= 1
        return a.RandU01()


def param_draw(params, r, a):
    return (params["x"] if isinstance(params, dict) else params, r, a.RandU01())


def task_draws(streams, k):
    """A task of a pool of the user's own: its streams from the factory."""
    a, b = streams(k)
    return (a.RandU01(), b.RandU01())


def pair(r, a, b):
    return (a.RandU01(), b.RandU01())


def as_dict(r, a):
    return {"u": a.RandU01(), "r": r}


class RecordsItsWorker(object):
    """Sleeps, then writes "r pid" for replication r into a file: which
    worker process ran what."""

    def __init__(self, path, seconds):
        self.path = path
        self.seconds = seconds

    def __call__(self, r, a):
        time.sleep(self.seconds)
        with open(self.path, "a") as f:
            f.write("%d %d\n" % (r, os.getpid()))
        return a.RandU01()


class ExitsIn(object):
    """Ends its process (os._exit) in replication `at` of `scenario`, every
    time it gets there; draws elsewhere."""

    def __init__(self, scenario, at):
        self.scenario = scenario
        self.at = at

    def __call__(self, scenario, r, a):
        time.sleep(0.005)
        if (scenario, r) == (self.scenario, self.at):
            os._exit(3)
        return a.RandU01()


class Marks(object):
    """A result whose loading leaves a file at `path`: a checkpoint's
    results must not be loaded before the checkpoint is known to be the
    caller's."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (leave_mark, (self.path,))


def leave_mark(path):
    with open(path, "w"):
        pass
    return None


def marks(path, r, a):
    return Marks(path)
