"""Debian roots of other processors, run on this machine through Debian's
qemu-user-static: arm64 (aarch64) and s390x (64-bit, big-endian).

Each root is a Debian bookworm made with debootstrap for its architecture
and kept outside the clone, in ~/.cache/tavlin/bookworm-ARCH-root, so that
every fresh clone on this machine reuses it. Its packages are checked at
every use; a root that lost them is made again. The kernel runs the root's
binaries through qemu once binfmt_misc knows the interpreter; that is
registered here when it is not.

Whatever cannot be had raises Unavailable with the reason: a kernel without
binfmt_misc, no qemu package, a root that cannot be made.

    PYTHONPATH=scripts python3 -m testrun.emulated make arm64   # check or make one root
"""

import collections
import fcntl
import os
import shutil
import sys
import threading
import time

from testrun import interpreters
from testrun import roots as base

Unavailable = base.Unavailable

SUITE = "bookworm"
# numpy for s390x has no wheel on PyPI and builds from source for hours
# under emulation: Debian's serves there, seen through a venv made with
# --system-site-packages. arm64 takes PyPI's wheel, as its users do.
COMMON_PACKAGES = [
    "python3",
    "python3-dev",
    "python3-venv",
    "python3-pip",
    "g++",
    "make",
    "cmake",
    "ninja-build",
    "ca-certificates",
]
Arch = collections.namedtuple("Arch", "name machine binfmt packages system_numpy")
ARCHES = {
    "arm64": Arch("arm64", "aarch64", "qemu-aarch64", COMMON_PACKAGES, False),
    "s390x": Arch("s390x", "s390x", "qemu-s390x", COMMON_PACKAGES + ["python3-numpy"], True),
}
HOST_PACKAGES = ["qemu-user-static", "binfmt-support"]
_host_lock = threading.Lock()
BINFMT_DIR = "/proc/sys/fs/binfmt_misc"
DEBOOTSTRAP_TIMEOUT = 40 * 60
# A command that only starts the root's interpreter: generous, as an
# emulated start on a loaded machine can take seconds.
PROBE_TIMEOUT = 120


def label(arch):
    return "Debian %s %s root" % (SUITE, arch)


def location(arch):
    return os.path.join(base.cache_dir(), "%s-%s-root" % (SUITE, arch))


def missing_packages(arch, root):
    have = base.installed_packages(root)
    return [p for p in ARCHES[arch].packages if p not in have]


# --- what the machine needs to run foreign binaries ---------------------------


def host_package_missing(name):
    out = interpreters.output_of(["dpkg-query", "-W", "-f=${Status}", name])
    return out is None or not out.endswith(" installed")


def ensure_host_packages(log, run):
    missing = [p for p in HOST_PACKAGES if host_package_missing(p)]
    if not missing:
        return
    if shutil.which("apt-get", path=base.PATH) is None:
        raise Unavailable("no %s, and no apt-get to install it" % ", ".join(missing))
    if base.apt_get(["install", "-y", "-q"] + missing, log, run) != 0:
        base.apt_get(["update", "-q"], log, run)
        if base.apt_get(["install", "-y", "-q"] + missing, log, run) != 0:
            raise Unavailable("Debian's %s cannot be installed with apt (log: %s)" % (", ".join(missing), log))
    still = [p for p in HOST_PACKAGES if host_package_missing(p)]
    if still:
        raise Unavailable("%s not installed after apt-get install" % ", ".join(still))


def kernel_has_binfmt():
    try:
        with open("/proc/filesystems") as f:
            return any(line.split()[-1:] == ["binfmt_misc"] for line in f)
    except OSError:
        return False


def binfmt_entry(name):
    """The kernel's record of interpreter `name`: {"enabled": bool,
    "interpreter": path, "flags": text}, or None when it has none."""
    try:
        with open(os.path.join(BINFMT_DIR, name)) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    entry = {"enabled": bool(lines) and lines[0] == "enabled", "interpreter": None, "flags": ""}
    for line in lines[1:]:
        # "interpreter /path" and "flags: PF"
        key, _, value = line.partition(" ")
        key = key.rstrip(":")
        if key in ("interpreter", "flags"):
            entry[key] = value.strip()
    return entry


def ensure_binfmt(arch, log, run):
    """Makes sure the kernel runs `arch`'s binaries through qemu: mounts
    binfmt_misc and registers the interpreter when that is not done yet.
    Returns the kernel's record of it."""
    name = ARCHES[arch].binfmt
    if not kernel_has_binfmt():
        modprobe = shutil.which("modprobe", path=base.PATH)
        if modprobe:
            run([modprobe, "binfmt_misc"], log, check=False, timeout=60)
        if not kernel_has_binfmt():
            raise Unavailable("this kernel has no binfmt_misc support, so it cannot hand %s binaries to qemu" % arch)
    if not os.path.exists(os.path.join(BINFMT_DIR, "register")):
        if run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT_DIR], log, check=False, timeout=60) != 0:
            raise Unavailable("binfmt_misc cannot be mounted at %s (log: %s)" % (BINFMT_DIR, log))
    entry = binfmt_entry(name)
    if entry is None or not entry["enabled"]:
        update = shutil.which("update-binfmts", path=base.PATH) or "update-binfmts"
        if run([update, "--enable", name], log, check=False, timeout=60) != 0:
            run([update, "--import", name], log, check=False, timeout=60)
            run([update, "--enable", name], log, check=False, timeout=60)
        entry = binfmt_entry(name)
    if entry is None or not entry["enabled"]:
        raise Unavailable(
            "the kernel's binfmt_misc has no enabled %s, and update-binfmts could not "
            "register it (log: %s)" % (name, log)
        )
    return entry


def place_interpreter(root, entry):
    """Without the F flag the kernel opens qemu by its path inside the root
    at every start: then the root needs its own copy there."""
    if "F" in entry["flags"] or not entry["interpreter"]:
        return
    target = base.inside(root, entry["interpreter"])
    source = os.path.realpath(entry["interpreter"])
    if base.read_or_none(target) != base.read_or_none(source):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)


# --- making and checking a root ----------------------------------------------


def make(arch, root, log, run):
    """Makes the root afresh at `root` (see roots.bootstrap)."""
    base.bootstrap(
        root,
        SUITE,
        ARCHES[arch].packages,
        lambda path: missing_packages(arch, path),
        log,
        run,
        "Debian %s for %s" % (SUITE, arch),
        arch=arch,
        timeout=DEBOOTSTRAP_TIMEOUT,
    )


class EmulatedRoot(base.Root):
    """A cached root of another processor, held for use, with the same lock
    protocol as the unstable root: checked or made alone, used together."""

    def __init__(self, arch, path=None):
        super().__init__(path or location(arch))
        self.arch = arch
        self.label = label(arch)
        self.python_version = None

    def prepare(self, log, run=base.plain_run):
        """Checks the machine and the root, making the root when it is
        missing or incomplete. Raises Unavailable when that cannot be done."""
        started = time.time()
        if os.geteuid() != 0:
            raise Unavailable("emulated roots need root privileges (binfmt_misc, mount, chroot)")
        # Both roots' rows start at once: one sets the machine up at a time.
        with _host_lock:
            ensure_host_packages(log, run)
            entry = ensure_binfmt(self.arch, log, run)
        self._lock(fcntl.LOCK_SH)
        if missing_packages(self.arch, self.path) or base.stale_settings(self.path):
            self._lock(fcntl.LOCK_EX)
            try:
                missing = missing_packages(self.arch, self.path)
                if missing:
                    with open(log, "a") as out:
                        out.write("%s at %s lacks %s: making it\n" % (self.label, self.path, ", ".join(missing)))
                    make(self.arch, self.path, log, run)
                    self.made = True
                place_interpreter(self.path, entry)
                base.refresh(self.path, log, run)
            finally:
                self._lock(fcntl.LOCK_SH)
        else:
            place_interpreter(self.path, entry)
        self.python_version = self.probe(log, run)
        self.seconds = time.time() - started
        if self.made:
            self.size = base.tree_size(self.path)

    def probe(self, log, run):
        """The root's CPython version, after checking that it really runs
        as the foreign processor: a qemu that serves another, or none, fails
        here and not in the middle of a build."""
        # A file of this process's own: other clones may probe at once.
        name = "/tmp/tavlin-probe-%d" % os.getpid()
        out = base.inside(self.path, name)
        code = (
            "import platform, sys; open(%r, 'w').write("
            "platform.machine() + ' ' + sys.byteorder + ' ' + platform.python_version())" % name
        )
        rc = run(
            base.command(self.path, ["python3", "-c", code]),
            log,
            check=False,
            env=base.environment(self.path),
            timeout=PROBE_TIMEOUT,
        )
        words = (base.read_or_none(out) or b"").decode().split()
        if os.path.exists(out):
            os.remove(out)
        if rc != 0 or len(words) != 3:
            raise Unavailable("the %s does not start its python3 (exit %s; log: %s)" % (self.label, rc, log))
        if words[0] != ARCHES[self.arch].machine:
            raise Unavailable("the %s runs as %s, not %s" % (self.label, words[0], ARCHES[self.arch].machine))
        return words[2]


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make" and sys.argv[2] in ARCHES:
        log = os.path.join(base.cache_dir(), "%s-%s-root.log" % (SUITE, sys.argv[2]))
        os.makedirs(os.path.dirname(log), exist_ok=True)
        root = EmulatedRoot(sys.argv[2])
        try:
            root.prepare(log)
        except Unavailable as exc:
            sys.exit("missing: %s" % exc)
        finally:
            root.close()
        print(
            "%s: %s, CPython %s (log: %s)" % (root.label, "made" if root.made else "reused", root.python_version, log)
        )
        sys.exit(0)
    sys.exit("usage: emulated.py make {%s}" % ",".join(ARCHES))
