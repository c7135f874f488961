#!/usr/bin/env python3
"""Runs the stages of `make test` one after the other, each into a log of its
own, and prints one line per stage, the output of what failed, and a closing
count over all of them.

    test-stages.py --logs DIR NAME=KIND=COMMAND...

KIND is how the stage's log is read: `build` (it passes or fails), `ctest` or
`pytest` (their counts). Every stage runs even when one before it failed,
except after a failed build stage. The exit status is 1 when anything failed.
"""

import argparse
import re
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, TextIO

# ctest pads every result line to its longest test name: a typed or
# parameterised name can run to hundreds of columns. In the log the name is
# cut to this width (its end, which tells the cases apart, kept).
NAME_WIDTH = 72
CTEST_RESULT = re.compile(
    r"^(?P<head>\s*\d+/\d+ Test +#\d+: )(?P<name>.*?) ?\.+"
    r"(?P<rest>(?: +|\*\*\*)(?:Passed|Failed|Timeout|Exception|Not Run|Skipped|Disabled)\b.*)$"
)
CTEST_START = re.compile(r"^(?P<head>\s+Start +\d+: )(?P<name>.*)$")
CTEST_SUMMARY = re.compile(r"^\d+% tests passed, (\d+) tests? failed out of (\d+)")
PYTEST_SUMMARY = re.compile(r"^(?:=+ )?(\d+ (?:passed|failed|skipped|errors?|deselected)\b.*?) in [\d.]+s\b")
FAILED_RESULT = re.compile(r"\*\*\*(?:Failed|Timeout|Exception|Not Run)|\bNot Run\b")
FAILURE_CAP_LINES = 400


@dataclass
class Result:
    passed: int = 0
    failed: int = 0
    skipped: int = 0
    ok: bool = True
    counted: bool = False


def short_name(name: str) -> str:
    # What gtest adds after the case's own name (" # GetParam() = ...",
    # " # TypeParam = ...") is the least telling part.
    name = re.sub(r"  # (?:GetParam\(\)|TypeParam) = .*?(?=>?$)", "", name)
    if len(name) > NAME_WIDTH:
        name = "..." + name[-(NAME_WIDTH - 3) :]
    return name


def narrow(line: str) -> str:
    m = CTEST_RESULT.match(line)
    if m:
        return f"{m.group('head')}{short_name(m.group('name')) + ' ':.<{NAME_WIDTH + 4}}{m.group('rest')}"
    m = CTEST_START.match(line)
    if m:
        return m.group("head") + short_name(m.group("name"))
    return line


def count_ctest(text: str, result: Result) -> None:
    for line in text.splitlines():
        m = CTEST_SUMMARY.match(line)
        if m:
            # The last summary is the run's (a repeat prints one per round).
            failed, total = int(m.group(1)), int(m.group(2))
            skipped = len(re.findall(r"^\s*\d+ - .* \((?:Skipped|Disabled)\)$", text, re.M))
            result.failed, result.skipped = failed, skipped
            result.passed = total - failed - skipped
            result.counted = True


def count_pytest(text: str, result: Result) -> None:
    for line in text.splitlines():
        m = PYTEST_SUMMARY.match(line)
        if m:
            counts = dict((k, int(n)) for n, k in re.findall(r"(\d+) (\w+)", m.group(1)))
            result.passed = counts.get("passed", 0)
            result.failed = counts.get("failed", 0) + counts.get("error", 0) + counts.get("errors", 0)
            result.skipped = counts.get("skipped", 0)
            result.counted = True


def failures_of(kind: str, text: str) -> List[str]:
    """What a failed stage shows in full: the failed tests with their output,
    or the end of the log."""
    lines = text.splitlines()
    shown: List[str] = []
    if kind == "ctest":
        inside = False
        for line in lines:
            if CTEST_RESULT.match(line) or CTEST_START.match(line) or CTEST_SUMMARY.match(line):
                inside = bool(CTEST_RESULT.match(line) and FAILED_RESULT.search(line))
                if inside:
                    shown.append(line)
                continue
            if inside:
                shown.append(line)
        tail = [i for i, line in enumerate(lines) if line.startswith("The following tests FAILED")]
        if tail:
            shown += [""] + lines[tail[-1] :]
    elif kind == "pytest":
        start = next((i for i, line in enumerate(lines) if re.match(r"^=+ (FAILURES|ERRORS) =+$", line)), None)
        if start is not None:
            shown = lines[start:]
    if not shown:
        start = next((i for i, line in enumerate(lines) if line.startswith("FAILED: ")), None)
        shown = lines[start:] if start is not None else lines[-60:]
    if len(shown) > FAILURE_CAP_LINES:
        shown = shown[:FAILURE_CAP_LINES] + [f"... (the rest is in the log)"]
    return shown


def run_stage(command: str, kind: str, log: Path) -> Result:
    result = Result()
    with log.open("w") as out:
        process = subprocess.Popen(
            command, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace"
        )
        assert process.stdout is not None
        for line in process.stdout:
            out.write(narrow(line.rstrip("\n")) + "\n")
        status = process.wait()
    text = log.read_text()
    if kind == "ctest":
        count_ctest(text, result)
    elif kind == "pytest":
        count_pytest(text, result)
    result.ok = status == 0
    if not result.ok and result.failed == 0:
        result.failed = 1  # the stage itself failed (a build, a crash outside the tests)
    return result


def duration(seconds: float) -> str:
    m, s = divmod(int(round(seconds)), 60)
    return f"{m}m{s:02d}s" if m else f"{s}s"


def counts(r: Result) -> str:
    text = f"{r.passed} passed, {r.failed} failed"
    return text + (f", {r.skipped} skipped" if r.skipped else "")


def main(argv: Optional[List[str]] = None, screen: TextIO = sys.stdout) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--logs", type=Path, required=True)
    parser.add_argument("stages", nargs="+", help="NAME=KIND=COMMAND")
    args = parser.parse_args(argv)
    args.logs.mkdir(parents=True, exist_ok=True)
    stages = [s.split("=", 2) for s in args.stages]
    print(f"make test: {', '.join(s[0] for s in stages)}; each stage's log is in {args.logs}/", file=screen)
    results = []
    for name, kind, command in stages:
        log = args.logs / f"{name.lower().replace('+', 'x')}.log"
        print(f"{name:<9}", end="", file=screen, flush=True)
        started = time.monotonic()
        r = run_stage(command, kind, log)
        what = counts(r) if r.counted else ("ok" if r.ok else "FAILED")
        print(f"{what:<40} {duration(time.monotonic() - started):>6}  {log}", file=screen, flush=True)
        if not r.ok:
            print("\n".join(failures_of(kind, log.read_text())) + "\n", file=screen, flush=True)
        results.append((name, kind, r))
        if kind == "build" and not r.ok:
            break
    # Stages that count tests; a build or a check (tidy) shows only ok or FAILED.
    tested = [(name, r) for name, kind, r in results if r.counted]
    print("; ".join(f"{name} {counts(r)}" for name, r in tested), file=screen)
    total = Result(
        passed=sum(r.passed for _, _, r in results if r.counted),
        failed=sum(r.failed for _, _, r in results),
        skipped=sum(r.skipped for _, _, r in results),
    )
    print(counts(total), file=screen)
    return 1 if total.failed or any(not r.ok for _, _, r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
