"""Threads, callbacks, Ctrl-C and the lifetime of objects: the GIL is released
while an operation waits, callbacks from the library's threads reach Python
safely, a cancel from another thread or a Ctrl-C stops a download cleanly and
leaves nothing pending, a raising callback harms nothing, leaving an event loop
early cancels, and objects may be released in any order."""

import gc
import pathlib
import sys
import textwrap
import threading
import time
from typing import Any, Callable, List, Tuple

import pytest

import bootloader
from conftest import StartUnit, run_script


def test_a_cancel_from_another_thread_stops_a_download(
    start_unit: StartUnit, image: pathlib.Path, large_image: pathlib.Path
) -> None:
    unit = start_unit("packet", "udp")
    with bootloader.open_device(unit.address) as dev:
        loader = bootloader.PacketBootloader(dev)
        assert not loader.cancel()  # nothing runs: no cancel kept for later
        started = threading.Event()
        canceller = threading.Thread(target=lambda: started.wait(30) and loader.cancel())
        canceller.start()

        def progress(percent: int) -> None:
            if percent >= 5:
                started.set()

        result = loader.download(0, large_image, progress=progress)
        canceller.join()
        assert (result.ok, result.reason) == (False, "cancelled"), result
        assert max(result.progress) < 100
        # The cancel was used up by that download.
        assert loader.download(0, image).ok


def test_the_gil_is_released_while_a_download_runs(start_unit: StartUnit, image: pathlib.Path) -> None:
    unit = start_unit("packet", "tcp")
    counts: List[int] = []
    stop = threading.Event()

    def count() -> None:
        n = 0
        while not stop.is_set():
            n += 1
            counts.append(n)
            time.sleep(0.001)

    with bootloader.open_device(unit.address) as dev:
        loader = bootloader.PacketBootloader(dev)
        counter = threading.Thread(target=count)
        counter.start()
        time.sleep(0.05)
        before = len(counts)
        assert loader.download(1, image).ok
        during = len(counts) - before
        stop.set()
        counter.join()
    # The download takes seconds; a thread starved of the GIL would not count at all.
    assert during > 200, during


def test_a_raising_callback_does_not_stop_the_operation(
    image: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    unraisable: List[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    loader = bootloader.SimulatedBootloader(speed=0)

    def progress(percent: int) -> None:
        if percent == 100:
            raise ValueError("progress display broke")

    def status(_text: str) -> None:
        raise RuntimeError("status display broke")

    result = loader.download(0, image, progress=progress, status=status)
    assert result.ok and result.progress[-1] == 100
    kinds = sorted(type(e).__name__ for e in result.callback_errors)
    assert kinds[0] == "RuntimeError" and "ValueError" in kinds
    assert len(unraisable) == len(result.callback_errors)
    assert loader.slots()[0].active


def test_status_from_the_reception_thread_reaches_python(
    start_unit: StartUnit, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The first answer carries a wrong CRC: the packet variant reports it on
    # the device's reception thread while the query waits, then asks again.
    monkeypatch.setattr(sys, "unraisablehook", lambda _: None)
    unit = start_unit("packet", "udp", "--corrupt-crc", "1", "--faults-on", "version")
    seen: List[Tuple[str, int]] = []

    def status(text: str) -> None:
        seen.append((text, threading.get_ident()))
        raise RuntimeError("a status callback that fails on the reception thread")

    with bootloader.open_device(unit.address) as dev:
        loader = bootloader.PacketBootloader(dev, status=status)
        assert loader.bootloader_version().startswith("Bootloader firmware version")
    texts = [text for text, _ in seen]
    assert "Packet CRC error" in texts
    assert all(ident != threading.get_ident() for _, ident in seen)


CTRL_C_SCRIPT = textwrap.dedent(
    """
    import asyncio, os, signal, sys
    import bootloader, bootloader.aio
    # A process started in the background of a shell inherits SIGINT ignored,
    # and Python then installs no KeyboardInterrupt handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    address, large, small = sys.argv[1:4]
    sent = []
    def progress(percent):
        if percent >= 5 and not sent:
            sent.append(percent)
            os.kill(os.getpid(), signal.SIGINT)
    with bootloader.open_device(address) as dev:
        loader = bootloader.PacketBootloader(dev)
        try:
            loader.download(0, large, progress=progress)
            print("not interrupted")
        except KeyboardInterrupt as interrupt:
            print("interrupted", interrupt.result.reason, interrupt.result.ok)
        print("next", loader.download(1, small).reason)
    # The same through the event iterator, on the simulated unit.
    sim = bootloader.SimulatedBootloader(speed=20)
    try:
        with sim.events("download", 0, large) as events:
            for event in events:
                if event.kind == "progress":
                    os.kill(os.getpid(), signal.SIGINT)
        print("not interrupted")
    except KeyboardInterrupt as interrupt:
        print("iterator", interrupt.result.reason)
    # And under asyncio.run, which cancels the main task on a Ctrl-C.
    async def flash():
        sent.clear()
        async with bootloader.aio.open_device(address) as dev:
            unit = bootloader.aio.PacketBootloader(dev)
            try:
                await unit.download(0, large, progress=progress)
            except asyncio.CancelledError as cancelled:
                print("aio", cancelled.result.reason)
                raise
    try:
        asyncio.run(flash())
        print("not interrupted")
    except KeyboardInterrupt:
        print("aio interrupted")
    """
)


def test_ctrl_c_cancels_a_download_then_raises_keyboard_interrupt(
    start_unit: StartUnit, image: pathlib.Path, large_image: pathlib.Path
) -> None:
    unit = start_unit("packet", "udp")
    run = run_script(CTRL_C_SCRIPT, unit.address, str(large_image), str(image))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:5] == [
        "interrupted cancelled False",
        "next ok",
        "iterator cancelled",
        "aio cancelled",
        "aio interrupted",
    ]


# A Ctrl-C at a point of a download chosen through the binding's wait hook:
# the library thread waits in a callback at that point until the waiting
# thread has taken the Ctrl-C, and the hook acts as Ctrl-C in the next wait.
# At "end" the Ctrl-C comes in the wait in which the download ended.
CTRL_C_AT_SCRIPT = textwrap.dedent(
    """
    import signal, sys, threading
    import bootloader
    signal.signal(signal.SIGINT, signal.default_int_handler)
    address, image, where = sys.argv[1:4]
    reached, resume = threading.Event(), threading.Event()
    fired = []

    def hold(matches):
        def callback(value):
            if matches(value) and not reached.is_set():
                reached.set()
                resume.wait(30)
        return callback

    def hook(finished):
        if fired:
            resume.set()
            return False
        if (finished if where == "end" else reached.is_set()):
            fired.append(finished)
            return True
        return False

    holds = {
        "first-packet": {"progress": hold(lambda p: p == 0)},
        "last-packet": {"progress": hold(lambda p: p == 100)},
        "table-written": {"status": hold(lambda s: s == "Application downloaded to unit")},
        "end": {},
    }
    with bootloader.open_device(address) as dev:
        loader = bootloader.PacketBootloader(dev)
        loader._wait_hook = hook
        try:
            loader.download(1, image, **holds[where])
            print("not interrupted")
        except KeyboardInterrupt as interrupt:
            print(interrupt.result.reason, "cancel", loader.cancel())
            first = interrupt.result
        loader._wait_hook = None
        next = loader.download(1, image)
        print("next", next.reason)
        print(first.status, next.status)
    """
)


@pytest.mark.parametrize(
    "where, reason",
    [
        # In the data phase the library acts on the cancel.
        ("first-packet", "cancelled"),
        # After the last data packet the download no longer checks for a
        # cancel: it is refused, so that none stays pending for the next one.
        ("last-packet", "ok"),
        ("table-written", "ok"),
        # In the last poll interval: the download has ended, nothing is cancelled.
        ("end", "ok"),
    ],
)
def test_a_ctrl_c_anywhere_in_a_download_leaves_the_next_one_working(
    start_unit: StartUnit, image: pathlib.Path, where: str, reason: str
) -> None:
    unit = start_unit("packet", "tcp")
    run = run_script(CTRL_C_AT_SCRIPT, unit.address, str(image), where)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:2] == [f"{reason} cancel False", "next ok"], run.stdout


def test_events_iterate_an_operation(image: pathlib.Path) -> None:
    loader = bootloader.SimulatedBootloader(speed=0)
    events = list(loader.events("download", 0, image))
    assert events[-1].kind == "result" and events[-1].value.ok
    assert [e.value for e in events if e.kind == "progress"][-1] == 100
    assert "Erasing Application {Slot 0}" in [e.value for e in events if e.kind == "status"]
    slots = list(loader.events("slots"))[-1].value
    assert slots[0].name.rstrip() == "Python Test Image v1.0"
    with pytest.raises(ValueError):
        loader.events("cancel")
    with pytest.raises(bootloader.OperationError):
        list(loader.events("download", 3, image, check=True))


def leave_with_break(events: bootloader.Events) -> None:
    for event in events:
        if event.kind == "progress":
            break


def leave_with_an_exception(events: bootloader.Events) -> None:
    try:
        for event in events:
            if event.kind == "progress":
                raise LookupError("the display went away")
    except LookupError:
        pass


def leave_a_with_block(events: bootloader.Events) -> None:
    with events:
        leave_with_break(events)


@pytest.mark.parametrize("leave", [leave_with_break, leave_with_an_exception, leave_a_with_block])
def test_leaving_an_event_loop_early_cancels_the_download(
    large_image: pathlib.Path, leave: Callable[[bootloader.Events], None]
) -> None:
    loader = bootloader.SimulatedBootloader(speed=20)
    events = loader.events("download", 0, large_image)
    leave(events)
    # Ended, not left running behind the caller.
    assert not loader.busy
    assert events.result.reason == "cancelled"
    assert loader.last_outcome == "cancelled"


def test_an_unfinished_event_iterator_that_is_dropped_cancels(large_image: pathlib.Path) -> None:
    loader = bootloader.SimulatedBootloader(speed=20)
    events = loader.events("download", 0, large_image)
    assert next(events).kind in ("progress", "status")
    del events
    gc.collect()
    deadline = time.monotonic() + 30
    while loader.busy and time.monotonic() < deadline:
        time.sleep(0.01)
    assert loader.last_outcome == "cancelled"


def test_objects_are_released_in_any_order(start_unit: StartUnit, image: pathlib.Path) -> None:
    unit = start_unit("packet", "udp")
    # The device first: the bootloader keeps it open.
    dev = bootloader.open_device(unit.address)
    loader = bootloader.PacketBootloader(dev)
    del dev
    gc.collect()
    assert loader.bootloader_version()
    device = loader.device
    assert device is not None
    device.close()
    with pytest.raises(ValueError, match="closed"):
        loader.slots()
    del loader, device
    gc.collect()

    # The bootloader first: the device stays usable.
    dev = bootloader.open_device(unit.address)
    bootloader.PacketBootloader(dev).bootloader_version()
    gc.collect()
    assert bootloader.PacketBootloader(dev).slots()
    dev.close()
    dev.close()
    with pytest.raises(ValueError):
        bootloader.PacketBootloader(dev)


def test_a_device_closed_during_a_download_closes_after_it(start_unit: StartUnit, image: pathlib.Path) -> None:
    unit = start_unit("packet", "udp")
    dev = bootloader.open_device(unit.address)
    loader = bootloader.PacketBootloader(dev)
    started = threading.Event()
    results: List[bootloader.Result] = []
    worker = threading.Thread(
        target=lambda: results.append(loader.download(1, image, progress=lambda p: started.set()))
    )
    worker.start()
    assert started.wait(30)
    with pytest.raises(RuntimeError, match="running"):
        loader.slots()
    dev.close()
    assert dev.closed
    worker.join()
    assert results[0].ok, results[0]
    with pytest.raises(ValueError, match="closed"):
        loader.erase(1)
    del loader, dev
    gc.collect()
