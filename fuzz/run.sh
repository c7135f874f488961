#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz (clang, libFuzzer, ASan and UBSan) and
# runs each for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>/. Fails on the first finding (crash, sanitizer report,
# broken invariant, hang, memory blow-up); the input is kept under
# build-fuzz/findings/.
#
#   fuzz/run.sh [SECONDS]   seconds per target, 60 at most (default 60)
#
# New inputs that the fuzzers find go to build-fuzz/corpus/<target>/, not into
# the committed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-60}
if ! [[ "$SECONDS_EACH" =~ ^[0-9]+$ ]] || [ "$SECONDS_EACH" -lt 1 ]; then
  echo "usage: fuzz/run.sh [SECONDS], 1 to 60" >&2
  exit 2
fi
if [ "$SECONDS_EACH" -gt 60 ]; then SECONDS_EACH=60; fi
JOBS=${JOBS:-3}
BUILD=build-fuzz

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DBOOTLOADER_BUILD_FUZZ=ON -DBOOTLOADER_BUILD_TESTS=OFF -DBOOTLOADER_WERROR=ON >/dev/null
targets=(fuzz_image_loader fuzz_version_scan fuzz_srecord_reader fuzz_frame_parser
         fuzz_intel_hex fuzz_elf_reader fuzz_binary_reader fuzz_srecord_image fuzz_image_check
         fuzz_slot_table fuzz_legacy_answers fuzz_packet_unit fuzz_text_unit)
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"

mkdir -p "$BUILD/findings"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
total_runs=0
for target in "${targets[@]}"; do
  work="$BUILD/corpus/$target"
  mkdir -p "$work"
  log="$BUILD/findings/$target.log"
  if ! "$BUILD/fuzz/$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$BUILD/findings/$target-" \
      "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $target FOUND A PROBLEM; input under $BUILD/findings/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$work" -type f | wc -l)
  total_runs=$((total_runs + ${runs:-0}))
  printf 'fuzz: %-22s %10s runs in %3s s, %5s inputs in its corpus\n' \
    "$target" "${runs:-?}" "$SECONDS_EACH" "$corpus"
done
echo "fuzz: ${#targets[@]} targets, $total_runs runs, no finding"
