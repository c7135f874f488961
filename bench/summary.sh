# Sourced by the benchmark scripts: one figure against its yardstick, appended
# as a table row to $BENCH_SUMMARY when it is set (bench/run_all.sh sets it).
# Usage: summary_row FIGURE MEASURED YARDSTICK RATIO [GOAL]
summary_row() {
  [ -n "${BENCH_SUMMARY:-}" ] || return 0
  printf '| %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "${5:-}" >>"$BENCH_SUMMARY"
}
