#!/usr/bin/env bash
# Every benchmark of `make bench` in one run, each bounded in time, then every
# figure against its yardstick in one table (the rows that each part appends
# to $BENCH_SUMMARY). A part that fails or runs out of time is named and the
# run goes on.
# Usage: bench/run_all.sh [BUILD_DIR]    (default build-bench)
set -uo pipefail

build=${1:-build-bench}
here=$(dirname "$0")
export BENCH_SUMMARY=$build/bench-files/summary.md
mkdir -p "$build/bench-files"
: >"$BENCH_SUMMARY"
json=$build/bench-files
failed=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

run_part() {
  local bound=$1 name=$2
  shift 2
  echo
  timeout "$bound" "$@"
  local rc=$?
  [ $rc -eq 0 ] || failed+=("$name (exit $rc)")
}

gbench=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_out_format=json)
run_part 300 bench_cores "$build/bench/bench_cores" "${gbench[@]}" --benchmark_out="$json/bench_cores.json"
run_part 300 bench_images "$build/bench/bench_images" "${gbench[@]}" --benchmark_out="$json/bench_images.json"
run_part 120 sha-ratios python3 "$here/gbench_ratios.py" "$json/bench_cores.json" "$json/bench_images.json"
run_part 600 compare.sh bash "$here/compare.sh" "$build"
run_part 300 process_floor.sh bash "$here/process_floor.sh" "$build"
run_part 300 sha_share.sh bash "$here/sha_share.sh" "$build"
if [ -x "$build/bench/bench_link" ]; then run_part 300 bench_link "$build/bench/bench_link"; fi
if [ -x "$build/bench/bench_line_speed" ]; then
  run_part 120 bench_line_speed "$build/bench/bench_line_speed" "$build/emulator/bootload-unit" \
    "$build/bench/line_relay"
fi
if [ -x "$build/emulator/bootload-unit" ]; then
  run_part 300 rss.sh bash "$here/rss.sh" "$build"
  run_part 900 fleet.sh bash "$here/fleet.sh" "$build"
  run_part 900 fleet_scale.sh bash "$here/fleet_scale.sh" "$build" 1024 pinned
  run_part 900 fleet_scale.sh bash "$here/fleet_scale.sh" "$build" 1024 shared
  run_part 900 fleet_scale.sh bash "$here/fleet_scale.sh" "$build" 4096 pinned
  run_part 300 fleet_profile.sh bash "$here/fleet_profile.sh" "$build" 256
fi

echo
echo "## Every figure against its yardstick ($(date -u +%Y-%m-%d), $(nproc) cores, load average $load_before before the run)"
echo
echo "| figure | measured | yardstick | ratio | goal |"
echo "|---|---:|---|---:|---|"
cat "$BENCH_SUMMARY"
if [ ${#failed[@]} -gt 0 ]; then
  echo
  echo "Parts that failed or ran out of time: ${failed[*]}"
  exit 1
fi
