# Sourced by the fleet benchmarks: emulated packet units on UDP loopback, served
# by one bootload-unit process, and the manifest that sends them all one image.
# Needs: $unit (the bootload-unit program), $files (a folder). Optional:
# $unit_cpus (taskset list for the units), $units_bound_s (their time bound).

unit_pid=
stop_units() {
  if [ -n "$unit_pid" ]; then
    kill "$unit_pid" 2>/dev/null || true
    wait "$unit_pid" 2>/dev/null || true
  fi
  unit_pid=
}

# Starts N units; their ports go to $files/ports, one a line.
start_units() {
  local n=$1
  local pin=()
  [ -n "${unit_cpus:-}" ] && pin=(taskset -c "$unit_cpus")
  "${pin[@]}" "$unit" --protocol packet --udp 0 --count "$n" --exit-after-s "${units_bound_s:-900}" \
    >"$files/units.log" 2>&1 &
  unit_pid=$!
  for _ in $(seq 300); do
    [ "$(grep -c '^udp: ' "$files/units.log" || true)" -ge "$n" ] && break
    sleep 0.1
  done
  sed -n 's/^udp: //p' "$files/units.log" >"$files/ports"
  [ "$(wc -l <"$files/ports")" -eq "$n" ] || { echo "bootload-unit gave no ports" >&2; exit 1; }
}

# The manifest of every unit in $files/ports, each sent IMAGE into slot 0.
write_manifest() {
  local image=$1 i=0 port
  echo "[defaults]"
  echo "image = \"$(realpath "$image")\""
  echo "slot = 0"
  while read -r port; do
    echo "[[unit]]"
    echo "id = \"u$i\""
    echo "device = \"udp:$port\""
    i=$((i + 1))
  done <"$files/ports"
}
