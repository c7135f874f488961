#!/usr/bin/env bash
# Whole processes on the 2,031,615-byte S-record file, runs alternating, ratio
# of medians (fork and exec included alike):
#  - `bootload file-version` (the packet loader) against `line_scan`, the floor:
#    the file read once into a buffer and its lines found with memchr;
#  - `bootload check` against that `file-version`;
#  - `file-version` and `check` of the same image as Intel HEX, ELF and binary.
# Then the peak resident size of each command (one run under /usr/bin/time).
# Usage: bench/process_floor.sh [BUILD_DIR] [RUNS]    (default build-bench, 31)
set -euo pipefail

build=${1:-build-bench}
runs=${2:-31}
bootload=$build/tools/bootload/bootload
scan=$build/bench/line_scan
files=$build/bench-files
mkdir -p "$files"
"$build/bench/make_srecords" "$files" >/dev/null
"$build/bench/make_images" "$files" >/dev/null
srec=$files/srec_full.s19
# file-version opens no device; the packet variant reads with its own loader.
tool=("$bootload" --serial /dev/null --protocol packet --quiet)

# shellcheck source=bench/summary.sh
source "$(dirname "$0")/summary.sh"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

time_us() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  t1=$EPOCHREALTIME
  echo $(( ${t1/./} - ${t0/./} ))
}

# Times the commands given as function names, alternating, $runs times each;
# prints the median of each in µs, one a line.
alternate() {
  local name i
  for name in "$@"; do : >"$files/t_$name"; "$name" >/dev/null 2>&1 || true; done
  for ((i = 0; i < runs; i++)); do
    for name in "$@"; do time_us "$name" >>"$files/t_$name"; done
  done
  for name in "$@"; do median <"$files/t_$name"; done
}

# Peak resident size in KiB of one run of the command given as a function name.
wrap=()
peak_kib() {
  wrap=(/usr/bin/time -f '%M' -o "$files/rss.txt")
  "$1" >/dev/null 2>&1 || true
  wrap=()
  cat "$files/rss.txt"
}

echo "## Whole process against the floor ($runs runs each, alternating, medians)"
echo
echo "| file | command | median ms | yardstick | its median ms | ratio | peak RSS KiB |"
echo "|---|---|---:|---|---:|---:|---:|"
file=$srec
c_scan() { "${wrap[@]}" "$scan" "$file"; }
c_fv() { "${wrap[@]}" "${tool[@]}" file-version "$file"; }
c_check() { "${wrap[@]}" "${tool[@]}" check "$file"; }
mapfile -t m < <(alternate c_scan c_fv c_check)
r_scan=$(peak_kib c_scan); r_fv=$(peak_kib c_fv); r_check=$(peak_kib c_check)
awk -v s="${m[0]}" -v f="${m[1]}" -v c="${m[2]}" -v rs="$r_scan" -v rf="$r_fv" -v rc="$r_check" 'BEGIN {
  printf "| srec_full.s19 | line_scan (the floor) | %.2f | | | | %d |\n", s / 1000, rs
  printf "| srec_full.s19 | bootload file-version | %.2f | line_scan | %.2f | **%.2fx** | %d |\n", f / 1000, s / 1000, f / s, rf
  printf "| srec_full.s19 | bootload check | %.2f | file-version | %.2f | **%.2fx** | %d |\n", c / 1000, f / 1000, c / f, rc }'
summary_row "bootload file-version, 2 MB S-record file, whole process" "$(awk -v v="${m[1]}" 'BEGIN { printf "%.2f ms", v / 1000 }')" \
  "$(awk -v v="${m[0]}" 'BEGIN { printf "line_scan: %.2f ms", v / 1000 }')" "$(awk -v a="${m[1]}" -v b="${m[0]}" 'BEGIN { printf "%.2fx", a / b }')" "≤ 2.5x"
summary_row "bootload check, 2 MB S-record file, whole process" "$(awk -v v="${m[2]}" 'BEGIN { printf "%.2f ms", v / 1000 }')" \
  "$(awk -v v="${m[1]}" 'BEGIN { printf "file-version: %.2f ms", v / 1000 }')" "$(awk -v a="${m[2]}" -v b="${m[1]}" 'BEGIN { printf "%.2fx", a / b }')" "≤ 3x"
summary_row "bootload file-version, peak RSS" "$r_fv KiB" "line_scan: $r_scan KiB" "$(awk -v a="$r_fv" -v b="$r_scan" 'BEGIN { printf "%.2fx", a / b }')"
for ext in hex elf bin; do
  file=$files/image_full.$ext
  mapfile -t m < <(alternate c_fv c_check)
  r_fv=$(peak_kib c_fv); r_check=$(peak_kib c_check)
  awk -v n="image_full.$ext" -v f="${m[0]}" -v c="${m[1]}" -v rf="$r_fv" -v rc="$r_check" 'BEGIN {
    printf "| %s | bootload file-version | %.2f | | | | %d |\n", n, f / 1000, rf
    printf "| %s | bootload check | %.2f | file-version | %.2f | %.2fx | %d |\n", n, c / 1000, f / 1000, c / f, rc }'
done
echo
echo "Commands: \`line_scan FILE\`, \`bootload --serial /dev/null --protocol packet --quiet file-version FILE\`, the same with \`check FILE\`."
