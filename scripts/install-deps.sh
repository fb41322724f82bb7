#!/usr/bin/env bash
# Installs with apt what a command needs, by profile:
#   scripts/install-deps.sh run        build Lindrel and Ferrow and run them
#   scripts/install-deps.sh windows    cross-build the Windows programs, test them under Wine
#   scripts/install-deps.sh package    build the Debian package and the Windows archive, check them
#   scripts/install-deps.sh test       everything above plus the test suites (the default)
# Several profiles may be given. Safe to run again: it only asks apt for
# packages that are not installed yet, and does nothing when all are.
set -euo pipefail

# Build tools, Qt and the font the dialogs ask for.
run=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  fonts-arphic-uming fontconfig
)
# The Linux suites: sanitizers, fuzzing, GoogleTest, benchmarks, a Modbus peer,
# an X server for the dialogs' tests and the tools that drive and picture them.
test=(
  g++ clang-14 libclang-rt-14-dev clang-format python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libmodbus-dev socat python3-pymodbus python3-serial-asyncio
  xvfb xauth x11-utils x11-apps imagemagick xdotool
)
# The MinGW-w64 cross build and Wine to test it (with the Linux simulator as
# the peer, a pseudo-terminal pair and an X server for the dialogs).
windows=(
  build-essential cmake ninja-build git python3
  g++-mingw-w64-x86-64-posix mingw-w64 wine64 fonts-wine fonts-arphic-uming
  socat xvfb xauth x11-utils
)
# The Debian package and its checks (the dialogs found by their windows), the
# Windows archive.
package=(dpkg-dev lintian desktop-file-utils xdotool)

profiles=("$@")
if [ ${#profiles[@]} -eq 0 ]; then profiles=(test); fi
packages=()
for profile in "${profiles[@]}"; do
  case $profile in
    run) packages+=("${run[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
    package) packages+=("${run[@]}" "${windows[@]}" "${package[@]}") ;;
    test) packages+=("${run[@]}" "${test[@]}" "${windows[@]}" "${package[@]}") ;;
    *)
      echo "usage: scripts/install-deps.sh [run|test|windows|package]..." >&2
      exit 64
      ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
