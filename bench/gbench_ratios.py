#!/usr/bin/env python3
"""The in-process figures of bench_cores and bench_images (their JSON output),
each against its yardstick: medians of the repetitions. Prints a table and
appends the same rows to $BENCH_SUMMARY when it is set.
Usage: gbench_ratios.py BENCH_CORES_JSON BENCH_IMAGES_JSON"""
import json
import os
import sys

FULL = "2031615"
FORMATS = ["S-record", "Intel HEX", "ELF", "binary"]


def medians(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") != "median" or b.get("error_occurred"):
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
        out[b["run_name"]] = (b["real_time"] * scale, b.get("bytes_per_second", 0.0))
    return out


def main():
    cores = medians(sys.argv[1])
    images = medians(sys.argv[2])
    rows = []

    def time_ratio(figure, measured, yardstick, name_y, goal=""):
        if measured in pool and yardstick in pool:
            m, y = pool[measured][0], pool[yardstick][0]
            rows.append((figure, f"{m:,.1f} µs", f"{name_y}: {y:,.1f} µs", f"{m / y:.2f}x", goal))

    def speed_ratio(figure, measured, yardstick, name_y, goal=""):
        if measured in pool and yardstick in pool:
            m, y = pool[measured][1] / 1e6, pool[yardstick][1] / 1e6
            rows.append((figure, f"{m:,.0f} MB/s", f"{name_y}: {y:,.0f} MB/s", f"{m / y:.2f}x", goal))

    pool = cores
    speed_ratio("SHA-256 of the 2 MB image, SHA extensions", "BM_Sha256ShaExtensions",
                "BM_Sha256Portable", "the portable code")
    if "BM_Sha256ShaExtensions" not in cores and "BM_Sha256Portable" in cores:
        rows.append(("SHA-256 of the 2 MB image, SHA extensions", "(not on this processor)",
                     f"the portable code: {cores['BM_Sha256Portable'][1] / 1e6:,.0f} MB/s", "-", ""))
    time_ratio("packet loader, 2 MB S-record text", f"BM_PacketLoader/{FULL}",
               f"BM_LineScan/{FULL}", "memchr line scan", "≤ 2.5x")
    time_ratio("base reader, 2 MB S-record text", f"BM_BaseReader/{FULL}", f"BM_LineScan/{FULL}",
               "memchr line scan", "≤ 5x")
    speed_ratio("CRC-8 over 2 MiB (Crc8)", "BM_Crc8", "BM_Crc8ByteStep", "the byte step",
                "above 1 GB/s")
    speed_ratio("frame parser, chunks of 64 bytes", "BM_FrameParser/64", "BM_FrameParser/4096",
                "chunks of 4,096", "flat from 64 bytes on")
    pool = images
    for k, name in enumerate(FORMATS):
        arg = f"srec0_hex1_elf2_bin3:{k}"
        time_ratio(f"core reader, {name}", f"BM_Reader/{arg}", "BM_SRecordLoader",
                   "packet loader on the S-record text", "≤ 2x")
        time_ratio(f"CheckImageContent, {name}", f"BM_Check/{arg}", "BM_SRecordLoader",
                   "packet loader on the S-record text")
        time_ratio(f"FirmwareImage::FromBytes, {name}", f"BM_FirmwareImage/{arg}",
                   "BM_SRecordLoader", "packet loader on the S-record text")

    print("## In process: each figure against its yardstick (medians)")
    print()
    print("| figure | measured | yardstick | ratio | goal |")
    print("|---|---:|---|---:|---|")
    lines = ["| " + " | ".join(r) + " |" for r in rows]
    print("\n".join(lines))
    summary = os.environ.get("BENCH_SUMMARY")
    if summary:
        with open(summary, "a", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))
    return 0 if rows else 1


if __name__ == "__main__":
    sys.exit(main())
