#!/usr/bin/env bash
# Where a fleet's CPU time goes: `perf record -g` (the cpu-clock event, which
# every machine has) of one `bootload fleet` process pinned to CPUS, sending the
# 64 KiB image to N emulated UDP units on the other cores. Prints the share of
# each binary (the kernel, the tool, the C and C++ libraries), the top symbols
# by their own time, and the top call chains into the kernel's scheduler and
# locks (time with children). Needs perf; skipped without it.
# Usage: bench/fleet_profile.sh [BUILD_DIR] [COUNT] [CPUS]   (default build-bench, 256, 0,1)
set -euo pipefail

build=${1:-build-bench}
count=${2:-256}
cpus=${3:-0,1}
command -v perf >/dev/null 2>&1 || { echo "fleet_profile.sh: no perf, skipped"; exit 0; }
bootload=$(realpath "$build/tools/bootload/bootload")
unit=$build/emulator/bootload-unit
files=$build/bench-files/fleet-profile
mkdir -p "$files"
"$build/bench/make_srecords" "$build/bench-files" >/dev/null
unit_cpus=$(awk -v cpus="$cpus" -v n="$(nproc)" 'BEGIN {
  split(cpus, c, ","); for (i in c) taken[c[i]] = 1
  for (k = 0; k < n; k++) if (!(k in taken)) out = out (out == "" ? "" : ",") k
  print out }')
units_bound_s=300
ulimit -n "$(ulimit -Hn)"
# shellcheck source=bench/fleet_units.sh
source "$(dirname "$0")/fleet_units.sh"
trap stop_units EXIT

start_units "$count"
write_manifest "$build/bench-files/srec_64k.s19" >"$files/manifest.toml"
data=$files/perf.data
taskset -c "$cpus" timeout 300 perf record -e cpu-clock -F 4000 -g -o "$data" -- \
  "$bootload" fleet "$files/manifest.toml" --json --results "$files/results.jsonl" \
  >/dev/null 2>"$files/perf.log" || true
stop_units
ok=$(grep -c '"result":"ok"' "$files/results.jsonl" || true)

report() { perf report -i "$data" --stdio --comm bootload "$@" 2>/dev/null; }

echo "## Profile of bootload fleet at $count units (perf record -e cpu-clock -g, fleet on CPUs $cpus; $ok units ok)"
echo
echo "Share of each binary (own time):"
echo
echo '```'
report --no-children --sort dso -q -g none --percent-limit 0.5 | sed '/^$/d' | head -8
echo '```'
echo
echo "Top symbols (own time):"
echo
echo '```'
report --no-children --sort dso,sym -q -g none --percent-limit 1 | sed '/^$/d' | head -20
echo '```'
echo
echo "Top symbols with their callees (time with children):"
echo
echo '```'
report --children --sort sym -q -g none --percent-limit 10 | sed '/^$/d' | head -20
echo '```'
