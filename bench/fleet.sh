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

unit_pid=
stop_units() {
  if [ -n "$unit_pid" ]; then
    kill "$unit_pid" 2>/dev/null || true
    wait "$unit_pid" 2>/dev/null || true
  fi
  unit_pid=
}
trap stop_units EXIT

# Starts N units; their ports go to $files/ports.
start_units() {
  local n=$1
  "$unit" --protocol packet --udp 0 --count "$n" --exit-after-s 900 >"$files/units.log" 2>&1 &
  unit_pid=$!
  for _ in $(seq 100); do
    [ "$(grep -c '^udp: ' "$files/units.log" || true)" -ge "$n" ] && break
    sleep 0.1
  done
  sed -n 's/^udp: //p' "$files/units.log" >"$files/ports"
  [ "$(wc -l <"$files/ports")" -eq "$n" ] || { echo "bootload-unit gave no ports" >&2; exit 1; }
}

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
    END { printf "| %d | process per unit | %d | %.2f | %.1f | %.2f |\n", n, ok, w / 1e6, rss / 1024, cpu }'

  # The fleet: one process, one manifest.
  {
    echo "[defaults]"
    echo "image = \"$(realpath "$image")\""
    echo "slot = 0"
    i=0
    while read -r port; do
      echo "[[unit]]"
      echo "id = \"u$i\""
      echo "device = \"udp:$port\""
      i=$((i + 1))
    done <"$files/ports"
  } >"$files/manifest.toml"
  t0=$(now_us)
  /usr/bin/time -f '%e %M %U %S %x' -o "$files/fleet.time" \
    "$bootload" fleet "$files/manifest.toml" --json --results "$files/results.jsonl" \
    >/dev/null 2>&1 || true
  t1=$(now_us)
  ok=$(grep -c '"result":"ok"' "$files/results.jsonl" || true)
  awk -v n="$n" -v ok="$ok" -v w="$(( t1 - t0 ))" '
    { printf "| %d | fleet | %d | %.2f | %.1f | %.2f |\n", n, ok, w / 1e6, $2 / 1024, $3 + $4 }' \
    "$files/fleet.time"
  stop_units
done
