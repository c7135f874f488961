"""Runs the bootloader package's tests (pytest) against bootload-unit of a build tree.

    python3 python/run_tests.py BUILD --wheel WHEEL --venv DIR [PYTEST ARGS...]
        makes DIR a fresh venv of this interpreter, installs the wheel alone
        into it with pip, offline, and runs the tests there: against the
        package as installed (what `make test` does);
    python3 python/run_tests.py BUILD --installed [PYTEST ARGS...]
        the same against the package this interpreter has installed;
    python3 python/run_tests.py BUILD --build-tree [PYTEST ARGS...]
        against the package CMake assembles in BUILD/python (a quick loop
        while changing the extension).

BUILD gives bootload-unit and bootload. pip runs with --no-index in a network
namespace of its own (unshare -n), where no registry can be reached; where
unshare is not allowed, with every index and proxy pointed at a closed port.
pytest is Debian's python3-pytest when the interpreter has none: a venv gets
/usr/lib/python3/dist-packages after its own packages (a .pth line), another
interpreter gets it on its path after its own. With pytest-xdist the tests run
eight at a time.
"""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
CLOSED_PORT = "http://127.0.0.1:9"


def offline_prefix():
    """The command prefix and environment under which pip cannot reach any
    registry, and what it is."""
    env = dict(os.environ)
    if shutil.which("unshare") and subprocess.run(["unshare", "-n", "true"]).returncode == 0:
        return ["unshare", "-n", "--"], env, "no network (unshare -n)"
    env.update(
        PIP_INDEX_URL=CLOSED_PORT + "/simple",
        http_proxy=CLOSED_PORT,
        https_proxy=CLOSED_PORT,
        HTTP_PROXY=CLOSED_PORT,
        HTTPS_PROXY=CLOSED_PORT,
    )
    return [], env, "every index and proxy on a closed port"


def pip_offline(python, *args, check=True, **kwargs):
    """Runs `python -m pip ARGS` with no registry within reach."""
    prefix, env, how = offline_prefix()
    command = [*prefix, str(python), "-m", "pip", "--isolated", "--disable-pip-version-check", *args]
    run = subprocess.run(command, env=env, check=check, **kwargs)
    return run, how


def venv_python(venv):
    return pathlib.Path(venv) / "bin" / "python"


def make_venv(venv):
    """A fresh venv of this interpreter (its base, when this is one)."""
    shutil.rmtree(venv, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    return venv_python(venv)


def give_debian_pytest(python):
    """Lets a venv without pytest find Debian's, after its own packages."""
    if subprocess.run([str(python), "-c", "import pytest"], capture_output=True).returncode == 0:
        return
    site = subprocess.run(
        [str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    pathlib.Path(site, "debian_test_tools.pth").write_text(DEBIAN_PACKAGES + "\n")


def run_in_venv(build, wheel, venv, pytest_args):
    python = make_venv(venv)
    _, how = pip_offline(python, "install", "--no-index", "--no-deps", str(wheel))
    print(f"run_tests: {pathlib.Path(wheel).name} installed into {venv} with {how}", flush=True)
    give_debian_pytest(python)
    command = [str(python), str(HERE / "run_tests.py"), str(build), "--installed", *pytest_args]
    return subprocess.run(command, cwd="/").returncode


def run_pytest(build, package_dir, pytest_args):
    os.environ["BOOTLOADER_BUILD"] = str(build)
    # The tests check that they import the package from here.
    os.environ["BOOTLOADER_PACKAGE_DIR"] = str(package_dir)
    try:
        import pytest
    except ImportError:
        sys.path.append(DEBIAN_PACKAGES)
        # pytest-xdist's workers are fresh interpreters: they find it the same way.
        os.environ["PYTHONPATH"] = os.pathsep.join(
            p for p in (os.environ.get("PYTHONPATH"), DEBIAN_PACKAGES) if p
        )
        import pytest
    args = ["-q", "-p", "no:cacheprovider", *pytest_args]
    if not any(a.startswith(("tests", "python/tests", str(HERE))) or a.endswith(".py") for a in pytest_args):
        args.insert(0, str(HERE / "tests"))
    # The tests mostly wait on the units' protocol pauses (the text protocol
    # download alone takes some 14 s): eight at a time.
    if importlib.util.find_spec("xdist") and not any(a.startswith("-n") for a in pytest_args):
        args += ["-n", "8"]
    return pytest.main(args)


def main():
    argv = sys.argv[1:]
    modes = {"--wheel", "--installed", "--build-tree"}
    if len(argv) < 2 or not modes & set(argv[1:3]):
        sys.exit(__doc__)
    build = pathlib.Path(argv[0]).resolve()
    mode, rest = argv[1], argv[2:]
    if mode == "--wheel":
        if len(rest) < 3 or rest[1] != "--venv":
            sys.exit(__doc__)
        sys.exit(run_in_venv(build, pathlib.Path(rest[0]).resolve(), pathlib.Path(rest[2]).resolve(), rest[3:]))
    if mode == "--build-tree":
        package_dir = build / "python"
        if not (package_dir / "bootloader").is_dir():
            sys.exit(f"no bootloader package in {package_dir}: configure with -DBOOTLOADER_BUILD_PYTHON=ON")
        sys.path.insert(0, str(package_dir))
        # For the scripts that the tests start as subprocesses.
        os.environ["PYTHONPATH"] = os.pathsep.join(
            p for p in (str(package_dir), os.environ.get("PYTHONPATH")) if p
        )
    else:
        # This script's folder holds the package's sources, without the extension.
        sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != HERE]
        spec = importlib.util.find_spec("bootloader")
        if spec is None or spec.origin is None:
            sys.exit(f"{sys.executable} has no bootloader package installed")
        package_dir = pathlib.Path(spec.origin).resolve().parents[1]
        installed = {pathlib.Path(sysconfig.get_path(p)).resolve() for p in ("purelib", "platlib")}
        if package_dir not in installed:
            sys.exit(f"bootloader comes from {package_dir}, not from {sys.executable}'s site-packages")
    sys.exit(run_pytest(build, package_dir, rest))


if __name__ == "__main__":
    main()
