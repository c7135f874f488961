#!/usr/bin/env bash
# The steps of the Wine end-to-end tests (tests/windows/CMakeLists.txt):
#   setup | cleanup | version LINK | slots LINK | fleet LINK | download com | cancel udp |
#   unit-exe LINK
# From the environment: WINE, WINEPREFIX, BOOTLOAD_EXE, UNIT_EXE, HOST_UNIT, HOST_TOOL,
# IMAGE, E2E_DIR.
set -euo pipefail
: "${WINE:?}" "${WINEPREFIX:?}" "${BOOTLOAD_EXE:?}" "${HOST_UNIT:?}" "${IMAGE:?}" "${E2E_DIR:?}"
# COM11: a port above COM9, which opens only by its device-namespace name.
COM=COM11
VERSION=1.4.0.2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits (bounded) for a unit's address line, e.g. "udp: 127.0.0.1:4000".
address_of() {
  local file=$1 kind=$2
  for _ in $(seq 100); do
    if grep -q "^$kind: " "$file" 2>/dev/null; then
      sed -n "s/^$kind: //p" "$file" | head -n 1
      return 0
    fi
    sleep 0.05
  done
  fail "no '$kind:' line from the unit in $file"
}

start_unit() {
  local link=$1
  shift
  "$HOST_UNIT" "$@" --bootloader-version "$VERSION" --state "$E2E_DIR/$link.json" --exit-after-s 280 \
    > "$E2E_DIR/$link.out" 2>&1 &
  echo $! > "$E2E_DIR/$link.pid"
}

stop_pid_file() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  rm -f "$file"
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

device_of() {
  case $1 in
    udp) echo "--udp $(cat "$E2E_DIR/udp.address")" ;;
    tcp) echo "--tcp $(cat "$E2E_DIR/tcp.address")" ;;
    com) echo "--serial $COM" ;;
    *) fail "unknown link $1" ;;
  esac
}

# bootload.exe under Wine, bounded; its output in $E2E_DIR/last.{out,err}.
bootload() {
  local status=0
  timeout 60 "$WINE" "$BOOTLOAD_EXE" "$@" > "$E2E_DIR/last.out" 2> "$E2E_DIR/last.err" || status=$?
  return $status
}

# A path as a Windows program names it: drive Z: (Wine's root) and backslashes.
winepath_of() {
  local path=${1//\//\\}
  echo "Z:$path"
}
winepath_image() { winepath_of "$IMAGE"; }

# The SHA-256 of the bytes that an S-record file's data records hold, in
# address order from the lowest (perl is part of every Debian system).
image_sha256() {
  perl -ne '
    next unless /^S([123])([0-9A-Fa-f]{2})([0-9A-Fa-f]+)/;
    my ($t, $n, $rest) = ($1, hex $2, $3);
    my $w = 1 + $t;
    my $addr = hex substr($rest, 0, 2 * $w);
    my $data = pack("H*", substr($rest, 2 * $w, 2 * ($n - $w - 1)));
    $img{$addr} = $data;
    END {
      my ($out, $next) = ("", undef);
      for my $k (sort { $a <=> $b } keys %img) {
        die "gap at $k\n" if defined $next && $k != $next;
        $out .= $img{$k};
        $next = $k + length $img{$k};
      }
      print $out;
    }' "$1" | sha256sum | cut -d " " -f 1
}

case ${1:-} in
  setup)
    rm -rf "$E2E_DIR"
    mkdir -p "$E2E_DIR"
    start_unit udp --udp 0
    start_unit tcp --tcp 0
    start_unit com --pty
    address_of "$E2E_DIR/udp.out" udp > "$E2E_DIR/udp.address"
    address_of "$E2E_DIR/tcp.out" tcp > "$E2E_DIR/tcp.address"
    slave=$(address_of "$E2E_DIR/com.out" pty)
    # The pty pair's host end: socat's pty, bridged to the unit's pty; Wine's
    # COM11 is a link to it in the prefix's dosdevices.
    socat PTY,rawer,link="$E2E_DIR/com-host" "$slave",rawer > "$E2E_DIR/socat.out" 2>&1 &
    echo $! > "$E2E_DIR/socat.pid"
    for _ in $(seq 100); do
      [ -e "$E2E_DIR/com-host" ] && break
      sleep 0.05
    done
    [ -e "$E2E_DIR/com-host" ] || fail "socat made no pty"
    ln -sfn "$(readlink -f "$E2E_DIR/com-host")" "$WINEPREFIX/dosdevices/com11"
    ;;
  cleanup)
    rm -f "$WINEPREFIX/dosdevices/com11"
    stop_pid_file "$E2E_DIR/socat.pid"
    for link in udp tcp com; do stop_pid_file "$E2E_DIR/$link.pid"; done
    ;;
  version)
    # shellcheck disable=SC2046
    bootload $(device_of "$2") --quiet info || fail "info over $2: exit $? $(cat "$E2E_DIR/last.err")"
    grep -q "^bootloader: Bootloader firmware version 1-4-0-2" "$E2E_DIR/last.out" ||
      fail "info over $2: $(cat "$E2E_DIR/last.out")"
    ;;
  fleet)
    # The fleet's results file on Windows: the CSV header, then each unit's row
    # on the disk as the unit ends; and the tool's versions.
    bootload --version || fail "--version: exit $? $(cat "$E2E_DIR/last.err")"
    grep -q "^bootload [0-9]" "$E2E_DIR/last.out" || fail "--version: $(cat "$E2E_DIR/last.out")"
    manifest="$E2E_DIR/fleet-$2.toml" results="$E2E_DIR/fleet-$2.csv"
    printf '[[unit]]\nid = "w1"\ndevice = "%s:%s"\noperation = "info"\n' "$2" \
      "$(cat "$E2E_DIR/$2.address")" > "$manifest"
    bootload fleet "$(winepath_of "$manifest")" --json --results "$(winepath_of "$results")" ||
      fail "fleet over $2: exit $? $(cat "$E2E_DIR/last.err")"
    head -n 1 "$results" | grep -q '^unit,device,identity,' || fail "results: $(cat "$results")"
    grep -q "^w1,$2:.*,info,.*,ok,ok," "$results" || fail "results: $(cat "$results")"
    ;;
  slots)
    # shellcheck disable=SC2046
    bootload $(device_of "$2") --json slots || fail "slots over $2: exit $? $(cat "$E2E_DIR/last.err")"
    grep -q '"ok":true' "$E2E_DIR/last.out" || fail "slots over $2: $(cat "$E2E_DIR/last.out")"
    [ "$(grep -o '"slot":' "$E2E_DIR/last.out" | wc -l)" -eq 4 ] ||
      fail "slots over $2: not 4 slots: $(cat "$E2E_DIR/last.out")"
    ;;
  download)
    # At 115200 bit/s after the speed change; the image goes byte for byte into slot 1.
    # shellcheck disable=SC2046
    bootload $(device_of "$2") --baud 115200 --quiet download 1 "$(winepath_image)" ||
      fail "download over $2: exit $? $(cat "$E2E_DIR/last.err")"
    stop_pid_file "$E2E_DIR/$2.pid"
    expected=$(image_sha256 "$IMAGE") || fail "cannot read $IMAGE"
    grep -q '"baudRate": 115200' "$E2E_DIR/$2.json" || fail "the unit did not change speed"
    grep -q "{\"slot\": 1, \"programmed\": true, \"receivedBytes\": [0-9]*, \"length\": [0-9]*, \"sha256\": \"$expected\"}" \
      "$E2E_DIR/$2.json" || fail "slot 1 does not hold the image: $(cat "$E2E_DIR/$2.json")"
    grep -q '"failedChecks": \[\]' "$E2E_DIR/$2.json" || fail "the unit failed checks"
    ;;
  cancel)
    # Ctrl-C (Wine turns SIGINT into a console control event) during the
    # transfer: the tool cancels, and ends with 130 and the reason.
    # shellcheck disable=SC2046
    timeout 60 "$WINE" "$BOOTLOAD_EXE" $(device_of "$2") --json download 2 "$IMAGE" \
      > "$E2E_DIR/cancel.out" 2> "$E2E_DIR/cancel.err" &
    wine_pid=$!
    for _ in $(seq 200); do
      grep -q "^progress" "$E2E_DIR/cancel.err" 2>/dev/null && break
      sleep 0.05
    done
    # The program itself is the child of timeout (Wine's loader runs in it).
    program=$(pgrep -P "$wine_pid" | head -n 1)
    [ -n "$program" ] || fail "no bootload.exe to interrupt"
    kill -INT "$program"
    status=0
    wait "$wine_pid" || status=$?
    [ "$status" -eq 130 ] || fail "cancel over $2: exit $status $(cat "$E2E_DIR/cancel.err")"
    grep -q '"reason":"cancelled"' "$E2E_DIR/cancel.out" || fail "cancel: $(cat "$E2E_DIR/cancel.out")"
    ;;
  unit-exe)
    # bootload-unit.exe under Wine serves UDP or TCP; the Linux tool downloads into it.
    : "${UNIT_EXE:?}" "${HOST_TOOL:?}"
    # Its own folder: the fixture's setup may clear E2E_DIR meanwhile.
    dir="$E2E_DIR.unit-exe-$2"
    mkdir -p "$dir"
    out="$dir/unit.out"
    timeout 60 "$WINE" "$UNIT_EXE" "--$2" 0 --bootloader-version "$VERSION" --exit-after-s 30 > "$out" 2>&1 &
    unit_pid=$!
    address=$(address_of "$out" "$2" | tr -d '\r')
    status=0
    timeout 30 "$HOST_TOOL" "--$2" "$address" --quiet --baud 115200 download 1 "$IMAGE" \
      > "$dir/tool.out" 2>&1 || status=$?
    program=$(pgrep -P "$unit_pid" | head -n 1)
    [ -z "$program" ] || kill -INT "$program"
    wait "$unit_pid" || true
    [ "$status" -eq 0 ] || fail "download into bootload-unit.exe over $2: exit $status $(cat "$dir/tool.out")"
    grep -q "^1     \*    81920 " "$dir/tool.out" || fail "slot table: $(cat "$dir/tool.out")"
    ;;
  *)
    fail "usage: $0 setup|cleanup|version LINK|slots LINK|fleet LINK|download com|cancel udp|unit-exe LINK"
    ;;
esac
