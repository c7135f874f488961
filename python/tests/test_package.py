"""The package as a user meets it: its version, its help, stubs that name
exactly what it holds, and the flashing example against an emulated unit."""

import ast
import os
import pathlib
import pydoc
import subprocess
import sys

import bootloader

STUBS = pathlib.Path(bootloader.__file__).with_name("__init__.pyi")
EXAMPLE = pathlib.Path(__file__).parents[2] / "examples" / "flash.py"


def public(names):
    return {n for n in names if not n.startswith("_") or n in ("__version__",)}


def test_version_and_help():
    assert bootloader.__version__.count(".") == 2
    text = pydoc.render_doc(bootloader, renderer=pydoc.plaintext)
    for needle in ("open_device", "udp:HOST:PORT", "PacketBootloader", "KeyboardInterrupt", "reason"):
        assert needle in text
    assert "Downloads the image" in pydoc.render_doc(bootloader.Bootloader.download)


def test_the_stubs_name_what_the_package_holds():
    tree = ast.parse(STUBS.read_text())
    stubbed = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = set()
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AnnAssign, ast.Assign)):
                    targets = item.targets if isinstance(item, ast.Assign) else [getattr(item, "target", item)]
                    for t in targets:
                        members.add(getattr(t, "id", getattr(t, "name", None)))
            stubbed[node.name] = public(members) - {"__init__"}
    for name in bootloader.__all__:
        assert hasattr(bootloader, name)
        if name in stubbed and name not in ("Slot", "Event"):
            cls = getattr(bootloader, name)
            own = public(vars(cls)) - {"__init__", "__doc__", "__module__", "__dict__", "__weakref__"}
            inherited = set().union(*(stubbed.get(b.__name__, set()) for b in cls.__mro__[1:]))
            assert own - stubbed[name] - inherited == set(), name
            missing = {m for m in stubbed[name] if not hasattr(cls, m)}
            assert missing == set(), name


def test_the_flash_example(start_unit, image):
    unit = start_unit("packet", "udp")
    run = subprocess.run(
        [sys.executable, str(EXAMPLE), unit.address, "1", str(image)],
        capture_output=True,
        text=True,
        timeout=60,
        env=os.environ,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("flashed ")
