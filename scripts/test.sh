#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal build
# with g++, the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, and the
# fuzz targets for a bounded time (FUZZ_SECONDS, default 15 each), the
# Windows build under Wine (scripts/test-windows.sh), and last the release
# files: the Debian package and the Windows archive, built and checked
# (scripts/package.sh, scripts/check-packages.sh: installs and removes the
# package with apt).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh test

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DMB_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== clang-format"
unformatted=$(git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run 2>&1 | grep -c 'warning:' || true)
if [ "$unformatted" != 0 ]; then
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run 2>&1 | grep 'warning:' | cut -d: -f1 | sort -u >&2
  echo "the files above are not formatted as .clang-format says (clang-format -i FILE)" >&2
  exit 1
fi

echo "== g++, normal build"
build build/gcc -DCMAKE_CXX_COMPILER=g++
ctest --test-dir build/gcc --output-on-failure -j "$jobs"

echo "== clang, AddressSanitizer and UndefinedBehaviorSanitizer"
build build/asan -DCMAKE_CXX_COMPILER=clang++-14 -DMB_SANITIZE=address,undefined -DMB_BENCHMARKS=OFF -DMB_FUZZ=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE fuzz

echo "== clang, ThreadSanitizer: the threaded tests"
threaded=(test_scan_cycle test_channels test_faults test_modtest_dlg test_qt_host_threads)
cmake -S "$root" -B build/tsan -G Ninja -DMB_WERROR=ON -DCMAKE_CXX_COMPILER=clang++-14 -DMB_SANITIZE=thread \
  -DMB_BENCHMARKS=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target "${threaded[@]}" lindrel-sim modbus-test-module Lindrel
for t in "${threaded[@]}"; do
  binary=$(find build/tsan/tests -type f -name "$t" -perm -u+x | head -1)
  echo "-- $t"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$binary" --gtest_brief=1
done
# The ASan stage runs the xinput cases through ctest; here the program itself
# runs under ThreadSanitizer while its monitor is opened and closed by keys.
echo "-- Lindrel: the monitor toggled during a scan, with real X input"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/modtest/tsan-xcb.supp \
  /usr/bin/python3 tests/modtest/test_monitor_xinput.py \
  build/tsan/modtest/Lindrel build/tsan/tools/lindrel-sim MonitorUnderX.test_toggled_fifty_times_during_a_10ms_scan

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  scripts/fuzz.sh build/asan "${FUZZ_SECONDS:-15}"
fi

echo "== Windows build, tested under Wine"
LINUX_BUILD_DIR=$root/build/gcc bash scripts/test-windows.sh

echo "== Release files: the Debian package and the Windows archive"
rm -rf build/dist
# The Windows programs are those just tested.
PACKAGE_DIR=$root/build/dist WINDOWS_BUILD_DIR=$root/build/windows WINDOWS_TESTS=ON bash scripts/package.sh
PACKAGE_DIR=$root/build/dist bash scripts/check-packages.sh

echo "== all tests passed"
