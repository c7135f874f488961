"""The package as a user meets it: installed where the run says, its version
and metadata, its help and API reference, stubs that name exactly what it holds
and pass mypy --strict, the README's script and the examples against emulated
units."""

import ast
import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
from typing import Dict, Iterable, Set

import pytest

import bootloader
from conftest import BUILD, ROOT, StartUnit

PACKAGE = pathlib.Path(bootloader.__file__).resolve().parent
STUBS = PACKAGE / "__init__.pyi"
EXAMPLE = ROOT / "examples" / "flash.py"
# Run against a package installed by pip (not the CMake build tree's).
INSTALLED = PACKAGE.parent in {
    pathlib.Path(sysconfig.get_path(p)).resolve() for p in ("purelib", "platlib")
}
installed_only = pytest.mark.skipif(not INSTALLED, reason="the package as pip installs it")


def public(names: Iterable[str]) -> Set[str]:
    return {n for n in names if not n.startswith("_") or n in ("__version__",)}


def test_the_package_under_test_is_the_one_the_run_names() -> None:
    assert PACKAGE.parent == pathlib.Path(os.environ["BOOTLOADER_PACKAGE_DIR"])


@installed_only
def test_version_and_metadata_come_from_the_cmake_project() -> None:
    cmake = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(Bootloader VERSION ([0-9.]+)", cmake)
    assert match is not None
    assert bootloader.__version__ == importlib.metadata.version("bootloader") == match.group(1)
    metadata = importlib.metadata.metadata("bootloader")
    assert metadata["Name"] == "bootloader" and "UDP or TCP" in metadata["Summary"]
    files = {str(f) for f in importlib.metadata.files("bootloader") or []}
    assert {"bootloader/aio.py", "bootloader/__init__.pyi", "bootloader/py.typed"} <= files


@installed_only
def test_the_extension_needs_only_the_c_library() -> None:
    # A wheel that installs where no C++ runtime of this build is.
    (module,) = PACKAGE.glob("_bootloader*.so")
    dynamic = subprocess.run(["readelf", "-d", str(module)], capture_output=True, text=True, check=True)
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic.stdout))
    assert needed <= {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}, needed


def test_version_and_help() -> None:
    assert bootloader.__version__.count(".") == 2
    import pydoc

    text = pydoc.render_doc(bootloader, renderer=getattr(pydoc, "plaintext"))
    for needle in ("open_device", "udp:HOST:PORT", "PacketBootloader", "KeyboardInterrupt", "reason", "bootloader.aio"):
        assert needle in text
    assert "Downloads the image" in pydoc.render_doc(bootloader.Bootloader.download)


def test_the_api_reference_pages(tmp_path: pathlib.Path) -> None:
    # What `make docs-python` writes.
    modules = ["bootloader", "bootloader.aio", "bootloader._bootloader"]
    run = subprocess.run(
        [sys.executable, "-m", "pydoc", "-w", *modules], cwd=tmp_path, capture_output=True, text=True
    )
    assert run.returncode == 0, run.stderr
    pages = {m: (tmp_path / f"{m}.html").read_text() for m in modules}
    # The extension's classes and methods are documented as the package's.
    page = pages["bootloader"].replace("&nbsp;", " ")
    for needle in ("Downloads the image", '<a name="PacketBootloader">', 'href="bootloader.aio.html"'):
        assert needle in page
    assert "task.cancel()" in pages["bootloader.aio"]


def test_the_stubs_name_what_the_package_holds() -> None:
    tree = ast.parse(STUBS.read_text())
    stubbed: Dict[str, Set[str]] = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members.add(item.name)
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    members.add(item.target.id)
                elif isinstance(item, ast.Assign):
                    members |= {t.id for t in item.targets if isinstance(t, ast.Name)}
            stubbed[node.name] = public(members) - {"__init__", "__iter__"}
    for name in bootloader.__all__:
        assert hasattr(bootloader, name)
        if name in stubbed and name not in ("Slot", "Event"):
            cls = getattr(bootloader, name)
            own = public(vars(cls)) - {"__init__", "__doc__", "__module__", "__dict__", "__weakref__"}
            inherited = set().union(*(stubbed.get(b.__name__, set()) for b in cls.__mro__[1:]))
            assert own - stubbed[name] - inherited == set(), name
            missing = {m for m in stubbed[name] if not hasattr(cls, m)}
            assert missing == set(), name


def mypy_command() -> list[str]:
    """mypy of this interpreter, else Debian's (python3-mypy)."""
    for python in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([python, "-c", "import mypy"], capture_output=True).returncode == 0:
            return [python, "-m", "mypy"]
    pytest.fail("no mypy: scripts/install-deps.sh installs python3-mypy")


def test_mypy_strict_passes_over_the_package_the_examples_and_the_tests(tmp_path: pathlib.Path) -> None:
    # The files and settings are pyproject.toml's [tool.mypy].
    run = subprocess.run(
        [*mypy_command(), "--cache-dir", str(tmp_path)],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Success" in run.stdout


def run_program(*args: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run(args, capture_output=True, text=True, timeout=60, env=os.environ, cwd="/")


def test_the_flash_example(start_unit: StartUnit, image: pathlib.Path) -> None:
    unit = start_unit("packet", "udp")
    run = run_program(sys.executable, str(EXAMPLE), unit.address, "1", str(image))
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("flashed ")


def python_block(document: pathlib.Path, heading: str) -> str:
    """The first Python block under the heading."""
    text = document.read_text()
    match = re.search(r"```python\n(.*?)```", text[text.index(heading) :], re.S)
    assert match is not None
    return match.group(1)


def run_block(script: str, folder: pathlib.Path) -> "subprocess.CompletedProcess[str]":
    return subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, cwd=folder
    )


def test_the_readme_script(start_unit: StartUnit, tmp_path: pathlib.Path) -> None:
    script = python_block(ROOT / "README.md", "## Python")
    assert len(script.strip().splitlines()) == 5
    unit = start_unit("packet", "udp")
    shutil.copy(BUILD / "examples" / "demo_firmware.s19", tmp_path)
    run = run_block(script.replace("udp:127.0.0.1:40001", unit.address), tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "ok" and lines[1].startswith("Slot(slot=0, name='"), lines


def test_the_package_readme_examples(start_unit: StartUnit, image: pathlib.Path, tmp_path: pathlib.Path) -> None:
    assert image == tmp_path / "fw.s19"  # the name the examples use
    readme = ROOT / "python" / "README.md"
    unit = start_unit("packet", "udp")
    run = run_block(python_block(readme, "## The API by example").replace("udp:192.168.1.50:5000", unit.address), tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[0].startswith("Bootloader firmware version")

    units = [start_unit("packet", link) for link in ("udp", "udp", "tcp", "pty")]
    script = re.sub(r"ADDRESSES = \[.*\]", f"ADDRESSES = {[u.address for u in units]!r}", python_block(readme, "## Threads and asyncio"))
    run = run_block(script, tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "['ok', 'ok', 'ok', 'ok']"
