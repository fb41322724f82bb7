#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh) and tests them under
# Wine: the Windows unit tests, ferrow-cli.exe against the Linux ferrow-cli,
# lindrel-cli.exe scanning the Linux lindrel-sim over loopback TCP (client and
# server) and over COM1 mapped to a pseudo-terminal, and the two dialogs
# under Xvfb (their window sizes checked, and a picture of each kept in
# WINDOWS_PICTURES, default build/windows/pictures, to look at).
#   scripts/test-windows.sh [unittest arguments, e.g. -k ListWindow]
# LINUX_BUILD_DIR (default build/gcc): where the Linux lindrel-sim and
# ferrow-cli are built, or built now.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

export WINDOWS_BUILD_DIR=${WINDOWS_BUILD_DIR:-$root/build/windows}
bash scripts/build-windows.sh

linux=${LINUX_BUILD_DIR:-$root/build/gcc}
if [ ! -f "$linux/build.ninja" ]; then
  cmake -S "$root" -B "$linux" -G Ninja -DMB_GUI=OFF -DMB_TESTS=OFF -DMB_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$linux" -j "$(nproc)" --target lindrel-sim lindrel-cli ferrow-cli

# One private Wine prefix for the whole run: creating one takes most of the time.
export PATH=/usr/lib/wine:$PATH WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d /tmp/wine-lindrel.XXXXXX)
export WINEPREFIX
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
wine64 wineboot -i >/dev/null 2>&1
wineserver -w
# The dialogs ask for 宋体; inside the prefix it is AR PL UMing, so no
# character shows as a box.
python3 - "$WINEPREFIX/drive_c/fonts.reg" <<'PY'
import sys
text = """REGEDIT4

[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]
"宋体"="AR PL UMing CN"
"SimSun"="AR PL UMing CN"

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]
"宋体"="AR PL UMing CN"
"SimSun"="AR PL UMing CN"
"""
open(sys.argv[1], "w", encoding="utf-16").write(text)
PY
wine64 regedit /S 'C:\fonts.reg' >/dev/null 2>&1
wineserver -w

echo "== Windows unit tests under Wine"
for t in "$WINDOWS_BUILD_DIR"/cmake/windows-tests/*.exe; do
  echo "-- $(basename "$t")"
  wine64 "$t" --gtest_brief=1 2>&1 | grep -v '^Running main()'
done

echo "== Windows programs under Wine"
export WINDOWS_PICTURES=${WINDOWS_PICTURES:-$WINDOWS_BUILD_DIR/pictures}
mkdir -p "$WINDOWS_PICTURES"
xvfb-run -a -s "-screen 0 1280x1024x24" \
  python3 tests/windows/test_under_wine.py "$WINDOWS_BUILD_DIR/bin" "$linux/tools" "$@"
