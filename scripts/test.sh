#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal build
# with g++, the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded tests (ctest label tsan) under
# ThreadSanitizer, and the fuzz targets for a bounded time (FUZZ_SECONDS,
# default 15 each), the Windows build under Wine (scripts/test-windows.sh;
# MB_SKIP_WINE=1 skips it locally), and last the release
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

echo "== clang, ThreadSanitizer: the tests labelled tsan"
# Each threaded test says so where it is declared (LABELS tsan); tsan-tests
# builds those programs and the ones they start.
cmake -S "$root" -B build/tsan -G Ninja -DMB_WERROR=ON -DCMAKE_CXX_COMPILER=clang++-14 -DMB_SANITIZE=thread \
  -DMB_BENCHMARKS=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target tsan-tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  scripts/fuzz.sh build/asan "${FUZZ_SECONDS:-15}"
fi

# MB_SKIP_WINE=1 leaves this stage out on a developer's machine; CI never sets it.
if [ "${MB_SKIP_WINE:-0}" = 1 ]; then
  echo "== Windows build, tested under Wine: skipped (MB_SKIP_WINE=1)"
else
  echo "== Windows build, tested under Wine"
  LINUX_BUILD_DIR=$root/build/gcc bash scripts/test-windows.sh
fi

echo "== Release files: the Debian package and the Windows archive"
rm -rf build/dist
# The Windows programs are those just tested.
PACKAGE_DIR=$root/build/dist WINDOWS_BUILD_DIR=$root/build/windows WINDOWS_TESTS=ON bash scripts/package.sh
PACKAGE_DIR=$root/build/dist bash scripts/check-packages.sh

echo "== all tests passed"
