#!/usr/bin/env python3
"""Runs the examples of a document as a reader would, and fails when one does
not do what the text says.

    run_examples.py --source CHECKOUT --build BUILD DOCUMENT.md...

Only the blocks marked with an HTML comment on the line before them run (see
docs/CONTRIBUTING.md, "Examples that run"):

    <!-- run -->            a shell session: `$ ` lines are commands, the lines
                            after one are what it prints (stdout and stderr);
                            a block without `$ ` lines is commands only
    <!-- run: unit -->      terminal 1: the one command starts in the
                            background (an emulated unit); the lines shown are
                            the addresses it prints, and the addresses it really
                            prints take their place in every later command
    <!-- run: file NAME --> the block is written to the file NAME
    <!-- run: stop -->      (no block) the units get Ctrl-C and are waited for

In shown output a line `...` stands for any lines, and `...` within a line for
any text. Every command must exit 0: a status that is part of the example is
shown by `; echo "exit $?"`. The blocks of one document run in order in one
shell, in a scratch folder that holds the checkout's files with `build` naming
the build tree, as a reader's clone would after `make demo`.
"""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

COMMAND_TIMEOUT_S = 120
UNIT_START_TIMEOUT_S = 20
MARKER = re.compile(r"^<!--\s*run(?::\s*(?P<kind>unit|file|stop)(?:\s+(?P<arg>\S+))?)?\s*-->\s*$")
FENCE = re.compile(r"^(?P<fence>`{3,}|~{3,})")
ADDRESS = re.compile(r"^(pty|udp|tcp): (\S+)$")


@dataclass
class Block:
    kind: str  # "session", "unit", "file", "stop"
    line: int  # of the marker, from 1
    text: List[str] = field(default_factory=list)
    arg: Optional[str] = None


def read_blocks(path: Path) -> List[Block]:
    lines = path.read_text().splitlines()
    blocks: List[Block] = []
    i = 0
    while i < len(lines):
        m = MARKER.match(lines[i])
        if not m:
            i += 1
            continue
        kind = {None: "session"}.get(m.group("kind"), m.group("kind"))
        block = Block(kind, i + 1, arg=m.group("arg"))
        if kind == "file" and not block.arg:
            raise SystemExit(f"{path}:{i + 1}: run: file needs a file name")
        if kind == "stop":
            blocks.append(block)
            i += 1
            continue
        fence = FENCE.match(lines[i + 1]) if i + 1 < len(lines) else None
        if not fence:
            raise SystemExit(f"{path}:{i + 1}: a run marker must stand on the line before a fenced block")
        j = i + 2
        while j < len(lines) and not lines[j].startswith(fence.group("fence")):
            block.text.append(lines[j])
            j += 1
        if j == len(lines):
            raise SystemExit(f"{path}:{i + 1}: the block is not closed")
        blocks.append(block)
        i = j + 1
    return blocks


def commands_of(text: List[str]) -> List[Tuple[str, List[str]]]:
    """(command, shown output) pairs: `$ ` lines with their output, or every
    logical line of a block without prompts (comments and blank lines left out)."""
    prompted = any(line.startswith("$ ") for line in text)
    pairs: List[Tuple[str, List[str]]] = []
    i = 0
    while i < len(text):
        line = text[i]
        if prompted and not line.startswith("$ "):
            if not pairs:
                raise ValueError(f"output before the first command: {line!r}")
            pairs[-1][1].append(line)
            i += 1
            continue
        if not prompted and (not line.strip() or line.lstrip().startswith("#")):
            i += 1
            continue
        command = line[2:] if prompted else line
        while command.endswith("\\") and i + 1 < len(text):
            i += 1
            command += "\n" + text[i]
        pairs.append((command, []))
        i += 1
    return pairs


def line_pattern(shown: str) -> "re.Pattern[str]":
    return re.compile(".*".join(re.escape(part) for part in shown.split("...")) + r"\Z", re.S)


def output_matches(shown: List[str], actual: List[str]) -> bool:
    """Whether the actual lines are the shown ones, `...` standing for any lines
    (a line of its own) or any text (within a line)."""
    patterns = [None if s.strip() == "..." else line_pattern(s.rstrip()) for s in shown]

    def match(p: int, a: int) -> bool:
        if p == len(patterns):
            return a == len(actual)
        if patterns[p] is None:
            return any(match(p + 1, k) for k in range(a, len(actual) + 1))
        return a < len(actual) and bool(patterns[p].match(actual[a].rstrip())) and match(p + 1, a + 1)

    return match(0, 0)


class Failure(Exception):
    pass


class Session:
    """One bash, as the reader's terminal 2, and the units of terminal 1."""

    def __init__(self, folder: Path, env: Dict[str, str]) -> None:
        self.folder = folder
        self.shell = subprocess.Popen(
            ["bash", "--norc", "--noprofile"],
            cwd=folder,
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        self.shown_to_actual: Dict[str, str] = {}
        self.units: List[int] = []
        self.count = 0
        self.started = 0

    def substitute(self, text: str) -> str:
        for shown in sorted(self.shown_to_actual, key=len, reverse=True):
            text = text.replace(shown, self.shown_to_actual[shown])
        return text

    def as_shown(self, text: str) -> str:
        for shown, actual in sorted(self.shown_to_actual.items(), key=lambda kv: len(kv[1]), reverse=True):
            text = text.replace(actual, shown)
        return text

    def run(self, command: str, timeout: float = COMMAND_TIMEOUT_S) -> Tuple[int, str]:
        self.count += 1
        end = f"@@end {self.count} "
        script = f"{{\n{command}\n}} < /dev/null 2>&1\nprintf '\\n{end}%d@@\\n' $?\n"
        assert self.shell.stdin is not None and self.shell.stdout is not None
        self.shell.stdin.write(script.encode())
        self.shell.stdin.flush()
        out = b""
        deadline = time.monotonic() + timeout
        pattern = re.compile(rb"\n" + re.escape(end.encode()) + rb"(\d+)@@\n")
        while True:
            m = pattern.search(out)
            if m:
                return int(m.group(1)), out[: m.start()].decode(errors="replace")
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"still running after {timeout:.0f} s:\n{out.decode(errors='replace')}")
            ready, _, _ = select.select([self.shell.stdout], [], [], left)
            if ready:
                chunk = os.read(self.shell.stdout.fileno(), 65536)
                if not chunk:
                    raise Failure(f"the shell ended:\n{out.decode(errors='replace')}")
                out += chunk

    def start_unit(self, command: str, shown: List[str]) -> List[str]:
        # A fixed port is served on a free one, so that parallel tests cannot
        # collide; the shown port then stands for it.
        fixed: List[str] = []
        m = re.search(r"--(udp|tcp) ([1-9][0-9]*)\b", command)
        count = re.search(r"--count ([0-9]+)", command)
        n = int(count.group(1)) if count else 1
        if m:
            host = re.search(r"--host (\S+)", command)
            h = host.group(1) if host else "127.0.0.1"
            h = f"[{h}]" if ":" in h else h
            fixed = [f"{h}:{int(m.group(2)) + i}" for i in range(n)]
            command = command[: m.start()] + f"--{m.group(1)} 0" + command[m.end() :]
        wanted = n if (m or count) else len([s for s in shown if s.strip() != "..."])
        self.started += 1
        log = self.folder / f".unit-{self.started}.out"
        status, out = self.run(f"{self.substitute(command)} > {log.name} 2>&1 &\necho $!")
        if status != 0:
            raise Failure(f"the unit did not start: {out}")
        pid = int(out.strip().splitlines()[-1])
        self.units.append(pid)
        deadline = time.monotonic() + UNIT_START_TIMEOUT_S
        while True:
            lines = log.read_text().splitlines() if log.exists() else []
            addresses = [line for line in lines if ADDRESS.match(line)]
            if len(addresses) >= max(wanted, 1):
                break
            if not alive(pid) or time.monotonic() > deadline:
                raise Failure("the unit printed no address:\n" + "\n".join(lines))
            time.sleep(0.05)
        if fixed:
            for shown_address, line in zip(fixed, addresses):
                self.shown_to_actual[shown_address] = ADDRESS.match(line).group(2)  # type: ignore[union-attr]
        else:
            for s, line in zip([s for s in shown if s.strip() != "..."], addresses):
                ms, ma = ADDRESS.match(s), ADDRESS.match(line)
                if ms and ma:
                    self.shown_to_actual[ms.group(2)] = ma.group(2)
        return [self.as_shown(line) for line in lines[: len(addresses)]]

    def stop_units(self) -> None:
        for pid in self.units:
            signal_quietly(pid, signal.SIGINT)
        for pid in self.units:
            if not wait_gone(pid, 10):
                signal_quietly(pid, signal.SIGKILL)
        self.units = []
        # Their addresses may be the next units' (a pty path is reused).
        self.shown_to_actual = {}

    def close(self) -> None:
        self.stop_units()
        try:
            os.killpg(self.shell.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.shell.wait()


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A child of the shell that ended but was not reaped yet is gone too.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] != "Z"
    except OSError:
        return False


def wait_gone(pid: int, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def signal_quietly(pid: int, sig: int) -> None:
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def scratch_folder(source: Path, build: Path) -> Path:
    folder = Path(tempfile.mkdtemp(prefix="bootloader-docs-"))
    for entry in source.iterdir():
        if entry.name == ".git" or entry.name.startswith("build"):
            continue
        (folder / entry.name).symlink_to(entry)
    (folder / "build").symlink_to(build)
    return folder


def install_prefix(build: Path, folder: Path) -> Path:
    prefix = folder / ".prefix"
    subprocess.run(
        ["cmake", "--install", str(build), "--prefix", str(prefix)], check=True, stdout=subprocess.DEVNULL
    )
    return prefix


def run_document(doc: Path, source: Path, build: Path, report=print, on_path: bool = False) -> int:
    """Runs the document's marked blocks; returns how many failed. With
    on_path, the build's programs are on PATH, as after an install."""
    blocks = read_blocks(doc)
    if not blocks:
        report(f"{doc.name}: no examples marked to run")
        return 0
    folder = scratch_folder(source, build)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("BOOTLOAD", "MAKE", "TERM"))}
    env.update(LC_ALL="C.UTF-8", HOME=str(folder), PYTHONDONTWRITEBYTECODE="1")
    if on_path:
        env["PATH"] = f"{build}/tools/bootload:{build}/emulator:{env.get('PATH', '/usr/bin:/bin')}"
    if any("pkg-config" in line for b in blocks for line in b.text):
        # The guides' host programs build against an installed library: here
        # a scratch install, as `cmake --install build` would make it.
        pc = next(install_prefix(build, folder).glob("*/pkgconfig"), None) or next(
            (folder / ".prefix").glob("*/*/pkgconfig")
        )
        env["PKG_CONFIG_PATH"] = str(pc)
    session = Session(folder, env)
    failed = 0
    try:
        for block in blocks:
            where = f"{doc.name}:{block.line}"
            try:
                if block.kind == "stop":
                    session.stop_units()
                elif block.kind == "file":
                    target = folder / block.arg  # type: ignore[operator]
                    target.parent.mkdir(parents=True, exist_ok=True)
                    target.write_text(session.substitute("\n".join(block.text) + "\n"))
                elif block.kind == "unit":
                    pairs = commands_of(block.text)
                    if len(pairs) != 1:
                        raise Failure("a unit block holds one command")
                    command, shown = pairs[0]
                    got = session.start_unit(command, shown)
                    if shown and not output_matches(shown, got):
                        raise Failure(f"the unit printed:\n{chr(10).join(got)}\nnot as shown:\n{chr(10).join(shown)}")
                else:
                    for command, shown in commands_of(block.text):
                        status, out = session.run(session.substitute(command))
                        lines = session.as_shown(out).splitlines()
                        if status != 0:
                            raise Failure(f"$ {command}\nexited {status}:\n{out}")
                        if shown and not output_matches(shown, lines):
                            raise Failure(
                                f"$ {command}\nprinted:\n{chr(10).join(lines)}\nnot as shown:\n{chr(10).join(shown)}"
                            )
                report(f"ok   {where} ({block.kind})")
            except (Failure, ValueError) as e:
                failed += 1
                report(f"FAIL {where}: {e}")
                # What follows a failed step depends on it: the rest of the
                # document is not run.
                break
    finally:
        session.close()
        shutil.rmtree(folder, ignore_errors=True)
    return failed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--on-path", action="store_true", help="the build's programs on PATH")
    parser.add_argument("documents", type=Path, nargs="+")
    args = parser.parse_args()
    failed = 0
    for doc in args.documents:
        failed += run_document(doc.resolve(), args.source.resolve(), args.build.resolve(), on_path=args.on_path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
