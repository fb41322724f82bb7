#!/usr/bin/env bash
# Takes a picture of a dialog program's window under Xvfb: the program starts,
# grabs its window once it has painted (MB_GRAB), prints its title, receives
# Escape and ends.
#   scripts/screenshot.sh [PROGRAM] [PICTURE.png]
# Defaults: build-qt/crccalc/Ferrow and ferrow.png in the current folder.
set -euo pipefail
program=${1:-build-qt/crccalc/Ferrow}
picture=${2:-ferrow.png}
case $picture in /*) ;; *) picture=$PWD/$picture ;; esac
QT_QPA_PLATFORM=xcb MB_GRAB=$picture timeout 60 xvfb-run -a -s "-screen 0 1280x1024x24" "$program"
test -s "$picture"
