// Where a second window opens beside a dialog: wholly inside the screen's
// available area, to the dialog's right where there is room, else to its
// left, else over the dialog at the screen's right edge; never larger than
// the area. Pure arithmetic, shared by the hosts.
#pragma once

struct SRect {
  int nLeft = 0, nTop = 0, nWidth = 0, nHeight = 0;
  int Right() const { return nLeft + nWidth; }  // one past the last column
  int Bottom() const { return nTop + nHeight; }
  bool operator==(const SRect&) const = default;
};

// besideFrame: the dialog's outer rectangle; nWidth and nHeight: the new
// window's outer size as wanted; area: the screen's available area; nGap:
// the space left between the dialog and the window beside it.
SRect PlaceBeside(const SRect& besideFrame, int nWidth, int nHeight, const SRect& area, int nGap);
