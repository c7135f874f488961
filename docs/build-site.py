#!/usr/bin/env python3
"""Builds the documentation site from the checkout and the build tree, and
checks it: `make docs` runs it after Doxygen and pydoc.

    docs/build-site.py SOURCE BUILD

BUILD/docs/site-src gets the README as index.md, the guides of docs/, the
Python package's README as python.md, examples/, and the API references
(BUILD/docs/html as api/, BUILD/docs/python as python-api/); the links between
them are rewritten from the checkout's layout to the site's. mkdocs then builds
BUILD/docs/site with warnings as errors, with no network when `unshare -n`
works, and every link of every page is checked: a page or an anchor that is
not there, or anything a page would load from the network, fails the build.
"""

import html.parser
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, Set, Tuple
from urllib.parse import unquote, urlsplit


def rewrite_links(text: str, where: str) -> str:
    """Links of a document at `where` (README.md, docs/X.md, python/README.md)
    as the site lays them out: every page at the top, examples/ beside them."""
    up = "" if where == "README.md" else "../"
    mapping = [
        (f"{up}README.md", "index.md"),
        (f"{up}python/README.md", "python.md"),
        (f"{up}docs/", ""),
        (f"{up}examples/", "examples/"),
    ]

    def fix(m: "re.Match[str]") -> str:
        target = m.group(2)
        for old, new in mapping:
            if target.startswith(old):
                return m.group(1) + new + target[len(old) :] + ")"
        return m.group(0)

    return re.sub(r"(\]\()([^)\s]+)\)", fix, text)


def first_heading(path: Path) -> str:
    for line in path.read_text().splitlines():
        if line.startswith("# "):
            return line[2:].strip()
    return path.stem


def nav_pages(nav: object) -> Set[str]:
    found: Set[str] = set()
    if isinstance(nav, list):
        for item in nav:
            found |= nav_pages(item)
    elif isinstance(nav, dict):
        for value in nav.values():
            found |= nav_pages(value)
    elif isinstance(nav, str):
        found.add(nav)
    return found


def stage(source: Path, build: Path, src: Path) -> None:
    if src.exists():
        shutil.rmtree(src)
    src.mkdir(parents=True)
    (src / "index.md").write_text(rewrite_links((source / "README.md").read_text(), "README.md"))
    (src / "python.md").write_text(rewrite_links((source / "python" / "README.md").read_text(), "python/README.md"))
    for guide in sorted((source / "docs").glob("*.md")):
        (src / guide.name).write_text(rewrite_links(guide.read_text(), f"docs/{guide.name}"))
    shutil.copytree(source / "examples", src / "examples")
    api = build / "docs" / "html"
    if not (api / "index.html").exists():
        sys.exit(f"build-site: no API reference in {api} (the docs target of the build writes it)")
    shutil.copytree(api, src / "api")
    python_api = build / "docs" / "python"
    if not (python_api / "bootloader.html").exists():
        sys.exit(f"build-site: no Python API reference in {python_api} (make docs-python writes it)")
    shutil.copytree(python_api, src / "python-api")
    # pydoc links every base class and module to a page of its own name
    # (builtins.html, enum.html) and the sources to file: addresses; the site
    # has only the package's pages, so those links become their plain text.
    pages = {p.name for p in (src / "python-api").glob("*.html")}
    for page in (src / "python-api").glob("*.html"):
        text = page.read_text(errors="replace")

        def keep(m: "re.Match[str]") -> str:
            target = m.group(1).split("#")[0]
            return m.group(0) if target in pages or target == "" else m.group(2)

        page.write_text(re.sub(r'<a href="([^"]*)">(.*?)</a>', keep, text, flags=re.S))


def config(source: Path, build: Path, src: Path) -> Path:
    """The site's mkdocs.yml: docs/mkdocs.yml, its folders in the build tree,
    and every staged page that its nav does not list under "More"."""
    text = (source / "docs" / "mkdocs.yml").read_text()
    listed = set(re.findall(r":\s*(\S+\.(?:md|html))\s*$", text, re.M))
    extra = [p for p in sorted(src.glob("*.md")) if p.name not in listed]
    if extra:
        text += "  - More:\n" + "".join(f'      - "{first_heading(p)}": {p.name}\n' for p in extra)
    text += f"docs_dir: {src}\nsite_dir: {build / 'docs' / 'site'}\n"
    path = build / "docs" / "mkdocs.yml"
    path.write_text(text)
    return path


def mkdocs(config_file: Path) -> None:
    command = ["mkdocs", "build", "--strict", "--quiet", "--config-file", str(config_file)]
    # Without a network the build shows that it fetches nothing.
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
        command = ["unshare", "-n"] + command
        print("build-site: mkdocs build --strict, without a network (unshare -n)")
    else:
        print("build-site: mkdocs build --strict (unshare -n is not allowed here: with the network)")
    subprocess.run(command, check=True)


class Page(html.parser.HTMLParser):
    RESOURCES = {("script", "src"), ("link", "href"), ("img", "src"), ("iframe", "src"), ("source", "src")}

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.anchors: Set[str] = set()
        self.links: List[Tuple[str, str, str]] = []  # (tag, attribute, value)

    def handle_starttag(self, tag: str, attrs: List[Tuple[str, "str | None"]]) -> None:
        for name, value in attrs:
            if value is None:
                continue
            if name in ("id",) or (tag == "a" and name == "name"):
                self.anchors.add(value)
            if (tag, name) in self.RESOURCES or (tag == "a" and name == "href"):
                self.links.append((tag, name, value))


def check(site: Path) -> List[str]:
    pages: Dict[Path, Page] = {}
    for path in site.rglob("*.html"):
        page = Page()
        page.feed(path.read_text(errors="replace"))
        pages[path.resolve()] = page
    faults: List[str] = []
    for path, page in pages.items():
        rel = path.relative_to(site.resolve())
        if rel.name == "404.html" and rel.parent == Path("."):
            continue  # a web server's page, with links from the server's root
        for tag, attr, value in page.links:
            url = urlsplit(value)
            if url.scheme in ("http", "https") or value.startswith("//"):
                if (tag, attr) in Page.RESOURCES:
                    faults.append(f"{rel}: loads {value} from the network")
                continue
            if url.scheme in ("mailto", "javascript"):
                continue
            if url.scheme:
                faults.append(f"{rel}: a link to {value}")
                continue
            target = (path.parent / unquote(url.path)).resolve() if url.path else path
            if target.is_dir():
                target = target / "index.html"
            if not target.exists():
                faults.append(f"{rel}: a link to {value}, which is not in the site")
                continue
            if url.fragment and target in pages and url.fragment not in pages[target].anchors:
                faults.append(f"{rel}: a link to {value}, whose anchor is not on that page")
    for css in site.rglob("*.css"):
        for m in re.finditer(r"url\(\s*['\"]?(https?:[^)'\"]+)", css.read_text(errors="replace")):
            faults.append(f"{css.relative_to(site)}: loads {m.group(1)} from the network")
    return faults


def main() -> int:
    source, build = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    src = build / "docs" / "site-src"
    stage(source, build, src)
    mkdocs(config(source, build, src))
    site = build / "docs" / "site"
    faults = check(site)
    for fault in faults:
        print(f"build-site: {fault}", file=sys.stderr)
    if faults:
        return 1
    print(f"build-site: {len(list(site.rglob('*.html')))} pages, every link checked: {site}/index.html")
    return 0


if __name__ == "__main__":
    sys.exit(main())
