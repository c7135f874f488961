#!/usr/bin/env bash
# Sixteen emulated units on UDP and one `bootload fleet` run over them: the
# manifest examples/fleet.toml, written for the ports the units got, and a
# results file, one row per unit (CSV when its name ends in .csv, else JSON
# lines). On a terminal the run is a live table, otherwise JSON lines.
#   examples/fleet-demo.sh [RESULTS]      (default fleet-results.csv)
# bootload and bootload-unit come from PATH, else from the checkout's build/
# (make demo builds them and the demo image). Exit status: the fleet's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
results=${1:-fleet-results.csv}
build=${BUILD:-$here/../build}
if ! command -v bootload > /dev/null || ! command -v bootload-unit > /dev/null; then
  PATH="$build/tools/bootload:$build/emulator:$PATH"
fi
image=${IMAGE:-$build/examples/demo_firmware.s19}
if [ ! -f "$image" ]; then
  echo "fleet-demo: no image at $image (make demo writes it)" >&2
  exit 2
fi

work=$(mktemp -d)
unit_pid=
cleanup() {
  if [ -n "$unit_pid" ]; then
    kill "$unit_pid" 2> /dev/null || true
    wait "$unit_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# One process serves the sixteen units, each on a free port of its own.
bootload-unit --udp 0 --count 16 --exit-after-s 300 > "$work/units" &
unit_pid=$!
for _ in $(seq 200); do
  [ "$(grep -c '^udp: ' "$work/units")" -eq 16 ] && break
  kill -0 "$unit_pid" 2> /dev/null || { echo "fleet-demo: bootload-unit stopped" >&2; exit 3; }
  sleep 0.1
done
mapfile -t addresses < <(sed -n 's/^udp: //p' "$work/units")
if [ "${#addresses[@]}" -ne 16 ]; then
  echo "fleet-demo: the units did not start within 20 s" >&2
  exit 3
fi

# The manifest's ports 40000 to 40015 become the units' own, its image the demo image.
awk -v image="$image" -v list="${addresses[*]}" '
  BEGIN { n = split(list, a, " ") }
  /^image = / { sub(/"[^"]*"/, "\"" image "\"") }
  /^device = "udp:127\.0\.0\.1:400[0-9][0-9]"/ {
    port = substr($0, index($0, ":400") + 1, 5); sub(/127\.0\.0\.1:[0-9]+/, a[port - 40000 + 1])
  }
  { print }' "$here/fleet.toml" > "$work/fleet.toml"

status=0
bootload fleet "$work/fleet.toml" --results "$results" || status=$?
rows=$(grep -c '"unit":' "$results" 2> /dev/null || true)
case $results in *.csv) rows=$(($(wc -l < "$results") - 1)) ;; esac
echo "results: $results ($rows units)"
exit "$status"
