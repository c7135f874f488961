#!/usr/bin/env bash
# Stages what the Windows cross build needs into one folder, from Debian's own
# packages and without a download: GoogleTest built from /usr/src/googletest
# with the mingw-w64 toolchain, and CLI11's headers copied, so that the cross
# build never looks into the host's /usr/include.
#   scripts/stage-windows-deps.sh <stage folder> [jobs]
set -euo pipefail
STAGE=$1
JOBS=${2:-4}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$STAGE"
STAGE=$(cd "$STAGE" && pwd)

if [ ! -f "$STAGE/lib/cmake/GTest/GTestConfig.cmake" ]; then
  rm -rf "$STAGE/googletest-build"
  timeout 600 cmake -S /usr/src/googletest -B "$STAGE/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$STAGE" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF >/dev/null
  timeout 900 cmake --build "$STAGE/googletest-build" -j "$JOBS" >/dev/null
  timeout 120 cmake --install "$STAGE/googletest-build" >/dev/null
fi

if [ ! -f "$STAGE/include/CLI/CLI.hpp" ]; then
  mkdir -p "$STAGE/include"
  cp -r /usr/include/CLI "$STAGE/include/"
fi

if [ ! -f "$STAGE/include/toml++/toml.h" ]; then
  mkdir -p "$STAGE/include"
  cp -r /usr/include/toml++ "$STAGE/include/"
fi
