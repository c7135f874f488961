#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the tools need,
# only when some are missing. Needs root (or sudo) when it has to install.
# With --windows: the Windows cross build and its tests under Wine instead
# (scripts/install-windows-deps.sh).
set -euo pipefail

# The Python package is built and installed by pip with setuptools and tested
# in a venv (python3-pip, -venv, -setuptools, -wheel; python3-wheel-whl is the
# wheel package as a file, which setup.py takes in an interpreter without it,
# such as a venv's), and its stubs are checked by python3-mypy.
packages=(cmake ninja-build g++ clang clang-tidy libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev libtomlplusplus-dev make pkg-config help2man doxygen
          pybind11-dev python3-pybind11 python3-dev python3-pytest python3-pytest-xdist python3-tqdm
          python3-pip python3-venv python3-setuptools python3-wheel python3-wheel-whl python3-mypy
          srecord)
if [ "${1:-}" = "--windows" ]; then
  # mingw-w64 (GCC 12, posix threads), Wine 8, socat for the COM port's pty
  # pair, procps (pgrep) for the end-to-end script; googletest for its sources
  # (/usr/src/googletest), CLI11 and toml++ for their headers.
  packages=(cmake ninja-build g++-mingw-w64-x86-64-posix wine64 socat procps googletest
            libcli11-dev libtomlplusplus-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  else
    echo "error: missing packages (${missing[*]}) and not root; install them with apt-get" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt or dpkg (an unattended upgrade, a second CI job) may hold the
# lock: wait for it, bounded, instead of failing at once.
LOCK_WAIT_S=${LOCK_WAIT_S:-300}
lock=(-o "DPkg::Lock::Timeout=$LOCK_WAIT_S")
updated=0
for attempt in 1 2 3; do
  if "${sudo_cmd[@]}" apt-get "${lock[@]}" update -qq; then
    updated=1
    break
  fi
  echo "apt-get update failed (attempt $attempt of 3); trying again in 20 s" >&2
  sleep 20
done
if [ "$updated" -ne 1 ]; then
  echo "error: apt-get update failed 3 times (is another apt holding the lock for over ${LOCK_WAIT_S} s, or is the network down?)" >&2
  exit 1
fi
if ! "${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "error: installing ${missing[*]} failed (another apt may have held the dpkg lock for over ${LOCK_WAIT_S} s)" >&2
  exit 1
fi
