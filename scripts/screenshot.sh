#!/usr/bin/env bash
# Takes a picture of a dialog program's window under Xvfb: the program starts,
# grab_window (tests/platform) waits for its window, saves a picture of it once
# it has painted, prints its title and presses Escape in it, and the program
# ends.
#   scripts/screenshot.sh [PROGRAM] [PICTURE.png] [TITLE-PREFIX]
# Defaults: build/gcc/crccalc/Ferrow, ferrow.png in the current folder,
# "Ferrow -- ". GRAB_WINDOW=PATH names the grab_window program (default: the
# one beside PROGRAM's build tree, else build/gcc/tests/platform/grab_window).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/gcc/crccalc/Ferrow}
picture=${2:-ferrow.png}
prefix=${3:-Ferrow -- }
case $picture in /*) ;; *) picture=$PWD/$picture ;; esac
grab=${GRAB_WINDOW:-$root/build/gcc/tests/platform/grab_window}
[ -x "$grab" ] || { echo "screenshot: no grab_window at $grab (build the target grab_window)" >&2; exit 1; }

inside=$(mktemp)
trap 'rm -f "$inside"' EXIT
cat >"$inside" <<'INSIDE'
"$1" &
pid=$!
"$2" "$3" "$4" "${GRAB_WAIT_MS:-600}"
grabbed=$?
wait "$pid"
status=$?
[ "$grabbed" -eq 0 ] && [ "$status" -eq 0 ]
INSIDE
QT_QPA_PLATFORM=xcb timeout 60 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$inside" "$program" "$grab" "$prefix" "$picture"
test -s "$picture"
