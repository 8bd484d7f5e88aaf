#!/usr/bin/env python3
"""Builds tavlin's wheels for CPython 3.6-3.15 on x86-64 and aarch64, tagged
manylinux2014 (glibc 2.17), and the sdist, without docker.

The compiler is zig's clang from PyPI's `ziglang` wheel, aimed at glibc 2.17
(`-target x86_64-linux-gnu.2.17`): whatever C library this machine has, the
binaries ask for no symbol newer than that one, and libc++ is linked in
statically, so no C++ runtime of the system is needed. CMake builds the
same CMakeLists.txt as `pip install .` does, against each target
interpreter's headers, which need not run here:

- x86-64: the headers of the interpreters on this machine (pyenv or PATH),
  and for 3.14 and 3.15, where the machine has none, those of the Debian
  unstable root of the test command (see testrun/roots.py).
- aarch64: the headers are the same files on every processor but
  pyconfig.h, which is derived from the x86-64 one by the rule in
  AARCH64_PYCONFIG. Before it is used, the rule is checked against every
  pair of Debian's amd64 and arm64 libpython3.X-dev it can fetch (apt-get
  download, with a private package list, so the machine's apt is left as it
  is): applied to amd64's pyconfig.h it must give arm64's, line for line.

Each wheel is checked with `auditwheel show`: the platform tag it is
consistent with (no newer than manylinux_2_28) is the tag the wheel is
given, and it needs no library outside the manylinux set. The wheel must
hold both packages, both extensions, the stubs and py.typed; an x86-64
wheel must carry the AVX2 kernel, and only the kernel, in AVX registers,
since it is chosen at run time. `twine check` reads the metadata.

    python3 scripts/build_wheels.py                      # everything, into build/wheels/dist
    python3 scripts/build_wheels.py --arch x86_64 --python 3.6,3.15
    python3 scripts/build_wheels.py --werror             # as the test command builds

Nothing is uploaded.
"""

import argparse
import concurrent.futures
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "build_backend"))
sys.path.insert(0, HERE)

from tavlin_build import _wheel  # noqa: E402
from testrun import interpreters  # noqa: E402
from testrun import pins  # noqa: E402
from testrun import roots  # noqa: E402

BUILD = os.path.join(ROOT, "build", "wheels")
VERSIONS = ["3.%d" % minor for minor in range(6, 16)]
ARCHES = ["x86_64", "aarch64"]
GLIBC = "2.17"
# The newest platform tag a wheel may have: what the issue asks for.
NEWEST_TAG = (2, 28)
# What the tools venv holds: the cross compiler, the checkers, the build
# tools CMake runs with, and the sdist's builder.
TOOLS = ["ziglang", "auditwheel", "twine", "pyelftools", "cmake", "ninja", "build"]
# Libraries a manylinux wheel may need from the system (PEP 599's list, as
# far as a program without X or GL goes).
ALLOWED_LIBS = {
    "libc.so.6",
    "libm.so.6",
    "libdl.so.2",
    "librt.so.1",
    "libpthread.so.0",
    "libgcc_s.so.1",
    "libutil.so.1",
    "libresolv.so.2",
    "libnsl.so.1",
    "ld-linux-x86-64.so.2",
    "ld-linux-aarch64.so.1",
}
# pyconfig.h's differences between Debian's amd64 and arm64 builds of the
# same CPython: the x86 assembly probes, the HACL vector units, wchar_t's
# sign (unsigned on arm64), the support tier and the platform name.
AARCH64_PYCONFIG = [
    ("HAVE_GCC_ASM_FOR_X64", None),
    ("HAVE_GCC_ASM_FOR_X87", None),
    ("_Py_HACL_CAN_COMPILE_VEC128", None),
    ("_Py_HACL_CAN_COMPILE_VEC256", None),
    ("HAVE_USABLE_WCHAR_T", "1"),
    ("PY_SUPPORT_TIER", "2"),
    ("SOABI_PLATFORM", '"aarch64-linux-gnu"'),
]
# Debian suites whose libpython3.X-dev check the rule above; what a mirror
# no longer has is left out.
CHECK_SUITES = ["sid", "trixie", "bookworm", "bullseye"]


class Failed(Exception):
    pass


def log_run(cmd, log, env=None, cwd=ROOT, capture=False, check=True, timeout=1800):
    with open(log, "a") as out:
        out.write("\n$ %s\n" % " ".join(shlex.quote(c) for c in cmd))
        out.flush()
        proc = subprocess.run(
            cmd,
            stdout=subprocess.PIPE if capture else out,
            stderr=out,
            env=env,
            cwd=cwd,
            universal_newlines=True,
            timeout=timeout,
        )
        if capture:
            out.write(proc.stdout)
    if check and proc.returncode != 0:
        raise Failed(
            "%s exited with %d (log: %s)" % (os.path.basename(cmd[0]), proc.returncode, os.path.relpath(log, ROOT))
        )
    return proc.stdout if capture else proc.returncode


# --- tools --------------------------------------------------------------------


def tools_venv(log):
    """A venv with the compiler and the checkers; its bin directory."""
    venv = os.path.join(BUILD, "tools")
    bin_dir = os.path.join(venv, "bin")
    python = os.path.join(bin_dir, "python")
    stamp = os.path.join(venv, "tavlin-tools.json")
    # The test command's pins hold here too.
    with open(pins.CONSTRAINTS) as f:
        wanted = {"tools": TOOLS, "pins": pins.pip_options(), "constraints": f.read()}
    try:
        with open(stamp) as f:
            if json.load(f) == wanted:
                return bin_dir
    except (OSError, ValueError):
        pass
    log_run([sys.executable, "-m", "venv", "--clear", venv], log)
    log_run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check"] + pins.pip_options() + TOOLS, log)
    with open(stamp, "w") as f:
        json.dump(wanted, f)
    return bin_dir


def zig_wrappers(bin_dir, arch):
    """Scripts CMake takes for a compiler and an archiver: zig aimed at
    `arch` with glibc 2.17. CMake wants one program, not a command line."""
    out = os.path.join(BUILD, "zig")
    os.makedirs(out, exist_ok=True)
    python = shlex.quote(os.path.join(bin_dir, "python"))
    made = {}
    for tool, args in (("c++", "c++ -target %s-linux-gnu.%s" % (arch, GLIBC)), ("ar", "ar"), ("ranlib", "ranlib")):
        path = os.path.join(out, "%s-%s" % (arch, tool))
        text = '#!/bin/sh\nexec %s -m ziglang %s "$@"\n' % (python, args)
        if _wheel_read(path) != text:
            with open(path + ".new", "w") as f:
                f.write(text)
            os.chmod(path + ".new", 0o755)
            os.replace(path + ".new", path)
        made[tool] = path
    return made


def _wheel_read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def tool_env(bin_dir):
    env = dict(os.environ, **pins.build_environment())
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    env.pop("PYENV_VERSION", None)
    # zig's cache of libc++ and the glibc stubs per target: a minute of
    # work the first time, kept beside the Debian root for every clone.
    cache = os.path.join(roots.cache_dir(), "zig")
    env.setdefault("ZIG_GLOBAL_CACHE_DIR", cache)
    env.setdefault("ZIG_LOCAL_CACHE_DIR", cache)
    return env


# --- the target interpreters' headers -----------------------------------------


def host_headers(version):
    """(include dir, pyconfig.h, SOABI, where) of CPython `version` for
    x86-64, or None."""
    candidates = interpreters.candidates(version)
    probe = (
        "import sys, sysconfig, platform; print(platform.python_implementation(), "
        "'%d.%d' % sys.version_info[:2], sysconfig.get_paths()['include'], sysconfig.get_config_var('SOABI'),"
        " platform.python_version(), sysconfig.get_config_var('Py_GIL_DISABLED') or 0)"
    )
    for exe in candidates:
        out = (interpreters.output_of([exe, "-c", probe]) or "").split()
        if len(out) == 6 and out[:2] == ["CPython", version] and out[5] == "0" and out[3].endswith("-x86_64-linux-gnu"):
            return out[2], os.path.join(out[2], "pyconfig.h"), out[3], "CPython %s, %s" % (out[4], exe)
    root = roots.location()
    include = roots.inside(root, "/usr/include/python" + version)
    pyconfig = roots.inside(root, "/usr/include/x86_64-linux-gnu/python%s/pyconfig.h" % version)
    if os.path.exists(os.path.join(include, "Python.h")) and os.path.exists(pyconfig):
        return (
            include,
            pyconfig,
            "cpython-%s-x86_64-linux-gnu" % version.replace(".", ""),
            "Debian's CPython %s headers in %s" % (version, root),
        )
    return None


def aarch64_pyconfig(text):
    """pyconfig.h of x86-64 made that of aarch64 (AARCH64_PYCONFIG)."""
    for name, value in AARCH64_PYCONFIG:
        pattern = re.compile(r"^(?:#define %s\b.*|/\* #undef %s \*/)$" % (re.escape(name), re.escape(name)), re.M)
        line = "/* #undef %s */" % name if value is None else "#define %s %s" % (name, value)
        if name in ("PY_SUPPORT_TIER", "SOABI_PLATFORM") and not pattern.search(text):
            continue  # newer than this interpreter
        text = pattern.sub(line, text)
    return text


def stage_headers(version, arch, found):
    """A directory of the target's headers: the include directory with the
    pyconfig.h of `arch` in place of whatever stood there (Debian's is a
    switch between architectures)."""
    include, pyconfig, soabi, _ = found
    out = os.path.join(BUILD, "headers", arch, "python" + version)
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(include, out, symlinks=False)
    with open(pyconfig) as f:
        text = f.read()
    # Python.h of 3.6-3.8 includes crypt.h for the crypt module's sake
    # only; zig's glibc headers have none, and no extension here needs it.
    text = re.sub(r"^#define HAVE_CRYPT_H 1$", "/* #undef HAVE_CRYPT_H */", text, flags=re.M)
    if arch == "aarch64":
        text = aarch64_pyconfig(text)
        soabi = soabi.replace("x86_64-linux-gnu", "aarch64-linux-gnu")
    with open(os.path.join(out, "pyconfig.h"), "w") as f:
        f.write(text)
    return out, soabi


def debian_pairs(log):
    """Debian's (amd64, arm64) pyconfig.h texts per CPython version that
    its suites still have, fetched once into the cache."""
    cache = os.path.join(roots.cache_dir(), "debian-pyconfig")
    done = os.path.join(cache, "pairs.json")
    try:
        with open(done) as f:
            return json.load(f)
    except (OSError, ValueError):
        pass
    mirrors = roots.apt_mirrors()
    if not mirrors or shutil.which("apt-get") is None:
        raise Failed("no apt-get or no Debian mirror to fetch Debian's arm64 headers from")
    apt_dir = tempfile.mkdtemp(prefix="apt-", dir=BUILD)
    try:
        for d in ("state/lists/partial", "cache/archives/partial", "parts", "prefs", "debs"):
            os.makedirs(os.path.join(apt_dir, d))
        with open(os.path.join(apt_dir, "sources.list"), "w") as f:
            for suite in CHECK_SUITES:
                f.write("deb [arch=amd64,arm64] %s %s main\n" % (mirrors[0], suite))
        open(os.path.join(apt_dir, "status"), "w").close()
        opts = []
        for key, value in (
            ("Dir::State", "state"),
            ("Dir::State::status", "status"),
            ("Dir::Cache", "cache"),
            ("Dir::Etc::SourceList", "sources.list"),
            ("Dir::Etc::SourceParts", "parts"),
            ("Dir::Etc::Parts", "parts"),
            ("Dir::Etc::PreferencesParts", "prefs"),
            ("Dir::Etc::Preferences", "prefs/none"),
        ):
            opts += ["-o", "%s=%s" % (key, os.path.join(apt_dir, value))]
        opts += [
            "-o",
            "APT::Architecture=amd64",
            "-o",
            "APT::Architectures::=amd64",
            "-o",
            "APT::Architectures::=arm64",
            "-o",
            "APT::Sandbox::User=root",
        ]
        log_run(["apt-get"] + opts + ["update", "-q"], log, check=False)
        pairs = {}
        for version in VERSIONS:
            debs = os.path.join(apt_dir, "debs")
            names = ["libpython%s-dev:%s" % (version, a) for a in ("amd64", "arm64")]
            if log_run(["apt-get"] + opts + ["download"] + names, log, cwd=debs, check=False) != 0:
                continue
            texts = []
            for a, triplet in (("amd64", "x86_64"), ("arm64", "aarch64")):
                deb = glob.glob(os.path.join(debs, "libpython%s-dev_*_%s.deb" % (version, a)))[0]
                unpacked = os.path.join(apt_dir, "x", "%s-%s" % (version, a))
                os.makedirs(unpacked)
                log_run(["dpkg-deb", "-x", deb, unpacked], log)
                path = os.path.join(unpacked, "usr/include/%s-linux-gnu/python%s/pyconfig.h" % (triplet, version))
                with open(path) as f:
                    texts.append(f.read())
            pairs[version] = texts
        if not pairs:
            raise Failed(
                "no Debian suite had a libpython3.X-dev for amd64 and arm64 (log: %s)" % os.path.relpath(log, ROOT)
            )
        os.makedirs(cache, exist_ok=True)
        with open(done + ".new", "w") as f:
            json.dump(pairs, f)
        os.replace(done + ".new", done)
        return pairs
    finally:
        shutil.rmtree(apt_dir, ignore_errors=True)


def defines(text):
    return [line for line in text.splitlines() if line.startswith(("#define", "/* #undef"))]


def check_aarch64_rule(log):
    """The versions on which the rule was checked; Failed if it is wrong
    for any of them."""
    pairs = debian_pairs(log)
    for version, (amd64, arm64) in sorted(pairs.items()):
        if defines(aarch64_pyconfig(amd64)) != defines(arm64):
            raise Failed("pyconfig.h of Debian's arm64 CPython %s differs from the rule's" % version)
    return sorted(pairs, key=lambda v: int(v.split(".")[1]))


# --- one wheel ----------------------------------------------------------------


def abi_tag(soabi):
    return "cp" + soabi.split("-")[1]


def auditwheel_tag(bin_dir, wheel, log):
    """The platform tag `auditwheel show` finds the wheel consistent with,
    after checking it needs no library outside the manylinux set."""
    text = log_run([os.path.join(bin_dir, "auditwheel"), "show", wheel], log, capture=True, cwd=BUILD)
    flat = " ".join(text.split())
    m = re.search(r'consistent with the following platform tag: "([^"]+)"', flat)
    if m is None:
        raise Failed("auditwheel show named no platform tag for %s" % os.path.basename(wheel))
    if "will need to be eliminated" in flat or "not found" in flat.lower():
        raise Failed("%s needs libraries outside the manylinux set" % os.path.basename(wheel))
    return m.group(1)


def final_tag(platform):
    """manylinux_2_17_x86_64 -> manylinux_2_17_x86_64.manylinux2014_x86_64,
    the alias pip before 20.3 knows; Failed for a tag newer than allowed."""
    m = re.fullmatch(r"manylinux_(\d+)_(\d+)_(\w+)", platform)
    if m is None or (int(m.group(1)), int(m.group(2))) > NEWEST_TAG:
        raise Failed("platform tag %s is newer than manylinux_%d_%d" % ((platform,) + NEWEST_TAG))
    if (m.group(1), m.group(2)) == ("2", "17"):
        return "%s.manylinux2014_%s" % (platform, m.group(3))
    return platform


def elf_needed(bin_dir, path):
    code = (
        "import sys, json\nfrom elftools.elf.elffile import ELFFile\n"
        "f = ELFFile(open(sys.argv[1], 'rb'))\nd = f.get_section_by_name('.dynamic')\n"
        "print(json.dumps([t.needed for t in d.iter_tags() if t.entry.d_tag == 'DT_NEEDED']))"
    )
    out = subprocess.run(
        [os.path.join(bin_dir, "python"), "-c", code, path], stdout=subprocess.PIPE, universal_newlines=True, check=True
    ).stdout
    return json.loads(out)


def avx_use(path):
    """{function: count} of the instructions on AVX (ymm) registers in an
    ELF file, from objdump; a stripped file has one name for everything."""
    objdump = shutil.which("objdump")
    if objdump is None:
        raise Failed("objdump (binutils) is missing")
    text = subprocess.run(
        [objdump, "-d", "-C", "--no-show-raw-insn", path], stdout=subprocess.PIPE, universal_newlines=True, check=True
    ).stdout
    found, name = {}, None
    for line in text.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            name = m.group(1)
        elif "%ymm" in line:
            found[name] = found.get(name, 0) + 1
    return found


def built_objects(build_dir):
    """The object files the build's ninja file makes now: a reused build
    directory may still hold the objects of targets or sources since gone."""
    with open(os.path.join(build_dir, "build.ninja")) as f:
        made = set(re.findall(r"^build (\S+\.o):", f.read(), re.M))
    return [os.path.join(build_dir, o) for o in sorted(made) if os.path.exists(os.path.join(build_dir, o))]


def check_avx(build_dir, so, kernel_object):
    """The lane kernel, and only it, uses AVX: the object files say which
    functions do (only the kernel's), and the linked, stripped module has
    exactly as many such instructions as the kernel's object (nothing else
    linked in, libc++ included, was compiled for AVX)."""
    objects = built_objects(build_dir)
    kernel = [o for o in objects if os.path.basename(o) == kernel_object]
    if len(kernel) != 1:
        raise Failed("no single %s in %s" % (kernel_object, build_dir))
    for obj in objects:
        use = avx_use(obj)
        wrong = sorted(f for f in use if obj not in kernel or "lanes::" not in (f or ""))
        if wrong:
            raise Failed("AVX outside the lane kernel: %s in %s" % (", ".join(wrong), os.path.basename(obj)))
    wanted = sum(avx_use(kernel[0]).values())
    linked = sum(avx_use(so).values())
    if wanted == 0 or linked != wanted:
        raise Failed("%s has %d AVX instructions, the kernel %d" % (os.path.basename(so), linked, wanted))


def check_contents(wheel, arch, soabi, bin_dir, build_dir):
    """Both packages, both extensions, the stubs and py.typed, only the
    manylinux libraries; on x86-64 the AVX2 kernel and nothing else in AVX."""
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
        dist_info = _wheel.dist_info_name(ROOT)
        wanted = {
            "tavlin.%s.so" % soabi,
            "tavlinx/_core.%s.so" % soabi,
            "tavlinx/__init__.py",
            "tavlinx/py.typed",
            "tavlinx/_core.pyi",
            "tavlin-stubs/__init__.pyi",
            dist_info + "/METADATA",
            dist_info + "/WHEEL",
            dist_info + "/RECORD",
            dist_info + "/LICENSE",
        }
        missing = sorted(wanted - names)
        if missing:
            raise Failed("%s lacks %s" % (os.path.basename(wheel), ", ".join(missing)))
        tmp = tempfile.mkdtemp(dir=BUILD)
        try:
            for so in ("tavlin.%s.so" % soabi, "tavlinx/_core.%s.so" % soabi):
                path = zf.extract(so, tmp)
                needed = set(elf_needed(bin_dir, path))
                if needed - ALLOWED_LIBS:
                    raise Failed("%s needs %s" % (so, ", ".join(sorted(needed - ALLOWED_LIBS))))
                if arch == "x86_64" and so.startswith("tavlin."):
                    # The kernels are tavlin's alone: tavlinx fills through
                    # tavlin's table.
                    check_avx(build_dir, path, "fill_avx2.cpp.o")
                elif arch == "x86_64" and sum(avx_use(path).values()):
                    raise Failed("%s has AVX instructions: the kernels belong to tavlin" % so)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def build_one(version, arch, headers, bin_dir, out_dir, werror, log):
    """Builds, checks and tags the wheel of CPython `version` for `arch`;
    returns (file name, platform tag)."""
    include, soabi = stage_headers(version, arch, headers)
    wrappers = zig_wrappers(bin_dir, arch)
    build_dir = os.path.join(BUILD, "cmake", "%s-%s" % (arch, version))
    stage = os.path.join(build_dir, "wheel-stage")
    args = [
        "-DCMAKE_SYSTEM_NAME=Linux",
        "-DCMAKE_SYSTEM_PROCESSOR=" + arch,
        "-DCMAKE_CXX_COMPILER=" + wrappers["c++"],
        "-DCMAKE_AR=" + wrappers["ar"],
        "-DCMAKE_RANLIB=" + wrappers["ranlib"],
        # The symbols stay (the AVX check reads them); libc++'s debug
        # information, most of the size, goes.
        "-DCMAKE_MODULE_LINKER_FLAGS=-Wl,--strip-debug",
        "-DTAVLIN_PYTHON_HEADERS_ONLY=ON",
        "-DPython_INCLUDE_DIR=" + include,
        "-DPython_SOABI=" + soabi,
        "-DTAVLIN_WERROR=" + ("ON" if werror else "OFF"),
    ]
    with open(log, "a") as f:
        f.write("\n# CPython %s for %s: headers of %s\n" % (version, arch, headers[3]))
        f.flush()
        try:
            _wheel.cmake_stage(ROOT, build_dir, stage, args, env=tool_env(bin_dir), log=f)
        except subprocess.CalledProcessError as exc:
            raise Failed(
                "the build of CPython %s for %s failed (%s; log: %s)"
                % (version, arch, os.path.basename(exc.cmd[0]), os.path.relpath(log, ROOT))
            )
    py = "cp" + version.replace(".", "")
    first = tempfile.mkdtemp(dir=BUILD)
    try:
        raw = _wheel.pack(ROOT, stage, first, "%s-%s-linux_%s" % (py, abi_tag(soabi), arch))
        platform = auditwheel_tag(bin_dir, os.path.join(first, raw), log)
    finally:
        shutil.rmtree(first, ignore_errors=True)
    tag = "%s-%s-%s" % (py, abi_tag(soabi), final_tag(platform))
    for old in glob.glob(os.path.join(out_dir, "tavlin-*-%s-*%s.whl" % (py, arch))):
        os.remove(old)
    name = _wheel.pack(ROOT, stage, out_dir, tag)
    # The wheel as given out says the same.
    again = auditwheel_tag(bin_dir, os.path.join(out_dir, name), log)
    if again != platform:
        raise Failed("%s: auditwheel now says %s" % (name, again))
    check_contents(os.path.join(out_dir, name), arch, soabi, bin_dir, build_dir)
    return name, platform


def build_sdist(bin_dir, out_dir, log):
    """The sdist, built by scikit-build-core in a fresh isolated
    environment, as `python -m build` does for a release."""
    for old in glob.glob(os.path.join(out_dir, "tavlin-*.tar.gz")):
        os.remove(old)
    log_run(
        [os.path.join(bin_dir, "python"), "-m", "build", "--sdist", "--outdir", out_dir, ROOT],
        log,
        env=tool_env(bin_dir),
    )
    found = glob.glob(os.path.join(out_dir, "tavlin-*.tar.gz"))
    if len(found) != 1:
        raise Failed("the sdist build left %d archives" % len(found))
    return os.path.basename(found[0])


def metadata_fields(text):
    """Core metadata as comparable values: each field's set of values, and
    the long description."""
    import email.parser

    msg = email.parser.Parser().parsestr(text)
    fields = {}
    for key, value in msg.items():
        if key != "Metadata-Version":
            fields.setdefault(key, set()).add(" ".join(value.split()))
    fields["body"] = msg.get_payload()
    return fields


def compare_metadata(wheel, sdist):
    """The wheels' metadata (this script's) against the sdist's
    (scikit-build-core's, what `pip install .` gives on 3.7 and newer):
    the same fields with the same values, the version that of tavlinx."""
    import tarfile

    with zipfile.ZipFile(wheel) as zf:
        ours = metadata_fields(zf.read(_wheel.dist_info_name(ROOT) + "/METADATA").decode("utf-8"))
    with tarfile.open(sdist) as tf:
        member = [m for m in tf.getmembers() if m.name.count("/") == 1 and m.name.endswith("/PKG-INFO")]
        theirs = metadata_fields(tf.extractfile(member[0]).read().decode("utf-8"))
    differ = sorted(k for k in set(ours) | set(theirs) if ours.get(k) != theirs.get(k))
    if differ:
        raise Failed("the wheel's and the sdist's metadata differ in %s" % ", ".join(differ))
    if ours["Version"] != {_wheel.version(ROOT)}:
        raise Failed("metadata version %s" % ours["Version"])


def twine_check(bin_dir, files, log):
    log_run([os.path.join(bin_dir, "twine"), "check", "--strict"] + files, log, env=tool_env(bin_dir))


# --- everything -----------------------------------------------------------------


def build(versions, arches, out_dir, werror=False, sdist=True, jobs=2, log=None, say=print):
    """Builds what is asked; returns (rows, failures): rows of (what,
    result, note), failures counted."""
    os.makedirs(BUILD, exist_ok=True)
    os.makedirs(out_dir, exist_ok=True)
    log = log or os.path.join(BUILD, "build.log")
    bin_dir = tools_venv(log)
    rows = []
    targets = []
    rule_versions = None
    for arch in arches:
        if arch == "aarch64":
            try:
                rule_versions = check_aarch64_rule(log)
            except Failed as exc:
                rows.append(("aarch64 headers", "FAILED", str(exc)))
                continue
        for version in versions:
            headers = host_headers(version)
            if headers is None:
                rows.append(
                    (
                        "cp%s %s" % (version.replace(".", ""), arch),
                        "missing",
                        "no CPython %s headers on this machine or in the %s" % (version, roots.LABEL),
                    )
                )
                continue
            targets.append((version, arch, headers))
    if rule_versions:
        say("aarch64 pyconfig.h: the rule agrees with Debian's arm64 headers of CPython %s" % ", ".join(rule_versions))

    def one(target):
        version, arch, headers = target
        own_log = os.path.join(BUILD, "logs", "%s-%s.log" % (arch, version))
        open(own_log, "w").close()
        started = time.time()
        name, platform = build_one(version, arch, headers, bin_dir, out_dir, werror, own_log)
        return name, platform, time.time() - started

    os.makedirs(os.path.join(BUILD, "logs"), exist_ok=True)
    built = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [(t, pool.submit(one, t)) for t in targets]
        for (version, arch, headers), future in futures:
            what = "cp%s %s" % (version.replace(".", ""), arch)
            try:
                name, platform, seconds = future.result()
                built.append(os.path.join(out_dir, name))
                rows.append((what, "ok", "%s (auditwheel: %s), %.0fs" % (name, platform, seconds)))
            except Failed as exc:
                rows.append((what, "FAILED", str(exc)))
            say("built: %s" % what)
    if sdist:
        try:
            name = build_sdist(bin_dir, out_dir, log)
            built.append(os.path.join(out_dir, name))
            rows.append(("sdist", "ok", name))
        except Failed as exc:
            rows.append(("sdist", "FAILED", str(exc)))
    wheels = [b for b in built if b.endswith(".whl")]
    if wheels and sdist and rows[-1][1] == "ok":
        try:
            compare_metadata(wheels[0], built[-1])
            rows.append(("metadata", "ok", "the wheels' and the sdist's agree"))
        except Failed as exc:
            rows.append(("metadata", "FAILED", str(exc)))
    if built:
        try:
            twine_check(bin_dir, built, log)
            rows.append(("twine check", "ok", "%d files" % len(built)))
        except Failed as exc:
            rows.append(("twine check", "FAILED", str(exc)))
    return rows, sum(r[1] != "ok" for r in rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default=",".join(VERSIONS), help="versions, as in 3.6,3.15")
    parser.add_argument("--arch", default=",".join(ARCHES), help="x86_64, aarch64 or both")
    parser.add_argument("--out", default=os.path.join(BUILD, "dist"))
    parser.add_argument("--werror", action="store_true", help="warnings are errors (the test command's builds)")
    parser.add_argument("--no-sdist", action="store_true")
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    versions = args.python.split(",")
    arches = args.arch.split(",")
    for v in versions:
        if v not in VERSIONS:
            parser.error("no such version: %s" % v)
    for a in arches:
        if a not in ARCHES:
            parser.error("no such architecture: %s" % a)
    root = roots.Root()
    if any(v in roots.VERSIONS for v in versions):
        # Shared, so that nobody remakes the root while its headers are read.
        root.attach()
    try:
        rows, failed = build(versions, arches, os.path.abspath(args.out), args.werror, not args.no_sdist, args.jobs)
    except Failed as exc:
        print("failed: %s" % exc)
        return 1
    finally:
        root.close()
    width = max(len(r[0]) for r in rows)
    for what, result, note in rows:
        print("%-*s  %-7s %s" % (width, what, result, note))
    print("wheels in %s" % os.path.relpath(os.path.abspath(args.out), os.getcwd()))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
