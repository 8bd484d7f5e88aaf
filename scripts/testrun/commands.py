"""Running commands: each in a process group of its own, its output in a
log, ended with all its children when the run is interrupted."""

import os
import signal
import subprocess
import threading

from testrun import LOGS, ROOT
from testrun.roots import apt_get

_print_lock = threading.Lock()


def say(text):
    with _print_lock:
        print(text, flush=True)


class StepFailed(Exception):
    """A step of a row failed; the text says which and names its log."""


class Missing(Exception):
    """What a row needs cannot be had on this machine; the text says why."""


class Deferred(Missing):
    """A row left for a flag on this machine; the text says which, and why."""


# An interrupted run ends each command still running with all its children
# (compilers, test workers, the processes inside the root) and leaves
# nothing behind.
_children = set()
_children_lock = threading.Lock()
_stopping = threading.Event()


def run(cmd, log, env=None, cwd=ROOT, check=True, timeout=None, capture=False, shown=None):
    """Runs `cmd` with its output appended to `log`; returns its exit status,
    or its standard output when `capture`. StepFailed when it fails and
    `check`, or when it outlives `timeout` seconds."""
    with open(log, "a") as out:
        out.write("\n$ %s\n" % (shown or " ".join(cmd)))
        out.flush()
        with _children_lock:
            if _stopping.is_set():
                raise StepFailed("interrupted")
            proc = subprocess.Popen(
                cmd,
                stdout=subprocess.PIPE if capture else out,
                stderr=out,
                env=env,
                cwd=cwd,
                start_new_session=True,
                universal_newlines=True,
            )
            _children.add(proc)
        try:
            text, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            end_group(proc)
            raise StepFailed(
                "%s timed out after %ds (log: %s)" % (os.path.basename(cmd[0]), timeout, os.path.relpath(log, ROOT))
            )
        finally:
            with _children_lock:
                _children.discard(proc)
        if capture:
            out.write(text)
    if _stopping.is_set():
        raise StepFailed("interrupted")
    if check and proc.returncode != 0:
        raise StepFailed(
            "%s exited with %d (log: %s)" % (os.path.basename(cmd[0]), proc.returncode, os.path.relpath(log, ROOT))
        )
    return text if capture else proc.returncode


def end_group(proc):
    for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(grace)
            return
        except subprocess.TimeoutExpired:
            continue


def stop_everything():
    _stopping.set()
    with _children_lock:
        running = list(_children)
    for proc in running:
        end_group(proc)


def fresh_log(name):
    """The path of the log `name`.log, emptied."""
    path = os.path.join(LOGS, name + ".log")
    open(path, "w").close()
    return path


def tail(path, lines=40):
    try:
        with open(path) as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def apt_install(packages, log):
    """Installs Debian packages, updating the package lists only when the
    first try fails; waits for another apt or dpkg (roots.apt_get)."""
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    if apt_get(["install", "-y", "-q"] + packages, log, run, sudo) != 0:
        for args in (["update", "-q"], ["install", "-y", "-q"] + packages):
            rc = apt_get(args, log, run, sudo)
            if rc != 0:
                raise StepFailed("apt-get exited with %d (log: %s)" % (rc, os.path.relpath(log, ROOT)))
