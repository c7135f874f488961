#!/usr/bin/env python3
"""The site's link check (docs/build-site.py) on a small site of its own: a
missing page, a missing anchor and a script from the network are each found,
and sound links are not."""

import importlib.util
import sys
import tempfile
from pathlib import Path

found = importlib.util.spec_from_file_location("build_site", Path(sys.argv[1]) / "docs" / "build-site.py")
assert found is not None and found.loader is not None
site = importlib.util.module_from_spec(found)
found.loader.exec_module(site)

with tempfile.TemporaryDirectory() as folder:
    root = Path(folder)
    (root / "sub").mkdir()
    (root / "a.html").write_text(
        '<a href="b.html#x">x</a><a href="c.html">c</a><a id="top" href="#top">t</a>'
        '<script src="https://cdn.example/x.js"></script><a href="https://example.org/">ok</a>'
        '<a href="sub/">dir</a><a href="b.html#y">y</a>'
    )
    (root / "b.html").write_text('<h1 id="y">y</h1><a name="z" href="a.html#top">a</a>')
    (root / "sub" / "index.html").write_text('<a href="../b.html#z">z</a>')
    faults = site.check(root)
    assert sorted(faults) == [
        "a.html: a link to b.html#x, whose anchor is not on that page",
        "a.html: a link to c.html, which is not in the site",
        "a.html: loads https://cdn.example/x.js from the network",
    ], faults
print("the site's link check finds what is missing and nothing else")
