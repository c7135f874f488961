#!/usr/bin/env bash
# Soak: N back-to-back downloads with the bootload tool into an emulated packet
# unit on UDP (bootload-unit) that drops 1 % of its answers. Reports how many
# downloads succeeded and how many failed cleanly (the tool said so), with the
# cause of each failure (the tool's error and its last status texts), then
# checks the unit's state (--state): a slot whose last download succeeded holds
# exactly that image, and no slot table entry names an image that the slot
# does not hold, unless the host reported that slot's last download as failed.
#
#   scripts/soak.sh [N] [BUILD] [SEED]
#     N downloads (default 200; CI runs 20), tools from BUILD (default build),
#     SEED for the unit's choice of dropped answers (default 7)
set -euo pipefail
cd "$(dirname "$0")/.."

N=${1:-200}
BUILD=${2:-build}
SEED=${3:-7}
TOOL="$BUILD/tools/bootload/bootload"
UNIT="$BUILD/emulator/bootload-unit"
[ -x "$TOOL" ] && [ -x "$UNIT" ] || { echo "soak: build first (make build)" >&2; exit 2; }

WORK=$(mktemp -d)
UNIT_PID=""
cleanup() {
  if [ -n "$UNIT_PID" ] && kill -0 "$UNIT_PID" 2>/dev/null; then kill -TERM "$UNIT_PID"; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Image i: 3000 + 37 i bytes, a pattern of its own, "@(#)Soak image i;" at 16.
make_image() {
  local i=$1 n=$((3000 + 37 * $1))
  LC_ALL=C awk -v i="$i" -v n="$n" -v bin="$WORK/image$i.bin" -v srec="$WORK/image$i.s19" '
    function hex2(v) { return sprintf("%02X", v) }
    BEGIN {
      text = sprintf("@(#)Soak image %d;", i)
      for (k = 0; k < n; k++) b[k] = (k * 7 + i * 13) % 256
      for (k = 0; k < length(text); k++) {
        for (c = 32; c < 127; c++) if (sprintf("%c", c) == substr(text, k + 1, 1)) break
        b[16 + k] = c
      }
      for (k = 0; k < n; k++) printf "%c", b[k] > bin
      print "S00600004844521B" > srec
      for (a = 0; a < n; a += 32) {
        len = (n - a < 32) ? n - a : 32
        count = len + 4
        sum = count + int(a / 65536) + int(a / 256) % 256 + a % 256
        line = "S2" hex2(count) hex2(int(a / 65536)) hex2(int(a / 256) % 256) hex2(a % 256)
        for (k = 0; k < len; k++) { line = line hex2(b[a + k]); sum += b[a + k] }
        print line hex2(255 - sum % 256) > srec
      }
      print "S804000000FB" > srec
    }'
  sha256sum "$WORK/image$i.bin" | cut -d' ' -f1 > "$WORK/image$i.sha"
}

"$UNIT" --protocol packet --udp 0 --slots 2 --drop-answers 1% --seed "$SEED" \
  --state "$WORK/state.json" --exit-after-s 36000 > "$WORK/unit.out" 2>&1 &
UNIT_PID=$!
for _ in $(seq 50); do grep -q '^udp: ' "$WORK/unit.out" 2>/dev/null && break; sleep 0.1; done
ADDRESS=$(sed -n 's/^udp: //p' "$WORK/unit.out")
[ -n "$ADDRESS" ] || { echo "soak: the unit did not start" >&2; cat "$WORK/unit.out" >&2; exit 1; }

ok=0
failed=0
declare -A last_ok  # slot -> image of its last download, "" after a failed one
declare -A last_failed
start=$(date +%s)
for i in $(seq 0 $((N - 1))); do
  make_image "$i"
  slot=$((i % 2))
  if "$TOOL" --udp "$ADDRESS" --quiet --json download "$slot" "$WORK/image$i.s19" \
    > "$WORK/tool.json" 2> "$WORK/tool.err"; then
    ok=$((ok + 1))
    last_ok[$slot]=$i
    last_failed[$slot]=""
  else
    rc=$?
    # A clean failure is a status of an operation that failed (ExitCodes.h):
    # 1, unit-rejected 5 or no-answer 6; anything else is a fault of the run.
    if [ "$rc" -ne 1 ] && [ "$rc" -ne 5 ] && [ "$rc" -ne 6 ]; then
      echo "soak: download $i ended with exit code $rc, not a clean failure" >&2
      cat "$WORK/tool.err" "$WORK/tool.json" >&2
      exit 1
    fi
    failed=$((failed + 1))
    # The cause: the tool's error line and the status texts of the download.
    echo "soak: download $i (slot $slot) failed: $(grep -h 'error' "$WORK/tool.err" | tr '\n' ' ')"
    echo "soak:   status: $(sed -n 's/.*"status":\(\[.*\]\),"progress".*/\1/p' "$WORK/tool.json")"
    echo "soak:   progress, last values: $(sed -n 's/.*"progress":\[\([^]]*\)\].*/\1/p' "$WORK/tool.json" |
      tr ',' '\n' | tail -n 5 | paste -sd, -)"
    last_failed[$slot]=$i
  fi
done
elapsed=$(( $(date +%s) - start ))

kill -TERM "$UNIT_PID"
wait "$UNIT_PID" || true
UNIT_PID=""

# One line per slot-table entry and per slot image in the state.
bad=0
for slot in 0 1; do
  name=$(grep -o "{\"slot\": $slot, \"nAppLength\"[^}]*}" "$WORK/state.json" |
    sed -n 's/.*"szAppName": "Soak image \([0-9]*\);.*/\1/p')
  sha=$(grep -o "{\"slot\": $slot, \"programmed\"[^}]*}" "$WORK/state.json" | sed -n 's/.*"sha256": "\([0-9a-f]*\)".*/\1/p')
  if [ -n "${last_failed[$slot]:-}" ]; then
    f=${last_failed[$slot]}
    # A failure reported after the unit took the whole image and its entry
    # (a lost last acknowledgement) shows here.
    if [ "$name" = "$f" ] && [ "$sha" = "$(cat "$WORK/image$f.sha")" ]; then
      echo "soak: slot $slot: its last download (image $f) was reported failed, yet the unit holds it and names it"
    else
      echo "soak: slot $slot: its last download (image $f) was reported failed"
    fi
    continue
  fi
  if [ -z "${last_ok[$slot]:-}" ]; then continue; fi
  want=${last_ok[$slot]}
  if [ "$name" != "$want" ]; then
    echo "soak: slot $slot: table names image '${name}', the last download reported image $want" >&2
    bad=$((bad + 1))
  elif [ "$sha" != "$(cat "$WORK/image$want.sha")" ]; then
    echo "soak: slot $slot: holds other bytes than image $want, which was reported downloaded" >&2
    bad=$((bad + 1))
  else
    echo "soak: slot $slot holds image $want, as reported"
  fi
done
checks=$(grep -c '"check"' "$WORK/state.json" || true)
echo "soak: $N downloads in ${elapsed} s: $ok succeeded, $failed failed cleanly; unit checks failed: $checks; slots wrong: $bad"
[ "$bad" -eq 0 ]
