/*
 * Shows a scrolling list of text lines in a top-level window beside a dialog, and reports ticks,
 * button clicks and closing through the callbacks in SListWindowEvents. The lines live in a deque;
 * the list view is told just their number and asks for the text by WM_NOTIFY, so a change to the
 * deque has to be followed by a new count. Window messages reach the object through a pointer kept
 * in the window's user data, which is cleared when either side goes first. Closing hides the
 * window, and the destructor destroys it. Nothing here takes a lock, so the calls belong on the
 * thread that created the window.
 */
#include "Win32ListWindow.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "Dialog.h"
#include "WinApi.h"
#include "WindowPlacement.h"
// After WinApi.h: the dialog boxes' declarations need the system's types.
#include <commdlg.h>

namespace {

constexpr UINT_PTR kTickTimer = 1;
// Pixels around the controls and between buttons; half of it separates the header, the list and
// the button row.
constexpr int kMargin = 8;
constexpr wchar_t kClassName[] = L"LindrelListWindow";

// Line breaks as the static control draws them.
std::wstring HeaderToWide(const std::string& utf8) {
  const std::wstring in = Utf8ToWide(utf8);
  std::wstring out;
  out.reserve(in.size() + 8);
  for (size_t i = 0; i < in.size(); ++i) {
    // "a\nb" becomes "a\r\nb", while a "\r\n" already there passes unchanged.
    if (in[i] == L'\n' && (i == 0 || in[i - 1] != L'\r')) out += L'\r';
    out += in[i];
  }
  return out;
}

// Width in half-width cells: the wide characters take two, as 宋体 draws them.
size_t CellsOf(const std::wstring& text) {
  size_t n = 0;
  // "ab中" counts 1 + 1 + 2 = 4. The two halves of a surrogate pair lie above 0x2E80 as well, so
  // such a character counts four: the estimate errs towards a wider column.
  for (wchar_t c : text) n += c >= 0x2E80 ? 2 : 1;
  return n;
}

// Tab between the window's controls, which no dialog manager does here: the
// dialog's message loop serves only the dialog itself.
LRESULT CALLBACK TabProc(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
  if ((nMessage == WM_KEYDOWN || nMessage == WM_CHAR) && wParam == VK_TAB) {
    // The WM_CHAR that follows the same key press is swallowed too, so the control gets no tab
    // character; focus moves on WM_KEYDOWN alone, or one press would move it twice.
    if (nMessage == WM_KEYDOWN) {
      const bool bBack = GetKeyState(VK_SHIFT) < 0;
      // The search wraps round and stops at children with WS_TABSTOP, which the header lacks.
      if (HWND hNext = GetNextDlgTabItem(GetParent(hWnd), hWnd, bBack)) SetFocus(hNext);
    }
    return 0;
  }
  return DefSubclassProc(hWnd, nMessage, wParam, lParam);
}

// Passes through up to three states: open; closed by the user, with the window hidden but still
// there; and without a window, after its owner was destroyed or creation failed. In the last two,
// Live() is false and calls that change the content do nothing.
class CWin32ListWindow : public CListWindow {
 public:
  CWin32ListWindow(HWND hWndBeside, const SListWindowSpec& spec, SListWindowEvents events);
  ~CWin32ListWindow() override;

  HWND Window() const { return m_hWnd; }

  void SetHeaderText(const std::string& strText) override;
  void AppendLines(const std::vector<std::string>& lines) override;
  void RemoveFirstLines(size_t nCount) override;
  void ClearLines() override;
  size_t LineCount() const override { return m_lines.size(); }
  void SetButtonText(int nButton, const std::string& strText) override;
  bool AskSaveFile(const std::vector<std::string>& filters, std::string& strPath, int& nFilter) override;
  void ShowMessage(const std::string& strText) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT nMessage, WPARAM wParam, LPARAM lParam);
  bool Live() const { return m_hWnd && !m_bClosed; }
  bool AtBottom() const;
  // bFollow must come from AtBottom() before the view learns the new count; nTopShift is the
  // number of lines removed from the front, 0 after an append.
  void ShowCount(bool bFollow, int nTopShift);
  void Layout();
  int HeaderHeight(int cx) const;
  void WidenColumn();

  SListWindowEvents m_events;
  HWND m_hWnd = nullptr;  // null once destroyed
  HWND m_hHeader = nullptr;
  HWND m_hList = nullptr;
  std::vector<HWND> m_buttons;
  // Borrowed from the dialog, or a stock object, so it is not deleted here.
  HFONT m_hFont = nullptr;
  int m_nLineHeight = 16;
  int m_nCellWidth = 8;
  // Kept because the wrapped height has to be measured again whenever the width changes.
  std::wstring m_header;
  int m_nHeaderHeight = 0;  // as laid out
  // The size used when there is no dialog to convert dialog units.
  SIZE m_button{75, 23};
  // The index here is the item index in the view. A deque makes removal at the front as cheap as
  // appending at the back.
  std::deque<std::wstring> m_lines;
  // Grows with appended lines and is reset by ClearLines; RemoveFirstLines leaves it, so the
  // column keeps its width then.
  size_t m_nWidestCells = 0;
  // The width last sent to the view, so that WidenColumn can skip a message that changes nothing.
  int m_nColumnWidth = 0;
  bool m_bClosed = false;
};

void RegisterClassOnce(WNDPROC pfnProc) {
  static bool bDone = false;
  if (bDone) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = pfnProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = GetSysColorBrush(COLOR_3DFACE);
  wc.lpszClassName = kClassName;
  // A failed registration leaves bDone false, and the next window tries again.
  bDone = RegisterClassExW(&wc) != 0;
}

CWin32ListWindow::CWin32ListWindow(HWND hWndBeside, const SListWindowSpec& spec, SListWindowEvents events)
    : m_events(std::move(events)) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&icc);
  RegisterClassOnce(WindowProc);
  const HINSTANCE hInstance = GetModuleHandleW(nullptr);

  // WM_GETFONT gives null when the dialog uses the system font, hence the second fallback.
  m_hFont = hWndBeside ? reinterpret_cast<HFONT>(SendMessageW(hWndBeside, WM_GETFONT, 0, 0)) : nullptr;
  if (!m_hFont) m_hFont = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  if (HDC hDC = GetDC(nullptr)) {
    const HGDIOBJ hOld = SelectObject(hDC, m_hFont);
    TEXTMETRICW tm{};
    if (GetTextMetricsW(hDC, &tm)) {
      m_nLineHeight = tm.tmHeight;
      m_nCellWidth = std::max<int>(1, tm.tmAveCharWidth);
    }
    SelectObject(hDC, hOld);
    ReleaseDC(nullptr, hDC);
  }
  // A button as the dialog's own are: 50 by 14 dialog units.
  if (hWndBeside) {
    // MapDialogRect converts with the dialog's own font; if it fails, the default size stays.
    RECT r{0, 0, 50, 14};
    if (MapDialogRect(hWndBeside, &r)) m_button = {r.right, r.bottom};
  }

  // Sized from what it shows: the header sample whole, and the list's
  // columns and rows; then placed on the dialog's screen, beside the dialog
  // where there is room, over it where there is not.
  SIZE header{0, m_nLineHeight};
  if (HDC hDC = GetDC(nullptr)) {
    const HGDIOBJ hOld = SelectObject(hDC, m_hFont);
    const std::wstring sample = HeaderToWide(spec.strHeaderSample);
    RECT r{0, 0, 0, 0};
    // Without DT_WORDBREAK just the sample's own line breaks count, so the rectangle is as wide as
    // its longest line.
    if (!sample.empty())
      DrawTextW(hDC, sample.c_str(), static_cast<int>(sample.size()), &r, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
    header = {r.right, std::max<LONG>(r.bottom, m_nLineHeight)};
    SelectObject(hDC, hOld);
    ReleaseDC(nullptr, hDC);
  }
  const int nListWidth = static_cast<int>(spec.nListColumns) * m_nCellWidth + GetSystemMetrics(SM_CXVSCROLL) + 4;
  const int nListHeight = static_cast<int>(spec.nListRows) * (m_nLineHeight + 2) + 4;
  // This sum mirrors Layout, and the two must change together. With a header of 16, a list of 364
  // and buttons of 23 the client height is 8 + 16 + 4 + 364 + 4 + 23 + 8 = 427; Layout then puts
  // the buttons at 427 - 8 - 23 = 396 and the list at 28, which leaves it 396 - 4 - 28 = 364.
  RECT outer{0, 0, std::max(static_cast<int>(header.cx), nListWidth) + 2 * kMargin,
             kMargin + header.cy + kMargin / 2 + nListHeight + kMargin / 2 + m_button.cy + kMargin};
  // Turns the client size into the outer size; left and top become negative, so the size is taken
  // as differences.
  AdjustWindowRectEx(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0);
  int nWidth = static_cast<int>(outer.right - outer.left), nHeight = static_cast<int>(outer.bottom - outer.top);
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (hWndBeside && GetMonitorInfoW(MonitorFromWindow(hWndBeside, MONITOR_DEFAULTTONEAREST), &info)) {
    RECT beside{};
    GetWindowRect(hWndBeside, &beside);
    const RECT& work = info.rcWork;
    const SRect placed =
        PlaceBeside({static_cast<int>(beside.left), static_cast<int>(beside.top),
                     static_cast<int>(beside.right - beside.left), static_cast<int>(beside.bottom - beside.top)},
                    nWidth, nHeight,
                    {static_cast<int>(work.left), static_cast<int>(work.top), static_cast<int>(work.right - work.left),
                     static_cast<int>(work.bottom - work.top)},
                    kMargin);
    x = placed.nLeft;
    y = placed.nTop;
    nWidth = placed.nWidth;
    nHeight = placed.nHeight;
  }
  // Without WS_CHILD, hWndBeside becomes the owner, and Windows destroys this window with it. The
  // last argument carries the object to WM_NCCREATE, so Handle already runs during this call,
  // before any child exists.
  m_hWnd = CreateWindowExW(0, kClassName, Utf8ToWide(spec.strTitle).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, x,
                           y, nWidth, nHeight, hWndBeside, nullptr, hInstance, this);
  if (!m_hWnd) return;
  // SS_NOPREFIX shows "&" as it is, in step with DT_NOPREFIX where the height is measured.
  m_hHeader = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, 0, 0, 0, m_hWnd,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(kListWindowHeader)), hInstance, nullptr);
  // LVS_OWNERDATA makes the view keep no text of its own. The children start with no size; Layout
  // places them.
  m_hList = CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_NOCOLUMNHEADER |
                                LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                            0, 0, 0, 0, m_hWnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kListWindowList)),
                            hInstance, nullptr);
  SendMessageW(m_hList, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER,
               LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
  LVCOLUMNW column{};
  column.mask = LVCF_WIDTH;
  // Starts at 0 as m_nColumnWidth does, so the first WidenColumn sees a difference and sets the
  // real width.
  column.cx = 0;
  SendMessageW(m_hList, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  SetWindowSubclass(m_hList, TabProc, 1, 0);
  for (size_t i = 0; i < spec.buttons.size(); ++i) {
    // The identifier carries the index: button 2 is kListWindowFirstButton + 2, and WM_COMMAND
    // subtracts the base again.
    HWND hButton = CreateWindowExW(
        0, L"BUTTON", Utf8ToWide(spec.buttons[i]).c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0,
        0, m_hWnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kListWindowFirstButton + static_cast<int>(i))),
        hInstance, nullptr);
    SetWindowSubclass(hButton, TabProc, 1, 0);
    m_buttons.push_back(hButton);
  }
  for (HWND h : {m_hHeader, m_hList}) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(m_hFont), FALSE);
  for (HWND h : m_buttons) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(m_hFont), FALSE);
  Layout();
  // A tick period of 0 is raised to 1.
  SetTimer(m_hWnd, kTickTimer, std::max(1u, spec.nTickMs), nullptr);
  ShowWindow(m_hWnd, SW_SHOWNORMAL);
  UpdateWindow(m_hWnd);
}

CWin32ListWindow::~CWin32ListWindow() {
  if (!m_hWnd) return;  // gone with its owner
  HWND hWnd = m_hWnd;
  KillTimer(hWnd, kTickTimer);
  // From here the window procedure no longer reaches this object, also when
  // this runs inside one of its own handlers (fnClosed).
  SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
  // WM_NCDESTROY now goes to DefWindowProcW, so Handle does not clear this field.
  m_hWnd = nullptr;
  DestroyWindow(hWnd);
}

LRESULT CALLBACK CWin32ListWindow::WindowProc(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam) {
  if (nMessage == WM_NCCREATE) {
    auto* pCreate = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* pThis = static_cast<CWin32ListWindow*>(pCreate->lpCreateParams);
    // Set here because Handle uses m_hWnd before CreateWindowExW has returned it.
    pThis->m_hWnd = hWnd;
    SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pThis));
  }
  auto* pThis = reinterpret_cast<CWin32ListWindow*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
  // Taken by messages that precede WM_NCCREATE, such as WM_GETMINMAXINFO, and by those sent after
  // the destructor or WM_NCDESTROY cut the link.
  if (!pThis) return DefWindowProcW(hWnd, nMessage, wParam, lParam);
  return pThis->Handle(nMessage, wParam, lParam);
}

LRESULT CWin32ListWindow::Handle(UINT nMessage, WPARAM wParam, LPARAM lParam) {
  HWND hWnd = m_hWnd;
  switch (nMessage) {
    case WM_SIZE:
      Layout();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* pInfo = reinterpret_cast<MINMAXINFO*>(lParam);
      // Room for one button more than there are: three buttons 75 wide give 16 + 4 * 83 = 348.
      pInfo->ptMinTrackSize.x = 2 * kMargin + static_cast<int>(m_buttons.size() + 1) * (m_button.cx + kMargin);
      pInfo->ptMinTrackSize.y = 240;
      return 0;
    }
    case WM_SETFOCUS:
      // Tab is handled in the children's subclass, so focus left on the window itself would make
      // the key do nothing.
      if (m_hList) SetFocus(m_hList);
      return 0;
    case WM_TIMER:
      // A WM_TIMER already queued can arrive after KillTimer; Live() drops it.
      if (wParam == kTickTimer && Live() && m_events.fnTick) {
        // A copy: the handler may destroy this object.
        auto fn = m_events.fnTick;
        // No member may be touched after this call; the same holds for the fnButton and fnClosed
        // calls below.
        fn();
      }
      return 0;
    case WM_COMMAND: {
      const int nButton = LOWORD(wParam) - kListWindowFirstButton;
      if (HIWORD(wParam) == BN_CLICKED && nButton >= 0 && nButton < static_cast<int>(m_buttons.size()) && Live() &&
          m_events.fnButton) {
        auto fn = m_events.fnButton;
        fn(nButton);
      }
      return 0;
    }
    case WM_NOTIFY: {
      const auto* pHeader = reinterpret_cast<const NMHDR*>(lParam);
      if (pHeader->hwndFrom == m_hList && pHeader->code == LVN_GETDISPINFOW) {
        auto* pInfo = reinterpret_cast<NMLVDISPINFOW*>(lParam);
        const int nItem = pInfo->item.iItem;
        if ((pInfo->item.mask & LVIF_TEXT) && pInfo->item.cchTextMax > 0) {
          // The view may still hold an older, larger count while lines are being removed; such an
          // index gets an empty text.
          if (nItem >= 0 && static_cast<size_t>(nItem) < m_lines.size()) {
            const std::wstring& line = m_lines[static_cast<size_t>(nItem)];
            // cchTextMax includes the terminator: a buffer of 260 takes at most 259 characters.
            const size_t n = std::min(line.size(), static_cast<size_t>(pInfo->item.cchTextMax - 1));
            std::copy_n(line.data(), n, pInfo->item.pszText);
            pInfo->item.pszText[n] = L'\0';
          } else {
            pInfo->item.pszText[0] = L'\0';
          }
        }
      }
      return 0;
    }
    case WM_CLOSE: {
      if (m_bClosed) return 0;
      // Set before the handler runs, so fnClosed comes once and changes it makes to the list are
      // ignored. DefWindowProcW is bypassed because it would destroy the window, which is left to
      // the destructor.
      m_bClosed = true;
      KillTimer(hWnd, kTickTimer);
      ShowWindow(hWnd, SW_HIDE);
      // A copy: the handler may destroy this object, and the window with it.
      if (auto fn = m_events.fnClosed) fn();
      return 0;
    }
    case WM_NCDESTROY:
      // Its owner went first: the object stays, without a window.
      SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
      m_hWnd = m_hHeader = m_hList = nullptr;
      // The vector keeps its size; just the dead handles go.
      m_buttons.assign(m_buttons.size(), nullptr);
      return DefWindowProcW(hWnd, nMessage, wParam, lParam);
    default:
      return DefWindowProcW(hWnd, nMessage, wParam, lParam);
  }
}

void CWin32ListWindow::Layout() {
  // Messages sent while the window is being created arrive before the list exists.
  if (!m_hWnd || !m_hList) return;
  RECT client{};
  GetClientRect(m_hWnd, &client);
  const int cx = std::max(0, static_cast<int>(client.right) - 2 * kMargin);
  const int nHeader = HeaderHeight(cx);
  m_nHeaderHeight = nHeader;
  const int yButtons = std::max(0, static_cast<int>(client.bottom) - kMargin - static_cast<int>(m_button.cy));
  const int yList = kMargin + nHeader + kMargin / 2;
  MoveWindow(m_hHeader, kMargin, kMargin, cx, nHeader, TRUE);
  // A list that showed its last line still does, at any new height.
  const bool bFollow = AtBottom();
  // AtBottom had to be asked before this move, which changes how many rows fit a page.
  MoveWindow(m_hList, kMargin, yList, cx, std::max(0, yButtons - kMargin / 2 - yList), TRUE);
  if (bFollow && !m_lines.empty())
    SendMessageW(m_hList, LVM_ENSUREVISIBLE, static_cast<WPARAM>(m_lines.size() - 1), FALSE);
  for (size_t i = 0; i < m_buttons.size(); ++i)
    MoveWindow(m_buttons[i], kMargin + static_cast<int>(i) * (m_button.cx + kMargin), yButtons, m_button.cx,
               m_button.cy, TRUE);
  // Comes last because it reads the list's new client width.
  WidenColumn();
}

// One column as wide as the widest line (or the view), so that no line is cut
// and the view scrolls sideways when one is wider than it.
void CWin32ListWindow::WidenColumn() {
  RECT r{};
  // The client area already excludes a visible scroll bar. With a bar of 17, a client of 640
  // without it counts as 623, and once it appears the client is 623 itself: the column does not
  // change, and no sideways scrolling starts.
  GetClientRect(m_hList, &r);
  // The view's width without its vertical scroll bar, which a long list has.
  const int nView = static_cast<int>(r.right) -
                    ((GetWindowLongW(m_hList, GWL_STYLE) & WS_VSCROLL) ? 0 : GetSystemMetrics(SM_CXVSCROLL));
  // A widest line of 100 cells at 8 pixels gives 102 * 8 = 816; in a view of 600 the column is 816
  // and scrolls sideways.
  const int nWidth = std::max(nView, static_cast<int>(m_nWidestCells + 2) * m_nCellWidth);
  if (nWidth == m_nColumnWidth) return;
  m_nColumnWidth = nWidth;
  SendMessageW(m_hList, LVM_SETCOLUMNWIDTH, 0, nWidth);
}

void CWin32ListWindow::SetHeaderText(const std::string& strText) {
  if (!Live()) return;
  m_header = HeaderToWide(strText);
  SetWindowTextW(m_hHeader, m_header.c_str());
  RECT client{};
  GetClientRect(m_hWnd, &client);
  // Moves the controls just when the new text needs a different height, not at each update.
  if (HeaderHeight(static_cast<int>(client.right) - 2 * kMargin) != m_nHeaderHeight) Layout();
}

// The header's height at width cx: its lines as the static control wraps them.
int CWin32ListWindow::HeaderHeight(int cx) const {
  // An empty header still takes one line.
  int nHeight = m_nLineHeight;
  if (m_header.empty() || cx <= 0) return nHeight;
  if (HDC hDC = GetDC(m_hHeader)) {
    const HGDIOBJ hOld = SelectObject(hDC, m_hFont);
    RECT r{0, 0, cx, 0};
    DrawTextW(hDC, m_header.c_str(), static_cast<int>(m_header.size()), &r,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    nHeight = std::max(nHeight, static_cast<int>(r.bottom));
    SelectObject(hDC, hOld);
    ReleaseDC(m_hHeader, hDC);
  }
  return nHeight;
}

bool CWin32ListWindow::AtBottom() const {
  const auto nCount = static_cast<int>(SendMessageW(m_hList, LVM_GETITEMCOUNT, 0, 0));
  const auto nTop = static_cast<int>(SendMessageW(m_hList, LVM_GETTOPINDEX, 0, 0));
  const auto nPage = static_cast<int>(SendMessageW(m_hList, LVM_GETCOUNTPERPAGE, 0, 0));
  // With 100 lines and 20 to a page, top index 80 is at the bottom and 79 is not. An empty list
  // counts as at the bottom, so a new one follows its lines from the start.
  return nTop + nPage >= nCount;
}

// Tells the view the new number of lines. It then follows the bottom, or
// keeps showing the same lines when nTopShift of those above them went.
void CWin32ListWindow::ShowCount(bool bFollow, int nTopShift) {
  // The top line and the selection are read before the count changes, since the view may adjust
  // both.
  const auto nTop = static_cast<int>(SendMessageW(m_hList, LVM_GETTOPINDEX, 0, 0));
  const int nSelected =
      static_cast<int>(SendMessageW(m_hList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  const auto nCount = static_cast<int>(m_lines.size());
  // LVSICF_NOSCROLL keeps the scroll position; the code below decides where the view goes.
  SendMessageW(m_hList, LVM_SETITEMCOUNT, static_cast<WPARAM>(nCount), LVSICF_NOSCROLL);
  if (nTopShift > 0 && nSelected >= 0) {
    // The selection stays on its line, or goes with it.
    LVITEMW item{};
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    // Item -1 means all items, and a zero state under this mask clears selection and focus. With 3
    // lines gone, a selection at 10 is then set again at 7, while one at 2 stays cleared.
    SendMessageW(m_hList, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&item));
    if (nSelected - nTopShift >= 0) {
      item.state = LVIS_SELECTED | LVIS_FOCUSED;
      SendMessageW(m_hList, LVM_SETITEMSTATE, static_cast<WPARAM>(nSelected - nTopShift),
                   reinterpret_cast<LPARAM>(&item));
    }
  }
  if (nCount == 0) return;
  if (bFollow) {
    SendMessageW(m_hList, LVM_ENSUREVISIBLE, static_cast<WPARAM>(nCount - 1), FALSE);
  } else if (nTopShift > 0) {
    const int nWanted = std::max(0, nTop - nTopShift);
    const auto nNow = static_cast<int>(SendMessageW(m_hList, LVM_GETTOPINDEX, 0, 0));
    RECT r{};
    // LVM_GETITEMRECT reads the wanted part from left before filling the rectangle; item 0 serves
    // just to give the row height.
    r.left = LVIR_BOUNDS;
    if (nNow != nWanted && SendMessageW(m_hList, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r)))
      SendMessageW(m_hList, LVM_SCROLL, 0, (nWanted - nNow) * (r.bottom - r.top));
  }
  // The same indices may now stand for other lines, which the view cannot know.
  InvalidateRect(m_hList, nullptr, FALSE);
}

void CWin32ListWindow::AppendLines(const std::vector<std::string>& lines) {
  if (!Live() || lines.empty()) return;
  // Asked before ShowCount raises the view's count; afterwards a view at the end would look
  // scrolled up.
  const bool bFollow = AtBottom();
  const size_t nWidest = m_nWidestCells;
  for (const std::string& line : lines) {
    m_lines.push_back(Utf8ToWide(line));
    m_nWidestCells = std::max(m_nWidestCells, CellsOf(m_lines.back()));
  }
  if (m_nWidestCells != nWidest) WidenColumn();
  ShowCount(bFollow, 0);
}

void CWin32ListWindow::RemoveFirstLines(size_t nCount) {
  if (!Live()) return;
  // A count beyond the end empties the list.
  nCount = std::min(nCount, m_lines.size());
  if (nCount == 0) return;
  const bool bFollow = AtBottom();
  m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<std::ptrdiff_t>(nCount));
  // The cap keeps the conversion to int in range.
  ShowCount(bFollow, static_cast<int>(std::min<size_t>(nCount, 0x7FFFFFFF)));
}

void CWin32ListWindow::ClearLines() {
  if (!Live()) return;
  m_lines.clear();
  m_nWidestCells = 0;
  SendMessageW(m_hList, LVM_SETITEMCOUNT, 0, 0);
  // With the widest line reset to 0, the column shrinks back to the view's width.
  WidenColumn();
}

void CWin32ListWindow::SetButtonText(int nButton, const std::string& strText) {
  if (!Live() || nButton < 0 || nButton >= static_cast<int>(m_buttons.size())) return;
  SetWindowTextW(m_buttons[static_cast<size_t>(nButton)], Utf8ToWide(strText).c_str());
}

bool CWin32ListWindow::AskSaveFile(const std::vector<std::string>& filters, std::string& strPath, int& nFilter) {
  // On every false return strPath and nFilter stay as the caller had them.
  if (!Live()) return false;
  // "Name (*.ext)" offers *.ext; a filter without a pattern offers every file.
  std::wstring filter;
  std::wstring defaultExt;
  for (const std::string& f : filters) {
    const std::wstring name = Utf8ToWide(f);
    std::wstring pattern = L"*.*";
    // Searching from the end takes the last brackets: "Log (v2) (*.txt)" gives "*.txt". Empty
    // brackets keep *.*.
    const size_t open = name.rfind(L'(');
    const size_t close = name.rfind(L')');
    if (open != std::wstring::npos && close != std::wstring::npos && close > open + 1)
      pattern = name.substr(open + 1, close - open - 1);
    // The first filter with one plain extension supplies the default: "*.txt" gives "txt", while
    // "*.*" and "*.txt;*.log" are passed over.
    if (defaultExt.empty() && pattern.size() > 2 && pattern.compare(0, 2, L"*.") == 0 &&
        pattern.find_first_of(L";*", 2) == std::wstring::npos)
      defaultExt = pattern.substr(2);
    // The dialog expects pairs of name and pattern, each ended by a null; the additional null
    // after the loop ends the whole list.
    filter += name;
    filter += L'\0';
    filter += pattern;
    filter += L'\0';
  }
  filter += L'\0';
  // Zero-filled, so the dialog opens without a suggested name.
  std::vector<wchar_t> file(32768, L'\0');
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = m_hWnd;
  ofn.lpstrFilter = filters.empty() ? nullptr : filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  // A name typed without an extension gets the chosen filter's.
  ofn.lpstrDefExt = defaultExt.empty() ? nullptr : defaultExt.c_str();
  // OFN_NOCHANGEDIR keeps the user's browsing from changing the process's current directory.
  ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  if (!GetSaveFileNameW(&ofn)) return false;
  strPath = WideToUtf8(file.data());
  // The system counts filters from 1, the caller from 0: the second filter comes back as 2 and is
  // returned as 1.
  nFilter = ofn.nFilterIndex > 0 ? static_cast<int>(ofn.nFilterIndex) - 1 : 0;
  return true;
}

void CWin32ListWindow::ShowMessage(const std::string& strText) {
  // Asks for the window alone, not Live(), so a message can still be shown after the user closed
  // the list.
  if (!m_hWnd) return;
  MessageBoxW(m_hWnd, Utf8ToWide(strText).c_str(), Utf8ToWide(AfxGetAppName()).c_str(), MB_OK | MB_ICONWARNING);
}

}  // namespace

std::unique_ptr<CListWindow> OpenWin32ListWindow(HWND hWndBeside, const SListWindowSpec& spec,
                                                 SListWindowEvents events) {
  // The object is returned even when the window could not be created; its calls then do nothing.
  return std::make_unique<CWin32ListWindow>(hWndBeside, spec, std::move(events));
}

HWND Win32ListWindowHandle(CListWindow& window) {
  // A CListWindow of another class gives null here rather than a wrong cast.
  auto* pWin32 = dynamic_cast<CWin32ListWindow*>(&window);
  return pWin32 ? pWin32->Window() : nullptr;
}
