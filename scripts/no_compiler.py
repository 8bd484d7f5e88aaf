#!/usr/bin/env python3
"""Runs a command where no C or C++ compiler can be run: what a user's
machine without build tools is, for testing that a wheel installs and
works there.

Every compiler, preprocessor, assembler and linker on PATH (cc, c++, gcc,
g++, clang, cpp, as, ld, and their versioned and triplet-named forms) is
covered by a bind mount of /bin/false, in a mount namespace of this
command's own: the machine's own compilers are never touched, and the
mounts go with the namespace when the command ends, however it ends.

    python3 scripts/no_compiler.py -- COMMAND ...
"""

import ctypes
import os
import re
import subprocess
import sys

CLONE_NEWNS = 0x00020000
COMPILER = re.compile(
    r"^(?:[\w.]+-linux-gnu-)?(?:cc|c\+\+|gcc|g\+\+|clang|clang\+\+|cpp|as|ld(?:\.(?:bfd|gold|lld|mold))?)(?:-[\d.]+)?$"
)


def private_namespace():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        sys.exit("no_compiler.py: unshare: %s" % os.strerror(ctypes.get_errno()))
    # Fails inside a chroot, whose / is no mount point; there the check
    # below must find every mount private already.
    subprocess.run(["mount", "--make-rprivate", "/"], stderr=subprocess.DEVNULL)
    with open("/proc/self/mountinfo") as f:
        shared = [line.split()[4] for line in f if "shared:" in line.split(" - ")[0]]
    if shared:
        sys.exit("no_compiler.py: mounts here would reach the machine's (%s)" % ", ".join(shared[:3]))


def compilers(path):
    found = set()
    for d in path.split(os.pathsep):
        try:
            names = os.listdir(d)
        except OSError:
            continue
        for name in names:
            real = os.path.realpath(os.path.join(d, name))
            # The file itself must be named as a compiler too: ld.so, for
            # one, leads to the dynamic loader.
            if COMPILER.match(name) and COMPILER.match(os.path.basename(real)) and os.path.isfile(real):
                found.add(real)
    return sorted(found)


def main(argv):
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        sys.exit("usage: no_compiler.py -- COMMAND ...")
    cmd = argv[argv.index("--") + 1 :]
    private_namespace()
    for target in compilers(os.environ.get("PATH", os.defpath)):
        subprocess.run(["mount", "--bind", "/bin/false", target], check=True)
    os.execvp(cmd[0], cmd)


if __name__ == "__main__":
    main(sys.argv[1:])
