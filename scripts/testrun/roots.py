"""A Debian unstable root for the interpreters and the compiler this machine
lacks: CPython 3.14 and 3.15 with their development files, and the newest GCC.

Debian's binaries there need a newer C library than the machine's, so they
run only inside the root (chroot). The root is made once with debootstrap
and kept outside the clone, in ~/.cache/tavlin/sid-root, so that every fresh
clone on this machine (CI makes one per run) reuses it. Its packages are
checked at every use; what a root lacks is installed there with its own apt,
and a root that cannot be completed so is made again.

Used by the test command (testrun) and bench/run_bench.py. Run as a script,
it is the way into the root (see command()).
"""

import contextlib
import fcntl
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

VERSIONS = ["3.14", "3.15"]
# python3.14-dbg: the debug interpreter, python3.14d, of the debug row;
# Open MPI: what replicate's MPI tests run on, and mpi4py builds against.
PACKAGES = [
    "python3.14-dev",
    "python3.14-venv",
    "python3.15-dev",
    "python3.15-venv",
    "python3.14-dbg",
    "g++",
    "make",
    "cmake",
    "ninja-build",
    "libgtest-dev",
    "openmpi-bin",
    "libopenmpi-dev",
]
APT_TIMEOUT = 20 * 60
SUITE = "sid"
LABEL = "Debian unstable root"
# Inside the root the system's own layout; the host has the same one, so the
# same PATH also finds unshare, mount and chroot on the way in.
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
DEBOOTSTRAP_TIMEOUT = 30 * 60
EXTRA_CA_DIR = "/usr/local/share/ca-certificates"
# Host files the root needs as they are here: pip's settings and name
# resolution. The extra certificate authorities follow separately.
COPIED_FILES = ["/etc/pip.conf", "/etc/resolv.conf", "/etc/hosts"]
# How long apt-get waits for another apt or dpkg (a fresh machine's
# updates at boot) before it fails, and how often it tries again.
APT_LOCK_WAIT = 15 * 60
APT_LOCK_RETRY = 10


class Unavailable(Exception):
    """The root cannot be had on this machine; the text says why."""


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tavlin")


def location():
    return os.path.join(cache_dir(), "sid-root")


def inside(root, path):
    """The host path of `path` (absolute, as seen inside the root)."""
    return os.path.join(root, os.path.relpath(path, "/"))


# --- what the machine offers -------------------------------------------------


def apt_mirrors(sources_dir="/etc/apt/sources.list.d", sources_list="/etc/apt/sources.list"):
    """The Debian archive URIs that the machine's apt sources name, in order;
    security and update archives are left out, as unstable has neither."""
    found = []
    for path in sorted(glob.glob(os.path.join(sources_dir, "*.sources"))):
        try:
            with open(path) as f:
                stanzas = re.split(r"\n\s*\n", f.read())
        except OSError:
            continue
        for stanza in stanzas:
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line or line[:1].isspace():
                    continue
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.split()
            if "deb" not in fields.get("types", []) or fields.get("enabled", ["yes"])[0] == "no":
                continue
            suites = fields.get("suites", [])
            if suites and all(re.search(r"-(security|updates|backports)$", s) for s in suites):
                continue
            found += fields.get("uris", [])
    try:
        with open(sources_list) as f:
            for line in f:
                words = [w for w in re.sub(r"\[[^]]*\]", "", line).split()]
                if len(words) >= 3 and words[0] == "deb" and not re.search(r"-(security|updates|backports)$", words[2]):
                    found.append(words[1])
    except OSError:
        pass
    seen = set()
    return [u for u in found if re.match(r"https?://", u) and not (u in seen or seen.add(u)) and "security" not in u]


def installed_packages(root):
    """Names of the packages that the root's dpkg database lists as installed."""
    path = os.path.join(root, "var", "lib", "dpkg", "status")
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return set()
    names = set()
    for stanza in re.split(r"\n\s*\n", text):
        package = re.search(r"^Package:\s*(\S+)", stanza, re.M)
        status = re.search(r"^Status:\s*(.*)$", stanza, re.M)
        if package and status and status.group(1).split()[-1] == "installed":
            names.add(package.group(1))
    return names


def missing_packages(root):
    have = installed_packages(root)
    return [p for p in PACKAGES if p not in have]


def mounts_under(path):
    """Mount points at or below `path` in this process's mount namespace."""
    path = os.path.realpath(path)
    found = []
    try:
        with open("/proc/self/mountinfo") as f:
            for line in f:
                point = line.split()[4].encode().decode("unicode_escape")
                if point == path or point.startswith(path + os.sep):
                    found.append(point)
    except OSError:
        pass
    return found


def remove_tree(path):
    # rmtree descends into mount points: a root with anything mounted inside
    # (a bind of a clone, the host's /proc) is never deleted.
    busy = mounts_under(path)
    if busy:
        raise Unavailable("%s has mounts inside (%s); unmount them first" % (path, ", ".join(busy)))
    if os.path.lexists(path):
        shutil.rmtree(path)


def replace_file(path, data):
    """Writes `data` to `path` inside the root without following a link
    that stands there."""
    tmp = path + ".tavlin-new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


# --- entering the root ---------------------------------------------------------


def command(root, cmd, binds=(), cwd="/"):
    """The host command that runs `cmd` inside the root, with the host
    directories `binds` at the same paths and `cwd` as the working directory.

    It enters a private mount namespace first (unshare), where enter() below
    mounts what the root needs: the host never sees those mounts, and the
    kernel removes them with the namespace even if everything is killed."""
    unshare = shutil.which("unshare", path=PATH)
    if unshare is None:
        raise Unavailable("unshare (util-linux) is missing")
    for path in binds:
        os.makedirs(inside(root, path), exist_ok=True)
    return (
        [unshare, "--mount", "--propagation", "private", sys.executable, os.path.abspath(__file__), "enter", root, cwd]
        + list(binds)
        + ["--"]
        + list(cmd)
    )


def enter(root, cwd, binds, cmd):
    """Mounts /proc and a tmpfs /dev/shm (multiprocessing's semaphores need
    both) and `binds` in the root, runs `cmd` there, and unmounts all of it
    again, also when the command fails or the run is interrupted."""

    def stop(signum, frame):
        raise SystemExit(128 + signum)

    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, stop)
    mounts = [(["-t", "proc", "proc"], "/proc"), (["-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "shm"], "/dev/shm")]
    mounts += [(["--bind", path], path) for path in binds]
    mounted = []
    child = None
    try:
        for args, path in mounts:
            target = inside(root, path)
            subprocess.run(["mount"] + args + [target], check=True)
            mounted.append(target)
        # Paths arrive as arguments, never inside the script's text.
        child = subprocess.Popen(
            ["chroot", root, "/bin/sh", "-c", 'cd "$1" && shift && exec "$@"', "sh", cwd] + list(cmd)
        )
        rc = child.wait()
        return 128 - rc if rc < 0 else rc
    finally:
        if child is not None and child.poll() is None:
            child.terminate()
            child.wait()
        for target in reversed(mounted):
            # Lazily: a straggler still inside cannot keep a mount alive.
            subprocess.run(["umount", "--lazy", target])


def environment(root, extra=None):
    """The environment of a command in the root: the system's PATH, pip's
    settings and the proxies of this one, and `extra`.

    Values are handed down through the environment, never on a command line
    where every user of the machine could read them."""
    env = {"PATH": PATH, "HOME": "/root", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
    for key, value in os.environ.items():
        if key.startswith(("PIP_", "TAVLIN_")) or key.lower() in ("http_proxy", "https_proxy", "no_proxy", "all_proxy"):
            # A host path that the root lacks (a local wheel directory,
            # say) only gives pip a warning; it is left out.
            words = value.split()
            kept = [w for w in words if not w.startswith("/") or os.path.exists(inside(root, w))]
            if words and not kept:
                continue
            env[key] = " ".join(kept) if len(kept) != len(words) else value
    env.update(extra or {})
    return env


# --- making and checking -----------------------------------------------------


def plain_run(cmd, log, env=None, check=True, timeout=None):
    with open(log, "a") as out:
        out.write("\n$ %s\n" % " ".join(cmd))
        out.flush()
        rc = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, env=env, timeout=timeout).returncode
    if check and rc != 0:
        raise subprocess.CalledProcessError(rc, cmd)
    return rc


def apt_get(args, log, run, prefix=(), wait=APT_LOCK_WAIT, sleep=time.sleep):
    """apt-get's exit status for `args`, waiting up to `wait` seconds while
    another apt or dpkg holds the package system's locks: a fresh machine
    often updates its packages at boot. apt 2 (Debian 11) and newer waits
    for the dpkg lock itself; the package lists' lock, and older apt, are
    waited for here by trying again."""
    apt = list(prefix) + ["env", "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C", "apt-get"]
    deadline = time.monotonic() + wait
    while True:
        start = os.path.getsize(log) if os.path.exists(log) else 0
        left = max(1, int(deadline - time.monotonic()))
        rc = run(apt + ["-o", "DPkg::Lock::Timeout=%d" % left] + list(args), log, check=False)
        if rc == 0 or time.monotonic() >= deadline:
            return rc
        with open(log, "rb") as f:
            f.seek(start)
            said = f.read().decode(errors="replace")
        if not re.search(r"^E: (Could not get lock|Unable to lock)", said, re.M):
            return rc
        with open(log, "a") as out:
            out.write("another apt or dpkg holds its lock: trying again in %ds\n" % APT_LOCK_RETRY)
        sleep(APT_LOCK_RETRY)


def find_debootstrap(log, run):
    tool = shutil.which("debootstrap", path=PATH)
    if tool:
        return tool
    if shutil.which("apt-get", path=PATH) is None:
        raise Unavailable("debootstrap is missing and there is no apt-get to install it")
    if apt_get(["install", "-y", "-q", "debootstrap"], log, run) != 0:
        apt_get(["update", "-q"], log, run)
        if apt_get(["install", "-y", "-q", "debootstrap"], log, run) != 0:
            raise Unavailable("debootstrap cannot be installed with apt")
    tool = shutil.which("debootstrap", path=PATH)
    if tool is None:
        raise Unavailable("debootstrap not found after installing it")
    return tool


def make(root, log, run):
    """Makes the root afresh at `root` (see bootstrap)."""
    bootstrap(root, SUITE, PACKAGES, missing_packages, log, run, "Debian unstable")


def bootstrap(root, suite, packages, missing_packages, log, run, name, arch=None, timeout=DEBOOTSTRAP_TIMEOUT):
    """Makes a root of Debian `suite` holding `packages` afresh at `root`
    (for `arch`, else this machine's): in a directory beside it first, so
    that an interrupted debootstrap never leaves a half root to be reused.
    `missing_packages(path)` names what a made root lacks; `name` says
    which root it is in the reasons given."""
    debootstrap = find_debootstrap(log, run)
    mirrors = apt_mirrors()
    if not mirrors:
        raise Unavailable("no Debian mirror in this machine's apt sources")
    unshare = shutil.which("unshare", path=PATH)
    if unshare is None:
        raise Unavailable("unshare (util-linux) is missing")
    new = root + ".new"
    remove_tree(new)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    # debootstrap mounts /proc and /sys in the new root while it installs;
    # in a private mount namespace those go with it even when it is killed.
    cmd = [unshare, "--mount", "--propagation", "private", debootstrap, "--variant=minbase"]
    cmd += (["--arch=" + arch] if arch else []) + ["--include=" + ",".join(packages), suite, new, mirrors[0]]
    rc = run(cmd, log, check=False, timeout=timeout)
    if rc != 0:
        with open(log, errors="replace") as f:
            text = f.read()
        absent = re.findall(r"Couldn't find these debs: (.*)", text)
        remove_tree(new)
        if absent:
            raise Unavailable("%s has no %s" % (name, absent[-1].strip()))
        raise Unavailable("debootstrap of %s failed with %d (log: %s)" % (name, rc, log))
    missing = missing_packages(new)
    if missing:
        remove_tree(new)
        raise Unavailable("debootstrap of %s did not install %s" % (name, ", ".join(missing)))
    old = root + ".old"
    remove_tree(old)
    if os.path.lexists(root):
        os.rename(root, old)
    os.rename(new, root)
    remove_tree(old)


def add_packages(root, packages, log, run):
    """Installs `packages` into an existing root with the root's own apt,
    updating its package lists when the first try fails. What it cannot
    install stays missing, for the caller to make the root anew."""
    apt = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get"]
    install = apt + ["install", "-y", "-q", "--no-install-recommends"] + list(packages)
    env = environment(root)
    if run(command(root, install), log, env=env, check=False, timeout=APT_TIMEOUT) != 0:
        run(command(root, apt + ["update", "-q"]), log, env=env, check=False, timeout=APT_TIMEOUT)
        run(command(root, install), log, env=env, check=False, timeout=APT_TIMEOUT)


def stale_settings(root):
    """(host file, its place in the root) for each of the host's settings
    that pip needs and the root lacks or has in another form: the files of
    COPIED_FILES and the extra certificate authorities."""
    sources = [p for p in COPIED_FILES if os.path.exists(p)]
    sources += sorted(glob.glob(os.path.join(EXTRA_CA_DIR, "*.crt")))
    return [(p, inside(root, p)) for p in sources if read_or_none(p) != read_or_none(inside(root, p))]


def refresh(root, log, run):
    stale = stale_settings(root)
    for source, target in stale:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        replace_file(target, read_or_none(source) or b"")
    if any(source.startswith(EXTRA_CA_DIR + "/") for source, _ in stale):
        run(["chroot", root, "update-ca-certificates"], log, env=environment(root))


class Root:
    """The cached root, held for use.

    A lock beside the root orders the runs of every clone on the machine:
    one checks or makes it alone (exclusive), then all use it together
    (shared), and nobody makes it again while another run is inside."""

    def __init__(self, path=None):
        self.path = path or location()
        self.lock = None
        self.made = False
        self.added = []
        self.seconds = 0.0
        self.size = None

    def _lock(self, mode):
        if self.lock is None:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            self.lock = open(self.path + ".lock", "a")
        fcntl.flock(self.lock.fileno(), mode)

    def prepare(self, log, run=plain_run):
        """Checks the root, making it when it is missing or incomplete.
        Raises Unavailable when that cannot be done here."""
        started = time.time()
        if os.geteuid() != 0:
            raise Unavailable("entering the root needs root privileges (mount, chroot)")
        # Most runs find the root complete and only share it; the exclusive
        # lock waits for every other run inside, so it is taken only when
        # there is something to change.
        self._lock(fcntl.LOCK_SH)
        if missing_packages(self.path) or stale_settings(self.path):
            self._lock(fcntl.LOCK_EX)
            try:
                missing = missing_packages(self.path)
                if missing and installed_packages(self.path):
                    # A root made from a shorter package list (or one that
                    # lost a package) is completed in place: much quicker
                    # than making it anew, which stays the way out.
                    with open(log, "a") as out:
                        out.write("%s at %s lacks %s: installing it there\n" % (LABEL, self.path, ", ".join(missing)))
                    refresh(self.path, log, run)
                    add_packages(self.path, missing, log, run)
                    self.added = [p for p in missing if p not in missing_packages(self.path)]
                    missing = missing_packages(self.path)
                if missing:
                    with open(log, "a") as out:
                        out.write("%s at %s lacks %s: making it\n" % (LABEL, self.path, ", ".join(missing)))
                    make(self.path, log, run)
                    self.made = True
                refresh(self.path, log, run)
            finally:
                self._lock(fcntl.LOCK_SH)
        self.seconds = time.time() - started
        if self.made:
            self.size = tree_size(self.path)

    def attach(self):
        """Holds an existing, complete root for use without making it;
        False when there is none."""
        if os.geteuid() != 0 or not os.path.isdir(self.path):
            return False
        self._lock(fcntl.LOCK_SH)
        if missing_packages(self.path):
            self.close()
            return False
        return True

    def close(self):
        if self.lock is not None:
            self.lock.close()
            self.lock = None


def tree_size(path):
    total = 0
    for dirpath, _, files in os.walk(path):
        for name in files:
            with contextlib.suppress(OSError):
                total += os.lstat(os.path.join(dirpath, name)).st_size
    return total


if __name__ == "__main__":
    if sys.argv[1:2] == ["enter"]:
        args = sys.argv[2:]
        split = args.index("--", 2)
        sys.exit(enter(args[0], args[1], args[2:split], args[split + 1 :]))
    sys.exit("usage: roots.py enter ROOT CWD [BIND ...] -- COMMAND ...")
