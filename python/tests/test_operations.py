"""Every operation of the three variants against emulated units, over a pty,
UDP and TCP, with the results, reasons, status texts and progress they report."""

import errno
import pathlib
from typing import List, Type, Union

import pytest

import bootloader
from conftest import VERSION_TEXT, StartUnit, write_image

ACCESS_TEXT = "PyTestAccessText0123456789abcdefg"


@pytest.mark.parametrize("link", ["pty", "udp", "tcp"])
def test_packet_unit_every_operation(start_unit: StartUnit, image: pathlib.Path, link: str) -> None:
    unit = start_unit("packet", link, "--slots", "2", "--bootloader-version", "1.4.0.2")
    with bootloader.open_device(unit.address) as dev:
        assert dev.kind == ("serial" if link == "pty" else link)
        loader = bootloader.PacketBootloader(dev, wake="unlock", baud=115200)
        assert loader.host_version() == "R5 Bootloader 1.1.2.9"
        assert loader.bootloader_version() == "Bootloader firmware version 1-4-0-2"

        before = loader.slots()
        assert [s.slot for s in before] == [0, 1]
        assert all(s.name == "Application Slot Empty" and not s.active for s in before)

        seen: List[int] = []
        texts: List[str] = []
        result = loader.download(slot=1, image=image, progress=seen.append, status=texts.append)
        assert result.ok and result.reason == "ok", result
        assert seen[-1] == 100 and seen == sorted(seen)
        assert result.progress == seen and result.status == texts
        assert "Application downloaded to unit" in texts

        entry = loader.slots()[1]
        assert entry.name is not None and entry.name.rstrip() == VERSION_TEXT
        assert (entry.length, entry.active) == (1024, True)

        assert loader.activate(0).reason in ("ok", "unit-mismatch")
        assert loader.activate(1).ok
        assert loader.erase(slot=0).ok
        assert loader.file_version(image).rstrip() == VERSION_TEXT

        refused = loader.download(slot=7, image=str(image))
        assert (refused.ok, refused.reason, bool(refused)) == (False, "slot-refused", False)
        assert loader.last_outcome == "slot-refused"
        with pytest.raises(bootloader.OperationError) as failed:
            loader.download(9, image, check=True)
        assert failed.value.result.reason == "slot-refused"

        assert loader.update_bootloader(key="x" * 33, image=image).reason == "access-denied"


def test_packet_bootloader_update_with_the_access_text(
    start_unit: StartUnit, image: pathlib.Path, tmp_path: pathlib.Path
) -> None:
    unit = start_unit("packet", "udp")
    key_file = tmp_path / "access.txt"
    key_file.write_text(ACCESS_TEXT + "\n")
    with bootloader.open_device(unit.address) as dev:
        loader = bootloader.PacketBootloader(dev)
        assert not loader.set_update_access_text("too short")
        assert loader.set_update_access_text(ACCESS_TEXT)
        result = loader.update_bootloader(key_file=key_file, image=image)
        assert result.ok, result
        assert result.status[-1].endswith("updated")  # the old style says "sucessfully"


@pytest.mark.slow
@pytest.mark.parametrize("link", ["pty", "udp", "tcp"])
def test_text_unit_every_operation(start_unit: StartUnit, tmp_path: pathlib.Path, link: str) -> None:
    # The text protocol waits out its erase and start pauses (about 14 s a
    # download): one small image of whole 128-byte blocks.
    image = write_image(tmp_path / "fw.s19", 256)
    unit = start_unit("text", link, "--image-length", "256", "--bootloader-version", "2.3.4.5")
    address: Union[str, pathlib.Path] = pathlib.Path(unit.address) if link == "pty" else unit.address
    with bootloader.open_device(address) as dev:
        loader = bootloader.TextBootloader(dev, baud=57600)
        assert loader.host_version() == "ZO Ruvodurira DO d2.0o"
        assert loader.bootloader_version() == "Bootloader 2.3.4.5"
        slots = loader.slots()
        assert [s.slot for s in slots] == [0, 1, 2]
        assert all(s.length is None for s in slots)

        progress: List[int] = []
        result = loader.download(1, image, progress=progress.append)
        assert result.ok, result
        assert result.progress[-1] == 100
        assert "Application Downloaded Correctly" in result.status
        entry = loader.slots()[1]
        assert entry.name is not None and entry.name.rstrip() == VERSION_TEXT and entry.active

        assert loader.erase(1).ok
        assert loader.file_version(image).rstrip() == VERSION_TEXT
        assert loader.activate(1).reason == "not-offered"
        assert loader.update_bootloader("k", image).reason == "not-offered"
        with pytest.raises(ValueError, match="not a download speed"):
            loader.set_download_baud_rate(1234)
        with pytest.raises(bootloader.ImageFileError) as missing:
            loader.download(0, tmp_path / "missing.s19")
        assert missing.value.errno == errno.ENOENT
        assert missing.value.filename == str(tmp_path / "missing.s19")


def test_simulated_unit_every_operation(image: pathlib.Path, tmp_path: pathlib.Path) -> None:
    loader = bootloader.SimulatedBootloader(speed=0, baud=115200)
    assert loader.host_version() == "Simulation Bootloader SW v1.00a"
    assert loader.bootloader_version() == "Simulation Bootloader Host v1.00a"
    assert loader.slots()[0].active
    result = loader.download(0, image)
    assert result.ok and result.progress[-1] == 100
    assert (loader.slots()[0].name or "").rstrip() == VERSION_TEXT
    assert loader.erase(0).ok
    with pytest.raises(bootloader.OperationError) as failed:
        loader.slots()
    assert failed.value.result.reason == "unit-rejected"
    assert loader.activate(0).reason == "not-offered"
    assert loader.download(1, image).reason == "slot-refused"
    assert loader.file_version(image).rstrip() == VERSION_TEXT
    (tmp_path / "empty.s19").write_text("S00600004844521B\n")
    with pytest.raises(bootloader.OperationError, match="file_version failed: image-invalid"):
        loader.file_version(tmp_path / "empty.s19")


def test_the_interface_names_are_aliases() -> None:
    loader = bootloader.SimulatedBootloader(speed=0)
    for alias, name in [
        ("GetIBootloaderVersion", "host_version"),
        ("GetBootLoaderVersion", "bootloader_version"),
        ("GetApplicationDetails", "slots"),
        ("DownloadApplication", "download"),
        ("CancelDownloadOperations", "cancel"),
        ("SetDownloadBaudRate", "set_download_baud_rate"),
        ("EraseApplication", "erase"),
        ("SetRunningApplication", "activate"),
        ("GetFileVersion", "file_version"),
        ("UpdateBootloader", "update_bootloader"),
    ]:
        assert getattr(bootloader.Bootloader, alias) is getattr(bootloader.Bootloader, name)
    assert loader.GetBootLoaderVersion() == "Simulation Bootloader Host v1.00a"
    assert loader.LastOutcome() == "ok"


@pytest.mark.parametrize(
    "address, error",
    [
        ("udp:localhost", ValueError),
        ("tcp:127.0.0.1:0", ValueError),
        ("", ValueError),
        ("/nonexistent/tty-for-a-test", bootloader.DeviceError),
        (pathlib.Path("/nonexistent/tty-for-a-test"), OSError),
    ],
)
def test_device_addresses_that_do_not_open(
    address: Union[str, pathlib.Path], error: Type[Exception]
) -> None:
    with pytest.raises(error) as caught:
        bootloader.open_device(address)
    if isinstance(caught.value, OSError):
        assert caught.value.errno == errno.ENOENT


def test_a_bootloader_without_a_device(image: pathlib.Path) -> None:
    loader = bootloader.PacketBootloader()
    assert loader.device is None
    assert loader.file_version(image).rstrip() == VERSION_TEXT
    assert loader.download(0, image).reason == "device-error"
    with pytest.raises(bootloader.OperationError, match="device-error"):
        loader.slots()


def test_bad_arguments_are_type_and_value_errors(image: pathlib.Path) -> None:
    loader = bootloader.SimulatedBootloader(speed=0)
    with pytest.raises(TypeError):
        loader.download("0", image)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        loader.download(0, 42)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        loader.download(0, image, progress="not callable")  # type: ignore[arg-type]
    with pytest.raises(ValueError):
        bootloader.PacketBootloader(wake="shout")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        bootloader.PacketBootloader("udp:127.0.0.1:5000")  # type: ignore[arg-type]
