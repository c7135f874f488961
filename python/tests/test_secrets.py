"""The update access text never shows: not in a repr, not in a result, not in
an exception's text or traceback, whatever the caller gets wrong."""

import traceback

import pytest

import bootloader

SECRET = "NeverShownAccessText0123456789abc"


def shown(value):
    return repr(value) + str(value)


def assert_hidden(error):
    texts = [shown(error), "".join(traceback.format_exception(error))]
    texts += [shown(a) for a in error.args]
    for frame, _ in traceback.walk_tb(error.__traceback__):
        if frame.f_code.co_filename != __file__:
            texts += [shown(v) for v in frame.f_locals.values()]
    assert not any(SECRET in t for t in texts), texts


def test_the_access_text_is_never_shown(start_unit, image, tmp_path):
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

    misuses = [
        lambda: loader.update_bootloader(SECRET, 42),
        lambda: loader.update_bootloader(SECRET, image, bogus=SECRET),
        lambda: loader.update_bootloader(SECRET, image, key_file=tmp_path / "k"),
        lambda: loader.update_bootloader(SECRET, image, SECRET),
        lambda: loader.update_bootloader(SECRET, key=SECRET, image=image),
        lambda: loader.update_bootloader(SECRET),
        lambda: loader.update_bootloader(SECRET, image, progress=SECRET),
        lambda: loader.update_bootloader(42.0, image),
        lambda: loader.update_bootloader(key_file=tmp_path / "missing", image=image),
        lambda: loader.set_update_access_text(4.2),
        lambda: loader.download(SECRET, image),
    ]
    dev.close()
    misuses.append(lambda: loader.update_bootloader(SECRET, image))
    for misuse in misuses:
        with pytest.raises(Exception) as caught:
            misuse()
        assert_hidden(caught.value)
