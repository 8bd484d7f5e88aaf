"""tavlin's build backend.

Wherever scikit-build-core installs (CPython 3.7 and newer) every hook is
scikit-build-core's own. On 3.6, where no release of it installs, the wheel
is built from the same CMakeLists.txt by CMake and Ninja from PyPI, and laid
out as scikit-build-core lays it out: the files `cmake --install` puts down,
plus the metadata read from pyproject.toml.

pip finds this package through `backend-path` (pip 20 or newer).
"""

import os
import shutil
import sys
import sysconfig
import tempfile

try:
    from scikit_build_core import build as _skbuild
except ImportError:
    _skbuild = None

from . import _wheel

if _skbuild is not None:
    from scikit_build_core.build import (  # noqa: F401  (the hooks pip calls)
        build_sdist,
        build_wheel,
        get_requires_for_build_sdist,
        get_requires_for_build_wheel,
        prepare_metadata_for_build_wheel,
    )
else:

    def get_requires_for_build_wheel(config_settings=None):
        # cmake, ninja and tomli are build requirements on 3.6 already.
        return []

    def get_requires_for_build_sdist(config_settings=None):
        return []

    def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
        return _wheel.write_dist_info(os.getcwd(), metadata_directory, interpreter_tag())

    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
        source = os.getcwd()
        # The test command keeps the build directory between runs, and sets
        # its defines (TAVLIN_WERROR), through the same variables as for
        # scikit-build-core.
        kept = os.environ.get("SKBUILD_BUILD_DIR")
        build_dir = os.path.abspath(kept) if kept else tempfile.mkdtemp(prefix="tavlin-build-")
        try:
            stage = os.path.join(build_dir, "wheel-stage")
            _wheel.cmake_stage(
                source,
                build_dir,
                stage,
                ["-DPython_EXECUTABLE=" + sys.executable]
                + _wheel.defines_from(os.environ.get("SKBUILD_CMAKE_DEFINE", "")),
                verbose=True,
            )
            return _wheel.pack(source, stage, wheel_directory, interpreter_tag())
        finally:
            if not kept:
                shutil.rmtree(build_dir, ignore_errors=True)

    def build_sdist(sdist_directory, config_settings=None):
        raise RuntimeError("the sdist is built by scikit-build-core, on CPython 3.7 or newer")


def interpreter_tag():
    """This interpreter's wheel tag, as in cp36-cp36m-linux_x86_64."""
    abi = "cp" + sysconfig.get_config_var("SOABI").split("-")[1]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "cp%d%d-%s-%s" % (sys.version_info[0], sys.version_info[1], abi, platform)
