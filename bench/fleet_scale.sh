#!/usr/bin/env bash
# One `bootload fleet` process at scale against the same fleet of one unit (the
# yardstick), N emulated packet units on UDP loopback, the 64 KiB image into
# slot 0 of each.
#   pinned: the fleet on CPUS (taskset), the emulated units on the other cores;
#   shared: the fleet and the emulated units on the same CPUS.
# Prints wall time against one unit's, CPU time (user + system) of the fleet per
# unit, its peak resident size, and the most threads and descriptors it held
# (read from /proc every 50 ms), and how many units ended ok. Every run is bounded
# by `timeout`.
# Usage: bench/fleet_scale.sh [BUILD_DIR] [COUNT] [pinned|shared] [CPUS] [JOBS] [UNIT_CPUS]
#        (default build-bench, 1024, pinned, 0,1, all units at once, pinned: the
#        cores that the fleet does not get)
set -euo pipefail

build=${1:-build-bench}
count=${2:-1024}
placement=${3:-pinned}
cpus=${4:-0,1}
jobs=${5:-}
unit_cpus_asked=${6:-}
bootload=$(realpath "$build/tools/bootload/bootload")
unit=$build/emulator/bootload-unit
files=$build/bench-files/fleet-scale
mkdir -p "$files"
"$build/bench/make_srecords" "$build/bench-files" >/dev/null
image=$(realpath "$build/bench-files/srec_64k.s19")
bound_s=600

# The cores that the fleet does not get, for the units when pinned.
others=$(awk -v cpus="$cpus" -v n="$(nproc)" 'BEGIN {
  split(cpus, c, ","); for (i in c) taken[c[i]] = 1
  for (k = 0; k < n; k++) if (!(k in taken)) out = out (out == "" ? "" : ",") k
  print out }')
case $placement in
  pinned) unit_cpus=${unit_cpus_asked:-$others} ;;
  shared) unit_cpus=$cpus ;;
  *) echo "placement: pinned or shared" >&2; exit 2 ;;
esac
[ -n "$unit_cpus" ] || { echo "no cores left for the units" >&2; exit 2; }

# Each unit costs the serving process a socket and the fleet a socket or more.
ulimit -n "$(ulimit -Hn)"

units_bound_s=$bound_s
# shellcheck source=bench/summary.sh
source "$(dirname "$0")/summary.sh"
# shellcheck source=bench/fleet_units.sh
source "$(dirname "$0")/fleet_units.sh"
trap stop_units EXIT

# Runs the fleet over $1 units; prints "wall_s cpu_s rss_kib threads fds ok exit".
run_fleet() {
  local n=$1
  start_units "$n"
  write_manifest "$image" >"$files/manifest.toml"
  rm -f "$files/results.jsonl" "$files/fleet.time"
  local args=(fleet "$files/manifest.toml" --json --results "$files/results.jsonl")
  [ -n "$jobs" ] && args+=(--jobs "$jobs")
  local t0 t1
  t0=${EPOCHREALTIME/./}
  taskset -c "$cpus" timeout "$bound_s" /usr/bin/time -f '%e %U %S %M %x' -o "$files/fleet.time" \
    "$bootload" "${args[@]}" >"$files/events-$n.jsonl" 2>&1 &
  local watched=$!
  # The fleet is the child of /usr/bin/time, itself the child of timeout.
  local most_threads=0 most_fds=0 pid= threads fds
  while kill -0 "$watched" 2>/dev/null; do
    [ -z "$pid" ] && pid=$(pgrep -n -f "^$bootload fleet $files/manifest.toml" || true)
    if [ -n "$pid" ] && [ -r "/proc/$pid/status" ]; then
      threads=$( (awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true) | head -1)
      fds=$( (ls "/proc/$pid/fd" 2>/dev/null || true) | wc -l)
      [ "${threads:-0}" -gt "$most_threads" ] && most_threads=$threads
      [ "${fds:-0}" -gt "$most_fds" ] && most_fds=$fds
    fi
    sleep 0.05
  done
  wait "$watched" || true
  t1=${EPOCHREALTIME/./}
  local ok
  ok=$(grep -c '"result":"ok"' "$files/results.jsonl" 2>/dev/null || true)
  stop_units
  grep -v '"result":"ok"' "$files/results.jsonl" 2>/dev/null | head -3 >"$files/failed-$n.jsonl" || true
  # Units that resent a packet: on loopback nothing is lost, so each is worth a look.
  grep -F '"text":"Retrying packet..."' "$files/events-$n.jsonl" 2>/dev/null | head -3 >"$files/retried-$n.jsonl" || true
  # A failed unit makes the fleet exit non-zero; time then writes a line of its own first.
  if [ -s "$files/fleet.time" ]; then
    tail -1 "$files/fleet.time" | awk -v w="$(( t1 - t0 ))" -v th="$most_threads" -v fd="$most_fds" -v ok="${ok:-0}" \
      '{ printf "%.3f %.3f %d %d %d %d %d\n", w / 1e6, $2 + $3, $4, th, fd, ok, $5 }'
  else
    echo "$(( (t1 - t0) / 1000000 )) 0 0 $most_threads $most_fds ${ok:-0} 124"
  fi
}

read -r w1 c1 r1 th1 fd1 ok1 x1 < <(run_fleet 1)
read -r wn cn rn thn fdn okn xn < <(run_fleet "$count")

echo "## bootload fleet at $count units ($placement: fleet on CPUs $cpus, units on $unit_cpus${jobs:+, --jobs $jobs})"
echo
echo "| units | ok | exit | wall s | wall / one unit's | CPU s | CPU ms per unit | peak RSS MiB | threads | descriptors |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
awk -v n=1 -v ok="$ok1" -v x="$x1" -v w="$w1" -v c="$c1" -v r="$r1" -v th="$th1" -v fd="$fd1" -v w1="$w1" \
  'BEGIN { printf "| %d | %d | %d | %.2f | 1.00x | %.2f | %.1f | %.1f | %d | %d |\n", n, ok, x, w, c, 1000 * c / n, r / 1024, th, fd }'
awk -v n="$count" -v ok="$okn" -v x="$xn" -v w="$wn" -v c="$cn" -v r="$rn" -v th="$thn" -v fd="$fdn" -v w1="$w1" \
  'BEGIN { printf "| %d | %d | %d | %.2f | **%.2fx** | %.2f | **%.1f** | %.1f | %d | %d |\n", n, ok, x, w, w / w1, c, 1000 * c / n, r / 1024, th, fd }'
what="bootload fleet, $count UDP units, $placement"
summary_row "$what: wall ($okn ok)" "$wn s" "one unit: $w1 s" "$(awk -v a="$wn" -v b="$w1" 'BEGIN { printf "%.2fx", a / b }')" "≤ 1.2x"
summary_row "$what: CPU per unit" "$(awk -v c="$cn" -v n="$count" 'BEGIN { printf "%.1f ms", 1000 * c / n }')" "the goal: 5 ms" \
  "$(awk -v c="$cn" -v n="$count" 'BEGIN { printf "%.2fx", 1000 * c / n / 5 }')" "≤ 1x"
summary_row "$what: peak RSS, threads, descriptors" "$(awk -v r="$rn" 'BEGIN { printf "%.1f MiB", r / 1024 }'), $thn, $fdn" "512 MiB" \
  "$(awk -v r="$rn" 'BEGIN { printf "%.2fx", r / 1024 / 512 }')" "≤ 1x"
if [ -s "$files/failed-$count.jsonl" ]; then
  echo
  echo "Units not ok (the first three):"
  echo
  sed 's/^/    /' "$files/failed-$count.jsonl"
fi
if [ -s "$files/retried-$count.jsonl" ]; then
  echo
  echo "Packets resent (the first three; every unit's events: $files/events-$count.jsonl):"
  echo
  sed 's/^/    /' "$files/retried-$count.jsonl"
fi
echo
echo "Descriptor limit of the run: soft $(ulimit -Sn), hard $(ulimit -Hn). Threads and descriptors: the most seen, sampled every 50 ms."
