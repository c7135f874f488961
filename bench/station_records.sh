#!/usr/bin/env bash
# The cost of recording: a fleet of 64 emulated units on UDP, each running
# info (one version query), timed without --results, into an SQLite file and
# into a PostgreSQL server started here (as the tests start it); the extra
# time of a run divided by its 64 attempts is the cost of one record.
#   bench/station_records.sh BUILD [RUNS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
tool=$build/tools/bootload/bootload
unit=$build/emulator/bootload-unit
work=$(mktemp -d)
pg_pid=
cleanup() {
  [ -n "$pg_pid" ] && kill -INT "$pg_pid" 2>/dev/null && wait "$pg_pid" 2>/dev/null || true
  [ -n "${unit_pid:-}" ] && kill "$unit_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
units=64
timeout 600 "$unit" --udp 0 --count $units --exit-after-s 600 > "$work/units.txt" &
unit_pid=$!
while [ "$(wc -l < "$work/units.txt")" -lt $units ]; do sleep 0.1; done
{
  i=0
  while read -r _ address; do
    printf '[[unit]]\nid = "u%d"\ndevice = "udp:%s"\noperation = "info"\n' $i "$address"
    i=$((i + 1))
  done < "$work/units.txt"
} > "$work/line.toml"

# The server: as nobody when this runs as root, on a free loopback port.
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
as=()
if [ "$(id -u)" -eq 0 ]; then
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  chown nobody "$work"
fi
echo "bench-password" > "$work/pw"
chmod 644 "$work/pw"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work" && "${as[@]}" "$bin/initdb" -D "$work/pg" -U bootload --auth=scram-sha-256 \
  --pwfile="$work/pw" --no-sync > "$work/initdb.log" 2>&1)
(cd "$work" && exec "${as[@]}" timeout 600 "$bin/postgres" -D "$work/pg" -p "$port" -k "$work" \
  -c listen_addresses=127.0.0.1 > "$work/pg.log" 2>&1) &
pg_pid=$!
until (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; do sleep 0.1; done
url="postgresql://bootload@127.0.0.1:$port/postgres"

# Median wall time of RUNS fleet runs, in ms.
median_ms() {
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$tool" fleet "$work/line.toml" --json "$@" > /dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}
# One run each first: the schema made, the caches warm.
"$tool" fleet "$work/line.toml" --json --results "$work/s.db" > /dev/null 2>&1
"$tool" fleet "$work/line.toml" --json --results "$url" --results-password-file "$work/pw" > /dev/null 2>&1
none=$(median_ms)
sqlite=$(median_ms --results "$work/s.db")
pg=$(median_ms --results "$url" --results-password-file "$work/pw")
echo "fleet of $units units (info), median of $runs runs:"
echo "  without --results  ${none} ms"
awk -v n="$none" -v s="$sqlite" -v p="$pg" -v u=$units 'BEGIN {
  printf "  SQLite             %d ms  (%.2f ms per attempt)\n", s, (s - n) / u;
  printf "  PostgreSQL         %d ms  (%.2f ms per attempt)\n", p, (p - n) / u }'
