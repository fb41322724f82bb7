#!/usr/bin/env bash
# Pictures of Lindrel's main window as an X server (Xvfb) shows it: without
# the marker file beside the program, and with it (send counter visible).
#
#   scripts/screenshot-lindrel.sh [OUTDIR]    default OUTDIR: build/screenshots
#   LINDREL_BUILD_DIR=DIR                     reuse a build tree (default build/screenshot)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/build/screenshots}
build=${LINDREL_BUILD_DIR:-$root/build/screenshot}

if [ ! -f "$build/CMakeCache.txt" ]; then  # a reused tree keeps its own options
  cmake -S "$root" -B "$build" -G Ninja -DMB_TESTS=ON -DMB_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" --target Lindrel grab_window -j 2
export GRAB_WINDOW=$build/tests/platform/grab_window
title=可编程智能控制器

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/modtest/Lindrel" "$work/Lindrel"
scripts/screenshot.sh "$work/Lindrel" "$out/lindrel.png" "$title"
touch "$work/zavel"
scripts/screenshot.sh "$work/Lindrel" "$out/lindrel-zavel.png" "$title"
echo "pictures in $out"
