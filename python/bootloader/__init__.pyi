"""Type stubs of the bootloader package (see help(bootloader) for the contract)."""

import os
from typing import Any, Callable, Iterator, Literal, NamedTuple, Optional, Union

from . import aio as aio

__all__ = [
    "Bootloader",
    "Device",
    "DeviceError",
    "Event",
    "Events",
    "Image",
    "ImageFileError",
    "OperationError",
    "PacketBootloader",
    "Result",
    "SimulatedBootloader",
    "Slot",
    "TextBootloader",
    "__version__",
    "open_device",
]

__version__: str
_EVENT_OPERATIONS: tuple[str, ...]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
ProgressCallback = Optional[Callable[[int], Any]]
StatusCallback = Optional[Callable[[str], Any]]
Reason = Literal[
    "ok",
    "image-invalid",
    "image-too-large",
    "slot-refused",
    "unit-rejected",
    "no-answer",
    "cancelled",
    "device-error",
    "not-offered",
    "access-denied",
    "unit-mismatch",
]

class DeviceError(OSError): ...
class ImageFileError(OSError): ...

class OperationError(Exception):
    result: Result

class Device:
    def __init__(self, address: Union[str, "os.PathLike[str]"], *, baud: int = 9600) -> None: ...
    @property
    def address(self) -> str: ...
    @property
    def kind(self) -> Literal["serial", "udp", "tcp"]: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> Device: ...
    def __exit__(self, *exc: object) -> bool: ...

def open_device(address: Union[str, "os.PathLike[str]"], *, baud: int = 9600) -> Device: ...

class Image:
    def __init__(
        self,
        path: PathLike,
        *,
        format: Literal["auto", "srec", "hex", "elf", "bin"] = "auto",
        base: int = 0,
    ) -> None: ...
    @staticmethod
    def from_bytes(
        content: bytes,
        *,
        format: Literal["auto", "srec", "hex", "elf", "bin"] = "auto",
        base: int = 0,
        name: str = "",
    ) -> Image: ...
    @property
    def ok(self) -> bool: ...
    @property
    def reason(self) -> Reason: ...
    @property
    def error(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def format(self) -> Literal["auto", "srec", "hex", "elf", "bin"]: ...
    @property
    def sha256(self) -> str: ...
    @property
    def ranges(self) -> list[tuple[int, int]]: ...
    @property
    def packet(self) -> dict[str, Any]: ...
    @property
    def base(self) -> dict[str, Any]: ...

ImageArgument = Union[Image, PathLike]

class Result:
    @property
    def operation(self) -> str: ...
    @property
    def ok(self) -> bool: ...
    @property
    def reason(self) -> Reason: ...
    @property
    def status(self) -> list[str]: ...
    @property
    def progress(self) -> list[int]: ...
    @property
    def callback_errors(self) -> list[BaseException]: ...
    def check(self) -> Result: ...
    def __bool__(self) -> bool: ...

class Slot(NamedTuple):
    slot: int
    name: Optional[str]
    length: Optional[int]
    crc: Optional[int]
    active: bool

class Event(NamedTuple):
    kind: Literal["progress", "status", "result"]
    value: Any

class Events(Iterator[Event]):
    result: Any
    def __iter__(self) -> Iterator[Event]: ...
    def __next__(self) -> Event: ...
    def close(self) -> None: ...
    def __enter__(self) -> Events: ...
    def __exit__(self, *exc: object) -> bool: ...

class Bootloader:
    progress: ProgressCallback
    status: StatusCallback
    # The tests' seam in the wait loop (see the extension's Loader.h).
    _wait_hook: Optional[Callable[[bool], bool]]
    @property
    def last_outcome(self) -> Reason: ...
    @property
    def busy(self) -> bool: ...
    @property
    def device(self) -> Optional[Device]: ...
    def host_version(self) -> str: ...
    def bootloader_version(
        self, *, progress: ProgressCallback = None, status: StatusCallback = None
    ) -> str: ...
    def slots(
        self, *, progress: ProgressCallback = None, status: StatusCallback = None
    ) -> list[Slot]: ...
    def download(
        self,
        slot: int,
        image: ImageArgument,
        *,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
        check: bool = False,
    ) -> Result: ...
    def erase(
        self,
        slot: int,
        *,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
        check: bool = False,
    ) -> Result: ...
    def activate(
        self,
        slot: int,
        *,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
        check: bool = False,
    ) -> Result: ...
    def file_version(self, image: PathLike) -> str: ...
    def update_bootloader(
        self,
        key: Union[str, bytes, bytearray, None] = None,
        image: Optional[ImageArgument] = None,
        *,
        key_file: Optional[PathLike] = None,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
        check: bool = False,
    ) -> Result: ...
    def set_download_baud_rate(self, baud: int) -> None: ...
    def cancel(self) -> bool: ...
    def events(self, operation: str, /, *args: Any, **kwargs: Any) -> Events: ...
    # The operation names of the library's IBootloader interface.
    GetIBootloaderVersion = host_version
    GetBootLoaderVersion = bootloader_version
    GetApplicationDetails = slots
    DownloadApplication = download
    CancelDownloadOperations = cancel
    SetDownloadBaudRate = set_download_baud_rate
    EraseApplication = erase
    SetRunningApplication = activate
    GetFileVersion = file_version
    UpdateBootloader = update_bootloader
    def LastOutcome(self) -> Reason: ...

class PacketBootloader(Bootloader):
    def __init__(
        self,
        device: Optional[Device] = None,
        *,
        wake: Literal["break", "unlock", "none"] = "break",
        baud: Optional[int] = None,
        break_ms: int = 300,
        brenvik: bool = False,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
    ) -> None: ...
    def set_update_access_text(self, text: Union[str, bytes, bytearray]) -> bool: ...

class TextBootloader(Bootloader):
    def __init__(
        self,
        device: Optional[Device] = None,
        *,
        baud: Optional[int] = None,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
    ) -> None: ...

class SimulatedBootloader(Bootloader):
    def __init__(
        self,
        device: Optional[Device] = None,
        *,
        baud: Optional[int] = None,
        speed: float = 1.0,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
    ) -> None: ...
