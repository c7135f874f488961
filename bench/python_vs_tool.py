#!/usr/bin/env python3
"""A download through the Python package against the same download through the
bootload tool, against one emulated unit (bootload-unit), runs interleaved.

    python3 bench/python_vs_tool.py BUILD [--runs N] [--link udp|tcp|pty] [--api threads|aio]

Both sides send the demo image (build/examples/demo_firmware.s19) into slot 0
with the packet protocol and read back the slot table it leaves (the tool
prints it). The tool's time is its whole run (process start, device open,
download, table); the Python time is open_device, PacketBootloader, download
and slots() in this process (with --api aio: the same awaited through
bootloader.aio in one asyncio.run). Prints each run and the medians; the protocol's
pauses dominate both, so the two should agree within a few percent.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--link", choices=["udp", "tcp", "pty"], default="udp")
    parser.add_argument("--api", choices=["threads", "aio"], default="threads")
    args = parser.parse_args()
    build = args.build.resolve()
    sys.path.insert(0, str(build / "python"))
    import asyncio

    import bootloader
    import bootloader.aio

    def through_threads(address, image):
        with bootloader.open_device(address) as dev:
            loader = bootloader.PacketBootloader(dev)
            result = loader.download(0, image)
            # As `bootload download` does: the slot table the download left.
            loader.slots()
        return result

    async def through_aio(address, image):
        async with bootloader.aio.open_device(address) as dev:
            loader = bootloader.aio.PacketBootloader(dev)
            result = await loader.download(0, image)
            await loader.slots()
        return result

    def flash(address, image):
        if args.api == "aio":
            return asyncio.run(through_aio(address, image))
        return through_threads(address, image)

    image = build / "examples" / "demo_firmware.s19"
    tool = build / "tools" / "bootload" / "bootload"
    unit_args = [str(build / "emulator" / "bootload-unit"), f"--{args.link}"]
    unit_args += [] if args.link == "pty" else ["0"]
    unit = subprocess.Popen(unit_args + ["--exit-after-s", "900"], stdout=subprocess.PIPE, text=True)
    kind, _, where = unit.stdout.readline().strip().partition(": ")
    address = where if kind == "pty" else f"{kind}:{where}"
    tool_device = ["--serial", where] if kind == "pty" else [f"--{kind}", where]
    times = {"tool": [], "python": []}
    try:
        for run in range(args.runs):
            start = time.perf_counter()
            subprocess.run(
                [str(tool), *tool_device, "--quiet", "download", "0", str(image)],
                check=True,
                stdout=subprocess.DEVNULL,
            )
            times["tool"].append(time.perf_counter() - start)

            start = time.perf_counter()
            result = flash(address, image)
            times["python"].append(time.perf_counter() - start)
            if not result.ok:
                sys.exit(f"python download failed: {result}")
            print(f"run {run + 1}: tool {times['tool'][-1]:.3f} s, python {times['python'][-1]:.3f} s")
    finally:
        unit.terminate()
        unit.wait()
    tool_s = statistics.median(times["tool"])
    python_s = statistics.median(times["python"])
    print(
        f"{args.link} ({args.api}), {image.stat().st_size} bytes of S-record, {args.runs} runs: median tool "
        f"{tool_s:.3f} s, python {python_s:.3f} s, python/tool {python_s / tool_s:.4f}"
    )


if __name__ == "__main__":
    main()
