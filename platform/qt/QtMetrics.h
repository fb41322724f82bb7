// The dialog font and dialog units, as Windows computes them.
#pragma once

#include <QFont>
#include <QRect>

#include "DialogTemplate.h"

// Makes the Windows face names of the templates ("宋体", "SimSun") resolve to
// the installed Song-style face "AR PL UMing CN". Called once at start-up.
void InstallFontSubstitutions();

// The template's font: its face at a 96-dpi pixel size (9 points: 12 pixels).
QFont DialogFont(const SDialogTemplate& dialogTemplate);

struct SDialogBaseUnits {
  int cx;  // average width of "A".."Z" "a".."z", rounded as Windows does
  int cy;  // the font's height
};
SDialogBaseUnits DialogBaseUnits(const QFont& font);

// A rectangle in dialog units to pixels: each edge is mapped on its own
// (x * cx / 4, y * cy / 8, rounded), as MapDialogRect does.
QRect MapDialogRect(const SDialogBaseUnits& units, int x, int y, int cx, int cy);
