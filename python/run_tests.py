"""Runs the bootloader package's tests against the package in a build tree.

    python3 python/run_tests.py BUILD [PYTEST ARGS...]

It runs with the interpreter that runs it, which must be the one the package
was built for (the Makefile uses the first python3 on PATH for both). When that
interpreter has no pytest of its own, Debian's python3-pytest is taken from
/usr/lib/python3/dist-packages (pure Python), placed after the interpreter's
own packages so that it shadows none of them. With pytest-xdist (Debian's
python3-pytest-xdist) the tests run eight at a time.
"""

import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: run_tests.py BUILD [PYTEST ARGS...]")
    build = os.path.abspath(sys.argv[1])
    package_dir = os.path.join(build, "python")
    if not os.path.isdir(os.path.join(package_dir, "bootloader")):
        sys.exit(f"no bootloader package in {package_dir}: configure with -DBOOTLOADER_BUILD_PYTHON=ON")
    sys.path.insert(0, package_dir)
    # For the scripts that the tests start as subprocesses.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (package_dir, os.environ.get("PYTHONPATH")) if p
    )
    os.environ["BOOTLOADER_BUILD"] = build
    try:
        import pytest
    except ImportError:
        sys.path.append(DEBIAN_PACKAGES)
        # pytest-xdist's workers are fresh interpreters: they find it the same way.
        os.environ["PYTHONPATH"] += os.pathsep + DEBIAN_PACKAGES
        import pytest
    args = ["-q", "-p", "no:cacheprovider", *sys.argv[2:]]
    if not any(a.startswith(("tests", "python/tests", HERE)) or a.endswith(".py") for a in sys.argv[2:]):
        args.insert(0, os.path.join(HERE, "tests"))
    # The tests mostly wait on the units' protocol pauses (the text protocol
    # download alone takes some 14 s): eight at a time.
    if importlib.util.find_spec("xdist") and not any(a.startswith("-n") for a in sys.argv[2:]):
        args += ["-n", "8"]
    sys.exit(pytest.main(args))


if __name__ == "__main__":
    main()
