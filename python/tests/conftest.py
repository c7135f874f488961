"""Fixtures: emulated units (bootload-unit) on a pty, UDP or TCP, and small
S-record images with a version text."""

import os
import pathlib
import subprocess

import pytest

BUILD = pathlib.Path(os.environ.get("BOOTLOADER_BUILD", pathlib.Path(__file__).parents[2] / "build"))
UNIT_PROGRAM = BUILD / "emulator" / "bootload-unit"
TOOL_PROGRAM = BUILD / "tools" / "bootload" / "bootload"
VERSION_TEXT = "Python Test Image v1.0"


class Unit:
    """A bootload-unit process serving one link; `address` is what open_device takes."""

    def __init__(self, protocol, link, *options):
        args = [str(UNIT_PROGRAM), "--protocol", protocol, f"--{link}"]
        if link != "pty":
            args.append("0")
        args += ["--exit-after-s", "120", *options]
        self.process = subprocess.Popen(
            args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        line = self.process.stdout.readline().strip()
        kind, _, where = line.partition(": ")
        if not where:
            self.stop()
            raise RuntimeError(f"bootload-unit did not start: {line!r} {self.process.stderr.read()}")
        self.address = where if kind == "pty" else f"{kind}:{where}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def start_unit():
    units = []

    def start(protocol="packet", link="udp", *options):
        unit = Unit(protocol, link, *options)
        units.append(unit)
        return unit

    yield start
    for unit in units:
        unit.stop()


def srecord_line(address, data):
    body = bytes([3 + len(data) + 1]) + address.to_bytes(3, "big") + data
    return "S2" + body.hex().upper() + f"{~sum(body) & 0xFF:02X}"


def write_image(path, length, version=VERSION_TEXT):
    """An S-record file of `length` bytes with "@(#)" and a 52-character version text at 16."""
    image = bytearray((i * 7 + 3) & 0xFF for i in range(length))
    marker = b"@(#)" + version.encode().ljust(52, b" ")
    image[16 : 16 + len(marker)] = marker
    lines = [srecord_line(a, bytes(image[a : a + 32])) for a in range(0, length, 32)]
    path.write_text("\n".join(["S00600004844521B", *lines, "S804000000FB"]) + "\n")
    return path


@pytest.fixture
def image(tmp_path):
    """A 1 KiB image: one sector, a short transfer on every link."""
    return write_image(tmp_path / "fw.s19", 1024)


@pytest.fixture
def large_image(tmp_path):
    """A 512 KiB image: eight sectors, a transfer long enough to be interrupted
    well before its last packet even on a loaded machine."""
    return write_image(tmp_path / "large.s19", 512 * 1024)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits out long protocol pauses (the text protocol)")


def pytest_collection_modifyitems(items):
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
