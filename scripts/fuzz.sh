#!/usr/bin/env bash
# Runs every fuzz target of a build for SECONDS each (default: FUZZ_SECONDS, or
# 15, which keeps the whole run near two minutes), starting from a copy of
# its seed corpus (tests/fuzz/corpus/<target>; the repository is left as it
# is). Fails when a target crashes, hangs or breaks one of its checks; the
# input that did it is kept in BUILD_DIR/fuzz-artifacts.
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS]   (a bigger SECONDS for longer runs)
set -euo pipefail
seconds=${2:-${FUZZ_SECONDS:-15}}
if [ $# -lt 1 ] || [ $# -gt 2 ] || ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: $0 BUILD_DIR [SECONDS]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)

mapfile -t targets < <(find "$build" -type f -name 'fuzz_*' -perm -u+x -not -path '*/CMakeFiles/*' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build: configure it with clang++ and -DMB_FUZZ=ON, and build it" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus=$work/corpus-$name
  mkdir -p "$corpus"
  seeds=$root/tests/fuzz/corpus/$name
  if [ -d "$seeds" ]; then
    cp "$seeds"/* "$corpus"/
  else
    echo "warning: $name has no seeds in tests/fuzz/corpus/$name" >&2
  fi
  echo "== $name: ${seconds}s from $(ls "$corpus" | wc -l) seeds"
  log=$work/$name.log
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1100 \
      -artifact_prefix="$artifacts/$name-" -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || tail -n 3 "$log"
  else
    tail -n 80 "$log"
    echo "FAILED: $name (the input is in $artifacts)" >&2
    failed=1
  fi
done
exit $failed
