#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the tools.
#
#   scripts/run.sh           Lindrel against a simulated module: lindrel-sim
#                            answers on a pseudo-terminal mapped to COM3, the
#                            default port, so "开始扫描" scans it at once. Without
#                            a display, lindrel-cli scans it for a few cycles.
#   scripts/run.sh ferrow    the CRC calculator (without a display: ferrow-cli
#                            on the example frame)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
what=${1:-lindrel}

bash scripts/install-deps.sh run
cmake -S "$root" -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMB_TESTS=OFF -DMB_BENCHMARKS=OFF >/dev/null
cmake --build build/run -j "$(nproc)"
bin=build/run

has_display() { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }

case "$what" in
  ferrow)
    if has_display; then exec "$bin/crccalc/Ferrow"; fi
    echo "(no display: ferrow-cli on the calculator's example frame)"
    exec "$bin/tools/ferrow-cli" --wire 6 01.02.00.C4.00.16
    ;;
  lindrel)
    workdir=$(mktemp -d)
    link="$workdir/com3"
    "$bin/tools/lindrel-sim" --animate --pty "$link" > "$workdir/sim.log" 2>&1 &
    sim=$!
    trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf "$workdir"' EXIT
    for _ in $(seq 1 100); do [ -e "$link" ] && break; sleep 0.05; done
    [ -e "$link" ] || { cat "$workdir/sim.log"; echo "lindrel-sim did not start" >&2; exit 1; }
    export LINDREL_COM3="$link"
    if has_display; then
      "$bin/modtest/Lindrel"
    else
      echo "(no display: lindrel-cli scans the simulated module on COM3 for 5 cycles)"
      "$bin/tools/lindrel-cli" --interval 200 --cycles 5
    fi
    ;;
  *)
    echo "usage: scripts/run.sh [lindrel|ferrow]" >&2
    exit 64
    ;;
esac
