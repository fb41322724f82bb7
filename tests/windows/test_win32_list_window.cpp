// The Win32 list window on its own: the lines the view shows, following the
// bottom, the buttons, the tick and the close. Run under Wine with a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Win32ListWindow.h"
#include "WinApi.h"

namespace {

// Filled by the callbacks that Open installs, which hold references to it. A test declares its
// record before the window, so the window is destroyed first and no callback can outlive what it
// writes to.
struct SRecord {
  int nTicks = 0;
  std::vector<int> buttons;
  int nClosed = 0;
};

std::unique_ptr<CListWindow> Open(SRecord& record, unsigned nTickMs = 50) {
  SListWindowSpec spec;
  spec.strTitle = "通讯监视";
  spec.buttons = {"暂停", "清除", "保存..."};
  spec.nTickMs = nTickMs;
  SListWindowEvents events;
  events.fnTick = [&record] { ++record.nTicks; };
  events.fnButton = [&record](int n) { record.buttons.push_back(n); };
  events.fnClosed = [&record] { ++record.nClosed; };
  return OpenWin32ListWindow(nullptr, spec, std::move(events));
}

// Runs the window's messages until pred holds or the time is up.
template <class Pred>
bool PumpUntil(Pred pred, unsigned nTimeoutMs) {
  // The queue is emptied before pred is tested, and pred is tested before the clock, so even a
  // time-out of 0 handles what is already queued, and a condition met at the last moment still
  // counts.
  const ULONGLONG deadline = GetTickCount64() + nTimeoutMs;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (pred()) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    // now is below deadline here, so the subtraction cannot wrap. The wait ends at the first new
    // message or at the deadline, and either way the loop drains the queue once more before giving
    // up.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
  }
}

// With a time-out of 0 the deadline has already been reached at the first check, so this is
// exactly one pass over the queue without waiting.
void Pump() {
  PumpUntil([] { return false; }, 0);
}

HWND List(CListWindow& w) { return GetDlgItem(Win32ListWindowHandle(w), kListWindowList); }

int Count(HWND hList) { return static_cast<int>(SendMessageW(hList, LVM_GETITEMCOUNT, 0, 0)); }
int Top(HWND hList) { return static_cast<int>(SendMessageW(hList, LVM_GETTOPINDEX, 0, 0)); }
// LVM_GETCOUNTPERPAGE counts only rows that fit entirely. With 500 lines and 20 per page the top
// index must be at least 480. An empty list passes too, as 0 lines are always in view.
bool LastInView(HWND hList) { return Top(hList) + SendMessageW(hList, LVM_GETCOUNTPERPAGE, 0, 0) >= Count(hList); }

// The buffer starts zeroed, so an item without text comes back as an empty string; text beyond 511
// characters would be cut.
std::wstring ItemText(HWND hList, int nItem) {
  wchar_t buffer[512] = {};
  LVITEMW item{};
  item.iSubItem = 0;
  item.pszText = buffer;
  item.cchTextMax = 512;
  SendMessageW(hList, LVM_GETITEMTEXTW, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(&item));
  return buffer;
}

// The number in each text tells which line it is after removals have shifted the indexes:
// Numbered(500, 10) gives "接收 500" to "接收 509".
std::vector<std::string> Numbered(int nFirst, int nCount) {
  std::vector<std::string> lines;
  for (int i = nFirst; i < nFirst + nCount; ++i) lines.push_back("接收 " + std::to_string(i));
  return lines;
}

int Height(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r.bottom - r.top;
}

std::wstring WindowText(HWND h) {
  wchar_t buffer[256] = {};
  GetWindowTextW(h, buffer, 256);
  return buffer;
}

TEST(Win32ListWindow, ViewShowsTheLinesAfterAppendsRemovalsAndClear) {
  SRecord record;
  auto w = Open(record);
  ASSERT_NE(Win32ListWindowHandle(*w), nullptr);
  HWND hList = List(*w);
  // Ten batches of 1000 make the texts run from 0 to 9999, so a text equals its index until
  // something is removed.
  for (int i = 0; i < 10; ++i) w->AppendLines(Numbered(i * 1000, 1000));
  w->AppendLines({});
  Pump();
  EXPECT_EQ(w->LineCount(), 10000u);
  EXPECT_EQ(Count(hList), 10000);
  EXPECT_EQ(ItemText(hList, 0), L"接收 0");
  EXPECT_EQ(ItemText(hList, 9999), L"接收 9999");

  // No messages are pumped from here on: the view has to be up to date when each call returns.
  w->RemoveFirstLines(3000);
  EXPECT_EQ(w->LineCount(), 7000u);
  EXPECT_EQ(Count(hList), 7000);
  EXPECT_EQ(ItemText(hList, 0), L"接收 3000");
  w->RemoveFirstLines(100000);  // more than there are
  EXPECT_EQ(w->LineCount(), 0u);
  EXPECT_EQ(Count(hList), 0);

  // Five old lines are cleared first, so the new line must turn up at index 0 with nothing stale
  // before it.
  w->AppendLines(Numbered(0, 5));
  w->ClearLines();
  EXPECT_EQ(w->LineCount(), 0u);
  EXPECT_EQ(Count(hList), 0);
  w->AppendLines({"再来"});
  EXPECT_EQ(ItemText(hList, 0), L"再来");
}

TEST(Win32ListWindow, FollowsTheBottomUnlessScrolledAway) {
  SRecord record;
  auto w = Open(record);
  HWND hList = List(*w);
  w->AppendLines(Numbered(0, 500));
  Pump();
  EXPECT_TRUE(LastInView(hList));
  w->AppendLines(Numbered(500, 10));
  EXPECT_TRUE(LastInView(hList));
  EXPECT_GT(Top(hList), 0);
  // A taller header leaves the last line in view.
  w->SetHeaderText("1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  EXPECT_TRUE(LastInView(hList));

  // Scrolled to the top: new lines and removed lines leave the same lines in view.
  SendMessageW(hList, LVM_ENSUREVISIBLE, 100, FALSE);
  SendMessageW(hList, LVM_ENSUREVISIBLE, 0, FALSE);
  Pump();
  ASSERT_EQ(Top(hList), 0);
  w->AppendLines(Numbered(510, 10));
  EXPECT_EQ(Top(hList), 0);
  SendMessageW(hList, LVM_ENSUREVISIBLE, 200, FALSE);
  const int nTop = Top(hList);
  // The next step removes 50 lines; the line remembered as the topmost must not be among them.
  ASSERT_GT(nTop, 50);
  const std::wstring topLine = ItemText(hList, nTop);
  // The remembered line moves from index nTop to nTop - 50, so the view has to scroll along with
  // it. 470 lines remain, far more than the view has reached.
  w->RemoveFirstLines(50);
  EXPECT_EQ(ItemText(hList, Top(hList)), topLine);
  EXPECT_FALSE(LastInView(hList));

  // Back at the bottom it follows again, removals at the top included.
  SendMessageW(hList, LVM_ENSUREVISIBLE, static_cast<WPARAM>(Count(hList) - 1), FALSE);
  // 470 lines less 10 plus 30 make 490, and the last text is 520 + 29 = 549.
  w->RemoveFirstLines(10);
  w->AppendLines(Numbered(520, 30));
  EXPECT_TRUE(LastInView(hList));
  EXPECT_EQ(ItemText(hList, Count(hList) - 1), L"接收 549");
}

TEST(Win32ListWindow, ButtonsHeaderAndTick) {
  SRecord record;
  auto w = Open(record, 20);
  HWND hWnd = Win32ListWindowHandle(*w);
  // Button ids run on from kListWindowFirstButton in the order of spec.buttons, so + 1 is the
  // second one, reported to fnButton as 1.
  HWND hSecond = GetDlgItem(hWnd, kListWindowFirstButton + 1);
  ASSERT_NE(hSecond, nullptr);
  EXPECT_EQ(WindowText(hSecond), L"清除");
  // SendMessageW returns after the click has been handled, so the record can be checked without
  // pumping.
  SendMessageW(hSecond, BM_CLICK, 0, 0);
  SendMessageW(GetDlgItem(hWnd, kListWindowFirstButton), BM_CLICK, 0, 0);
  EXPECT_EQ(record.buttons, (std::vector<int>{1, 0}));

  w->SetButtonText(0, "继续");
  // There are only three buttons; an index past them must be tolerated.
  w->SetButtonText(7, "无此按钮");
  EXPECT_EQ(WindowText(GetDlgItem(hWnd, kListWindowFirstButton)), L"继续");
  w->SetHeaderText("发送 12\n接收 11");
  EXPECT_EQ(WindowText(GetDlgItem(hWnd, kListWindowHeader)), L"发送 12\r\n接收 11");
  // Lines wider than the window wrap, and the header grows to show them.
  const int nTwoLines = Height(GetDlgItem(hWnd, kListWindowHeader));
  std::string strLong;
  // The text has no line break, so any growth of the header comes from wrapping alone.
  for (int i = 0; i < 60; ++i) strLong += "无应答 " + std::to_string(i) + "  ";
  w->SetHeaderText(strLong);
  EXPECT_GT(Height(GetDlgItem(hWnd, kListWindowHeader)), 2 * nTwoLines);

  // Three ticks of 20 ms need little time; the 5 seconds are slack for a slow machine.
  EXPECT_TRUE(PumpUntil([&] { return record.nTicks >= 3; }, 5000));
}

TEST(Win32ListWindow, ClosedByTheUserIgnoresWhatItIsTold) {
  SRecord record;
  auto w = Open(record, 10);
  HWND hWnd = Win32ListWindowHandle(*w);
  w->AppendLines(Numbered(0, 3));
  SendMessageW(hWnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(record.nClosed, 1);
  EXPECT_FALSE(IsWindowVisible(hWnd));
  // Taken after the close, so that any later tick shows as a difference.
  const int nTicks = record.nTicks;
  w->AppendLines(Numbered(3, 3));
  w->RemoveFirstLines(1);
  w->ClearLines();
  w->SetHeaderText("x");
  // Had the calls been obeyed, the count would be 0 after ClearLines; 3 shows that the append, the
  // removal and the clearing were all ignored.
  EXPECT_EQ(w->LineCount(), 3u);
  SendMessageW(hWnd, WM_CLOSE, 0, 0);
  SendMessageW(GetDlgItem(hWnd, kListWindowFirstButton), BM_CLICK, 0, 0);
  // At 10 ms per tick, a timer still running would fire several times in these 100 ms.
  PumpUntil([] { return false; }, 100);
  EXPECT_EQ(record.nClosed, 1);
  EXPECT_EQ(record.nTicks, nTicks);
  EXPECT_TRUE(record.buttons.empty());
  w.reset();
  EXPECT_FALSE(IsWindow(hWnd));
}

TEST(Win32ListWindow, ClosedHandlerMayDestroyTheWindow) {
  std::unique_ptr<CListWindow> w;
  SListWindowSpec spec;
  spec.strTitle = "通讯监视";
  SListWindowEvents events;
  int nClosed = 0;
  events.fnClosed = [&] {
    ++nClosed;
    // This destroys the window object from inside its own callback, so whatever calls fnClosed
    // must not touch the object afterwards.
    w.reset();
  };
  w = OpenWin32ListWindow(nullptr, spec, std::move(events));
  HWND hWnd = Win32ListWindowHandle(*w);
  SendMessageW(hWnd, WM_CLOSE, 0, 0);
  Pump();
  EXPECT_EQ(nClosed, 1);
  EXPECT_EQ(w, nullptr);
  EXPECT_FALSE(IsWindow(hWnd));
}

TEST(Win32ListWindow, GoneWithItsOwner) {
  HWND hOwner = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(hOwner, nullptr);
  SRecord record;
  SListWindowSpec spec;
  SListWindowEvents events;
  events.fnClosed = [&record] { ++record.nClosed; };
  auto w = OpenWin32ListWindow(hOwner, spec, std::move(events));
  HWND hWnd = Win32ListWindowHandle(*w);
  ASSERT_NE(hWnd, nullptr);
  // Windows destroys owned windows together with their owner, so the handle dies here while the
  // object w lives on.
  DestroyWindow(hOwner);
  EXPECT_FALSE(IsWindow(hWnd));
  EXPECT_EQ(Win32ListWindowHandle(*w), nullptr);
  // Calls on an object whose window is gone must do nothing, and so must its destruction.
  w->AppendLines({"a"});
  w->SetHeaderText("b");
  w.reset();
  // fnClosed stands for the user's close, not for going down with the owner.
  EXPECT_EQ(record.nClosed, 0);
}

// Not a check: with LIST_WINDOW_SHOW_MS set, a filled window stays on the
// screen that long, for a picture of it.
// Stays on the screen, moving for a few ticks and then still, until its close
// box is clicked (the Wine test takes its picture in between), or for at most
// LIST_WINDOW_SHOW_MS.
TEST(Win32ListWindow, ShowForAPicture) {
  const char* pszMs = std::getenv("LIST_WINDOW_SHOW_MS");
  if (!pszMs) GTEST_SKIP() << "LIST_WINDOW_SHOW_MS not set";
  SRecord record;
  auto w = Open(record, 250);
  w->SetHeaderText(
      "好 1200  无应答 3  CRC错 1  异常 0\n"
      "读线圈 最小 1.2 ms  中位 1.4 ms  99% 2.0 ms  最大 3.1 ms");
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i)
    lines.push_back(std::to_string(i * 10) + ".0  FC01 读线圈  " +
                    (i % 2 ? "接收  01 01 01 55 90 5F  好  1.4 ms" : "发送  01 01 00 00 00 08 3D CC"));
  w->AppendLines(lines);
  int n = 10000;
  PumpUntil(
      [&] {
        // Clearing nTicks gives one step per tick seen, even if several came together. n runs from
        // 10000 to 10007, so the list moves eight times, about two seconds at 250 ms, and then
        // stands still.
        if (record.nTicks > 0 && n < 10008) {
          record.nTicks = 0;
          w->RemoveFirstLines(1);
          w->AppendLines({std::to_string(n++ * 10) + ".0  FC02 读输入  发送  01 02 00 00 00 08 79 CC"});
        }
        return record.nClosed > 0;
      },
      static_cast<unsigned>(std::atoi(pszMs)));
  EXPECT_EQ(record.nClosed, 1) << "the close box was not clicked in time";
}

}  // namespace
