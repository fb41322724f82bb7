#!/usr/bin/env bash
# Checks the release files that scripts/package.sh wrote into PACKAGE_DIR
# (default dist/), as a user would meet them:
#   the .deb: lintian without errors; installed with apt, the programs run from
#     PATH (ferrow-cli on the example frame, lindrel-cli scanning lindrel-sim
#     over loopback for 3 cycles, both dialogs open under Xvfb), the desktop
#     entries validate; removed with apt, nothing of it is left.
#   the .zip: exactly the expected files in one folder, the texts UTF-8 with a
#     byte-order mark and CRLF, the programs static (no MinGW run-time DLL),
#     and ferrow-cli.exe giving the example's CRC under Wine.
# Needs root (or sudo) for apt, and refuses to run when the package is already
# installed: it must not take away what someone installed on purpose.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist=${PACKAGE_DIR:-dist}
case $dist in /*) ;; *) dist=$root/$dist ;; esac

one() {  # one PATTERN: the single file in dist matching it
  local found=("$dist"/$1)
  if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
    echo "check-packages: expected one $1 in $dist" >&2
    exit 1
  fi
  echo "${found[0]}"
}
deb=$(one '*_amd64.deb')
zip=$(one '*-windows-x64.zip')
fail() { echo "check-packages: $*" >&2; exit 1; }
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

work=$(mktemp -d)
package=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get remove -y -qq "$package" >/dev/null || true
  fi
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== $(basename "$deb") ($(du -k "$deb" | cut -f1) KB)"
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || fail "Depends lacks the Qt libraries"
dpkg-deb -f "$deb" Depends | grep -q 'fonts-arphic-uming' || fail "Depends lacks the dialogs' font"
echo "-- lintian"
lintian --fail-on error --tag-display-limit 0 "$deb"

# Every file the package holds, to see that none is there before it is
# installed and none after it is removed.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$' > "$work/files"
if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
  fail "$package is installed already; remove it first"
fi
while read -r f; do [ ! -e "$f" ] || fail "$f exists before the package is installed"; done < "$work/files"

echo "-- apt-get install"
installed=yes
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
# From PATH, not from a build tree.
for p in Lindrel Ferrow lindrel-cli ferrow-cli lindrel-sim; do
  [ "$(command -v "$p")" = "/usr/bin/$p" ] || fail "$p is not /usr/bin/$p on PATH"
done
[ "$(lindrel-cli --version)" = "lindrel-cli $version" ] || fail "lindrel-cli --version is not $version"
[ "$(ferrow-cli 6 01.02.00.C4.00.16)" = $'01.02.00.C4.00.16\n    39B8' ] || fail "ferrow-cli gave a wrong CRC"
echo "ferrow-cli: example frame → 39B8"

lindrel-sim --tcp-listen 127.0.0.1:0 > "$work/sim.out" 2> "$work/sim.err" &
sim=$!
port=
for _ in $(seq 1 600); do
  port=$(sed -n 's/^lindrel-sim: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
  [ -n "$port" ] && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || { kill "$sim" 2>/dev/null; cat "$work/sim.err" >&2; fail "lindrel-sim did not listen"; }
status=0
lindrel-cli --interface TCP_CLIENT --ip 127.0.0.1 --tcp-port "$port" --cycles 3 --json > "$work/scan.json" 2> "$work/scan.err" || status=$?
kill "$sim"
wait "$sim" || true
[ "$status" = 0 ] || { cat "$work/scan.err" >&2; fail "lindrel-cli ended with status $status"; }
/usr/bin/python3 - "$work/scan.json" <<'PY' || fail "lindrel-cli did not scan 3 good cycles"
import json, sys
cycles = [json.loads(line) for line in open(sys.argv[1])]
assert [c["cycle"] for c in cycles] == [1, 2, 3], cycles
assert all(c["comm_error"] is False for c in cycles), cycles
assert cycles[-1]["ok"] == cycles[-1]["tx"] == 18, cycles[-1]
PY
echo "lindrel-cli: 3 cycles against lindrel-sim on 127.0.0.1:$port"

echo "-- desktop entries"
desktop-file-validate /usr/share/applications/ferrow.desktop /usr/share/applications/lindrel.desktop
# Both dialogs open from PATH with the installed libraries and plugins, in a
# real X server; each is found by its window and closed again.
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -e
  for p in Ferrow Lindrel; do
    "$p" > /dev/null 2>&1 &
    pid=$!
    if ! timeout 60 xdotool search --sync --onlyvisible --pid "$pid" > /dev/null; then
      kill "$pid" 2>/dev/null; echo "$p opened no window" >&2; exit 1
    fi
    kill "$pid"; wait "$pid" || true
    echo "$p: window shown"
  done'

echo "-- apt-get remove"
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get remove -y -qq "$package" >/dev/null
installed=no
state=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed)
[ "$state" = not-installed ] || fail "$package is left as $state after apt-get remove"
while read -r f; do [ ! -e "$f" ] || fail "$f is left after apt-get remove"; done < "$work/files"
[ ! -e "/usr/share/doc/$package" ] || fail "/usr/share/doc/$package is left after apt-get remove"
echo "removed, nothing left"

echo "== $(basename "$zip") ($(du -k "$zip" | cut -f1) KB)"
folder=$(basename "$zip" .zip)
/usr/bin/python3 - "$zip" "$folder" "$work/zip" <<'PY' || fail "the archive is not as it should be"
import sys, zipfile
zip_path, folder, target = sys.argv[1:]
expected = {f"{folder}/{n}" for n in ("Lindrel.exe", "Ferrow.exe", "lindrel-cli.exe", "ferrow-cli.exe",
                                      "lindrel-sim.exe", "使用说明.txt", "README.txt")}
with zipfile.ZipFile(zip_path) as archive:
    names = set(archive.namelist())
    assert names == expected, sorted(names ^ expected)
    for info in archive.infolist():
        if not info.filename.isascii():
            assert info.flag_bits & 0x800, f"{info.filename}: name not flagged as UTF-8"
        data = archive.read(info)
        if info.filename.endswith(".txt"):
            assert data.startswith(b"\xef\xbb\xbf"), f"{info.filename}: no byte-order mark"
            data.decode("utf-8")
            assert data.count(b"\n") == data.count(b"\r\n") == data.count(b"\r"), f"{info.filename}: not CRLF"
        else:
            assert data[:2] == b"MZ", f"{info.filename}: not a Windows program"
    archive.extractall(target)
print("contents, UTF-8 with byte-order mark and CRLF: as expected")
PY
for exe in "$work/zip/$folder"/*.exe; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
  if echo "$dlls" | grep -E 'libstdc|libgcc|libwinpthread|qt'; then fail "$(basename "$exe") needs a DLL that Windows lacks"; fi
done
echo "programs: only Windows' own DLLs"

export PATH=/usr/lib/wine:$PATH WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$work/wine
export WINEPREFIX
wine64 wineboot -i >/dev/null 2>&1
wineserver -w
out=$(cd "$work/zip/$folder" && wine64 ferrow-cli.exe 6 01.02.00.C4.00.16 | tr -d '\r')
[ "$out" = $'01.02.00.C4.00.16\n    39B8' ] || fail "ferrow-cli.exe under Wine gave: $out"
out=$(cd "$work/zip/$folder" && wine64 ferrow-cli.exe --version | tr -d '\r')
[ "$out" = "ferrow-cli $version" ] || fail "ferrow-cli.exe --version gave: $out"
echo "ferrow-cli.exe under Wine: example frame → 39B8"
echo "== packages checked"
