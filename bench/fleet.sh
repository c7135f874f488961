#!/usr/bin/env bash
# One fleet process against one bootload process per unit (what users do
# today), side by side in the same run: N emulated packet units on UDP loopback
# (one bootload-unit serving them all), each sent the same 64 KiB image into
# slot 0. Wall time of the whole line, peak resident size (the fleet's one
# process; the sum over the baseline's processes), CPU time (user + system, all
# processes of the side), and how many units ended ok.
# Usage: bench/fleet.sh [BUILD_DIR] [COUNTS]    (default build-bench, "1 16 64 256")
set -euo pipefail

build=${1:-build-bench}
counts=${2:-1 16 64 256}
bootload=$build/tools/bootload/bootload
unit=$build/emulator/bootload-unit
files=$build/bench-files/fleet
mkdir -p "$files"
"$build/bench/make_srecords" "$build/bench-files" >/dev/null
image=$build/bench-files/srec_64k.s19

# Each unit costs the serving process a socket and each client a socket and a
# wake-up pair: 256 units pass the usual soft limit of 1024.
ulimit -n "$(ulimit -Hn)"

# shellcheck source=bench/fleet_units.sh
source "$(dirname "$0")/fleet_units.sh"
trap stop_units EXIT
# shellcheck source=bench/summary.sh
source "$(dirname "$0")/summary.sh"

now_us() { echo "${EPOCHREALTIME/./}"; }

echo "## One fleet process against one bootload process per unit (UDP loopback, 64 KiB image)"
echo
echo "| units | side | ok | wall s | peak RSS MiB | CPU s |"
echo "|---:|---|---:|---:|---:|---:|"
for n in $counts; do
  start_units "$n"

  # The baseline: every unit its own process, all started at once.
  rm -f "$files"/base-*.time
  t0=$(now_us)
  i=0
  pids=()
  while read -r port; do
    /usr/bin/time -f '%e %M %U %S %x' -o "$files/base-$i.time" \
      "$bootload" --udp "$port" --quiet download 0 "$image" >/dev/null 2>&1 &
    pids+=($!)
    i=$((i + 1))
  done <"$files/ports"
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  t1=$(now_us)
  cat "$files"/base-*.time | awk -v n="$n" -v w="$(( t1 - t0 ))" '
    { rss += $2; cpu += $3 + $4; if ($5 == 0) ok++ }
    END { printf "%d %.2f %.1f %.2f\n", ok, w / 1e6, rss / 1024, cpu }' >"$files/base.sum"
  read -r b_ok b_wall b_rss b_cpu <"$files/base.sum"
  echo "| $n | process per unit | $b_ok | $b_wall | $b_rss | $b_cpu |"

  # The fleet: one process, one manifest.
  write_manifest "$image" >"$files/manifest.toml"
  t0=$(now_us)
  /usr/bin/time -f '%e %M %U %S %x' -o "$files/fleet.time" \
    "$bootload" fleet "$files/manifest.toml" --json --results "$files/results.jsonl" \
    >/dev/null 2>&1 || true
  t1=$(now_us)
  ok=$(grep -c '"result":"ok"' "$files/results.jsonl" || true)
  tail -1 "$files/fleet.time" | awk -v w="$(( t1 - t0 ))" '
    { printf "%.2f %.1f %.2f\n", w / 1e6, $2 / 1024, $3 + $4 }' >"$files/fleet.sum"
  read -r f_wall f_rss f_cpu <"$files/fleet.sum"
  echo "| $n | fleet | $ok | $f_wall | $f_rss | $f_cpu |"
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", b ? a / b : 0 }'; }
  if [ "$n" = "${counts##* }" ]; then
    summary_row "bootload fleet at $n units against a process per unit: wall ($ok ok)" "$f_wall s" "$b_wall s" "$(ratio "$f_wall" "$b_wall")"
    summary_row "bootload fleet at $n units against a process per unit: CPU" "$f_cpu s" "$b_cpu s" "$(ratio "$f_cpu" "$b_cpu")" "≤ 1x"
  fi
  stop_units
done
