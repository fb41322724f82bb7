#!/usr/bin/env bash
# Starts Ferrow on a virtual X server; grab_window waits for an X window
# titled "Ferrow -- ...", takes its picture and presses Escape in it, and the
# program must end by itself with status 0.
#   ferrow_under_xvfb.sh FERROW GRAB_WINDOW
set -euo pipefail
program=$1
grab=$2
python=${MB_PYTHON:-/usr/bin/python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/inside.sh" <<'INSIDE'
set -u
"$1" >"$3/out.txt" 2>"$3/err.txt" &
pid=$!
"$2" "Ferrow -- " "$3/ferrow.png" 1500 >"$3/grab.txt" 2>&1
wait "$pid"
INSIDE

if ! QT_QPA_PLATFORM=xcb timeout 60 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$work/inside.sh" "$program" "$grab" "$work"; then
  cat "$work/grab.txt" "$work/out.txt" "$work/err.txt"
  exit 1
fi
cat "$work/grab.txt"
grep -q '^saved .* title: Ferrow -- ' "$work/grab.txt"
# The picture is the client area: 254 x 211 dialog units at 6 x 12 base units.
"$python" - "$work/ferrow.png" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read(24)
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
width, height = struct.unpack(">II", data[16:24])
assert (width, height) == (381, 317), (width, height)
PY
echo "ferrow under xvfb: ok"
