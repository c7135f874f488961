#!/usr/bin/env bash
# clang-tidy with the project's checks (.clang-tidy at the top of the tree: the
# naming rule of docs/NAMING.md and a few bug-finding checks) over the folders
# below, each source file that the build's compilation database holds once, in
# parallel, warnings as errors; the headers under them (the public ones under
# include/ among them) with the sources that include them. A folder joins the
# list once its names follow the rule.
#   scripts/tidy.sh [BUILD_DIR] [JOBS]
# The whole run is cut off after TIDY_TIME_LIMIT seconds (600 unless set; on
# two cores it takes under two minutes), and a file not checked by then fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
jobs=${2:-$(nproc)}
limit=${TIDY_TIME_LIMIT:-600}
# The heaviest sources first (the bindings' and the programs', which include
# the large binding and command-line headers), so that no core waits on a
# long file at the end.
folders=(python/src emulator tools src/core src/interface src/packet src/legacy src/simulation
  src/platform src/comms include)

db="$build/compile_commands.json"
[ -f "$db" ] || { echo "tidy: no $db (configure the build first)" >&2; exit 2; }
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
[ -n "$tidy" ] || { echo "tidy: clang-tidy is not installed (scripts/install-deps.sh)" >&2; exit 2; }

pattern=$(IFS='|'; echo "${folders[*]}")
# The database's files under the folders (the OS folders of other systems are
# not in it), each once, in the order of the folders.
mapfile -t files < <(python3 - "$db" "$root" "${#folders[@]}" "${folders[@]}" <<'PY'
import json, os, sys
db, root, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
folders = [os.path.join(root, folder) + os.sep for folder in sys.argv[4:4 + count]]
found = {}
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry['directory'], entry['file']))
    rank = next((n for n, folder in enumerate(folders) if path.startswith(folder)), None)
    if rank is not None:
        found[path] = rank
print('\n'.join(sorted(found, key=lambda path: (found[path], path))))
PY
)
[ ${#files[@]} -gt 0 ] || { echo "tidy: no source of ${folders[*]} in $db" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Each file's report in a file of its own, so that parallel reports do not mix;
# clang-tidy takes .clang-tidy from the tree (see there why not from the
# command line). timeout ends the clang-tidy runs with xargs.
printf '%s\n' "${files[@]}" | nl -ba -w1 -s' ' |
  timeout "$limit" xargs -P "$jobs" -L 1 bash -c '
    if "$0" -p "$1" --quiet --header-filter="^$2/($3)/" "$6" > "$4/$5.txt" 2>&1; then
      : > "$4/$5.ok"
    else
      echo "$6" > "$4/$5.failed"
    fi' "$tidy" "$build" "$root" "$pattern" "$out" 2>/dev/null || true
status=0
for ((n = 1; n <= ${#files[@]}; n++)); do
  if [ -e "$out/$n.failed" ]; then
    status=1
    # Only the findings and their context; not clang-tidy's counts of what it suppressed.
    grep -v -e '^Suppressed ' -e '^Use -header-filter' -e 'warnings\? treated as errors' \
      -e '^[0-9]* warnings\? generated' "$out/$n.txt" || true
  elif [ ! -e "$out/$n.ok" ]; then
    status=1
    echo "tidy: ${files[n - 1]} not checked within the ${limit} s of the run" >&2
  fi
done
if [ "$status" -ne 0 ]; then
  echo "tidy: clang-tidy found the above in ${folders[*]} (docs/NAMING.md)" >&2
else
  echo "tidy: ${#files[@]} files of ${folders[*]} clean"
fi
exit "$status"
