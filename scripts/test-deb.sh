#!/usr/bin/env bash
# Checks the Debian package of a build tree as Debian would (lintian: an error
# fails it, warnings are shown), then installs it with dpkg -i, as a user
# would (root needed), and checks it as installed: a host project built
# against it with find_package and with pkg-config, the installed bootload
# downloading a sample image into the simulated unit, the man pages, the
# completions and the documents. The package is removed again on every path.
# A bootloader package that was installed before is left alone: the script
# stops instead.
#   scripts/test-deb.sh [BUILD_DIR]   (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
shopt -s nullglob
debs=("$build"/bootloader_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "error: expected one bootloader_*.deb in $build (make package-deb builds it)" >&2
  exit 1
fi
deb=${debs[0]}
if [ "$(id -u)" -ne 0 ]; then
  echo "error: dpkg -i needs root" >&2
  exit 1
fi
if dpkg-query -W -f='${Status}' bootloader 2>/dev/null | grep -q "install ok installed"; then
  echo "error: a bootloader package is installed already; not replacing it" >&2
  exit 1
fi
echo "== lintian $deb"
lint=$(mktemp)
lint_status=0
lintian --fail-on error --tag-display-limit 0 "$deb" > "$lint" 2>&1 || lint_status=$?
# lintian says so when it runs as root; the package is only read.
grep -v "^running with root privileges" "$lint" || true
rm -f "$lint"
if [ "$lint_status" -ne 0 ]; then
  echo "error: lintian found errors in $deb" >&2
  exit 1
fi

work=$(mktemp -d)
cleanup() {
  dpkg -r bootloader > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== dpkg -i $deb"
# The libraries loaded on use are named by hand: no scan of the programs finds them.
dpkg-deb -f "$deb" Depends | grep -q 'libsqlite3-0' ||
  { echo "error: the package does not depend on libsqlite3-0" >&2; exit 1; }
dpkg-deb -f "$deb" Recommends | grep -q 'libpq5' ||
  { echo "error: the package does not recommend libpq5" >&2; exit 1; }
dpkg -i "$deb" > /dev/null
for f in /usr/bin/bootload /usr/bin/bootload-unit /usr/include/bootloader/Bootloader.h \
         /usr/share/man/man1/bootload.1.gz /usr/share/man/man1/bootload-unit.1.gz \
         /usr/share/man/man5/bootload-fleet.5.gz /usr/share/doc/bootloader/README.md \
         /usr/share/doc/bootloader/copyright /usr/share/doc/bootloader/changelog.gz \
         /usr/share/doc/bootloader/docs/FLEETS.md /usr/share/doc/bootloader/examples/fleet.toml \
         /usr/share/bash-completion/completions/bootload \
         /usr/share/bash-completion/completions/bootload-unit \
         /usr/share/zsh/vendor-completions/_bootload /usr/share/zsh/vendor-completions/_bootload-unit; do
  dpkg -S "$f" > /dev/null || { echo "error: the package holds no $f" >&2; exit 1; }
done
dpkg -L bootloader > "$work/files"
for f in libbootloader.a pkgconfig/bootloader.pc cmake/Bootloader/BootloaderConfig.cmake; do
  grep -q "^/usr/lib/.*$f\$" "$work/files" || { echo "error: the package holds no $f" >&2; exit 1; }
done
echo "$(wc -l < "$work/files") paths"

echo "== a host project with find_package(Bootloader)"
cmake -S tests/package/consumer -B "$work/consumer" > /dev/null
cmake --build "$work/consumer" > /dev/null
"$work/consumer/consumer"

echo "== the same host program with pkg-config's flags"
read -ra flags <<< "$(pkg-config --cflags --libs bootloader)"
c++ -std=c++20 tests/package/consumer/main.cpp "${flags[@]}" -o "$work/pc-consumer"
"$work/pc-consumer"

echo "== the installed bootload on the simulated unit"
"$build/examples/make_demo_image" "$work/demo.s19" > /dev/null
/usr/bin/bootload --sim --sim-instant --quiet download 0 "$work/demo.s19"
/usr/bin/bootload --sim --sim-instant --json file-version "$work/demo.s19" | grep -q '"ok":true'
/usr/bin/bootload --version | grep -q "^bootload [0-9]"
/usr/bin/bootload-unit --help > /dev/null

echo "== the installed bootload records a download and serves its history (the web module)"
/usr/bin/bootload --sim --sim-instant --quiet --results "$work/records.db" download 0 "$work/demo.s19" \
  > /dev/null
/usr/bin/bootload results "$work/records.db" --serve 127.0.0.1:0 2> "$work/serve.err" &
serve=$!
url=
for _ in $(seq 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/serve.err" | head -n 1 || true)
  [ -n "$url" ] && break
  sleep 0.1
done
status=0
python3 - "$url" <<'PY' || status=$?
import json, sys, urllib.request
with urllib.request.urlopen(sys.argv[1] + "api/results", timeout=10) as answer:
    sys.exit(0 if json.load(answer)["attempts"] == 1 else 1)
PY
kill -TERM "$serve"
wait "$serve" || true
[ "$status" -eq 0 ] || { cat "$work/serve.err" >&2; echo "error: the installed bootload does not serve" >&2; exit 1; }

echo "== man pages, completions and documents"
for page in man1/bootload.1 man1/bootload-unit.1 man5/bootload-fleet.5; do
  zcat "/usr/share/man/$page.gz" | grep -q '^\.SH "\?EXIT STATUS' ||
    { echo "error: $page has no EXIT STATUS" >&2; exit 1; }
done
for program in bootload bootload-unit; do
  bash -n "/usr/share/bash-completion/completions/$program"
done
# Every key of the manifest, as the fleet guide's table lists them.
for key in $(sed -n '/^## The manifest/,/^## /s/^| `\([a-z_]*\)` |.*/\1/p' docs/FLEETS.md); do
  zcat /usr/share/man/man5/bootload-fleet.5.gz | grep -qF "\fB$key\fR (" ||
    { echo "error: bootload-fleet(5) does not describe the manifest key $key" >&2; exit 1; }
done
zcat /usr/share/doc/bootloader/changelog.gz | head -1 | grep -q "^bootloader ($(dpkg-query -W -f='${Version}' bootloader))" ||
  { echo "error: the changelog's first entry is not the package's version" >&2; exit 1; }
grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  /usr/share/doc/bootloader/copyright || { echo "error: the copyright file is not machine-readable" >&2; exit 1; }
echo "== dpkg -r bootloader"
dpkg -r bootloader > /dev/null
! command -v bootload > /dev/null
echo "the package installs, works and goes"
