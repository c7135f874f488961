"""Fixtures: emulated units (bootload-unit) on a pty, UDP or TCP, and small
S-record images with a version text."""

import json
import os
import pathlib
import subprocess
import sys
from typing import Any, Callable, Iterator, List, Optional

import pytest

BUILD = pathlib.Path(os.environ.get("BOOTLOADER_BUILD", pathlib.Path(__file__).parents[2] / "build"))
UNIT_PROGRAM = BUILD / "emulator" / "bootload-unit"
TOOL_PROGRAM = BUILD / "tools" / "bootload" / "bootload"
ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION_TEXT = "Python Test Image v1.0"


class Unit:
    """A bootload-unit process serving one link; `address` is what open_device
    takes, `tool_device` the bootload tool's device option for it."""

    def __init__(self, protocol: str, link: str, *options: str, state: Optional[pathlib.Path] = None):
        args = [str(UNIT_PROGRAM), "--protocol", protocol, f"--{link}"]
        if link != "pty":
            args.append("0")
        args += ["--exit-after-s", "120", *options]
        if state is not None:
            args += ["--state", str(state)]
        self.state_file = state
        self.process = subprocess.Popen(
            args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        assert self.process.stdout is not None
        line = self.process.stdout.readline().strip()
        kind, _, where = line.partition(": ")
        if not where:
            self.process.terminate()
            _, error = self.process.communicate(timeout=10)
            raise RuntimeError(f"bootload-unit did not start: {line!r} {error}")
        self.address = where if kind == "pty" else f"{kind}:{where}"
        self.tool_device = ["--serial", where] if kind == "pty" else [f"--{kind}", where]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()

    def final_state(self) -> Any:
        """What the unit holds, as it writes it when it stops (needs state=)."""
        assert self.state_file is not None
        self.stop()
        return json.loads(self.state_file.read_text())


StartUnit = Callable[..., Unit]


@pytest.fixture
def start_unit() -> Iterator[StartUnit]:
    units: List[Unit] = []

    def start(protocol: str = "packet", link: str = "udp", *options: str, state: Optional[pathlib.Path] = None) -> Unit:
        unit = Unit(protocol, link, *options, state=state)
        units.append(unit)
        return unit

    yield start
    for unit in units:
        unit.stop()


def srecord_line(address: int, data: bytes) -> str:
    body = bytes([3 + len(data) + 1]) + address.to_bytes(3, "big") + data
    return "S2" + body.hex().upper() + f"{~sum(body) & 0xFF:02X}"


def write_image(path: pathlib.Path, length: int, version: str = VERSION_TEXT) -> pathlib.Path:
    """An S-record file of `length` bytes with "@(#)" and a 52-character version text at 16."""
    image = bytearray((i * 7 + 3) & 0xFF for i in range(length))
    marker = b"@(#)" + version.encode().ljust(52, b" ")
    image[16 : 16 + len(marker)] = marker
    lines = [srecord_line(a, bytes(image[a : a + 32])) for a in range(0, length, 32)]
    path.write_text("\n".join(["S00600004844521B", *lines, "S804000000FB"]) + "\n")
    return path


def run_script(script: str, *args: str, timeout: float = 60) -> "subprocess.CompletedProcess[str]":
    """Runs a Python script in a fresh interpreter of the one under test (which
    finds the same bootloader package), from outside the checkout."""
    return subprocess.run(
        [sys.executable, "-c", script, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=os.environ,
        cwd="/",
    )


@pytest.fixture
def image(tmp_path: pathlib.Path) -> pathlib.Path:
    """A 1 KiB image: one sector, a short transfer on every link."""
    return write_image(tmp_path / "fw.s19", 1024)


@pytest.fixture
def large_image(tmp_path: pathlib.Path) -> pathlib.Path:
    """A 512 KiB image: eight sectors, a transfer long enough to be interrupted
    well before its last packet even on a loaded machine."""
    return write_image(tmp_path / "large.s19", 512 * 1024)


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "slow: waits out long protocol pauses (the text protocol)")


def pytest_collection_modifyitems(items: List[pytest.Item]) -> None:
    # pytest-xdist hands each worker two neighbouring tests at first: the slow
    # ones go first, each paired with a quick one, so that they run side by side.
    slow = [item for item in items if item.get_closest_marker("slow")]
    quick = [item for item in items if not item.get_closest_marker("slow")]
    order = []
    for item in slow:
        order.append(item)
        if quick:
            order.append(quick.pop(0))
    items[:] = order + quick
