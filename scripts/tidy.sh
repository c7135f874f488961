#!/usr/bin/env bash
# clang-tidy with the project's checks (docs/clang-tidy.yaml: the naming rule
# of docs/NAMING.md and a few bug-finding checks) over the folders below, each
# source file that the build's compilation database holds once, in parallel,
# warnings as errors. A folder joins the list once its names follow the rule.
#   scripts/tidy.sh [BUILD_DIR] [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
jobs=${2:-$(nproc)}
folders=(tools emulator)

db="$build/compile_commands.json"
[ -f "$db" ] || { echo "tidy: no $db (configure the build first)" >&2; exit 2; }
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
[ -n "$tidy" ] || { echo "tidy: clang-tidy is not installed (scripts/install-deps.sh)" >&2; exit 2; }

pattern=$(IFS='|'; echo "${folders[*]}")
# The database's files under the folders (the OS folders of other systems are
# not in it), each once.
mapfile -t files < <(python3 - "$db" "$root" "$pattern" <<'PY'
import json, os, re, sys
db, root, pattern = sys.argv[1:4]
wanted = re.compile(r'^' + re.escape(root) + r'/(' + pattern + r')/')
seen = []
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry['directory'], entry['file']))
    if wanted.match(path) and path not in seen:
        seen.append(path)
print('\n'.join(sorted(seen)))
PY
)
[ ${#files[@]} -gt 0 ] || { echo "tidy: no source of ${folders[*]} in $db" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Each file's report in a file of its own, so that parallel reports do not mix.
printf '%s\n' "${files[@]}" | nl -ba -w1 -s' ' |
  xargs -P "$jobs" -L 1 bash -c '
    if ! "$0" -p "$1" --config-file="$2/docs/clang-tidy.yaml" --quiet \
         --header-filter="^$2/($3)/" "$6" > "$4/$5.txt" 2>&1; then
      echo "$6" > "$4/$5.failed"
    fi' "$tidy" "$build" "$root" "$pattern" "$out" 2>/dev/null || true
status=0
for failed in "$out"/*.failed; do
  [ -e "$failed" ] || continue
  status=1
  # Only the findings and their context; not clang-tidy's counts of what it suppressed.
  grep -v -e '^Suppressed ' -e '^Use -header-filter' -e 'warnings\? treated as errors' \
    -e '^[0-9]* warnings\? generated' "${failed%.failed}.txt" || true
done
if [ "$status" -ne 0 ]; then
  echo "tidy: clang-tidy found the above in ${folders[*]} (docs/NAMING.md)" >&2
else
  echo "tidy: ${#files[@]} files of ${folders[*]} clean"
fi
exit "$status"
