"""The build of the Python package `bootloader` (metadata in pyproject.toml).

setuptools copies the package's Python files (python/bootloader) and writes the
metadata; its build_ext step runs CMake instead of a compiler: it configures a
tree of its own under build-python/ (Release, the library and the extension
only, the C++ runtime linked in), builds the extension target, which links the
static library, and copies the module into the package. The version is the
CMake project's.

    python3 -m pip install --no-build-isolation .      # this interpreter
    python3 -m pip wheel --no-build-isolation --no-index -w dist .

BOOTLOADER_CMAKE_ARGS adds CMake arguments (e.g. "-DCMAKE_CXX_COMPILER=clang++");
CMAKE_BUILD_PARALLEL_LEVEL sets the build's parallel jobs.
"""

import glob
import hashlib
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
BUILD_ROOT = ROOT / "build-python"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*Bootloader\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not match:
        sys.exit("setup.py: no project(Bootloader VERSION x.y.z) in CMakeLists.txt")
    return match.group(1)


def wheel_command():
    """The bdist_wheel command: setuptools' own (70.1 and later), else the wheel
    package's. A venv, or an interpreter of its own such as pyenv's, has
    setuptools but no wheel package: Debian's python3-wheel-whl ships it as a
    wheel file, which imports as it is."""
    try:
        from setuptools.command.bdist_wheel import bdist_wheel
    except ImportError:
        try:
            from wheel.bdist_wheel import bdist_wheel
        except ImportError:
            sys.path.extend(sorted(glob.glob("/usr/share/python-wheels/wheel-*.whl")))
            try:
                from wheel.bdist_wheel import bdist_wheel
            except ImportError:
                return None
    return bdist_wheel


def base_interpreter():
    """The interpreter a venv was made from: the extension is the same for both."""
    return os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)


class CMakeBuild(build_ext):
    """Builds the extension with CMake (python/CMakeLists.txt)."""

    def build_extension(self, ext):
        interpreter = base_interpreter()
        key = hashlib.sha256(interpreter.encode()).hexdigest()[:8]
        tree = BUILD_ROOT / f"cmake-{sys.implementation.cache_tag}-{key}"
        configure = [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(tree),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DBOOTLOADER_BUILD_PYTHON=ON",
            "-DBOOTLOADER_BUILD_TESTS=OFF",
            "-DBOOTLOADER_BUILD_TOOLS=OFF",
            # The module then needs no libstdc++ of the machine it lands on.
            "-DBOOTLOADER_PYTHON_STATIC_RUNTIME=ON",
            f"-DPython_EXECUTABLE={interpreter}",
            *shlex.split(os.environ.get("BOOTLOADER_CMAKE_ARGS", "")),
        ]
        if not (tree / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(configure, check=True)
        subprocess.run(
            ["cmake", "--build", str(tree), "--target", "_bootloader", "-j", jobs], check=True
        )
        built = pathlib.Path((tree / "python" / "extension-path.txt").read_text().strip())
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


# setuptools' own build folders, beside CMake's: the checkout's build/ belongs
# to the Makefile, and python/ stays free of egg-info.
BUILD_ROOT.mkdir(exist_ok=True)
commands = {"build_ext": CMakeBuild}
bdist_wheel = wheel_command()
if bdist_wheel:
    commands["bdist_wheel"] = bdist_wheel

setup(
    version=project_version(),
    packages=["bootloader"],
    package_dir={"": "python"},
    package_data={"bootloader": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("bootloader._bootloader", sources=[])],
    cmdclass=commands,
    zip_safe=False,
    options={
        "build": {"build_base": str(BUILD_ROOT / "setuptools")},
        "egg_info": {"egg_base": str(BUILD_ROOT)},
    },
)
