#!/usr/bin/env bash
# Instruction counts of the cores under callgrind (steady where wall time on a
# shared machine is not): one run of each core on the benchmark input, only the
# measured function counted. Needs valgrind.
# Usage: bench/counts.sh [BUILD_DIR]    (default build-bench)
set -euo pipefail

build=${1:-build-bench}
command -v valgrind >/dev/null 2>&1 || { echo "counts.sh: no valgrind, skipped"; exit 0; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT

count() {
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect='BootloaderBench::Measured*' \
    --callgrind-out-file="$out" "$build/bench/count_cores" "$@" >/dev/null 2>&1
  awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

echo "## Instruction counts (callgrind, one run)"
echo
echo "| core | input | bytes | instructions | per byte |"
echo "|---|---|---:|---:|---:|"
row() {
  local what=$1 input=$2 bytes=$3
  shift 3
  local n
  n=$(count "$@")
  awk -v w="$what" -v i="$input" -v b="$bytes" -v n="$n" \
    'BEGIN { printf "| %s | %s | %d | %d | %.2f |\n", w, i, b, n, n / b }'
}
for size in 65536 524288 2031615; do
  chars=$("$build/bench/count_cores" linescan "$size" | awk '/characters/ { print $1 }')
  row "memchr line scan" "S-records, $size data bytes" "$chars" linescan "$size"
  row "packet loader" "S-records, $size data bytes" "$chars" packet "$size"
  row "base reader" "S-records, $size data bytes" "$chars" base "$size"
done
row "CRC-8" "2 MiB" 2097152 crc8
for chunk in 1 64 4096; do
  row "frame parser, chunks of $chunk" "256 Data frames" 2099712 parser "$chunk"
done
row "Crc16Word" "2 MiB image" 2097152 crc16
