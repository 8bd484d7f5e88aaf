"""Building a wheel from CMake's install tree: configure, build, install
into a staging directory, then write the metadata and pack the files.

The 3.6 backend and scripts/build_wheels.py (the manylinux wheels, built
with a cross compiler for interpreters that need not run here) share it.
Runs on every CPython 3.6 and newer.
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import zipfile

# Files dated 1980-01-01, the earliest a zip can say: the same sources give
# the same wheel, whenever built.
ZIP_DATE = (1980, 1, 1, 0, 0, 0)


def load_pyproject(source):
    try:
        import tomllib
    except ImportError:
        import tomli as tomllib
    with open(os.path.join(source, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)


def version(source):
    """The one version number, tavlinx.__version__, read as scikit-build-core's
    regex provider reads it."""
    project = load_pyproject(source)
    where = project["tool"]["scikit-build"]["metadata"]["version"]["input"]
    with open(os.path.join(source, where), encoding="utf-8") as f:
        m = re.search(r"""(?m)^__version__\s*=\s*['"]([^'"]+)['"]""", f.read())
    if m is None:
        raise RuntimeError("no __version__ in %s" % where)
    return m.group(1)


def metadata(source):
    """METADATA (core metadata 2.1) for pyproject.toml's [project] table."""
    project = load_pyproject(source)["project"]
    lines = [
        "Metadata-Version: 2.1",
        "Name: " + project["name"],
        "Version: " + version(source),
        "Summary: " + project["description"],
    ]
    lic = project.get("license", {})
    if "text" in lic:
        lines.append("License: " + lic["text"])
    lines += ["Classifier: " + c for c in project.get("classifiers", [])]
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    for dep in project.get("dependencies", []):
        lines.append("Requires-Dist: " + dep)
    for extra, deps in sorted(project.get("optional-dependencies", {}).items()):
        lines.append("Provides-Extra: " + extra)
        for dep in deps:
            req, _, marker = dep.partition(";")
            cond = 'extra == "%s"' % extra
            lines.append(
                "Requires-Dist: %s; %s"
                % (req.strip(), "(%s) and %s" % (marker.strip(), cond) if marker.strip() else cond)
            )
    readme = project.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(source, readme), encoding="utf-8") as f:
            body = f.read()
    return "\n".join(lines) + "\n\n" + body


def dist_info_name(source):
    project = load_pyproject(source)["project"]
    return "%s-%s.dist-info" % (re.sub(r"[-_.]+", "_", project["name"]).lower(), version(source))


def write_dist_info(source, directory, tag):
    """Writes NAME-VERSION.dist-info (METADATA, WHEEL, the license) into
    `directory`; returns its name."""
    name = dist_info_name(source)
    path = os.path.join(directory, name)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "METADATA"), "w", encoding="utf-8") as f:
        f.write(metadata(source))
    with open(os.path.join(path, "WHEEL"), "w", encoding="utf-8") as f:
        f.write("Wheel-Version: 1.0\nGenerator: tavlin_build\nRoot-Is-Purelib: false\n")
        for one in expand_tag(tag):
            f.write("Tag: %s\n" % one)
    for lic in load_pyproject(source)["tool"]["scikit-build"]["wheel"].get("license-files", []):
        shutil.copyfile(os.path.join(source, lic), os.path.join(path, os.path.basename(lic)))
    return name


def expand_tag(tag):
    """cp36-cp36m-manylinux_2_17_x86_64.manylinux2014_x86_64 -> each tag."""
    py, abi, plat = tag.split("-")
    return ["%s-%s-%s" % (p, a, q) for p in py.split(".") for a in abi.split(".") for q in plat.split(".")]


def defines_from(text):
    """SKBUILD_CMAKE_DEFINE's form, "A=1;B=2", as CMake arguments."""
    return ["-D" + d.strip() for d in text.split(";") if d.strip()]


def cmake_stage(source, build_dir, stage, args, env=None, verbose=False, log=None):
    """Configures, builds and installs into `stage` (emptied first)."""
    cmake = shutil.which("cmake", path=(env or os.environ).get("PATH"))
    ninja = shutil.which("ninja", path=(env or os.environ).get("PATH"))
    if cmake is None or ninja is None:
        raise RuntimeError("cmake or ninja not found")
    # Named at every configure: a kept build directory remembers the ninja
    # of the build environment before, which pip has removed since.
    args = ["-DCMAKE_MAKE_PROGRAM=" + ninja] + list(args)

    def call(cmd):
        subprocess.run(cmd, check=True, env=env, stdout=log, stderr=subprocess.STDOUT if log else None)

    call([cmake, "-S", source, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"] + list(args))
    call([cmake, "--build", build_dir] + (["--verbose"] if verbose else []))
    shutil.rmtree(stage, ignore_errors=True)
    call([cmake, "--install", build_dir, "--prefix", stage])


def _record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def pack(source, stage, wheel_directory, tag):
    """Packs the install tree `stage` as a wheel tagged `tag` in
    `wheel_directory`; returns the wheel's file name."""
    dist_info = write_dist_info(source, stage, tag)
    project = load_pyproject(source)["project"]
    name = "%s-%s-%s.whl" % (re.sub(r"[-_.]+", "_", project["name"]).lower(), version(source), tag)
    files = []
    for dirpath, dirnames, filenames in os.walk(stage):
        dirnames.sort()
        for f in sorted(filenames):
            full = os.path.join(dirpath, f)
            files.append((os.path.relpath(full, stage).replace(os.sep, "/"), full))
    # The dist-info comes last, RECORD last of all, as the wheel format asks.
    files.sort(key=lambda item: (item[0].startswith(dist_info + "/"), item[0]))
    record = dist_info + "/RECORD"
    os.makedirs(wheel_directory, exist_ok=True)
    target = os.path.join(wheel_directory, name)
    lines = []
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zf:
        for arc, full in files:
            with open(full, "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(arc, ZIP_DATE)
            info.external_attr = (0o755 if os.access(full, os.X_OK) else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
            lines.append("%s,%s,%d" % (arc, _record_hash(data), len(data)))
        lines.append(record + ",,")
        info = zipfile.ZipInfo(record, ZIP_DATE)
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        zf.writestr(info, "\n".join(lines) + "\n")
    return name
