#!/usr/bin/env bash
# scripts/install-deps.sh against a stand-in apt-get (on PATH, with dpkg-query,
# id and sleep): apt-get update fails as while another apt holds its lock. The
# script must give apt a lock wait, retry update a bounded number of times, and
# then fail with a clear message; once update works it installs. No real apt,
# no real waiting.
set -euo pipefail
SCRIPT=$1
FAKE=$(mktemp -d)
trap 'rm -rf "$FAKE"' EXIT
cat > "$FAKE/dpkg-query" <<'X'
#!/bin/sh
exit 1
X
cat > "$FAKE/id" <<'X'
#!/bin/sh
echo 0
X
cat > "$FAKE/sleep" <<'X'
#!/bin/sh
exit 0
X
# Fails `update` until the counter file reaches $UPDATE_FAILS.
cat > "$FAKE/apt-get" <<'X'
#!/bin/sh
echo "$*" >> "$FAKE_DIR/calls"
case "$*" in
  *Lock::Timeout=*) ;;
  *) echo "no lock wait given" >&2; exit 100 ;;
esac
case "$*" in
  *update*)
    n=$(cat "$FAKE_DIR/updates" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > "$FAKE_DIR/updates"
    [ "$n" -gt "$UPDATE_FAILS" ] || { echo "E: Could not get lock /var/lib/apt/lists/lock" >&2; exit 100; } ;;
esac
exit 0
X
chmod +x "$FAKE"/*
export FAKE_DIR=$FAKE

run() {  # UPDATE_FAILS -> exit code of the script, its stderr in $FAKE/err
  rm -f "$FAKE/calls" "$FAKE/updates"
  local rc=0
  UPDATE_FAILS=$1 PATH="$FAKE:$PATH" bash "$SCRIPT" > /dev/null 2> "$FAKE/err" || rc=$?
  echo "$rc"
}

status=0
# update fails always: 3 tries, then a clear error, no install.
rc=$(run 99)
[ "$rc" -eq 1 ] || { echo "lock held: exit $rc, not 1"; status=1; }
grep -q "apt-get update failed 3 times" "$FAKE/err" || { echo "lock held: no clear message"; cat "$FAKE/err"; status=1; }
[ "$(grep -c update "$FAKE/calls")" -eq 3 ] || { echo "lock held: not 3 update attempts"; status=1; }
! grep -q install "$FAKE/calls" || { echo "lock held: installed anyway"; status=1; }
# the lock is freed after the first try: installs.
rc=$(run 1)
[ "$rc" -eq 0 ] || { echo "lock freed: exit $rc"; cat "$FAKE/err"; status=1; }
grep -q "install -y" "$FAKE/calls" || { echo "lock freed: nothing installed"; status=1; }
exit $status
