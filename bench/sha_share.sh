#!/usr/bin/env bash
# The share of SHA-256 in `bootload file-version`'s time on the 2,031,615-byte
# image as Intel HEX, ELF and raw binary (loading such a file hashes it): perf
# samples (cpu-clock) of RUNS runs of the whole process, those in the SHA-256
# code against all of the process's, kernel included. Needs perf; skipped
# without it.
# Usage: bench/sha_share.sh [BUILD_DIR] [RUNS]    (default build-bench, 40)
set -euo pipefail

build=${1:-build-bench}
runs=${2:-40}
command -v perf >/dev/null 2>&1 || { echo "sha_share.sh: no perf, skipped"; exit 0; }
bootload=$(realpath "$build/tools/bootload/bootload")
files=$build/bench-files
mkdir -p "$files"
"$build/bench/make_images" "$files" >/dev/null
data=$files/sha-share.data
# shellcheck source=bench/summary.sh
source "$(dirname "$0")/summary.sh"

echo "## Share of SHA-256 in file-version's time ($runs runs of each, perf record -e cpu-clock)"
echo
echo "| file | samples of bootload | in SHA-256 | share |"
echo "|---|---:|---:|---:|"
for ext in hex elf bin; do
  file=$(realpath "$files/image_full.$ext")
  perf record -q -e cpu-clock -F 20000 -o "$data" -- bash -c \
    "for i in \$(seq $runs); do '$bootload' --serial /dev/null --protocol packet --quiet file-version '$file' >/dev/null; done" \
    >/dev/null 2>&1 || true
  perf report -i "$data" --stdio --comm bootload --no-children --sort sym -q -g none -F sample,sym \
    2>/dev/null | awk '
      NF >= 2 { all += $1; if ($0 ~ /Sha256|BlocksPortable|BlocksShaExtensions/) sha += $1 }
      END { print all + 0, sha + 0 }' >"$files/sha-share.txt"
  read -r all sha <"$files/sha-share.txt"
  share=$(awk -v a="$all" -v s="$sha" 'BEGIN { printf "%.1f", a ? 100 * s / a : 0 }')
  echo "| image_full.$ext | $all | $sha | **$share %** |"
  summary_row "SHA-256 in file-version, image_full.$ext" "$sha samples" "all of file-version: $all samples" "$share %"
done
echo
echo "Command: \`bootload --serial /dev/null --protocol packet --quiet file-version FILE\`."
