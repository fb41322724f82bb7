/*
 * Fits the wanted size to the area, then uses that final size to choose a side and clamp the
 * position.
 */
#include "WindowPlacement.h"

#include <algorithm>

SRect PlaceBeside(const SRect& besideFrame, int nWidth, int nHeight, const SRect& area, int nGap) {
  SRect r;
  // For a non-empty area, this keeps each std::clamp's lower bound from exceeding its upper one.
  r.nWidth = std::max(1, std::min(nWidth, area.nWidth));
  r.nHeight = std::max(1, std::min(nHeight, area.nHeight));
  const int nRightOf = besideFrame.Right() + nGap;
  const int nLeftOf = besideFrame.nLeft - nGap - r.nWidth;
  // Area 0 to 1920, dialog 1200 to 1600, gap 8, width 600: 1608 + 600 overruns, so the left side
  // gives 592.
  if (nRightOf + r.nWidth <= area.Right())
    r.nLeft = nRightOf;
  else if (nLeftOf >= area.nLeft)
    r.nLeft = nLeftOf;
  else
    r.nLeft = area.Right() - r.nWidth;
  // A dialog dragged partly off the area still brings the window inside.
  r.nLeft = std::clamp(r.nLeft, area.nLeft, area.Right() - r.nWidth);
  r.nTop = std::clamp(besideFrame.nTop, area.nTop, area.Bottom() - r.nHeight);
  return r;
}
