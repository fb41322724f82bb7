#include "Win32DialogHost.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "App.h"
#include "Clock.h"
#include "Cp936.h"
#include "Ipv4.h"
#include "Win32ListWindow.h"
#include "WinApi.h"

namespace {

// Wakes the dialog to apply what the worker queued.
constexpr UINT kWakeMessage = WM_APP + 1;
// While the worker keeps writing, its writes reach the window once per frame
// (kFieldFrameMs) on this timer, and the worker posts nothing meanwhile.
constexpr UINT_PTR kFrameTimer = 1;
constexpr WORD kCharsetGb2312 = GB2312_CHARSET;
constexpr int kMainFrameIconId = 128;

// Hosts whose window is open, innermost last (user-interface thread only).
std::vector<CWin32DialogHost*>& OpenHosts() {
  static auto* hosts = new std::vector<CWin32DialogHost*>;
  return *hosts;
}

// Closed hosts are kept, never freed: a worker may still call them.
void Retire(CWin32DialogHost* pHost) {
  static std::mutex mutex;
  static auto* retired = new std::vector<CWin32DialogHost*>;
  std::lock_guard lock(mutex);
  retired->push_back(pHost);
}

std::wstring WindowTextOf(HWND hWnd) {
  const int n = GetWindowTextLengthW(hWnd);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(hWnd, text.data(), n + 1);
  text.resize(static_cast<size_t>(got > 0 ? got : 0));
  return text;
}

// The words of an in-memory dialog template, DWORD-aligned where the format
// asks for it.
class CTemplateWriter {
 public:
  void Word(unsigned n) { m_words.push_back(static_cast<uint16_t>(n)); }
  void Dword(uint32_t n) {
    Word(n & 0xFFFF);
    Word(n >> 16);
  }
  void Text(const std::wstring& text) {
    for (wchar_t c : text) Word(static_cast<uint16_t>(c));
    Word(0);
  }
  void Ordinal(unsigned n) {
    Word(0xFFFF);
    Word(n);
  }
  void Align() {
    if (m_words.size() % 2) Word(0);
  }
  std::vector<uint16_t> Take() { return std::move(m_words); }

 private:
  std::vector<uint16_t> m_words;
};

struct SControlClass {
  unsigned nOrdinal;  // 0 for a class given by name
  const wchar_t* pszName;
  DWORD dwStyle;
  DWORD dwExStyle;
};

// The window class and styles that stand for a template control.
SControlClass ClassOf(const SControlTemplate& c) {
  const unsigned s = c.nStyle;
  DWORD style = WS_CHILD;
  DWORD ex = 0;
  if (!(s & ctl::kHidden)) style |= WS_VISIBLE;
  if (s & ctl::kDisabled) style |= WS_DISABLED;
  if (s & ctl::kTabStop) style |= WS_TABSTOP;
  if (s & ctl::kRaised) ex |= WS_EX_DLGMODALFRAME;
  switch (c.kind) {
    case ControlKind::PushButton:
      return {0x0080, nullptr, style | BS_PUSHBUTTON, ex};
    case ControlKind::DefPushButton:
      return {0x0080, nullptr, style | BS_DEFPUSHBUTTON, ex};
    case ControlKind::GroupBox:
      return {0x0080, nullptr, style | BS_GROUPBOX, ex};
    case ControlKind::Static: {
      DWORD st = (s & ctl::kNoWrap) ? SS_LEFTNOWORDWRAP : (s & ctl::kCentre) ? SS_CENTER : SS_LEFT;
      if (s & ctl::kVCentre) st |= SS_CENTERIMAGE;
      if (s & ctl::kNoPrefix) st |= SS_NOPREFIX;
      if (s & ctl::kSunken) st |= SS_SUNKEN;
      return {0x0082, nullptr, style | st, ex};
    }
    case ControlKind::Icon:
      return {0x0082, nullptr, style | SS_ICON, ex};
    case ControlKind::Edit: {
      DWORD st = ES_LEFT;
      if (s & ctl::kCentre) st = ES_CENTER;
      if (s & ctl::kMultiLine) st |= ES_MULTILINE;
      if (s & ctl::kWantReturn) st |= ES_WANTRETURN;
      if (s & ctl::kAutoHScroll) st |= ES_AUTOHSCROLL;
      if (s & ctl::kAutoVScroll) st |= ES_AUTOVSCROLL;
      if (s & ctl::kNumber) st |= ES_NUMBER;
      if (s & ctl::kReadOnly) st |= ES_READONLY;
      if (s & ctl::kVScroll) st |= WS_VSCROLL;
      if (s & ctl::kHScroll) st |= WS_HSCROLL;
      if (s & ctl::kBorder) st |= WS_BORDER;
      if (s & ctl::kSunken) ex |= WS_EX_CLIENTEDGE;
      return {0x0081, nullptr, style | st, ex};
    }
    case ControlKind::DropList:
      return {0x0085, nullptr, style | CBS_DROPDOWNLIST | WS_VSCROLL, ex};
    case ControlKind::IpAddress:
      return {0, WC_IPADDRESSW, style, ex};
  }
  return {0x0082, nullptr, style, ex};
}

// Typing into an edit meets the host's byte limit first.
LRESULT CALLBACK EditProc(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam, UINT_PTR /*nId*/, DWORD_PTR dwHost) {
  if (nMessage == WM_CHAR && reinterpret_cast<CWin32DialogHost*>(dwHost)->RefusesTyping(GetDlgCtrlID(hWnd), hWnd,
                                                                                        static_cast<wchar_t>(wParam))) {
    MessageBeep(MB_OK);  // as the edit does at its own limit
    return 0;
  }
  return DefSubclassProc(hWnd, nMessage, wParam, lParam);
}

INT_PTR CALLBACK DialogProc(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam) {
  CWin32DialogHost* pHost;
  if (nMessage == WM_INITDIALOG) {
    pHost = reinterpret_cast<CWin32DialogHost*>(lParam);
    SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
  } else {
    pHost = reinterpret_cast<CWin32DialogHost*>(GetWindowLongPtrW(hWnd, DWLP_USER));
  }
  return pHost ? pHost->HandleMessage(hWnd, nMessage, wParam, lParam) : FALSE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building and running the dialog.

CWin32DialogHost::CWin32DialogHost(CDialog& dialog, HWND hwndParent)
    : m_pDialog(&dialog),
      m_template(dialog.GetTemplate()),
      m_hWndParent(hwndParent),
      m_uiThread(std::this_thread::get_id()) {
  for (int i = 0; i < m_template.nControls; ++i) {
    const SControlTemplate& c = m_template.pControls[i];
    if (c.nID == IDC_STATIC) continue;
    m_kinds[c.nID] = c.kind;
    std::vector<std::string> items;
    for (const char* const* p = c.ppszItems; p && *p; ++p) items.push_back(Utf8ToCp936(*p));
    // The texts follow the window once it is up (OnInitDialog).
    m_store.AddField(c.nID, c.kind, std::string(), std::move(items));
  }
  // Runs on the worker's thread, at times under the store's lock: a posted
  // message is all it does. It reaches the dialog in every message loop of this thread,
  // the message boxes' and the menus' included.
  m_store.SetWake([this] {
    HWND hWnd = m_hWakeWindow.load();
    return hWnd && PostMessageW(hWnd, kWakeMessage, 0, 0);
  });
  dialog.AttachHost(this);
}

std::vector<uint16_t> CWin32DialogHost::BuildTemplate() const {
  const SDialogTemplate& t = m_template;
  DWORD style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  if (t.nStyle & dlg::kSysMenu) style |= WS_SYSMENU;
  if (t.nStyle & dlg::kMinimizeBox) style |= WS_MINIMIZEBOX;
  const DWORD ex = (t.nStyle & dlg::kAppWindow) ? WS_EX_APPWINDOW : 0;

  CTemplateWriter w;
  w.Word(1);       // dlgVer
  w.Word(0xFFFF);  // signature: the extended template
  w.Dword(0);      // helpID
  w.Dword(ex);
  w.Dword(style);
  w.Word(static_cast<unsigned>(t.nControls));
  w.Word(0);  // x, y: centred (DS_CENTER)
  w.Word(0);
  w.Word(static_cast<unsigned>(t.cx));
  w.Word(static_cast<unsigned>(t.cy));
  w.Word(0);  // no menu
  w.Word(0);  // the dialog class
  w.Text(Utf8ToWide(t.pszCaption ? t.pszCaption : ""));
  w.Word(static_cast<unsigned>(t.nPointSize));
  w.Word(FW_NORMAL);
  w.Word(kCharsetGb2312 << 8);  // italic 0, then the character set
  w.Text(Utf8ToWide(t.pszFont ? t.pszFont : ""));

  for (int i = 0; i < t.nControls; ++i) {
    const SControlTemplate& c = t.pControls[i];
    const SControlClass cls = ClassOf(c);
    w.Align();
    w.Dword(0);  // helpID
    w.Dword(cls.dwExStyle);
    w.Dword(cls.dwStyle);
    w.Word(static_cast<unsigned>(c.x));
    w.Word(static_cast<unsigned>(c.y));
    w.Word(static_cast<unsigned>(c.cx));
    w.Word(static_cast<unsigned>(c.cy));
    w.Dword(static_cast<uint32_t>(c.nID));
    if (cls.nOrdinal)
      w.Ordinal(cls.nOrdinal);
    else
      w.Text(cls.pszName);
    if (c.kind == ControlKind::Icon)
      w.Ordinal(kMainFrameIconId);
    else
      w.Text(Utf8ToWide(c.pszText ? c.pszText : ""));
    w.Word(0);  // no creation data
  }
  return w.Take();
}

int CWin32DialogHost::Run() {
  const std::vector<uint16_t> words = BuildTemplate();
  OpenHosts().push_back(this);
  const INT_PTR result =
      DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(words.data()), m_hWndParent,
                              DialogProc, reinterpret_cast<LPARAM>(this));
  OpenHosts().erase(std::remove(OpenHosts().begin(), OpenHosts().end(), this), OpenHosts().end());
  // The window is gone; the host stays, closed, for a worker that still calls it.
  m_hWnd = nullptr;
  CloseNow(result < 0 ? IDCANCEL : m_nResult);
  m_pDialog = nullptr;
  return m_nResult;
}

bool CWin32DialogHost::IsClosed() const { return m_store.IsClosed(); }

CWin32DialogHost* CWin32DialogHost::Topmost() { return OpenHosts().empty() ? nullptr : OpenHosts().back(); }

void CWin32DialogHost::OnInitDialog() {
  for (const auto& [nID, kind] : m_kinds) {
    HWND hCtl = Control(nID);
    if (!hCtl) continue;
    if (kind == ControlKind::DropList) {
      for (const SControlTemplate* c = m_template.pControls; c < m_template.pControls + m_template.nControls; ++c) {
        if (c->nID != nID) continue;
        for (const char* const* p = c->ppszItems; p && *p; ++p)
          SendMessageW(hCtl, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utf8ToWide(*p).c_str()));
      }
      SendMessageW(hCtl, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    } else if (kind == ControlKind::Edit) {
      // A log has no size limit; only the program's own limits apply.
      if (GetWindowLongW(hCtl, GWL_STYLE) & ES_MULTILINE) SendMessageW(hCtl, EM_SETLIMITTEXT, 0, 0);
      // Removed with the window.
      SetWindowSubclass(hCtl, EditProc, 1, reinterpret_cast<DWORD_PTR>(this));
    }
    SyncStore(nID);
  }
  const HINSTANCE hInstance = GetModuleHandleW(nullptr);
  // LR_SHARED: the system keeps one copy per size and frees it with the
  // program, however often a dialog opens.
  const auto hBig = static_cast<HICON>(LoadImageW(hInstance, MAKEINTRESOURCEW(kMainFrameIconId), IMAGE_ICON,
                                                  GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), LR_SHARED));
  const auto hSmall =
      static_cast<HICON>(LoadImageW(hInstance, MAKEINTRESOURCEW(kMainFrameIconId), IMAGE_ICON,
                                    GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  if (hBig) SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(hBig));
  if (hSmall) SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(hSmall));
}

intptr_t CWin32DialogHost::HandleMessage(HWND hWnd, unsigned nMessage, uintptr_t wParam, intptr_t lParam) {
  switch (nMessage) {
    case WM_INITDIALOG: {
      m_hWnd = hWnd;
      OnInitDialog();
      m_hWakeWindow.store(hWnd);
      // Whatever a worker wrote before the window was there.
      if (m_store.HasQueued()) PostMessageW(hWnd, kWakeMessage, 0, 0);
      const bool bDefaultFocus = m_pDialog->OnInitDialog();
      return bDefaultFocus ? TRUE : FALSE;
    }
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_SYSCOMMAND:
      // Commands below 0xF000 are the program's own entries.
      if ((wParam & 0xFFF0) < 0xF000) {
        if (m_pDialog && !IsClosed()) m_pDialog->OnSysCommand(static_cast<unsigned>(wParam));
        return TRUE;
      }
      return FALSE;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
      COLORREF colour = 0;
      const int nID = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
      if (!m_pDialog || IsClosed() || !m_pDialog->OnCtlColor(nID, colour)) return FALSE;
      // Only the background behind the characters; the control keeps the
      // brush it would have had.
      SetBkColor(reinterpret_cast<HDC>(wParam), colour);
      return reinterpret_cast<INT_PTR>(GetSysColorBrush(nMessage == WM_CTLCOLOREDIT ? COLOR_WINDOW : COLOR_3DFACE));
    }
    case kWakeMessage:
      // The first write of a burst shows at once; the rest follow by frame.
      // SetTimer: a window timer's WM_TIMER reaches this procedure from any
      // loop of the thread, message boxes' included.
      if (Flush() && !m_bFrameTimer) m_bFrameTimer = SetTimer(hWnd, kFrameTimer, kFieldFrameMs, nullptr) != 0;
      if (!m_bFrameTimer) {
        m_store.Awake();
        if (m_store.HasQueued()) PostMessageW(hWnd, kWakeMessage, 0, 0);
      }
      return TRUE;
    case WM_TIMER:
      if (wParam != kFrameTimer) return FALSE;
      if (Flush()) return TRUE;
      // A frame with nothing new: idle until the next write posts a wake-up.
      KillTimer(hWnd, kFrameTimer);
      m_bFrameTimer = false;
      m_store.Awake();
      // A write between the last take and Awake posted nothing.
      if (m_store.HasQueued()) PostMessageW(hWnd, kWakeMessage, 0, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

void CWin32DialogHost::OnCommand(int nID, int nCode) {
  if (!m_pDialog || IsClosed()) return;
  // IDOK and IDCANCEL also come from Enter, Escape and the close box.
  if ((nID == IDOK || nID == IDCANCEL) && nCode == BN_CLICKED) {
    m_pDialog->OnButtonClicked(nID);
    return;
  }
  auto it = m_kinds.find(nID);
  if (it == m_kinds.end()) return;
  switch (it->second) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
      if (nCode == BN_CLICKED) m_pDialog->OnButtonClicked(nID);
      break;
    case ControlKind::Edit:
      if (nCode == EN_CHANGE) {
        SyncStore(nID);
        if (m_nProgramWrite == 0) NotifyChange(nID);
      }
      break;
    case ControlKind::DropList:
      if (nCode == CBN_SELCHANGE) SyncStore(nID);
      break;
    case ControlKind::IpAddress:
      if (nCode == EN_CHANGE) SyncStore(nID);
      break;
    default:
      break;
  }
}

void CWin32DialogHost::NotifyChange(int nID, uint64_t nTimes) {
  if (KindOf(nID) != ControlKind::Edit) return;
  // Asked again before each notice: a handler may close the dialog.
  for (uint64_t i = 0; i < nTimes && m_pDialog && !IsClosed(); ++i) m_pDialog->OnCommand(nID, EN_CHANGE);
}

void CWin32DialogHost::CloseNow(int nResult) {
  if (!m_store.Close()) return;
  m_hWakeWindow.store(nullptr);
  if (m_bFrameTimer && m_hWnd) KillTimer(m_hWnd, kFrameTimer);  // nothing is left to take
  m_bFrameTimer = false;
  m_nResult = nResult;
  if (m_pDialog && m_pDialog == AfxGetMainWnd()) RequestShutdown();
  if (m_hWnd) ::EndDialog(m_hWnd, nResult);
}

// ---------------------------------------------------------------------------
// The CDialogHost operations. On the user-interface thread they act on the
// window at once (after dropping the worker's queued writes they replace);
// from the worker they go through the copy and the queue.

void CWin32DialogHost::SetItemText(int nID, const char* pszText) {
  std::string text = pszText ? pszText : "";
  if (OnUiThread()) {
    if (m_store.Supersede(nID, SFieldOp::Kind::SetText)) UiSetText(nID, text);
    return;
  }
  m_store.Post(SFieldOp{SFieldOp::Kind::SetText, nID, std::move(text)});
}

int CWin32DialogHost::GetItemText(int nID, char* pszBuffer, int nMaxCount) {
  if (nMaxCount < 1 || !pszBuffer) return 0;
  std::string text;
  if (!OnUiThread()) {
    text = m_store.Text(nID);
  } else if (!IsClosed()) {
    // The window, unless a worker's write to this control is still on its
    // way: then the copy, which already holds it.
    std::optional<std::string> ahead = m_store.AheadText(nID);
    text = ahead ? std::move(*ahead) : UiGetText(nID);
  }
  return CopyOut(text, pszBuffer, nMaxCount);
}

int CWin32DialogHost::CopyOut(const std::string& text, char* pszBuffer, int nMaxCount) {
  const size_t n = Cp936FitPrefix(text, static_cast<size_t>(nMaxCount - 1));
  std::memcpy(pszBuffer, text.data(), n);
  pszBuffer[n] = '\0';
  return static_cast<int>(n);
}

void CWin32DialogHost::EnableItem(int nID, bool bEnable) {
  if (!OnUiThread()) return m_store.Post(SFieldOp{SFieldOp::Kind::Enable, nID, {}, bEnable ? 1 : 0});
  if (m_store.Supersede(nID, SFieldOp::Kind::Enable))
    if (HWND h = Control(nID)) EnableWindow(h, bEnable);
}

void CWin32DialogHost::ShowItem(int nID, bool bShow) {
  if (!OnUiThread()) return m_store.Post(SFieldOp{SFieldOp::Kind::Show, nID, {}, bShow ? 1 : 0});
  if (m_store.Supersede(nID, SFieldOp::Kind::Show))
    if (HWND h = Control(nID)) ShowWindow(h, bShow ? SW_SHOW : SW_HIDE);
}

void CWin32DialogHost::LimitItemText(int nID, int nMaxBytes) {
  if (!OnUiThread()) return m_store.Post(SFieldOp{SFieldOp::Kind::Limit, nID, {}, nMaxBytes});
  // The edit counts characters, which for the digits and hexadecimal text
  // that the programs limit are their bytes.
  if (m_store.Supersede(nID, SFieldOp::Kind::Limit)) UiLimit(nID, nMaxBytes);
}

void CWin32DialogHost::UiLimit(int nID, int nMaxBytes) {
  HWND h = Control(nID);
  if (!h) return;
  // The edit counts characters, never fewer than the bytes: its own limit
  // stays as wide, and RefusesTyping counts the bytes.
  SendMessageW(h, EM_SETLIMITTEXT, static_cast<WPARAM>(nMaxBytes), 0);
  m_byteLimits[nID] = nMaxBytes;
}

bool CWin32DialogHost::RefusesTyping(int nID, HWND hEdit, wchar_t c) const {
  auto it = m_byteLimits.find(nID);
  if (c < L' ' || it == m_byteLimits.end() || it->second <= 0) return false;
  std::wstring text = WindowTextOf(hEdit);
  DWORD dwStart = 0;
  DWORD dwEnd = 0;
  SendMessageW(hEdit, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
  if (dwStart <= dwEnd && dwEnd <= text.size()) text.replace(dwStart, dwEnd - dwStart, 1, c);
  return WideToCp936(text).size() > static_cast<size_t>(it->second);
}

void CWin32DialogHost::SetItemCurSel(int nID, int nIndex) {
  if (!OnUiThread()) return m_store.Post(SFieldOp{SFieldOp::Kind::CurSel, nID, {}, nIndex});
  if (m_store.Supersede(nID, SFieldOp::Kind::CurSel)) UiCurSel(nID, nIndex);
}

void CWin32DialogHost::SetItemAddress(int nID, uint32_t dwAddress) {
  if (!OnUiThread()) return m_store.Post(SFieldOp{SFieldOp::Kind::Address, nID, {}, 0, dwAddress});
  if (m_store.Supersede(nID, SFieldOp::Kind::Address)) UiSetAddress(nID, dwAddress);
}

uint32_t CWin32DialogHost::GetItemAddress(int nID) {
  if (!OnUiThread()) return m_store.Address(nID);
  if (IsClosed()) return 0;
  if (std::optional<uint32_t> ahead = m_store.AheadAddress(nID)) return *ahead;
  return UiGetAddress(nID);
}

void CWin32DialogHost::AppendItemText(int nID, const char* pszText) {
  std::string text = pszText ? pszText : "";
  if (!OnUiThread()) return m_store.Post(SFieldOp{SFieldOp::Kind::Append, nID, std::move(text)});
  // When a worker's writes to this control are still on their way, the copy
  // holds their result: the whole new text is that plus this part.
  bool bClosed = false;
  std::optional<std::string> whole = m_store.SupersedeByAppend(nID, text, &bClosed);
  if (bClosed) return;
  if (!whole) {
    UiAppend(nID, text);
    return;
  }
  ++m_nProgramWrite;  // an append notifies nothing
  UiSetText(nID, std::string());
  --m_nProgramWrite;
  UiAppend(nID, *whole);
}

void CWin32DialogHost::InvalidateItem(int nID) {
  if (!OnUiThread()) return m_store.Post(SFieldOp{SFieldOp::Kind::Invalidate, nID});
  if (IsClosed()) return;
  if (HWND h = Control(nID)) InvalidateRect(h, nullptr, TRUE);
}

void CWin32DialogHost::MessageBox(const char* pszText) {
  std::string text = pszText ? pszText : "";
  if (OnUiThread()) {
    if (!IsClosed()) UiMessageBox(text);
    return;
  }
  // The worker waits until the box is closed (or the dialog is).
  m_store.PostAndWait(SFieldOp{SFieldOp::Kind::Box, 0, std::move(text)});
}

void CWin32DialogHost::AppendSystemMenu(int nCommand, const char* pszText, bool bCheckable) {
  std::string text = pszText ? pszText : "";
  if (!OnUiThread())
    return m_store.Post(SFieldOp{SFieldOp::Kind::SysMenu, 0, std::move(text), nCommand, bCheckable ? 1u : 0u});
  if (!IsClosed()) UiSystemMenu(nCommand, text, bCheckable);
}

void CWin32DialogHost::CheckSystemMenuItem(int nCommand, bool bChecked) {
  if (!OnUiThread()) return m_store.Post(SFieldOp{SFieldOp::Kind::SysMenuCheck, 0, {}, nCommand, bChecked ? 1u : 0u});
  if (!IsClosed()) UiCheckSystemMenu(nCommand, bChecked);
}

std::unique_ptr<CListWindow> CWin32DialogHost::OpenListWindow(const SListWindowSpec& spec, SListWindowEvents events) {
  if (!OnUiThread() || !m_hWnd || IsClosed()) return nullptr;
  return OpenWin32ListWindow(m_hWnd, spec, std::move(events));
}

void CWin32DialogHost::SetItemToolTip(int nID, const char* pszText) {
  std::string text = pszText ? pszText : "";
  if (!OnUiThread()) return m_store.Post(SFieldOp{SFieldOp::Kind::ToolTip, nID, std::move(text)});
  if (m_store.Supersede(nID, SFieldOp::Kind::ToolTip)) UiToolTip(nID, text);
}

void CWin32DialogHost::EndDialog(int nResult) {
  if (OnUiThread())
    CloseNow(nResult);
  else
    m_store.Post(SFieldOp{SFieldOp::Kind::End, 0, {}, nResult});
}

// ---------------------------------------------------------------------------
// The worker's road to the window.

bool CWin32DialogHost::Flush() {
  bool bAny = false;
  SFieldOp op;
  while (m_store.Take(op)) {
    bAny = true;
    if (op.bReplaced) {
      // A later text of the worker for this control is queued and will
      // replace this one: it is not laid out and painted, but it still
      // counts as a write (an edit's change notice).
      if (op.kind == SFieldOp::Kind::SetText && m_nProgramWrite == 0) NotifyChange(op.nID);
      m_store.Landed(op);
      continue;
    }
    // The writes a slot's text stands for before it: each an edit's change
    // notice, none laid out.
    if (op.kind == SFieldOp::Kind::SetText && m_nProgramWrite == 0 && op.nWrites > 1)
      NotifyChange(op.nID, op.nWrites - 1);
    Apply(op);
    // A text write has landed: the copy no longer runs ahead of the window,
    // and takes the window's version once no later write is queued.
    m_store.Landed(op);
    if (SFieldOp::IsTextWrite(op.kind)) SyncStore(op.nID);
  }
  return bAny;
}

void CWin32DialogHost::Apply(const SFieldOp& op) {
  HWND h = Control(op.nID);
  switch (op.kind) {
    case SFieldOp::Kind::SetText:
      UiSetText(op.nID, op.strText);
      break;
    case SFieldOp::Kind::Append:
      UiAppend(op.nID, op.strText);
      break;
    case SFieldOp::Kind::CurSel:
      UiCurSel(op.nID, op.nValue);
      break;
    case SFieldOp::Kind::Address:
      UiSetAddress(op.nID, op.dwValue);
      break;
    case SFieldOp::Kind::Enable:
      if (h) EnableWindow(h, op.nValue != 0);
      break;
    case SFieldOp::Kind::Show:
      if (h) ShowWindow(h, op.nValue ? SW_SHOW : SW_HIDE);
      break;
    case SFieldOp::Kind::Limit:
      UiLimit(op.nID, op.nValue);
      break;
    case SFieldOp::Kind::Invalidate:
      if (h) InvalidateRect(h, nullptr, TRUE);
      break;
    case SFieldOp::Kind::ToolTip:
      UiToolTip(op.nID, op.strText);
      break;
    case SFieldOp::Kind::SysMenu:
      UiSystemMenu(op.nValue, op.strText, op.dwValue != 0);
      break;
    case SFieldOp::Kind::SysMenuCheck:
      UiCheckSystemMenu(op.nValue, op.dwValue != 0);
      break;
    case SFieldOp::Kind::End:
      CloseNow(op.nValue);
      break;
    case SFieldOp::Kind::Box:
      UiMessageBox(op.strText);
      break;
  }
}

void CWin32DialogHost::SyncStore(int nID) {
  // The store ignores it while a worker's write to nID is queued (the copy is
  // ahead of the window).
  if (!m_hWnd || !Control(nID) || m_store.AheadText(nID)) return;
  const uint32_t address = KindOf(nID) == ControlKind::IpAddress ? UiGetAddress(nID) : 0;
  m_store.Follow(nID, UiGetText(nID), address);
}

// ---------------------------------------------------------------------------
// The window operations.

HWND CWin32DialogHost::Control(int nID) const {
  if (!m_hWnd || m_kinds.find(nID) == m_kinds.end()) return nullptr;
  return GetDlgItem(m_hWnd, nID);
}

ControlKind CWin32DialogHost::KindOf(int nID) const {
  auto it = m_kinds.find(nID);
  return it == m_kinds.end() ? ControlKind::Static : it->second;
}

void CWin32DialogHost::UiSetText(int nID, const std::string& cp936) {
  HWND h = Control(nID);
  if (!h) return;
  const std::wstring text = Cp936ToWide(cp936);
  switch (KindOf(nID)) {
    case ControlKind::DropList: {
      // Exactly one of the items, case and all, as the worker's copy takes
      // it (the list's own search ignores case).
      const LRESULT count = SendMessageW(h, CB_GETCOUNT, 0, 0);
      for (LRESULT i = 0; i < count; ++i) {
        const LRESULT n = SendMessageW(h, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        if (n == CB_ERR || static_cast<size_t>(n) != text.size()) continue;
        std::wstring item(static_cast<size_t>(n) + 1, L'\0');
        SendMessageW(h, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item.data()));
        item.resize(static_cast<size_t>(n));
        if (item == text) {
          SendMessageW(h, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
          break;
        }
      }
      break;
    }
    case ControlKind::IpAddress: {
      uint32_t a = 0;
      if (!ParseIPv4Control(cp936.c_str(), a)) SendMessageW(h, IPM_SETADDRESS, 0, static_cast<LPARAM>(a));
      break;
    }
    case ControlKind::Edit:
      // Writing an edit's text notifies the dialog as typing would, the same
      // text included (the edit itself stays as it is then).
      if (WindowTextOf(h) == text) {
        SyncStore(nID);
        if (m_nProgramWrite == 0) NotifyChange(nID);
        return;
      }
      SetWindowTextW(h, text.c_str());  // EN_CHANGE reaches the dialog
      // ... except from a multi-line edit, which gives none for a text set
      // by the program; typing gives one, and so does every write here.
      if ((GetWindowLongW(h, GWL_STYLE) & ES_MULTILINE) && m_nProgramWrite == 0) {
        SyncStore(nID);
        NotifyChange(nID);
      }
      break;
    default:
      SetWindowTextW(h, text.c_str());
      break;
  }
  SyncStore(nID);
}

std::string CWin32DialogHost::UiGetText(int nID) const {
  HWND h = Control(nID);
  if (!h) return {};
  switch (KindOf(nID)) {
    case ControlKind::DropList: {
      const LRESULT index = SendMessageW(h, CB_GETCURSEL, 0, 0);
      if (index == CB_ERR) return {};
      const LRESULT n = SendMessageW(h, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
      if (n == CB_ERR) return {};
      std::wstring text(static_cast<size_t>(n) + 1, L'\0');
      SendMessageW(h, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
      text.resize(static_cast<size_t>(n));
      return WideToCp936(text);
    }
    case ControlKind::IpAddress:
      return FormatIPv4(UiGetAddress(nID));
    default:
      return WideToCp936(WindowTextOf(h));
  }
}

void CWin32DialogHost::UiCurSel(int nID, int nIndex) {
  HWND h = Control(nID);
  if (!h) return;
  const LRESULT count = SendMessageW(h, CB_GETCOUNT, 0, 0);
  SendMessageW(h, CB_SETCURSEL, nIndex >= 0 && nIndex < count ? static_cast<WPARAM>(nIndex) : static_cast<WPARAM>(-1),
               0);
  SyncStore(nID);
}

void CWin32DialogHost::UiSetAddress(int nID, uint32_t dwAddress) {
  HWND h = Control(nID);
  if (!h) return;
  SendMessageW(h, IPM_SETADDRESS, 0, static_cast<LPARAM>(dwAddress));
  SyncStore(nID);
}

uint32_t CWin32DialogHost::UiGetAddress(int nID) const {
  HWND h = Control(nID);
  if (!h) return 0;
  DWORD a = 0;
  SendMessageW(h, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&a));
  return a;
}

void CWin32DialogHost::UiAppend(int nID, const std::string& cp936) {
  HWND h = Control(nID);
  if (!h) return;
  const std::wstring text = Cp936ToWide(cp936);
  ++m_nProgramWrite;
  if (KindOf(nID) == ControlKind::Edit) {
    // One step: the whole text (with whatever the user typed) plus the new
    // part, then as many lines down as the edit has, so the end is in view.
    const int nEnd = GetWindowTextLengthW(h);
    SendMessageW(h, EM_SETSEL, static_cast<WPARAM>(nEnd), static_cast<LPARAM>(nEnd));
    SendMessageW(h, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    const LRESULT nLines = SendMessageW(h, EM_GETLINECOUNT, 0, 0);
    SendMessageW(h, EM_LINESCROLL, 0, nLines);
  } else {
    SetWindowTextW(h, (WindowTextOf(h) + text).c_str());
  }
  --m_nProgramWrite;
  SyncStore(nID);
}

void CWin32DialogHost::UiMessageBox(const std::string& cp936) {
  if (!m_hWnd || IsClosed()) return;
  MessageBoxW(m_hWnd, Cp936ToWide(cp936).c_str(), Utf8ToWide(AfxGetAppName()).c_str(), MB_OK);
}

void CWin32DialogHost::UiSystemMenu(int nCommand, const std::string& cp936, bool bCheckable) {
  HMENU hMenu = m_hWnd ? GetSystemMenu(m_hWnd, FALSE) : nullptr;
  if (!hMenu) return;
  AppendMenuW(hMenu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(hMenu, MF_STRING | MF_UNCHECKED, static_cast<UINT_PTR>(nCommand), Cp936ToWide(cp936).c_str());
  if (bCheckable) m_checkableCommands.push_back(nCommand);
}

void CWin32DialogHost::UiCheckSystemMenu(int nCommand, bool bChecked) {
  HMENU hMenu = m_hWnd ? GetSystemMenu(m_hWnd, FALSE) : nullptr;
  if (!hMenu) return;
  if (std::find(m_checkableCommands.begin(), m_checkableCommands.end(), nCommand) == m_checkableCommands.end()) return;
  CheckMenuItem(hMenu, static_cast<UINT>(nCommand), MF_BYCOMMAND | (bChecked ? MF_CHECKED : MF_UNCHECKED));
}

int CWin32DialogHost::SystemMenuCheck(int nCommand) const {
  HMENU hMenu = m_hWnd ? GetSystemMenu(m_hWnd, FALSE) : nullptr;
  if (!hMenu ||
      std::find(m_checkableCommands.begin(), m_checkableCommands.end(), nCommand) == m_checkableCommands.end())
    return -1;
  return (GetMenuState(hMenu, static_cast<UINT>(nCommand), MF_BYCOMMAND) & MF_CHECKED) ? 1 : 0;
}

void CWin32DialogHost::UiToolTip(int nID, const std::string& text) {
  HWND h = Control(nID);
  if (!h) return;
  if (!m_hToolTip) {
    m_hToolTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (!m_hToolTip) return;
    // A width makes the tip honour its line breaks.
    SendMessageW(m_hToolTip, TTM_SETMAXTIPWIDTH, 0, 600);
  }
  // Code page 936, as every other text of the dialogs.
  std::wstring wide = Cp936ToWide(text);
  TOOLINFOW info{};
  info.cbSize = TTTOOLINFOW_V2_SIZE;  // understood by every version of the common controls
  info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  info.hwnd = m_hWnd;
  info.uId = reinterpret_cast<UINT_PTR>(h);
  SendMessageW(m_hToolTip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
  info.lpszText = wide.data();
  SendMessageW(m_hToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
}

// ---------------------------------------------------------------------------

int CWin32DialogRunner::RunModal(CDialog& dialog) {
  // Windows live on the user-interface thread: the thread of the first dialog.
  CWin32DialogHost* pParent = CWin32DialogHost::Topmost();
  auto* pHost = new CWin32DialogHost(dialog, pParent ? pParent->Window() : nullptr);
  const int result = pHost->Run();
  Retire(pHost);
  return result;
}
