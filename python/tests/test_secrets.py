"""The update access text never shows: not in a repr, not in a result, not in
an exception's text or traceback, whatever the caller gets wrong; and the
binding leaves no copy of it behind in the process's memory."""

import pathlib
import textwrap
import traceback
from typing import Any, Callable, List

import pytest

import bootloader
from conftest import StartUnit, run_script

SECRET = "NeverShownAccessText0123456789abc"


def shown(value: object) -> str:
    return repr(value) + str(value)


def assert_hidden(error: BaseException) -> None:
    texts = [shown(error), "".join(traceback.format_exception(error))]
    texts += [shown(a) for a in error.args]
    for frame, _ in traceback.walk_tb(error.__traceback__):
        if frame.f_code.co_filename != __file__:
            texts += [shown(v) for v in frame.f_locals.values()]
    assert not any(SECRET in t for t in texts), texts


def test_the_access_text_is_never_shown(
    start_unit: StartUnit, image: pathlib.Path, tmp_path: pathlib.Path
) -> None:
    unit = start_unit("packet", "udp")
    dev = bootloader.open_device(unit.address)
    loader = bootloader.PacketBootloader(dev)
    assert loader.set_update_access_text(SECRET)
    wrong = loader.update_bootloader(key=SECRET[::-1], image=image)
    assert wrong.reason == "access-denied"
    right = loader.update_bootloader(SECRET, image, status=lambda text: None)
    assert right.ok, right
    for value in (wrong, right, wrong.status, right.status, loader, dev):
        assert SECRET not in shown(value)

    key_file = tmp_path / "k"
    misuses: List[Callable[[], Any]] = [
        lambda: loader.update_bootloader(SECRET, 42),  # type: ignore[arg-type]
        lambda: loader.update_bootloader(SECRET, image, bogus=SECRET),  # type: ignore[call-arg]
        lambda: loader.update_bootloader(SECRET, image, key_file=key_file),
        lambda: loader.update_bootloader(SECRET, image, SECRET),  # type: ignore[misc]
        lambda: loader.update_bootloader(SECRET, key=SECRET, image=image),  # type: ignore[misc]
        lambda: loader.update_bootloader(SECRET),
        lambda: loader.update_bootloader(SECRET, image, progress=SECRET),  # type: ignore[arg-type]
        lambda: loader.update_bootloader(42.0, image),  # type: ignore[arg-type]
        lambda: loader.update_bootloader(key_file=tmp_path / "missing", image=image),
        lambda: loader.set_update_access_text(4.2),  # type: ignore[arg-type]
        lambda: loader.download(SECRET, image),  # type: ignore[arg-type]
    ]
    dev.close()
    misuses.append(lambda: loader.update_bootloader(SECRET, image))
    for misuse in misuses:
        with pytest.raises(Exception) as caught:
            misuse()
        assert_hidden(caught.value)


# Reads every readable mapping of its own process for any 12 characters of the
# text in a row (a freed buffer keeps all but its first bytes, which the
# allocator takes). It gets the text in hexadecimal and never holds it, nor any
# piece of it, as plain characters in a row: the pattern matches each character
# by a class of its own, and the key bytearray is filled byte by byte and
# zeroed after use. No access text is set, so the library refuses the key
# without hashing it: every copy would be the binding's.
MEMORY_SCRIPT = textwrap.dedent(
    """
    import re, sys
    import bootloader
    key_file, hex_text = sys.argv[1:3]
    codes = [int(hex_text[i : i + 2], 16) for i in range(0, len(hex_text), 2)]
    windows = [b"".join(b"[%c]" % c for c in codes[i : i + 12]) for i in range(len(codes) - 11)]
    pattern = re.compile(b"|".join(windows))
    loader = bootloader.PacketBootloader()
    print(loader.update_bootloader(key_file=key_file, image=key_file).reason)
    key = bytearray(len(codes))
    for i, code in enumerate(codes):
        key[i] = code
    print(loader.update_bootloader(key=key, image=key_file).reason)
    for i in range(len(key)):
        key[i] = 0

    found = []
    chunk = bytearray(1 << 20)
    with open("/proc/self/maps") as maps, open("/proc/self/mem", "rb", buffering=0) as mem:
        for line in maps.read().splitlines():
            span, perms = line.split()[:2]
            # Copies are made in writable memory: heap, stacks, anonymous maps.
            if not perms.startswith("rw") or line.endswith(("[vvar]", "[vsyscall]")):
                continue
            start, end = (int(x, 16) for x in span.split("-"))
            at = start
            while at < end:
                size = min(len(chunk), end - at)
                try:
                    mem.seek(at)
                    got = mem.readinto(memoryview(chunk)[:size])
                except OSError:
                    break
                for match in pattern.finditer(chunk, 0, got):
                    found.append(hex(at + match.start()) + " " + line)
                # Overlapping reads: a copy across two of them is still seen.
                at += max(size - 12, 1)
    print("copies", len(found), *found[:3])
    """
)


# Twelve characters of it in a row are found nowhere else.
SCANNED_SECRET = "MemScanAccessTextQzX7Kp2Wv9Lr4Tn8"


def test_the_binding_leaves_no_copy_of_the_access_text_in_memory(tmp_path: pathlib.Path) -> None:
    key_file = tmp_path / "access.txt"
    key_file.write_text(SCANNED_SECRET + "\n")
    run = run_script(MEMORY_SCRIPT, str(key_file), SCANNED_SECRET.encode().hex())
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:3] == ["access-denied", "access-denied", "copies 0"], run.stdout
