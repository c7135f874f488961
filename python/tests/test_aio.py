"""bootloader.aio: operations awaited on one event loop, several units at once,
events on the loop's thread, and a task's cancel reaching the library's."""

import asyncio
import errno
import pathlib
import threading
from typing import Any, List, Tuple

import pytest

import bootloader
import bootloader.aio
from conftest import VERSION_TEXT, StartUnit


def test_eight_units_at_once_from_one_event_loop(start_unit: StartUnit, image: pathlib.Path) -> None:
    links = ["udp", "udp", "tcp", "tcp", "tcp", "tcp", "pty", "pty"]
    units = [start_unit("packet", link) for link in links]
    # What happened, in the order the loop saw it.
    seen: List[Tuple[str, int]] = []
    loop_thread: List[int] = []

    def progress_of(index: int) -> Any:
        def progress(percent: int) -> None:
            loop_thread.append(threading.get_ident())
            seen.append(("progress", index))

        return progress

    async def flash(index: int, address: str) -> Tuple[bootloader.Result, List[bootloader.Slot]]:
        async with bootloader.aio.open_device(address) as dev:
            unit = bootloader.aio.PacketBootloader(dev, wake="unlock")
            seen.append(("start", index))
            result = await unit.download(1, image, progress=progress_of(index))
            seen.append(("end", index))
            return result, await unit.slots()

    async def tick(stop: asyncio.Event) -> None:
        while not stop.is_set():
            seen.append(("tick", -1))
            await asyncio.sleep(0.005)

    async def main() -> List[Tuple[bootloader.Result, List[bootloader.Slot]]]:
        stop = asyncio.Event()
        ticker = asyncio.create_task(tick(stop))
        results = await asyncio.gather(*(flash(i, u.address) for i, u in enumerate(units)))
        stop.set()
        await ticker
        loop_thread.append(threading.get_ident())
        return list(results)

    for result, slots in asyncio.run(main()):
        assert result.ok, result
        assert result.progress[-1] == 100
        assert slots[1].name is not None and slots[1].name.rstrip() == VERSION_TEXT
        assert (slots[1].length, slots[1].active) == (1024, True)
    # Progress came on the loop's own thread.
    assert set(loop_thread) == {loop_thread[-1]}
    starts = [seen.index(("start", i)) for i in range(8)]
    ends = [seen.index(("end", i)) for i in range(8)]
    # All eight ran at once, and the loop went on while each of them ran.
    assert max(starts) < min(ends)
    for start, end in zip(starts, ends):
        assert ("tick", -1) in seen[start:end]
        assert seen[start:end].count(("progress", starts.index(start))) > 2


async def cancel_a_task_at_the_first_packet(
    unit: bootloader.aio.Bootloader, image: pathlib.Path
) -> bootloader.Result:
    """Cancels the task of a download when the library's thread reaches its
    first data packet, which waits there until the cancel has reached the
    library; the Result that the task's CancelledError carries."""
    loop = asyncio.get_running_loop()
    reached, passed = asyncio.Event(), threading.Event()

    def hold(percent: int) -> None:
        if percent == 0 and not reached.is_set():
            loop.call_soon_threadsafe(reached.set)
            passed.wait(30)

    library_cancel = unit.cancel

    def cancel() -> bool:
        passed_on = library_cancel()
        passed.set()
        return passed_on

    carried: List[bootloader.Result] = []

    async def download() -> bootloader.Result:
        try:
            return await unit.download(1, image)
        except asyncio.CancelledError as cancelled:
            carried.append(getattr(cancelled, "result"))
            raise

    unit.sync.progress = hold
    setattr(unit, "cancel", cancel)
    task = asyncio.create_task(download())
    await reached.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled() and not unit.busy
    unit.sync.progress = None
    setattr(unit, "cancel", library_cancel)
    return carried[0]


def test_a_cancelled_task_leaves_the_unit_as_the_library_leaves_it(
    start_unit: StartUnit, image: pathlib.Path, tmp_path: pathlib.Path
) -> None:
    threads = start_unit("packet", "tcp", state=tmp_path / "threads.json")
    with bootloader.open_device(threads.address) as dev:
        unit = bootloader.PacketBootloader(dev)
        by_threads = unit.download(1, image, progress=lambda p: p == 0 and unit.cancel())

    async def main(address: str) -> bootloader.Result:
        async with bootloader.aio.open_device(address) as dev:
            return await cancel_a_task_at_the_first_packet(bootloader.aio.PacketBootloader(dev), image)

    task = start_unit("packet", "tcp", state=tmp_path / "task.json")
    by_task = asyncio.run(main(task.address))
    assert (by_task.ok, by_task.reason) == (by_threads.ok, by_threads.reason) == (False, "cancelled")
    assert by_task.status == by_threads.status
    assert task.final_state() == threads.final_state()


def test_a_download_after_a_cancelled_task_works(start_unit: StartUnit, image: pathlib.Path) -> None:
    async def main(address: str) -> bootloader.Result:
        async with bootloader.aio.open_device(address) as dev:
            unit = bootloader.aio.PacketBootloader(dev)
            await cancel_a_task_at_the_first_packet(unit, image)
            return await unit.download(1, image)

    assert asyncio.run(main(start_unit("packet", "tcp").address)).ok


def test_events_as_an_async_iterator(image: pathlib.Path, large_image: pathlib.Path) -> None:
    async def main() -> None:
        unit = bootloader.aio.SimulatedBootloader(speed=0)
        events = [event async for event in unit.events("download", 0, image)]
        assert events[-1].kind == "result" and events[-1].value.ok
        assert [e.value for e in events if e.kind == "progress"][-1] == 100
        assert "Erasing Application {Slot 0}" in [e.value for e in events if e.kind == "status"]
        with pytest.raises(bootloader.OperationError):
            async for _ in unit.events("download", 3, image, check=True):
                pass

        slow = bootloader.aio.SimulatedBootloader(speed=20)
        async with slow.events("download", 0, large_image) as running:
            async for event in running:
                if event.kind == "progress":
                    break
        assert running.result.reason == "cancelled" and not slow.busy

    asyncio.run(main())


def test_callbacks_run_on_the_loop_and_their_errors_are_kept(image: pathlib.Path) -> None:
    async def main() -> Tuple[bootloader.Result, List[Any]]:
        loop = asyncio.get_running_loop()
        handled: List[Any] = []
        loop.set_exception_handler(lambda _, context: handled.append(context["exception"]))
        unit = bootloader.aio.SimulatedBootloader(speed=0)
        on_loop: List[bool] = []

        def status(text: str) -> None:
            on_loop.append(asyncio.get_running_loop() is loop)
            if text.startswith("Erasing"):
                raise RuntimeError("status display broke")

        unit.status = status
        result = await unit.download(0, image)
        assert on_loop and all(on_loop)
        return result, handled

    result, handled = asyncio.run(main())
    assert result.ok
    assert [type(e) for e in result.callback_errors] == [RuntimeError] == [type(e) for e in handled]


def test_opening_and_failing_through_the_loop(image: pathlib.Path, start_unit: StartUnit) -> None:
    unit = start_unit("packet", "udp")

    async def main() -> None:
        with pytest.raises(bootloader.DeviceError) as missing:
            await bootloader.aio.open_device("/nonexistent/tty-for-a-test")
        assert missing.value.errno == errno.ENOENT
        dev = await bootloader.aio.open_device(unit.address)
        loader = bootloader.aio.PacketBootloader(dev)
        assert (await loader.bootloader_version()).startswith("Bootloader firmware version")
        assert (await loader.download(7, image)).reason == "slot-refused"
        with pytest.raises(bootloader.OperationError) as failed:
            await loader.download(9, image, check=True)
        assert failed.value.result.reason == "slot-refused"
        assert (await loader.file_version(image)).rstrip() == VERSION_TEXT
        dev.close()

    asyncio.run(main())
