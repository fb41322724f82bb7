#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 into one folder:
# Ferrow.exe, Lindrel.exe, ferrow-cli.exe, lindrel-cli.exe (static, nothing
# else needed beside them), and the Windows test programs next to the build.
#   scripts/build-windows.sh            # into build/windows/bin
#   WINDOWS_BUILD_DIR=/tmp/win scripts/build-windows.sh
# WINDOWS_TESTS=OFF leaves the test programs out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh windows

build=${WINDOWS_BUILD_DIR:-$root/build/windows}
case $build in /*) ;; *) build=$root/$build ;; esac
tests=${WINDOWS_TESTS:-ON}

cmake -S "$root" -B "$build/cmake" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/platform/win32/toolchain-mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DMB_TESTS="$tests" -DMB_BENCHMARKS=OFF \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build/bin" >/dev/null
targets=(Ferrow Lindrel ferrow-cli lindrel-cli lindrel-sim)
if [ "$tests" = ON ]; then targets+=(windows-tests); fi
cmake --build "$build/cmake" -j 2 --target "${targets[@]}"
# Debug information stays in the build; the programs ship without it.
for exe in Ferrow Lindrel ferrow-cli lindrel-cli lindrel-sim; do
  x86_64-w64-mingw32-strip "$build/bin/$exe.exe"
done
ls -l "$build/bin"/*.exe
