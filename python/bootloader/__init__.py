"""Firmware updates of embedded units from Python: the C++ Bootloader library.

Devices
    open_device(address, *, baud=9600) opens "udp:HOST:PORT", "tcp:HOST:PORT" or a
    serial line's path (str or pathlib.Path) and gives a Device, a context manager
    that closes it. DeviceError (an OSError) when it cannot be opened, ValueError
    for an address that is none.

Bootloaders
    PacketBootloader(dev, wake="break"|"unlock"|"none", baud=None, break_ms=300, brenvik=False)
        the packet protocol of current units;
    TextBootloader(dev, baud=None)
        the text protocol of older units;
    SimulatedBootloader(dev=None, baud=None, speed=1.0)
        a simulated unit with one slot (speed 0: no pauses).
    Each keeps a reference to its device, so objects may be released in any order.

Operations (every variant; the IBootloader names are aliases, e.g. DownloadApplication)
    download(slot, image)    erase(slot)    activate(slot)    update_bootloader(key, image)
        return a Result: ok, reason, status (every status text), progress (every
        percentage, -1 for the failure event); with check=True they raise
        OperationError instead of returning a failed Result.
    bootloader_version()    slots()    file_version(image)    host_version()
        return their value (slots: a list of Slot(slot, name, length, crc, active))
        and raise OperationError, whose `result` says why, when they fail.
    reason is the library's machine-readable outcome: "ok", "image-invalid",
    "image-too-large", "slot-refused", "unit-rejected", "no-answer", "cancelled",
    "device-error", "not-offered", "access-denied", "unit-mismatch".
    An image is an Image (any format, read once, shareable between units and
    threads) or the path (str, bytes or pathlib.Path) of an S-record file,
    which the variant's own loader then reads. An S-record file that the text
    and simulated variants cannot open raises ImageFileError (an OSError); the
    packet variant reports it as reason "image-invalid".

Images
    Image(path, *, format="auto", base=0) reads S-record, Intel HEX, ELF or
    raw binary once; Image.from_bytes(content) decodes bytes in memory. A file
    that cannot be read gives an Image with ok False and an error text.

Events
    progress= and status= callbacks, per operation or for every operation (the
    `progress` and `status` attributes), get a percentage (int) or a text (str).
    They may be called from the library's threads; they hold the GIL while they
    run. One that raises does not stop the operation: its exception goes to
    sys.unraisablehook and into Result.callback_errors.
    unit.events("download", slot, image) runs an operation on a thread and yields
    Event(kind, value) items: "progress", "status", and last "result". Leaving
    a for loop over it early (break, return, an exception) cancels a running
    download and waits for its end, as closing it does.

asyncio
    bootloader.aio has the same operations as coroutines, each run on a thread
    of its own: `async with bootloader.aio.open_device(...) as dev`, `await
    unit.download(...)`; task.cancel() reaches the library's cancel (see
    help(bootloader.aio)).

Threads and Ctrl-C
    Every operation that waits releases the GIL. cancel() may be called from any
    thread; the download ends with reason "cancelled" (a cancel after the last
    data packet is refused, and nothing is kept for later). A Ctrl-C in the main
    thread during a download cancels it, waits for the library to end its
    closing sequence, then raises KeyboardInterrupt with the Result as its
    `result` attribute (other operations finish first). One bootloader object
    runs one operation at a time (RuntimeError otherwise).

Secrets
    The update access text (update_bootloader's key or key_file,
    PacketBootloader.set_update_access_text) is never kept by a Python object and
    never shown in a repr or an exception.
"""

import collections as _collections
import queue as _queue
import threading as _threading

from ._bootloader import (
    Bootloader,
    Device,
    DeviceError,
    Image,
    ImageFileError,
    OperationError,
    PacketBootloader,
    Result,
    SimulatedBootloader,
    Slot,
    TextBootloader,
    __version__,
    open_device,
)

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

Event = _collections.namedtuple("Event", ["kind", "value"])
Event.__doc__ = """One event of an operation run by Bootloader.events(): kind "progress"
(value: a percentage, -1 for the failure event), "status" (value: the text) or,
last, "result" (value: the operation's return value, a Result for an action)."""

# The operations whose events can be iterated.
_EVENT_OPERATIONS = (
    "download",
    "erase",
    "activate",
    "update_bootloader",
    "bootloader_version",
    "slots",
)


class _Failure:
    def __init__(self, error):
        self.error = error


class Events:
    """The events of one operation, run on its own thread, as an iterator.

    Made by Bootloader.events(). Iterating yields Event items; the last is
    kind "result", after which `result` holds the operation's value. An
    exception that the operation raises is raised by the iteration. Leaving a
    for loop over it early (break, return, an exception), close() and the end
    of a with block cancel a running download and wait for the operation; an
    Events object dropped unfinished cancels it. A Ctrl-C while waiting for an
    event, or anywhere in the body of a with block, cancels a download and
    raises KeyboardInterrupt once it ended, with its Result as `result`:

        with unit.events("download", 0, "fw.s19") as events:
            for event in events: ...
    """

    # The operation's value once its "result" event came (a Result for an action).
    result = None

    def __init__(self, loader, operation, args, kwargs):
        if operation not in _EVENT_OPERATIONS:
            raise ValueError(f"no events for {operation!r}; one of {', '.join(_EVENT_OPERATIONS)}")
        method = getattr(loader, operation)
        self._loader = loader
        # The operation's thread holds the queue, not this object, so that
        # dropping this object cancels the operation.
        queue = self._queue = _queue.SimpleQueue()
        self._finished = False
        self.result = None
        kwargs = dict(kwargs)
        own_progress = kwargs.pop("progress", None)
        own_status = kwargs.pop("status", None)

        def progress(value):
            queue.put(Event("progress", value))
            if own_progress is not None:
                own_progress(value)

        def status(text):
            queue.put(Event("status", text))
            if own_status is not None:
                own_status(text)

        def run():
            try:
                value = method(*args, progress=progress, status=status, **kwargs)
            except BaseException as error:  # handed to the iterating thread
                queue.put(_Failure(error))
            else:
                queue.put(Event("result", value))

        self._thread = _threading.Thread(target=run, name=f"bootloader {operation}", daemon=True)
        self._thread.start()

    def __iter__(self):
        # A generator of its own for each loop: when the loop is left early,
        # the generator is closed, and with it the operation.
        return self._iterate()

    def _iterate(self):
        try:
            while not self._finished:
                yield next(self)
        finally:
            if not self._finished:
                self.close()

    def __next__(self):
        if self._finished:
            raise StopIteration
        try:
            item = self._queue.get()
        except KeyboardInterrupt as interrupt:
            interrupt.result = self._stop()
            raise
        if isinstance(item, _Failure):
            self._end()
            raise item.error
        if item.kind == "result":
            self.result = item.value
            self._end()
        return item

    def close(self):
        """Cancels a running download, waits for the operation and drops its events."""
        if not self._finished:
            self._stop()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, trace):
        self.close()
        # A Ctrl-C that came in the loop's body, outside the iterator.
        if isinstance(exc, KeyboardInterrupt) and not hasattr(exc, "result"):
            exc.result = self.result
        return False

    def __del__(self):
        if not getattr(self, "_finished", True):
            self._loader.cancel()

    def _end(self):
        self._finished = True
        self._thread.join()

    def _stop(self):
        self._loader.cancel()
        self._end()
        while True:
            try:
                item = self._queue.get_nowait()
            except _queue.Empty:
                return self.result
            if isinstance(item, Event) and item.kind == "result":
                self.result = item.value


def _events(self, operation, /, *args, **kwargs):
    """events(operation, *args, **kwargs) -> Events

    Runs the operation ("download", "erase", "activate", "update_bootloader",
    "bootloader_version" or "slots") with these arguments on a thread and
    iterates its events:

        for event in unit.events("download", 0, "fw.s19"):
            if event.kind == "progress": print(event.value, "%")

    Leaving the loop early cancels a running download and waits for its end.
    """
    return Events(self, operation, args, kwargs)


def _last_outcome(self):
    """LastOutcome() -> str: the reason of the last operation (see last_outcome)."""
    return self.last_outcome


def __getattr__(name):
    # bootloader.aio is imported when first named, so that `import bootloader`
    # does not import asyncio.
    if name == "aio":
        import importlib

        return importlib.import_module(".aio", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


Bootloader.events = _events
# Each OperationError carries the failed operation's Result.
OperationError.result = None
for _public in (Bootloader, Device, DeviceError, Image, ImageFileError, OperationError, Result):
    _public.__module__ = __name__
for _public in (PacketBootloader, TextBootloader, SimulatedBootloader):
    _public.__module__ = __name__
del _public

# The operation names of the library's IBootloader interface.
_ALIASES = {
    "GetIBootloaderVersion": "host_version",
    "GetBootLoaderVersion": "bootloader_version",
    "GetApplicationDetails": "slots",
    "DownloadApplication": "download",
    "CancelDownloadOperations": "cancel",
    "SetDownloadBaudRate": "set_download_baud_rate",
    "EraseApplication": "erase",
    "SetRunningApplication": "activate",
    "GetFileVersion": "file_version",
    "UpdateBootloader": "update_bootloader",
}
for _alias, _name in _ALIASES.items():
    setattr(Bootloader, _alias, getattr(Bootloader, _name))
Bootloader.LastOutcome = _last_outcome
del _alias, _name
