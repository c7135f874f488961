#!/usr/bin/env bash
# Installs the Debian package of a build tree with dpkg -i, as a user would
# (root needed), and checks it as installed: a host project built against it
# with find_package and with pkg-config, the installed bootload downloading a
# sample image into the simulated unit, the man pages and the completions. The
# package is removed again on every path. A bootloader package that was
# installed before is left alone: the script stops instead.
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
work=$(mktemp -d)
cleanup() {
  dpkg -r bootloader > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== dpkg -i $deb"
dpkg -i "$deb" > /dev/null
for f in /usr/bin/bootload /usr/bin/bootload-unit /usr/include/bootloader/Bootloader.h \
         /usr/share/man/man1/bootload.1 /usr/share/man/man1/bootload-unit.1 \
         /usr/share/bash-completion/completions/bootload \
         /usr/share/bash-completion/completions/bootload-unit \
         /usr/share/zsh/vendor-completions/_bootload /usr/share/zsh/vendor-completions/_bootload-unit; do
  dpkg -S "$f" > /dev/null || { echo "error: the package holds no $f" >&2; exit 1; }
done
for f in libbootloader.a pkgconfig/bootloader.pc cmake/Bootloader/BootloaderConfig.cmake; do
  dpkg -L bootloader | grep -q "^/usr/lib/.*$f\$" || { echo "error: the package holds no $f" >&2; exit 1; }
done
echo "$(dpkg -L bootloader | wc -l) paths"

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

echo "== man pages and completions"
for page in bootload bootload-unit; do
  grep -q '^\.SH "EXIT STATUS"' "/usr/share/man/man1/$page.1" ||
    { echo "error: $page(1) has no EXIT STATUS" >&2; exit 1; }
  bash -n "/usr/share/bash-completion/completions/$page"
done
echo "== dpkg -r bootloader"
dpkg -r bootloader > /dev/null
! command -v bootload > /dev/null
echo "the package installs, works and goes"
