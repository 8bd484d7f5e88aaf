import gc
import os
import sys

import pytest

import tavlin

try:
    from hypothesis import settings
except ImportError:  # hypothesis is only needed by the property tests
    settings = None
else:
    settings.register_profile("default", max_examples=200, deadline=None)
    settings.register_profile("long", max_examples=5000, deadline=None)
    settings.load_profile(os.environ.get("TAVLIN_HYPOTHESIS_PROFILE", "default"))


def pytest_report_header(config):
    return "tavlin module: %s" % tavlin.__file__


def pytest_sessionstart(session):
    # The sanitizer run must test the sanitized build, not an installed one.
    expected = os.environ.get("TAVLIN_EXPECT_BUILD")
    if expected and not os.path.abspath(tavlin.__file__).startswith(os.path.abspath(expected)):
        raise pytest.UsageError("tavlin came from %s, not from %s" % (tavlin.__file__, expected))


@pytest.fixture(autouse=True)
def loky_garbage_collected(request):
    yield
    # An executor that a test broke, or the one its replacement dropped,
    # holds semaphores whose finalizers call multiprocessing's resource
    # tracker. Left to the collector, they may run inside the tracker's own
    # start in a later test (a process pool's), which 3.12 refuses as a
    # reentrant call: they run here.
    if "loky" in request.node.name:
        gc.collect()


def pytest_sessionfinish(session, exitstatus):
    # loky's reusable workers outlive the run otherwise (those of 3.6's
    # joblib for good): the tests that use them leave none behind.
    reusable = sys.modules.get("joblib.externals.loky.reusable_executor")
    executor = getattr(reusable, "_executor", None)
    if executor is not None:
        try:
            executor.shutdown(wait=True, kill_workers=True)
        except TypeError:  # a loky without kill_workers
            executor.shutdown(wait=True)
