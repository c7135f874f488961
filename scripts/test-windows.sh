#!/usr/bin/env bash
# Runs the tests of a Windows cross build under Wine: a Wine prefix in a fresh
# temporary folder, one persistent wineserver for the whole run (without it
# every program start waits about 2 s for a server of its own), stopped and
# removed at the end. Every step is bounded.
#   scripts/test-windows.sh <windows build folder> [test jobs]
set -euo pipefail
BUILD=$1
JOBS=${2:-4}
WINE_DIR=${WINE_DIR:-/usr/lib/wine}

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/bootloader-wine.XXXXXX")
export WINEPREFIX
# Wine's errors only, and no offer to install Mono or Gecko: nothing here needs them.
export WINEDEBUG=fixme-all,warn-all WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() {
  timeout 30 "$WINE_DIR/wineserver" -k 2>/dev/null || true
  timeout 30 "$WINE_DIR/wineserver" -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT

timeout 30 "$WINE_DIR/wineserver" -p
timeout 180 "$WINE_DIR/wine64" wineboot -i > /dev/null 2>&1
# A failed test runs once more: under load a Wine process now and then ends
# before the program starts (no output at all); a real failure fails twice.
timeout 1200 ctest --test-dir "$BUILD" -j "$JOBS" --timeout 300 --output-on-failure \
  --repeat until-pass:2
