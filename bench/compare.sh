#!/usr/bin/env bash
# Side by side on the same generated S-record files, in one run:
#  1. whole process: `bootload file-version` (packet and text loaders) against
#     `srec_cat FILE -o /dev/null -binary`, runs alternating, ratio of medians;
#  2. in process: each loader against a plain memchr line scan of the same
#     text, from the benchmark program (median of repetitions).
# Usage: bench/compare.sh [BUILD_DIR] [RUNS]    (default build-bench, 31)
set -euo pipefail

build=${1:-build-bench}
runs=${2:-31}
bootload=$build/tools/bootload/bootload
files=$build/bench-files
mkdir -p "$files"
"$build/bench/make_srecords" "$files" >/dev/null

# shellcheck source=bench/summary.sh
source "$(dirname "$0")/summary.sh"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Wall time of one command in microseconds (fork and exec included, alike for all).
time_us() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  t1=$EPOCHREALTIME
  echo $(( (${t1/./} - ${t0/./}) ))
}

echo "## Whole process: file-version against srec_cat ($runs runs each, alternating)"
echo
echo "The default \`bootload file-version FILE\` reads with the packet loader, as"
echo "\`--serial /dev/null --protocol packet\` does; \`--protocol text\` with the base reader."
echo "file-version opens no device."
echo
echo "| file | data bytes | srec_cat median ms | bootload (default) median ms | ratio | bootload packet median ms | ratio | bootload text median ms | ratio |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
have_srec_cat=1
command -v srec_cat >/dev/null 2>&1 || have_srec_cat=0
for name in srec_64k srec_512k srec_full; do
  file=$files/$name.s19
  bytes=$(case $name in srec_64k) echo 65536 ;; srec_512k) echo 524288 ;; *) echo 2031615 ;; esac)
  : >"$files/t_srec" ; : >"$files/t_sim" ; : >"$files/t_packet" ; : >"$files/t_text"
  # Warm the page cache and the binaries once.
  "$bootload" --serial /dev/null --protocol packet --quiet file-version "$file" >/dev/null 2>&1 || true
  for ((i = 0; i < runs; i++)); do
    if [ $have_srec_cat = 1 ]; then time_us srec_cat "$file" -o /dev/null -binary >>"$files/t_srec"; fi
    time_us "$bootload" --quiet file-version "$file" >>"$files/t_sim"
    time_us "$bootload" --serial /dev/null --protocol packet --quiet file-version "$file" >>"$files/t_packet"
    time_us "$bootload" --serial /dev/null --protocol text --quiet file-version "$file" >>"$files/t_text"
  done
  d=$(median <"$files/t_sim"); p=$(median <"$files/t_packet"); t=$(median <"$files/t_text")
  if [ $have_srec_cat = 1 ]; then
    s=$(median <"$files/t_srec")
    if [ $name = srec_full ]; then
      summary_row "srec_cat FILE -o /dev/null -binary against bootload file-version, 2 MB S-record file" \
        "$(awk -v v="$s" 'BEGIN { printf "%.2f ms", v / 1000 }')" \
        "$(awk -v v="$d" 'BEGIN { printf "file-version: %.2f ms", v / 1000 }')" \
        "$(awk -v a="$s" -v b="$d" 'BEGIN { printf "%.1fx", a / b }')" "≥ 8x"
    fi
    awk -v n="$name" -v b="$bytes" -v s="$s" -v d="$d" -v p="$p" -v t="$t" 'BEGIN {
      printf "| %s | %d | %.2f | %.2f | %.1fx | %.2f | %.1fx | %.2f | %.1fx |\n", n, b, s / 1000,
        d / 1000, s / d, p / 1000, s / p, t / 1000, s / t }'
  else
    awk -v n="$name" -v b="$bytes" -v d="$d" -v p="$p" -v t="$t" 'BEGIN {
      printf "| %s | %d | (no srec_cat) | %.2f | - | %.2f | - | %.2f | - |\n", n, b, d / 1000,
        p / 1000, t / 1000 }'
  fi
done
echo

if command -v hyperfine >/dev/null 2>&1; then
  echo "hyperfine on the full file (runs grouped per command, not alternating):"
  echo
  full=$files/srec_full.s19
  cmds=("$bootload --quiet file-version $full"
        "$bootload --serial /dev/null --protocol packet --quiet file-version $full"
        "$bootload --serial /dev/null --protocol text --quiet file-version $full")
  [ $have_srec_cat = 1 ] && cmds+=("srec_cat $full -o /dev/null -binary")
  if hyperfine -N --warmup 3 -r "$runs" --style basic --export-markdown "$files/hyperfine.md" \
    "${cmds[@]}" >/dev/null 2>&1; then
    sed "s|$build/tools/bootload/||; s|$files/||g" "$files/hyperfine.md"
  fi
  echo
fi

echo "## In process: loaders against a memchr line scan of the same text"
echo
out=$("$build/bench/bench_cores" --benchmark_filter='BM_(LineScan|PacketLoader|BaseReader)/' \
  --benchmark_repetitions=9 --benchmark_report_aggregates_only=true 2>/dev/null | grep '_median')
echo "| data bytes | line scan µs | packet loader µs | ratio | base reader µs | ratio |"
echo "|---:|---:|---:|---:|---:|---:|"
for size in 65536 524288 2031615; do
  awk -v size="$size" '
    function us(t, u) { return u == "ns" ? t / 1000 : (u == "us" ? t : t * 1000) }
    $1 == "BM_LineScan/" size "_median" { l = us($2, $3) }
    $1 == "BM_PacketLoader/" size "_median" { p = us($2, $3) }
    $1 == "BM_BaseReader/" size "_median" { b = us($2, $3) }
    END { printf "| %d | %.1f | %.1f | %.2fx | %.1f | %.2fx |\n", size, l, p, p / l, b, b / l }' <<<"$out"
done
