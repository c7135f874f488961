#!/usr/bin/env bash
# Peak resident size and wall time of `bootload` downloading the 2,031,615-byte
# image over a pty into the emulated packet unit (bootload-unit).
# Usage: bench/rss.sh [BUILD_DIR] [BAUD]    (default build-bench, 115200)
set -euo pipefail

build=${1:-build-bench}
baud=${2:-115200}
files=$build/bench-files
mkdir -p "$files"
"$build/bench/make_srecords" "$files" >/dev/null
unit_log=$files/unit.log
# shellcheck source=bench/summary.sh
source "$(dirname "$0")/summary.sh"

"$build/emulator/bootload-unit" --protocol packet --pty --slots 2 --exit-after-s 300 \
  --state "$files/unit.json" >"$unit_log" 2>&1 &
unit_pid=$!
trap 'kill "$unit_pid" 2>/dev/null || true; wait "$unit_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q '^pty: ' "$unit_log" && break
  sleep 0.1
done
pty=$(sed -n 's/^pty: //p' "$unit_log" | head -1)
[ -n "$pty" ] || { echo "bootload-unit gave no pty" >&2; exit 1; }

echo "## Peak resident size of bootload, download of the full image over a pty"
echo
echo "| image data bytes | baud | result | wall s | peak RSS KiB | peak RSS MiB |"
echo "|---:|---:|---|---:|---:|---:|"
for file in "$files/srec_full.s19" "$files/srec_512k.s19"; do
  bytes=$(case $file in *full*) echo 2031615 ;; *) echo 524288 ;; esac)
  if /usr/bin/time -f '%e %M' -o "$files/time.txt" \
      "$build/tools/bootload/bootload" --serial "$pty" --baud "$baud" --quiet download 0 "$file" \
      >/dev/null 2>&1; then result=ok; else result=failed; fi
  read -r wall rss <"$files/time.txt"
  summary_row "bootload download over a pty, $bytes data bytes: peak RSS ($result)" "$(awk -v k="$rss" 'BEGIN { printf "%.1f MiB", k / 1024 }')" \
    "16 MiB" "$(awk -v k="$rss" 'BEGIN { printf "%.2fx", k / 1024 / 16 }')" "≤ 1x"
  awk -v b="$bytes" -v baud="$baud" -v r="$result" -v w="$wall" -v k="$rss" \
    'BEGIN { printf "| %d | %d | %s | %.2f | %d | %.1f |\n", b, baud, r, w, k, k / 1024 }'
done
