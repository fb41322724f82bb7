#!/usr/bin/env bash
# Starts Ferrow on a virtual X server in its picture-taking mode, checks that
# an X window titled "Ferrow -- ..." appears, and that the program ends by
# itself (the mode presses Escape after the picture) with status 0.
set -euo pipefail
program=$1
python=${MB_PYTHON:-/usr/bin/python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/inside.sh" <<'INSIDE'
set -u
QT_QPA_PLATFORM=xcb MB_GRAB="$2/ferrow.png" MB_GRAB_DELAY=1500 "$1" >"$2/out.txt" 2>"$2/err.txt" &
pid=$!
seen=no
for _ in $(seq 1 400); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Ferrow -- '; then seen=yes; break; fi
  sleep 0.05
done
wait "$pid"
status=$?
echo "$seen" >"$2/seen.txt"
exit "$status"
INSIDE

if ! timeout 60 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$work/inside.sh" "$program" "$work"; then
  cat "$work/out.txt" "$work/err.txt"
  exit 1
fi
cat "$work/out.txt"
grep -q 'title: Ferrow -- ' "$work/out.txt"
[ "$(cat "$work/seen.txt")" = yes ] || { echo "no X window titled 'Ferrow -- ...'"; exit 1; }
# The picture is the client area: 254 x 211 dialog units at 6 x 12 base units.
"$python" - "$work/ferrow.png" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read(24)
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
width, height = struct.unpack(">II", data[16:24])
assert (width, height) == (381, 317), (width, height)
PY
echo "ferrow under xvfb: ok"
