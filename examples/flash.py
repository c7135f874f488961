#!/usr/bin/env python3
"""Flashes an image into a unit's slot with a progress bar.

    python3 examples/flash.py udp:192.168.1.50:5000 1 firmware.s19
    python3 examples/flash.py /dev/ttyUSB0 0 firmware.hex --baud 115200 --wake unlock
    python3 examples/flash.py /dev/ttyS1 0 firmware.s19 --protocol text

The bar is tqdm's when python3-tqdm is installed, else a plain one. Ctrl-C
cancels the download; the unit's line is left at its own speed. Exit status:
0 done, 1 failed, 130 cancelled by Ctrl-C.
"""

import argparse
import sys
from typing import Optional, Protocol

import bootloader

try:
    from tqdm import tqdm
except ImportError:
    tqdm = None


class Bar(Protocol):
    def update_to(self, percent: int) -> None: ...

    def close(self) -> None: ...


class PlainBar:
    def __init__(self) -> None:
        self.shown = -1

    def update_to(self, percent: int) -> None:
        if percent != self.shown:
            self.shown = percent
            bar = "#" * (percent // 4)
            print(f"\r[{bar:<25}] {percent:3d} %", end="", file=sys.stderr, flush=True)

    def close(self) -> None:
        print(file=sys.stderr)


class TqdmBar:
    def __init__(self) -> None:
        self.bar = tqdm(total=100, unit="%", file=sys.stderr)

    def update_to(self, percent: int) -> None:
        self.bar.update(percent - self.bar.n)

    def close(self) -> None:
        self.bar.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("device", help='"udp:HOST:PORT", "tcp:HOST:PORT" or a serial path')
    parser.add_argument("slot", type=int)
    parser.add_argument("image", help="S-record, Intel HEX, ELF or binary file")
    parser.add_argument("--protocol", choices=["packet", "text"], default="packet")
    parser.add_argument("--baud", type=int, help="download speed")
    parser.add_argument("--wake", choices=["break", "unlock", "none"], default="break")
    args = parser.parse_args()

    image = bootloader.Image(args.image)
    if not image.ok:
        sys.exit(f"flash: {image.error}")
    bar: Bar = PlainBar()
    if tqdm:
        bar = TqdmBar()

    def progress(percent: int) -> None:
        if percent >= 0:
            bar.update_to(percent)

    def status(text: str) -> None:
        if tqdm:
            tqdm.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr)

    with bootloader.open_device(args.device) as dev:
        unit: bootloader.Bootloader
        if args.protocol == "packet":
            unit = bootloader.PacketBootloader(dev, wake=args.wake, baud=args.baud)
        else:
            unit = bootloader.TextBootloader(dev, baud=args.baud)
        try:
            result = unit.download(args.slot, image, progress=progress, status=status)
        except KeyboardInterrupt as interrupt:
            bar.close()
            cancelled: Optional[bootloader.Result] = getattr(interrupt, "result", None)
            print(f"flash: cancelled ({cancelled.reason if cancelled else 'no result'})", file=sys.stderr)
            return 130
        bar.close()
    if not result.ok:
        print(f"flash: download failed: {result.reason}", file=sys.stderr)
        return 1
    print(f"flashed {image.name} into slot {args.slot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
