#include <gtest/gtest.h>

#include "WindowPlacement.h"

namespace {

bool Inside(const SRect& r, const SRect& area) {
  return r.nLeft >= area.nLeft && r.nTop >= area.nTop && r.Right() <= area.Right() && r.Bottom() <= area.Bottom();
}

TEST(WindowPlacement, BesideTheDialogWhereThereIsRoomElseOverItAlwaysOnTheArea) {
  // A 1280x1024 screen with a task bar of 40 at the bottom, a 1024x768 one,
  // and a second screen to the right of the first.
  const SRect big{0, 0, 1280, 984};
  const SRect small{0, 0, 1024, 728};
  const SRect second{1280, 0, 1920, 1040};
  struct SCase {
    const char* pszName;
    SRect dialog;
    int nWidth, nHeight;
    SRect area;
    SRect expected;
  } cases[] = {
      {"room on the right", {10, 50, 600, 400}, 500, 400, big, {618, 50, 500, 400}},
      {"room on the left only", {680, 50, 590, 400}, 500, 400, big, {172, 50, 500, 400}},
      // The dialog the issue measured: its right edge at 1132, the window
      // 1192 wide, on a 1280 screen.
      {"no room either side", {142, 100, 990, 650}, 700, 560, big, {580, 100, 700, 560}},
      {"wider and taller than the area", {0, 0, 990, 650}, 1192, 900, small, {0, 0, 1024, 728}},
      {"dialog low on the screen", {100, 600, 400, 300}, 500, 400, big, {508, 584, 500, 400}},
      {"dialog dragged off the left", {-300, -50, 400, 300}, 500, 400, big, {108, 0, 500, 400}},
      {"on the dialog's own screen", {1400, 100, 990, 650}, 700, 560, second, {2398, 100, 700, 560}},
  };
  for (const SCase& c : cases) {
    const SRect r = PlaceBeside(c.dialog, c.nWidth, c.nHeight, c.area, 8);
    EXPECT_EQ(r, c.expected) << c.pszName << ": " << r.nLeft << "," << r.nTop << " " << r.nWidth << "x" << r.nHeight;
    EXPECT_TRUE(Inside(r, c.area)) << c.pszName;
  }
}

}  // namespace
