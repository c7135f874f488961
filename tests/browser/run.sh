#!/usr/bin/env bash
# The station's web view in headless Chromium (live_view.mjs), for ctest.
#   run.sh install BUILD_DIR
#     puppeteer-core, as package-lock.json pins it, into BUILD_DIR/browser-test
#     by npm ci (no install scripts: nothing downloads a browser); again only
#     when the lock changed.
#   run.sh test BUILD_DIR BOOTLOAD BOOTLOAD_UNIT IMAGE
#     the test, its screenshots into BUILD_DIR/test-artifacts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
step=$1
build=$(cd "$2" && pwd)
modules="$build/browser-test"
case "$step" in
  install)
    mkdir -p "$modules"
    if ! cmp -s "$here/package-lock.json" "$modules/node_modules/.installed-lock.json"; then
      cp "$here/package.json" "$here/package-lock.json" "$modules/"
      (cd "$modules" && timeout 280 npm ci --ignore-scripts --no-audit --no-fund --prefer-offline \
        --update-notifier=false)
      cp "$here/package-lock.json" "$modules/node_modules/.installed-lock.json"
    fi
    ;;
  test)
    # Beside its modules, so that Node finds puppeteer-core from the script.
    cp "$here/live_view.mjs" "$modules/"
    exec timeout 115 node "$modules/live_view.mjs" --tool "$3" --unit "$4" --image "$5" \
      --out "$build/test-artifacts"
    ;;
  *)
    echo "run.sh: install or test, not $step" >&2
    exit 2
    ;;
esac
