"""Loaded images: an Image of any format goes to every variant, one Image is
shared by units flashed from two threads at once, and a file that does not
decode is a value, not an exception."""

import pathlib
import threading
from typing import Dict, Tuple

import pytest

import bootloader
from conftest import VERSION_TEXT, StartUnit, Unit


def intel_hex(image: bytes) -> str:
    lines = []
    for address in range(0, len(image), 16):
        data = image[address : address + 16]
        body = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, 0]) + data
        lines.append(":" + body.hex().upper() + f"{-sum(body) & 0xFF:02X}")
    return "\n".join(lines + [":00000001FF"]) + "\n"


@pytest.fixture
def hex_image(tmp_path: pathlib.Path, image: pathlib.Path) -> pathlib.Path:
    content = bootloader.Image(image)
    assert content.ok and content.format == "srec"
    payload = bytearray((i * 7 + 3) & 0xFF for i in range(1024))
    marker = b"@(#)" + VERSION_TEXT.encode().ljust(52, b" ")
    payload[16 : 16 + len(marker)] = marker
    path = tmp_path / "fw.hex"
    path.write_text(intel_hex(bytes(payload)))
    return path


def test_an_intel_hex_image_flashes_two_units_from_two_threads(
    start_unit: StartUnit, hex_image: pathlib.Path
) -> None:
    image = bootloader.Image(hex_image)
    assert (image.ok, image.format, image.ranges) == (True, "hex", [(0, 1024)])
    assert image.packet["version"].rstrip() == VERSION_TEXT and image.packet["length"] == 1024
    units = [start_unit("packet", "udp"), start_unit("packet", "tcp")]
    results: Dict[str, Tuple[bootloader.Result, bootloader.Slot]] = {}

    def flash(unit: Unit) -> None:
        with bootloader.open_device(unit.address) as dev:
            loader = bootloader.PacketBootloader(dev)
            results[unit.address] = (loader.download(1, image=image), loader.slots()[1])

    threads = [threading.Thread(target=flash, args=(u,)) for u in units]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for result, entry in results.values():
        assert result.ok, result
        assert (entry.length, (entry.name or "").rstrip()) == (1024, VERSION_TEXT)


def test_images_in_memory_and_images_that_do_not_decode(image: pathlib.Path) -> None:
    from_file = bootloader.Image(image)
    from_memory = bootloader.Image.from_bytes(image.read_bytes(), name="fw.s19")
    assert from_memory.sha256 == from_file.sha256 and from_memory != from_file
    assert bootloader.SimulatedBootloader(speed=0).download(0, from_memory).ok

    broken = bootloader.Image.from_bytes(b":10000000FFFF\n", format="hex", name="broken.hex")
    assert (broken.ok, broken.reason) == (False, "image-invalid")
    assert "broken.hex" in broken.error
    assert bootloader.SimulatedBootloader(speed=0).download(0, broken).reason == "image-invalid"
    with pytest.raises(ValueError):
        bootloader.Image(image, format="zip")  # type: ignore[arg-type]
