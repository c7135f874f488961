#!/usr/bin/env bash
# The optional tools of `make bench`: srec_cat (package srecord) for the
# side-by-side figures, hyperfine, and valgrind for instruction counts. Each is
# installed only when missing and when apt-get can reach it; none is required.
set -uo pipefail

want=()
command -v srec_cat >/dev/null 2>&1 || want+=(srecord)
command -v hyperfine >/dev/null 2>&1 || want+=(hyperfine)
command -v valgrind >/dev/null 2>&1 || want+=(valgrind)
[ ${#want[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo_cmd=(sudo); else
    echo "bench: not root; without ${want[*]} some figures are left out" >&2
    exit 0
  fi
fi
export DEBIAN_FRONTEND=noninteractive
available=()
for p in "${want[@]}"; do
  if apt-cache show "$p" >/dev/null 2>&1; then available+=("$p"); fi
done
if [ ${#available[@]} -ne ${#want[@]} ]; then "${sudo_cmd[@]}" apt-get update -qq || true; available=()
  for p in "${want[@]}"; do apt-cache show "$p" >/dev/null 2>&1 && available+=("$p"); done
fi
[ ${#available[@]} -eq 0 ] && exit 0
echo "bench: installing ${available[*]}"
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${available[@]}" >/dev/null ||
  echo "bench: could not install ${available[*]}; those figures are left out" >&2
exit 0
