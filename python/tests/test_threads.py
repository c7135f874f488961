"""Threads, callbacks, Ctrl-C and the lifetime of objects: the GIL is released
while an operation waits, callbacks from the library's threads reach Python
safely, a cancel from another thread or a Ctrl-C stops a download cleanly, a
raising callback harms nothing, and objects may be released in any order."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import bootloader


def test_a_cancel_from_another_thread_stops_a_download(start_unit, image, large_image):
    unit = start_unit("packet", "udp")
    with bootloader.open_device(unit.address) as dev:
        loader = bootloader.PacketBootloader(dev)
        assert not loader.cancel()  # nothing runs: no cancel kept for later
        started = threading.Event()
        canceller = threading.Thread(target=lambda: started.wait(30) and loader.cancel())
        canceller.start()
        result = loader.download(0, large_image, progress=lambda p: p >= 5 and started.set())
        canceller.join()
        assert (result.ok, result.reason) == (False, "cancelled"), result
        assert max(result.progress) < 100
        # The cancel was used up by that download.
        assert loader.download(0, image).ok


def test_the_gil_is_released_while_a_download_runs(start_unit, image):
    unit = start_unit("packet", "tcp")
    counts = []
    stop = threading.Event()

    def count():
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


def test_a_raising_callback_does_not_stop_the_operation(image, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    loader = bootloader.SimulatedBootloader(speed=0)

    def progress(percent):
        if percent == 100:
            raise ValueError("progress display broke")

    def status(_text):
        raise RuntimeError("status display broke")

    result = loader.download(0, image, progress=progress, status=status)
    assert result.ok and result.progress[-1] == 100
    kinds = sorted(type(e).__name__ for e in result.callback_errors)
    assert kinds[0] == "RuntimeError" and "ValueError" in kinds
    assert len(unraisable) == len(result.callback_errors)
    assert loader.slots()[0].active


def test_status_from_the_reception_thread_reaches_python(start_unit, monkeypatch):
    # The first answer carries a wrong CRC: the packet variant reports it on
    # the device's reception thread while the query waits, then asks again.
    monkeypatch.setattr(sys, "unraisablehook", lambda _: None)
    unit = start_unit("packet", "udp", "--corrupt-crc", "1", "--faults-on", "version")
    seen = []

    def status(text):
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
    import os, signal, sys
    import bootloader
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
    """
)


def test_ctrl_c_cancels_a_download_then_raises_keyboard_interrupt(start_unit, image, large_image):
    unit = start_unit("packet", "udp")
    run = subprocess.run(
        [sys.executable, "-c", CTRL_C_SCRIPT, unit.address, str(large_image), str(image)],
        capture_output=True,
        text=True,
        timeout=60,
        env=os.environ,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:3] == ["interrupted cancelled False", "next ok", "iterator cancelled"]


def test_events_iterate_an_operation(image):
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


def test_closing_an_event_iterator_early_cancels_the_download(large_image):
    loader = bootloader.SimulatedBootloader(speed=20)
    with loader.events("download", 0, large_image) as events:
        for event in events:
            if event.kind == "progress":
                break
    assert events.result.reason == "cancelled"
    assert not loader.busy


def test_objects_are_released_in_any_order(start_unit, image):
    unit = start_unit("packet", "udp")
    # The device first: the bootloader keeps it open.
    dev = bootloader.open_device(unit.address)
    loader = bootloader.PacketBootloader(dev)
    del dev
    gc.collect()
    assert loader.bootloader_version()
    loader.device.close()
    with pytest.raises(ValueError, match="closed"):
        loader.slots()
    del loader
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


def test_a_device_closed_during_a_download_closes_after_it(start_unit, image):
    unit = start_unit("packet", "udp")
    dev = bootloader.open_device(unit.address)
    loader = bootloader.PacketBootloader(dev)
    started = threading.Event()
    results = []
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
