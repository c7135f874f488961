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
# No debug channel of Wine at all (a test's own output is what its log is for),
# and no offer to install Mono or Gecko: nothing here needs them.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The wineserver prints a dump of every object it still holds when it ends:
# into a file of its own, beside the build's test logs, not into the run's output.
SERVER_LOG=${WINESERVER_LOG:-$BUILD/wineserver.log}
stop_wine() {
  timeout 30 "$WINE_DIR/wineserver" -k 2>> "$SERVER_LOG" || true
  timeout 30 "$WINE_DIR/wineserver" -w 2>> "$SERVER_LOG" || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT

timeout 30 "$WINE_DIR/wineserver" -p -d0 2> "$SERVER_LOG"
timeout 180 "$WINE_DIR/wine64" wineboot -i > /dev/null 2>&1
# A failed test runs once more: under load a Wine process now and then ends
# before the program starts (no output at all); a real failure fails twice.
timeout 1200 ctest --test-dir "$BUILD" -j "$JOBS" --timeout 300 --output-on-failure \
  --repeat until-pass:2
