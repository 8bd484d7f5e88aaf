"""The test runner's own helpers that a test run cannot show failing: what
it does when another apt or dpkg holds the package system's locks."""

import pytest

from testrun import roots


@pytest.fixture
def debian_root():
    return roots


class FakeApt:
    """Stands in for `run`: answers each apt-get with the next (status,
    text written to the log) of `replies`, the last one for ever."""

    def __init__(self, replies):
        self.replies = list(replies)
        self.commands = []

    def __call__(self, cmd, log, check=True):
        assert check is False
        self.commands.append(cmd)
        rc, text = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        with open(log, "a") as out:
            out.write("$ %s\n%s" % (" ".join(cmd), text))
        return rc


LISTS_LOCKED = (
    100,
    "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 7 (apt-get)\n"
    "E: Unable to lock directory /var/lib/apt/lists/\n",
)
FRONTEND_LOCKED = (100, "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 7 (apt)\n")


@pytest.mark.parametrize("locked", [LISTS_LOCKED, FRONTEND_LOCKED])
def test_apt_get_waits_for_another_apt(debian_root, tmp_path, locked):
    log = str(tmp_path / "apt.log")
    fake = FakeApt([locked, locked, (0, "Done\n")])
    slept = []
    assert debian_root.apt_get(["install", "-y", "g++"], log, fake, prefix=["sudo", "-n"], sleep=slept.append) == 0
    assert len(fake.commands) == 3 and len(slept) == 2
    for cmd in fake.commands:
        # apt's own bounded wait for the dpkg lock, on every try.
        assert cmd[:2] == ["sudo", "-n"] and cmd[-3:] == ["install", "-y", "g++"]
        option = cmd[cmd.index("-o") + 1]
        assert option.startswith("DPkg::Lock::Timeout=")
        assert 0 < int(option.split("=")[1]) <= debian_root.APT_LOCK_WAIT


def test_apt_get_gives_up_after_its_bound(debian_root, tmp_path, monkeypatch):
    clock = [1000.0]
    monkeypatch.setattr(debian_root.time, "monotonic", lambda: clock[0])

    def sleep(seconds):
        clock[0] += seconds

    fake = FakeApt([LISTS_LOCKED])
    assert debian_root.apt_get(["update"], str(tmp_path / "apt.log"), fake, wait=60, sleep=sleep) == 100
    tries = len(fake.commands)
    assert 2 <= tries <= 60 // debian_root.APT_LOCK_RETRY + 1


def test_apt_get_other_failures_are_not_tried_again(debian_root, tmp_path):
    # An earlier lock message in the same log does not count.
    log = str(tmp_path / "apt.log")
    with open(log, "w") as out:
        out.write(LISTS_LOCKED[1])
    fake = FakeApt([(100, "E: Unable to locate package libgtest-dev\n")])
    assert debian_root.apt_get(["install", "libgtest-dev"], log, fake, sleep=pytest.fail) == 100
    assert len(fake.commands) == 1
