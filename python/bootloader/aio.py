"""The bootloader package for asyncio: operations awaited on an event loop.

    import asyncio
    import bootloader.aio

    async def flash(address):
        async with bootloader.aio.open_device(address) as dev:
            unit = bootloader.aio.PacketBootloader(dev)
            return await unit.download(0, "fw.s19", progress=print)

    results = asyncio.run(main())   # main: asyncio.gather(flash(a), flash(b), ...)

Each operation runs on a thread of its own (the library waits on the unit
there, without the GIL), so the loop goes on and any number of units run at
once. The operations, their arguments, results and errors are those of the
bootloader classes (help(bootloader)); here they are coroutines.

Events
    progress= and status= callbacks, per call or for every call (the
    `progress` and `status` attributes), are called on the event loop's
    thread, all of them before the operation's await returns. One that raises
    goes to the loop's exception handler and into Result.callback_errors; the
    operation goes on. `unit.events("download", 0, image)` gives the events as
    an async iterator of Event items, the last of kind "result".

Cancellation
    Cancelling the task that awaits an operation (task.cancel(), a time-out of
    asyncio.wait_for, Ctrl-C under asyncio.run) asks a running download or
    bootloader update to stop through the library's cancel, waits until the
    library has ended it (the unit is left as the library leaves it on a
    cancel: line back at its own speed, the slot table untouched), then raises
    CancelledError. Inside the task that CancelledError carries the
    operation's Result as `result` (reason "cancelled", or "ok" when the
    cancel came after the last data packet and the download ended by itself).
    Other operations are short and end before CancelledError is raised.
"""

from __future__ import annotations

import asyncio
import os
import threading
from typing import Any, Callable, Dict, Generator, Literal, Optional, Tuple, TypeVar, Union

from . import (
    _EVENT_OPERATIONS,
    Device,
    Event,
    Image,
    OperationError,
    Result,
    Slot,
    open_device as _open_device,
)
from . import Bootloader as _SyncBootloader
from . import PacketBootloader as _SyncPacketBootloader
from . import SimulatedBootloader as _SyncSimulatedBootloader
from . import TextBootloader as _SyncTextBootloader

__all__ = [
    "Bootloader",
    "Events",
    "PacketBootloader",
    "SimulatedBootloader",
    "TextBootloader",
    "open_device",
]

T = TypeVar("T")
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
ImageArgument = Union[Image, PathLike]
Address = Union[str, "os.PathLike[str]"]
ProgressCallback = Optional[Callable[[int], object]]
StatusCallback = Optional[Callable[[str], object]]


def _call_soon(loop: asyncio.AbstractEventLoop, callback: Callable[..., object], *args: Any) -> None:
    try:
        loop.call_soon_threadsafe(callback, *args)
    except RuntimeError:
        # The loop is closed: nobody is left to tell.
        pass


def _start(fn: Callable[[], T], name: str) -> "asyncio.Future[T]":
    """Runs fn on a thread of its own; the future settles on the running loop."""
    loop = asyncio.get_running_loop()
    done: asyncio.Future[T] = loop.create_future()

    def settle(value: Any, error: Optional[BaseException]) -> None:
        if error is None:
            done.set_result(value)
        else:
            done.set_exception(error)

    def run() -> None:
        try:
            value = fn()
        except BaseException as error:  # handed to the loop
            _call_soon(loop, settle, None, error)
        else:
            _call_soon(loop, settle, value, None)

    threading.Thread(target=run, name=f"bootloader {name}", daemon=True).start()
    return done


async def _wait_out(done: "asyncio.Future[Any]") -> None:
    """Waits until done settles, whatever cancels come meanwhile."""
    while not done.done():
        try:
            await asyncio.wait({done})
        except asyncio.CancelledError:
            continue


def _result_of(done: "asyncio.Future[Any]") -> Optional[Result]:
    error = done.exception()
    if isinstance(error, OperationError):
        return error.result
    if error is None and isinstance(done.result(), Result):
        value: Result = done.result()
        return value
    return None


async def _finish(
    done: "asyncio.Future[T]", cancel: Optional[Callable[[], object]]
) -> T:
    """The value of done; a cancel of the awaiting task is passed on to the
    operation, which is waited out before CancelledError is raised."""
    try:
        await asyncio.wait({done})
    except asyncio.CancelledError as cancelled:
        if cancel is not None:
            cancel()
        await _wait_out(done)
        setattr(cancelled, "result", _result_of(done))
        raise
    return done.result()


async def _in_thread(fn: Callable[[], T], name: str) -> T:
    return await _finish(_start(fn, name), None)


def _dispatch(
    callbacks: Tuple[Callable[[Any], object], ...], value: Any, errors: "list[BaseException]"
) -> None:
    for callback in callbacks:
        try:
            callback(value)
        except Exception as error:  # the operation goes on, as in the threads' API
            errors.append(error)
            asyncio.get_running_loop().call_exception_handler(
                {"message": "a bootloader event callback raised", "exception": error}
            )


def _forwarder(
    callbacks: Tuple[Optional[Callable[[Any], object]], ...], errors: "list[BaseException]"
) -> Optional[Callable[[Any], None]]:
    """A callback for the library's threads that calls `callbacks` on the loop."""
    wanted = tuple(c for c in callbacks if c is not None)
    if not wanted:
        return None
    loop = asyncio.get_running_loop()

    def forward(value: Any) -> None:
        _call_soon(loop, _dispatch, wanted, value, errors)

    return forward


class _Opening:
    """What open_device gives: await it for the Device, or use it with
    `async with`, which closes the device at the end of the block."""

    def __init__(self, address: Address, baud: int) -> None:
        self._address = address
        self._baud = baud
        self._device: Optional[Device] = None

    async def _open(self) -> Device:
        return await _in_thread(lambda: _open_device(self._address, baud=self._baud), "open")

    def __await__(self) -> Generator[Any, None, Device]:
        return self._open().__await__()

    async def __aenter__(self) -> Device:
        self._device = await self._open()
        return self._device

    async def __aexit__(self, *exc: object) -> None:
        if self._device is not None:
            # A close waits for an operation that still uses the device.
            await _in_thread(self._device.close, "close")


def open_device(address: Address, *, baud: int = 9600) -> _Opening:
    """open_device(address, *, baud=9600): bootloader.open_device without blocking the loop.

    `dev = await bootloader.aio.open_device(...)`, or
    `async with bootloader.aio.open_device(...) as dev:`, which closes it."""
    return _Opening(address, baud)


class Bootloader:
    """The operations of a bootloader object (`sync`, a bootloader.Bootloader)
    as coroutines. Bootloader(bootloader.PacketBootloader(dev)) wraps an
    object of the threads' API; PacketBootloader, TextBootloader and
    SimulatedBootloader build one."""

    def __init__(
        self,
        unit: _SyncBootloader,
        *,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
    ) -> None:
        self.sync = unit
        # Called on the loop for every operation, after the operation's own.
        self.progress: ProgressCallback = progress
        self.status: StatusCallback = status

    async def _run(
        self,
        operation: str,
        args: Tuple[Any, ...],
        kwargs: Dict[str, Any],
        progress: ProgressCallback,
        status: StatusCallback,
    ) -> Any:
        errors: list[BaseException] = []
        method = getattr(self.sync, operation)
        on_progress = _forwarder((progress, self.progress), errors)
        on_status = _forwarder((status, self.status), errors)

        def call() -> Any:
            return method(*args, progress=on_progress, status=on_status, **kwargs)

        done = _start(call, operation)
        try:
            value = await _finish(done, self.cancel)
        except asyncio.CancelledError as cancelled:
            result = getattr(cancelled, "result", None)
            if result is not None:
                result.callback_errors.extend(errors)
            raise
        except OperationError as failed:
            failed.result.callback_errors.extend(errors)
            raise
        if isinstance(value, Result):
            value.callback_errors.extend(errors)
        return value

    @property
    def device(self) -> Optional[Device]:
        """The Device, or None."""
        return self.sync.device

    @property
    def busy(self) -> bool:
        """True while an operation runs."""
        return self.sync.busy

    @property
    def last_outcome(self) -> str:
        """Why the last operation ended as it did ("ok", "no-answer"...)."""
        return self.sync.last_outcome

    def host_version(self) -> str:
        """Name and version of the host-side variant; touches no device."""
        return self.sync.host_version()

    def cancel(self) -> bool:
        """Asks a running download to stop (see bootloader.Bootloader.cancel)."""
        return self.sync.cancel()

    def set_download_baud_rate(self, baud: int) -> None:
        """The line speed of later downloads' data phase (ValueError for one not offered)."""
        self.sync.set_download_baud_rate(baud)

    async def bootloader_version(
        self, *, progress: ProgressCallback = None, status: StatusCallback = None
    ) -> str:
        """The unit's bootloader version text."""
        value: str = await self._run("bootloader_version", (), {}, progress, status)
        return value

    async def slots(
        self, *, progress: ProgressCallback = None, status: StatusCallback = None
    ) -> list[Slot]:
        """The unit's slot table: a list of Slot."""
        value: list[Slot] = await self._run("slots", (), {}, progress, status)
        return value

    async def download(
        self,
        slot: int,
        image: ImageArgument,
        *,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
        check: bool = False,
    ) -> Result:
        """Downloads the image (an Image or a path) into the slot; a Result."""
        value: Result = await self._run(
            "download", (slot, image), {"check": check}, progress, status
        )
        return value

    async def erase(
        self,
        slot: int,
        *,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
        check: bool = False,
    ) -> Result:
        """Erases the slot on the unit; a Result."""
        value: Result = await self._run("erase", (slot,), {"check": check}, progress, status)
        return value

    async def activate(
        self,
        slot: int,
        *,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
        check: bool = False,
    ) -> Result:
        """Makes the slot the one that runs (packet protocol); a Result."""
        value: Result = await self._run("activate", (slot,), {"check": check}, progress, status)
        return value

    async def update_bootloader(
        self,
        key: Union[str, bytes, bytearray, None] = None,
        image: Optional[ImageArgument] = None,
        *,
        key_file: Optional[PathLike] = None,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
        check: bool = False,
    ) -> Result:
        """Replaces the unit's bootloader (packet protocol); key or key_file as
        for bootloader.Bootloader.update_bootloader."""
        value: Result = await self._run(
            "update_bootloader",
            (key, image),
            {"key_file": key_file, "check": check},
            progress,
            status,
        )
        return value

    async def file_version(self, image: PathLike) -> str:
        """The version text inside the image file; touches no device."""
        return await _in_thread(lambda: self.sync.file_version(image), "file_version")

    def events(self, operation: str, /, *args: Any, **kwargs: Any) -> Events:
        """The operation's events as an async iterator:

        async with unit.events("download", 0, "fw.s19") as events:
            async for event in events: ...
        """
        return Events(self, operation, args, kwargs)

    def __repr__(self) -> str:
        return f"<bootloader.aio.Bootloader of {self.sync!r}>"


_END = object()


def _ended(queue: "asyncio.Queue[Any]", done: "asyncio.Future[Any]") -> None:
    queue.put_nowait(_END)
    # Taken here too, for an Events dropped before its end.
    if not done.cancelled():
        done.exception()


class Events:
    """The events of one operation as an async iterator of Event items, the
    last of kind "result" (after which `result` holds the operation's value).

    Made by Bootloader.events(); the operation starts at the first iteration
    or at `async with`. Leaving the loop early cancels a running download:
    `async with` (or aclose()) waits for it to end; an Events object dropped
    unfinished passes the cancel on at once and lets the operation end on its
    thread. An exception of the operation is raised by the iteration.
    """

    def __init__(
        self, unit: Bootloader, operation: str, args: Tuple[Any, ...], kwargs: Dict[str, Any]
    ) -> None:
        if operation not in _EVENT_OPERATIONS:
            raise ValueError(
                f"no events for {operation!r}; one of {', '.join(_EVENT_OPERATIONS)}"
            )
        self._unit = unit
        self._operation = operation
        self._args = args
        self._kwargs = dict(kwargs)
        self._queue: Optional[asyncio.Queue[Any]] = None
        self._done: Optional[asyncio.Future[Any]] = None
        self._finished = False
        self._errors: list[BaseException] = []
        # The operation's value once its "result" event came.
        self.result: Any = None

    def _begin(self) -> "asyncio.Queue[Any]":
        if self._queue is not None:
            return self._queue
        queue: asyncio.Queue[Any] = asyncio.Queue()
        own_progress = self._kwargs.pop("progress", None)
        own_status = self._kwargs.pop("status", None)
        errors: list[BaseException] = []
        on_progress = _forwarder(
            (lambda v: queue.put_nowait(Event("progress", v)), own_progress, self._unit.progress),
            errors,
        )
        on_status = _forwarder(
            (lambda v: queue.put_nowait(Event("status", v)), own_status, self._unit.status),
            errors,
        )
        method = getattr(self._unit.sync, self._operation)
        args, kwargs = self._args, self._kwargs

        def call() -> Any:
            return method(*args, progress=on_progress, status=on_status, **kwargs)

        done = _start(call, self._operation)
        # The operation holds the queue, not this object, so that dropping
        # this object cancels the operation.
        done.add_done_callback(lambda settled: _ended(queue, settled))
        self._queue, self._done, self._errors = queue, done, errors
        return queue

    def __aiter__(self) -> Events:
        return self

    async def __anext__(self) -> Event:
        if self._finished:
            raise StopAsyncIteration
        queue = self._begin()
        try:
            item = await queue.get()
        except asyncio.CancelledError as cancelled:
            await self.aclose()
            setattr(cancelled, "result", self.result)
            raise
        if item is not _END:
            event: Event = item
            return event
        self._finished = True
        assert self._done is not None
        self.result = self._done.result()
        if isinstance(self.result, Result):
            self.result.callback_errors.extend(self._errors)
        return Event("result", self.result)

    async def aclose(self) -> None:
        """Cancels a running download and waits for the operation to end."""
        if self._finished or self._done is None:
            self._finished = True
            return
        self._unit.cancel()
        await _wait_out(self._done)
        self._finished = True
        self.result = _result_of(self._done)

    async def __aenter__(self) -> Events:
        self._begin()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __del__(self) -> None:
        done = getattr(self, "_done", None)
        if done is not None and not self._finished and not done.done():
            self._unit.cancel()


class PacketBootloader(Bootloader):
    """bootloader.PacketBootloader for asyncio (the same arguments)."""

    sync: _SyncPacketBootloader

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
    ) -> None:
        super().__init__(
            _SyncPacketBootloader(device, wake=wake, baud=baud, break_ms=break_ms, brenvik=brenvik),
            progress=progress,
            status=status,
        )

    def set_update_access_text(self, text: Union[str, bytes, bytearray]) -> bool:
        """Sets the update access text this object accepts; False when refused."""
        return self.sync.set_update_access_text(text)


class TextBootloader(Bootloader):
    """bootloader.TextBootloader for asyncio (the same arguments)."""

    def __init__(
        self,
        device: Optional[Device] = None,
        *,
        baud: Optional[int] = None,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
    ) -> None:
        super().__init__(_SyncTextBootloader(device, baud=baud), progress=progress, status=status)


class SimulatedBootloader(Bootloader):
    """bootloader.SimulatedBootloader for asyncio (the same arguments)."""

    def __init__(
        self,
        device: Optional[Device] = None,
        *,
        baud: Optional[int] = None,
        speed: float = 1.0,
        progress: ProgressCallback = None,
        status: StatusCallback = None,
    ) -> None:
        super().__init__(
            _SyncSimulatedBootloader(device, baud=baud, speed=speed),
            progress=progress,
            status=status,
        )
