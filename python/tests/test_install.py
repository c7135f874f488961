"""The README's pip command from the checkout into a fresh venv, with no
registry within reach: it builds, installs with its metadata, works from
outside the checkout, and `pip uninstall` leaves nothing behind."""

import importlib.util
import os
import pathlib
import subprocess
import sys
from types import ModuleType
from typing import Set

import pytest

import bootloader
from conftest import ROOT


def load_run_tests() -> ModuleType:
    # Not imported by its folder, which holds the package's sources.
    spec = importlib.util.spec_from_file_location("run_tests", ROOT / "python" / "run_tests.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def files_of(folder: pathlib.Path) -> Set[str]:
    return {str(p.relative_to(folder)) for p in folder.rglob("*")}


def test_pip_installs_the_checkout_into_a_venv_offline_and_uninstalls_every_file(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    run_tests = load_run_tests()
    venv = tmp_path / "venv"
    python = run_tests.make_venv(venv)
    # pip's own modules compile nothing, so that what is left is what the install left.
    monkeypatch.setenv("PYTHONDONTWRITEBYTECODE", "1")
    before = files_of(venv)
    install, how = run_tests.pip_offline(
        python, "install", "--no-index", "--no-build-isolation", str(ROOT), capture_output=True, text=True
    )
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]
    assert "unshare" in how or "closed port" in how
    show = run_tests.pip_offline(python, "show", "-f", "bootloader", capture_output=True, text=True)[0]
    assert f"Version: {bootloader.__version__}" in show.stdout
    assert "bootloader/aio.py" in show.stdout and "bootloader/py.typed" in show.stdout
    assert any("_bootloader" in name and name.endswith(".so") for name in files_of(venv) - before)

    # Used as a user would, writing its bytecode beside it.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONDONTWRITEBYTECODE", "PYTHONPATH")}
    used = subprocess.run(
        [str(python), "-c", "import bootloader, bootloader.aio; print(bootloader.__file__)"],
        capture_output=True,
        text=True,
        cwd="/",
        env=env,
    )
    assert used.returncode == 0, used.stderr
    assert pathlib.Path(used.stdout.strip()).is_relative_to(venv)

    removed = run_tests.pip_offline(python, "uninstall", "-y", "bootloader", capture_output=True, text=True)[0]
    assert removed.returncode == 0, removed.stderr
    assert files_of(venv) == before
