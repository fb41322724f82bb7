// One contract, three hosts: each clause of CDialogHost (DialogHost.h), and
// what CDialog builds on it, checked against the in-memory host and the Qt
// host (offscreen) alike, and in the Windows build against the Win32 host
// (a real window, under Wine on an X server). The window hosts behave as the
// window does; whatever passes here on all is also what lindrel-cli shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Cp936.h"
#include "Dialog.h"
#include "MemoryDialogHost.h"

#ifdef MB_HOST_CONTRACT_QT
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>

#include "qt_test_main.h"
#endif

#ifdef MB_HOST_CONTRACT_WIN32
#include "Clock.h"
#include "Win32DialogHost.h"
#include "WinApi.h"
#endif

namespace {

constexpr int IDC_LINE = 1000;    // one-line edit
constexpr int IDC_LOG = 1001;     // multi-line edit, as Lindrel's log
constexpr int IDC_LABEL = 1002;   // static text
constexpr int IDC_LIST = 1003;    // drop-down list
constexpr int IDC_IP = 1004;      // IP address control
constexpr int IDC_BUTTON = 1005;  // push button
constexpr int IDC_DIGITS = 1006;  // digits-only edit
constexpr unsigned IDM_ENTRY = 0x0010;

const char* const kItems[] = {"COM1", "COM2", "九六", nullptr};
const SControlTemplate kControls[] = {
    {ControlKind::Edit, IDC_LINE, "", 10, 10, 80, 12, ctl::kBorder | ctl::kTabStop | ctl::kAutoHScroll},
    {ControlKind::Edit, IDC_LOG, "", 10, 30, 120, 60,
     ctl::kBorder | ctl::kTabStop | ctl::kMultiLine | ctl::kVScroll | ctl::kAutoVScroll | ctl::kWantReturn},
    {ControlKind::Static, IDC_LABEL, "标签", 140, 10, 60, 10, 0},
    {ControlKind::DropList, IDC_LIST, "", 140, 30, 60, 80, ctl::kTabStop | ctl::kVScroll, kItems},
    {ControlKind::IpAddress, IDC_IP, "", 140, 50, 80, 13, ctl::kTabStop},
    {ControlKind::PushButton, IDC_BUTTON, "按钮", 140, 70, 40, 14, ctl::kTabStop},
    {ControlKind::Edit, IDC_DIGITS, "", 10, 100, 40, 12,
     ctl::kBorder | ctl::kTabStop | ctl::kNumber | ctl::kMultiLine | ctl::kWantReturn},
};
const SDialogTemplate kTemplate = {300,
                                   "约定",
                                   240,
                                   130,
                                   dlg::kSysMenu | dlg::kMinimizeBox,
                                   "宋体",
                                   9,
                                   kControls,
                                   static_cast<int>(std::size(kControls))};

class CContractDlg : public CDialog {
 public:
  CContractDlg() : CDialog(kTemplate) {}
  void OnCommand(int nID, int nCode) override {
    std::lock_guard lock(m_mutex);
    m_commands.emplace_back(nID, nCode);
  }
  void OnSysCommand(unsigned nID) override { m_sysCommands.push_back(nID); }
  bool OnCtlColor(int nID, COLORREF& /*rgb*/) override {
    std::lock_guard lock(m_mutex);
    ++m_colourAsks[nID];
    return false;
  }
  int Commands(int nID) {
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& c : m_commands) n += c.first == nID;
    return n;
  }
  int Changes(int nID) {
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& c : m_commands) n += c.first == nID && c.second == EN_CHANGE;
    return n;
  }
  int ColourAsks(int nID) {
    std::lock_guard lock(m_mutex);
    return m_colourAsks[nID];
  }

  std::vector<unsigned> m_sysCommands;

 private:
  std::mutex m_mutex;
  std::vector<std::pair<int, int>> m_commands;
  std::map<int, int> m_colourAsks;
};

// Reading as the program reads, through the dialog.
std::string Read(CDialog& dialog, int nID) {
  char buffer[512];
  dialog.GetDlgItemText(nID, buffer, sizeof buffer);
  return buffer;
}

// What a test may do with an open dialog besides calling its host: act as the
// user, and look at what only the user sees. Every call on the thread that
// runs the dialog.
class CSession {
 public:
  virtual ~CSession() = default;
  // The user empties the field and types pszUtf8, key by key.
  virtual void Type(int nID, const char* pszUtf8) = 0;
  // The entries the program added to the window menu (UTF-8, "" for a
  // separator), and choosing an entry of the menu.
  virtual std::vector<std::string> ProgramMenu() = 0;
  virtual void ChooseSystemMenu(unsigned nCommand) = 0;
  // The check mark the user sees at a checkable entry: 1 shown, 0 not, -1
  // when no checkable entry sends nCommand.
  virtual int MenuCheck(unsigned nCommand) = 0;
  // From now on the user closes every message box with OK, after fnSeen has
  // looked at it (its text in UTF-8).
  virtual void CloseBoxes(std::function<void(const std::string&)> fnSeen) = 0;
  virtual bool IsEnabled(int nID) = 0;
  virtual bool IsVisible(int nID) = 0;
  virtual std::string ToolTip(int nID) = 0;  // UTF-8
  // The control paints now, as the window system would after an invalidate.
  virtual void Paint(int nID) = 0;
  // Runs fn on a worker thread and returns when it has; meanwhile the dialog
  // goes on serving the user (message boxes, queued writes).
  virtual void OnWorker(const std::function<void()>& fn) = 0;
  // Lets the window catch up with whatever is queued for it.
  virtual void Settle() = 0;
};

// --- The in-memory host ---------------------------------------------------

class CMemorySession : public CSession {
 public:
  explicit CMemorySession(CMemoryDialogHost& host) : m_host(host) {}
  void Type(int nID, const char* pszUtf8) override { m_host.Type(nID, pszUtf8); }
  std::vector<std::string> ProgramMenu() override { return m_host.SystemMenu(); }
  void ChooseSystemMenu(unsigned nCommand) override { m_host.ChooseSystemMenu(static_cast<int>(nCommand)); }
  int MenuCheck(unsigned nCommand) override { return m_host.SystemMenuCheck(static_cast<int>(nCommand)); }
  void CloseBoxes(std::function<void(const std::string&)> fnSeen) override {
    m_host.SetMessageBoxHook(std::move(fnSeen));
  }
  bool IsEnabled(int nID) override { return m_host.IsEnabled(nID); }
  bool IsVisible(int nID) override { return m_host.IsVisible(nID); }
  std::string ToolTip(int nID) override { return m_host.ToolTip(nID); }
  void Paint(int nID) override { m_host.TextBackground(nID); }
  void OnWorker(const std::function<void()>& fn) override { std::thread(fn).join(); }
  void Settle() override {}

 private:
  CMemoryDialogHost& m_host;
};

struct MemoryHost {
  static int Run(CDialog& dialog, const std::function<void(CSession&)>& fnInside) {
    CMemoryDialogHost host(dialog.GetTemplate());
    CMemorySession session(host);
    host.Open(dialog);
    fnInside(session);
    host.Close();
    return host.Result();
  }
};

// --- The Qt host -----------------------------------------------------------

#ifdef MB_HOST_CONTRACT_QT
class CQtSession : public CSession {
 public:
  explicit CQtSession(CQtDialogHost& host) : m_host(host) {}
  ~CQtSession() override { delete m_pBoxCloser; }
  void Type(int nID, const char* pszUtf8) override {
    QWidget* w = m_host.Control(nID);
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) e->selectAll();
    if (!Read(w).isEmpty()) Key(w, Qt::Key_Delete);
    ::Type(w, QString::fromUtf8(pszUtf8));
  }
  std::vector<std::string> ProgramMenu() override {
    // The window's own entries (minimise, close) come first.
    std::vector<std::string> entries = m_host.SystemMenuEntries();
    auto close = std::find(entries.begin(), entries.end(), std::string("关闭(&C)"));
    return close == entries.end() ? entries : std::vector<std::string>(close + 1, entries.end());
  }
  void ChooseSystemMenu(unsigned nCommand) override { m_host.ChooseSystemMenu(nCommand); }
  int MenuCheck(unsigned nCommand) override { return m_host.SystemMenuCheck(nCommand); }
  void CloseBoxes(std::function<void(const std::string&)> fnSeen) override {
    delete m_pBoxCloser;
    m_pBoxCloser = new QTimer;
    m_pBoxCloser->setInterval(2);
    QObject::connect(m_pBoxCloser, &QTimer::timeout, [fnSeen] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      fnSeen(box->text().toUtf8().toStdString());
      box->buttons().front()->click();
    });
    m_pBoxCloser->start();
  }
  static QString Read(QWidget* w) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return e->toPlainText();
    return {};
  }
  bool IsEnabled(int nID) override { return m_host.Control(nID) && m_host.Control(nID)->isEnabled(); }
  bool IsVisible(int nID) override { return m_host.Control(nID) && !m_host.Control(nID)->isHidden(); }
  std::string ToolTip(int nID) override {
    return m_host.Control(nID) ? m_host.Control(nID)->toolTip().toUtf8().toStdString() : std::string();
  }
  void Paint(int nID) override {
    Settle();
    if (QWidget* w = m_host.Control(nID)) w->grab();
  }
  void OnWorker(const std::function<void()>& fn) override {
    std::atomic<bool> bDone{false};
    std::thread worker([&] {
      fn();
      bDone = true;
      QMetaObject::invokeMethod(
          qApp, [] {}, Qt::QueuedConnection);  // wakes the loop below
    });
    // Bounded: a worker still blocked after 10 s is released by ending the
    // dialog, which every wait of the host gives up on.
    QTimer release;
    release.setSingleShot(true);
    QObject::connect(&release, &QTimer::timeout, [this] {
      ADD_FAILURE() << "the worker is still blocked";
      m_host.EndDialog(IDCANCEL);
    });
    release.start(10000);
    while (!bDone) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
  }
  // Until the worker's writes have reached the window (the host takes them a
  // frame at a time), bounded.
  void Settle() override {
    QApplication::processEvents();
    QElapsedTimer waited;
    waited.start();
    while (m_host.HasQueuedWrites() && waited.elapsed() < 5000)
      QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QApplication::processEvents();
  }

 private:
  CQtDialogHost& m_host;
  QTimer* m_pBoxCloser = nullptr;
};

struct QtHost {
  static int Run(CDialog& dialog, const std::function<void(CSession&)>& fnInside) {
    TestApplication();
    return RunWith(dialog, [&](CQtDialogHost& host) {
      {
        CQtSession session(host);
        fnInside(session);
        session.Settle();
      }
      if (!host.IsClosed()) dialog.OnCancel();
    });
  }
};
#endif

// --- The Win32 host ----------------------------------------------------------

#ifdef MB_HOST_CONTRACT_WIN32
// Runs every pending message of this thread, as the dialog's own loop would.
void PumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    HWND hDialog = CWin32DialogHost::Topmost() ? CWin32DialogHost::Topmost()->Window() : nullptr;
    if (hDialog && IsDialogMessageW(hDialog, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Sleeps until a message comes for this thread, or nMilliseconds at most.
void WaitForMessage(DWORD nMilliseconds) { MsgWaitForMultipleObjects(0, nullptr, FALSE, nMilliseconds, QS_ALLINPUT); }

class CWin32Session : public CSession {
 public:
  explicit CWin32Session(CWin32DialogHost& host) : m_host(host) {}
  ~CWin32Session() override {
    if (m_nBoxTimer) KillTimer(nullptr, m_nBoxTimer);
    s_fnBoxSeen = nullptr;
  }
  HWND Item(int nID) const { return GetDlgItem(m_host.Window(), nID); }
  void Type(int nID, const char* pszUtf8) override {
    HWND h = Item(nID);
    // The keyboard reaches no disabled control.
    if (!IsWindowEnabled(h)) return;
    // As the keyboard would: select everything, erase it, then one
    // character at a time (the edit applies its limit and its digit rule).
    SendMessageW(h, EM_SETSEL, 0, -1);
    if (GetWindowTextLengthW(h) > 0) SendMessageW(h, WM_CHAR, VK_BACK, 0);
    for (wchar_t c : Utf8ToWide(pszUtf8)) SendMessageW(h, WM_CHAR, c, 0);
  }
  std::vector<std::string> ProgramMenu() override {
    // The window's own entries (restore ... close) come first; a system
    // command after them (Wine's "About Wine") goes with its separator.
    HMENU hMenu = GetSystemMenu(m_host.Window(), FALSE);
    std::vector<std::string> entries;
    bool bAfterClose = false;
    for (int i = 0; i < GetMenuItemCount(hMenu); ++i) {
      const UINT nID = GetMenuItemID(hMenu, i);
      if (bAfterClose && nID >= 0xF000 && nID != 0xFFFFFFFF) {
        if (!entries.empty() && entries.back().empty()) entries.pop_back();
      } else if (bAfterClose) {
        wchar_t text[128] = {};
        GetMenuStringW(hMenu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
        entries.push_back(WideToUtf8(text));
      }
      if (nID == SC_CLOSE) bAfterClose = true;
    }
    return entries;
  }
  void ChooseSystemMenu(unsigned nCommand) override { SendMessageW(m_host.Window(), WM_SYSCOMMAND, nCommand, 0); }
  int MenuCheck(unsigned nCommand) override { return m_host.SystemMenuCheck(static_cast<int>(nCommand)); }
  void CloseBoxes(std::function<void(const std::string&)> fnSeen) override {
    s_fnBoxSeen = std::move(fnSeen);
    // A thread timer: it fires in whatever loop runs, the message box's too.
    if (!m_nBoxTimer) m_nBoxTimer = SetTimer(nullptr, 0, 2, CloseBoxProc);
  }
  bool IsEnabled(int nID) override { return IsWindowEnabled(Item(nID)) != FALSE; }
  bool IsVisible(int nID) override { return (GetWindowLongW(Item(nID), GWL_STYLE) & WS_VISIBLE) != 0; }
  std::string ToolTip(int nID) override {
    HWND hTip = m_host.ToolTipWindow();
    if (!hTip) return {};
    wchar_t text[512] = {};
    TOOLINFOW info{};
    info.cbSize = TTTOOLINFOW_V2_SIZE;
    info.hwnd = m_host.Window();
    info.uId = reinterpret_cast<UINT_PTR>(Item(nID));
    info.lpszText = text;
    SendMessageW(hTip, TTM_GETTEXTW, std::size(text), reinterpret_cast<LPARAM>(&info));
    return WideToUtf8(text);
  }
  void Paint(int nID) override {
    Settle();
    RedrawWindow(Item(nID), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  }
  void OnWorker(const std::function<void()>& fn) override {
    const DWORD dwUiThread = GetCurrentThreadId();
    std::atomic<bool> bDone{false};
    std::thread worker([&] {
      fn();
      bDone = true;
      PostThreadMessageW(dwUiThread, WM_NULL, 0, 0);  // wakes the loop below
    });
    // Bounded: a worker still blocked after 10 s is released by ending the
    // dialog, which every wait of the host gives up on.
    const int64_t giveUpMs = MonotonicMs() + 10000;
    bool bReleased = false;
    while (!bDone) {
      PumpMessages();
      if (bDone) break;
      if (!bReleased && MonotonicMs() >= giveUpMs) {
        ADD_FAILURE() << "the worker is still blocked";
        m_host.EndDialog(IDCANCEL);
        bReleased = true;
      }
      WaitForMessage(100);
    }
    worker.join();
    PumpMessages();
  }
  // Until the worker's writes have reached the window, bounded.
  void Settle() override {
    const int64_t giveUpMs = MonotonicMs() + 5000;
    PumpMessages();
    while (m_host.HasQueuedWrites() && MonotonicMs() < giveUpMs) {
      WaitForMessage(100);
      PumpMessages();
    }
  }

 private:
  static void CALLBACK CloseBoxProc(HWND, UINT, UINT_PTR, DWORD) {
    // The message box is the thread's other dialog window; its text is the
    // static 0xFFFF.
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hWnd, LPARAM) -> BOOL {
          wchar_t cls[16] = {};
          GetClassNameW(hWnd, cls, 16);
          HWND hText = GetDlgItem(hWnd, 0xFFFF);
          if (std::wstring(cls) != L"#32770" || !hText || !IsWindowVisible(hWnd)) return TRUE;
          if (s_fnBoxSeen) s_fnBoxSeen(WideToUtf8(WindowText(hText)));
          PostMessageW(hWnd, WM_COMMAND, 1 /* the OK button */, 0);
          return FALSE;
        },
        0);
  }
  static std::wstring WindowText(HWND hWnd) {
    wchar_t text[512] = {};
    GetWindowTextW(hWnd, text, 512);
    return text;
  }

  CWin32DialogHost& m_host;
  UINT_PTR m_nBoxTimer = 0;
  static inline std::function<void(const std::string&)> s_fnBoxSeen;
};

struct Win32Host {
  static int Run(CDialog& dialog, const std::function<void(CSession&)>& fnInside) {
    static CWin32DialogRunner runner;
    static bool bControls = [] {
      INITCOMMONCONTROLSEX controls{sizeof controls, ICC_INTERNET_CLASSES | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
      return InitCommonControlsEx(&controls) != FALSE;
    }();
    (void)bControls;
    AfxSetDialogRunner(&runner);
    // Runs once the dialog's own loop runs: a thread timer's procedure is
    // called by whatever loop the thread is in.
    s_fnStart = [&dialog, &fnInside] {
      CWin32DialogHost* pHost = CWin32DialogHost::Topmost();
      if (!pHost) return;
      {
        CWin32Session session(*pHost);
        fnInside(session);
        session.Settle();
      }
      if (!pHost->IsClosed()) dialog.OnCancel();
    };
    // The dialog shows itself once its loop first finds the queue empty,
    // which may come after the first tick.
    SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR nTimer, DWORD) {
      CWin32DialogHost* pHost = CWin32DialogHost::Topmost();
      if (!pHost || !IsWindowVisible(pHost->Window())) return;
      KillTimer(nullptr, nTimer);
      std::function<void()> fn = std::move(s_fnStart);
      s_fnStart = nullptr;
      if (fn) fn();
    });
    const int result = dialog.DoModal();
    AfxSetDialogRunner(nullptr);
    return result;
  }
  static inline std::function<void()> s_fnStart;
};
#endif

template <typename THost>
class HostContract : public ::testing::Test {
 protected:
  int Run(const std::function<void(CSession&)>& fnInside) { return THost::Run(m_dialog, fnInside); }
  CDialogHost& Host() { return *m_dialog.GetHost(); }
  CContractDlg m_dialog;
};

#if defined(MB_HOST_CONTRACT_QT)
using Hosts = ::testing::Types<MemoryHost, QtHost>;
#elif defined(MB_HOST_CONTRACT_WIN32)
using Hosts = ::testing::Types<MemoryHost, Win32Host>;
#else
using Hosts = ::testing::Types<MemoryHost>;
#endif

class HostNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, MemoryHost>) return "Memory";
#ifdef MB_HOST_CONTRACT_WIN32
    return "Win32";
#else
    return "Qt";
#endif
  }
};
TYPED_TEST_SUITE(HostContract, Hosts, HostNames);

// Texts cross as code page 936 bytes, whatever kind of control holds them;
// a multi-line edit gives back the CR LF it was given.
TYPED_TEST(HostContract, TextsCrossAsCodePage936) {
  this->Run([&](CSession&) {
    const std::string chinese = Utf8ToCp936("中文 text");
    for (int nID : {IDC_LINE, IDC_LOG, IDC_LABEL, IDC_BUTTON}) {
      SCOPED_TRACE(nID);
      this->m_dialog.SetDlgItemText(nID, chinese.c_str());
      char buffer[64];
      EXPECT_EQ(this->m_dialog.GetDlgItemText(nID, buffer, sizeof buffer), static_cast<int>(chinese.size()));
      EXPECT_EQ(std::string(buffer), chinese);
    }
    this->m_dialog.SetDlgItemText(IDC_LOG, "a\r\nb\r\n");
    EXPECT_EQ(Read(this->m_dialog, IDC_LOG), "a\r\nb\r\n");
    EXPECT_EQ(Read(this->m_dialog, IDC_LABEL), Utf8ToCp936("中文 text"));
  });
}

// A null text empties a control; appending a null text appends nothing.
TYPED_TEST(HostContract, NullTextEmptiesAndAppendsNothing) {
  this->Run([&](CSession&) {
    for (int nID : {IDC_LINE, IDC_LABEL}) {
      this->m_dialog.SetDlgItemText(nID, "x");
      this->m_dialog.SetDlgItemText(nID, nullptr);
      EXPECT_EQ(Read(this->m_dialog, nID), "") << nID;
    }
    this->Host().AppendItemText(IDC_LOG, "a");
    this->Host().AppendItemText(IDC_LOG, nullptr);
    EXPECT_EQ(Read(this->m_dialog, IDC_LOG), "a");
  });
}

// A read copies at most nMaxCount - 1 bytes and a zero, never half of a
// double-byte character, and returns the bytes copied; below 1 it copies
// nothing at all.
TYPED_TEST(HostContract, ReadsCutToTheBufferOnWholeCharacters) {
  const std::string text = Utf8ToCp936("a中b文");  // 1 + 2 + 1 + 2 bytes
  const struct {
    int nMaxCount;
    int nCopied;
    const char* pszUtf8;
  } cases[] = {{-1, 0, "#"},  {0, 0, "#"},    {1, 0, ""},     {2, 1, "a"},      {3, 1, "a"},
               {4, 3, "a中"}, {5, 4, "a中b"}, {6, 4, "a中b"}, {7, 6, "a中b文"}, {100, 6, "a中b文"}};
  this->Run([&](CSession&) {
    this->m_dialog.SetDlgItemText(IDC_LINE, text.c_str());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.nMaxCount);
      char buffer[128] = "#";
      EXPECT_EQ(this->m_dialog.GetDlgItemText(IDC_LINE, buffer, c.nMaxCount), c.nCopied);
      EXPECT_EQ(Cp936ToUtf8(buffer), c.pszUtf8);
    }
  });
}

// A drop-down list reads as its selected item; -1 or an index past the end
// clears the selection; a text selects the item that equals it and any other
// text leaves the list as it was.
TYPED_TEST(HostContract, DropListReadsAsItsSelectedItem) {
  this->Run([&](CSession&) {
    CDialogHost& host = this->Host();
    EXPECT_EQ(Read(this->m_dialog, IDC_LIST), "");
    host.SetItemCurSel(IDC_LIST, 2);
    EXPECT_EQ(Read(this->m_dialog, IDC_LIST), Utf8ToCp936("九六"));
    host.SetItemCurSel(IDC_LIST, 3);
    EXPECT_EQ(Read(this->m_dialog, IDC_LIST), "");
    host.SetItemCurSel(IDC_LIST, 0);
    host.SetItemCurSel(IDC_LIST, -1);
    EXPECT_EQ(Read(this->m_dialog, IDC_LIST), "");

    this->m_dialog.SetDlgItemText(IDC_LIST, "COM2");
    EXPECT_EQ(Read(this->m_dialog, IDC_LIST), "COM2");
    for (const char* pszOther : {"COM9", "com1", "", static_cast<const char*>(nullptr)}) {
      this->m_dialog.SetDlgItemText(IDC_LIST, pszOther);
      EXPECT_EQ(Read(this->m_dialog, IDC_LIST), "COM2") << (pszOther ? pszOther : "null");
    }
    this->m_dialog.SetDlgItemText(IDC_LIST, Utf8ToCp936("九六").c_str());
    EXPECT_EQ(Read(this->m_dialog, IDC_LIST), Utf8ToCp936("九六"));
    EXPECT_EQ(this->m_dialog.Commands(IDC_LIST), 0);
  });
}

// The IP control's text is its address, dotted; a dotted text sets the
// address (a number above 255 counts as 255), any other text is ignored.
TYPED_TEST(HostContract, IpControlTextIsItsAddress) {
  this->Run([&](CSession&) {
    CDialogHost& host = this->Host();
    EXPECT_EQ(host.GetItemAddress(IDC_IP), 0u);
    EXPECT_EQ(Read(this->m_dialog, IDC_IP), "0.0.0.0");
    host.SetItemAddress(IDC_IP, 0xC0A8014Bu);
    EXPECT_EQ(host.GetItemAddress(IDC_IP), 0xC0A8014Bu);
    EXPECT_EQ(Read(this->m_dialog, IDC_IP), "192.168.1.75");

    const struct {
      const char* pszText;
      uint32_t dwAddress;
    } cases[] = {{"127.0.0.1", 0x7F000001u},    {"1.2.3.300", 0x010203FFu}, {"junk", 0x010203FFu},
                 {"1.2.3", 0x010203FFu},        {"1.2.3.4x", 0x010203FFu},  {"", 0x010203FFu},
                 {"127.000.0.009", 0x7F000009u}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.pszText);
      this->m_dialog.SetDlgItemText(IDC_IP, c.pszText);
      EXPECT_EQ(host.GetItemAddress(IDC_IP), c.dwAddress);
      char dotted[20];
      std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", c.dwAddress >> 24, (c.dwAddress >> 16) & 0xFF,
                    (c.dwAddress >> 8) & 0xFF, c.dwAddress & 0xFF);
      EXPECT_EQ(Read(this->m_dialog, IDC_IP), dotted);
    }
    EXPECT_EQ(this->m_dialog.Commands(IDC_IP), 0);
  });
}

// A limit binds what the user types, in code page 936 bytes, key by key: a
// character that does not fit is refused whole and a later smaller one may
// still go in. The digits-only style refuses other keys. The program's own
// writes pass unchecked.
TYPED_TEST(HostContract, LimitsBindTypingInBytesNotProgramWrites) {
  const struct {
    int nLimit;
    const char* pszTyped;
    const char* pszResult;
  } cases[] = {{3, "12345", "123"}, {3, "模a模b", "模a"}, {2, "a模b", "ab"}, {1, "模", ""}, {4, "模模模", "模模"}};
  this->Run([&](CSession& session) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.pszTyped);
      this->Host().LimitItemText(IDC_LINE, c.nLimit);
      session.Type(IDC_LINE, c.pszTyped);
      EXPECT_EQ(Cp936ToUtf8(Read(this->m_dialog, IDC_LINE)), c.pszResult);
    }
    this->Host().LimitItemText(IDC_LINE, 3);
    this->m_dialog.SetDlgItemText(IDC_LINE, Utf8ToCp936("程序写的").c_str());
    EXPECT_EQ(Cp936ToUtf8(Read(this->m_dialog, IDC_LINE)), "程序写的");
    session.Type(IDC_DIGITS, "1a2-34");
    EXPECT_EQ(Read(this->m_dialog, IDC_DIGITS), "1234");
    this->m_dialog.SetDlgItemText(IDC_DIGITS, "x");
    EXPECT_EQ(Read(this->m_dialog, IDC_DIGITS), "x");
  });
}

// Writing an edit's text notifies the dialog as typing does, every time,
// also with the same text; other kinds of control, appends and selections
// notify nothing.
TYPED_TEST(HostContract, EditWritesNotifyAsTypingDoes) {
  this->Run([&](CSession& session) {
    CContractDlg& dialog = this->m_dialog;
    dialog.SetDlgItemText(IDC_LINE, "x");
    EXPECT_EQ(dialog.Changes(IDC_LINE), 1);
    dialog.SetDlgItemText(IDC_LINE, "x");
    EXPECT_EQ(dialog.Changes(IDC_LINE), 2);
    dialog.SetDlgItemText(IDC_LINE, nullptr);
    EXPECT_EQ(dialog.Changes(IDC_LINE), 3);
    session.Type(IDC_LINE, "7");
    EXPECT_EQ(dialog.Changes(IDC_LINE), 4);

    this->Host().AppendItemText(IDC_LOG, "line\r\n");
    dialog.SetDlgItemText(IDC_LABEL, "l");
    dialog.SetDlgItemText(IDC_BUTTON, "b");
    dialog.SetDlgItemText(IDC_LIST, "COM1");
    this->Host().SetItemCurSel(IDC_LIST, 1);
    this->Host().SetItemAddress(IDC_IP, 1);
    session.Settle();
    for (int nID : {IDC_LOG, IDC_LABEL, IDC_BUTTON, IDC_LIST, IDC_IP}) EXPECT_EQ(dialog.Commands(nID), 0) << nID;

    // A worker's write notifies too, once it has reached the window.
    session.OnWorker([&] { dialog.SetDlgItemText(IDC_LOG, "w"); });
    session.Settle();
    EXPECT_EQ(dialog.Changes(IDC_LOG), 1);
  });
}

// An append adds to the whole text, what the user typed included, as one
// step: appends from both threads at once lose nothing and split nothing.
TYPED_TEST(HostContract, AppendIsOneStepFromEitherThread) {
  this->Run([&](CSession& session) {
    CDialogHost& host = this->Host();
    session.Type(IDC_LOG, "typed");
    host.AppendItemText(IDC_LOG, "+\r\n");
    EXPECT_EQ(Read(this->m_dialog, IDC_LOG), "typed+\r\n");

    this->m_dialog.SetDlgItemText(IDC_LOG, "");
    constexpr int kLines = 200;
    std::thread worker([&] {
      for (int i = 0; i < kLines; ++i) host.AppendItemText(IDC_LOG, ("w" + std::to_string(i) + "\r\n").c_str());
    });
    for (int i = 0; i < kLines; ++i) host.AppendItemText(IDC_LOG, ("u" + std::to_string(i) + "\r\n").c_str());
    worker.join();

    for (int pass = 0; pass < 2; ++pass) {  // before and after the window caught up
      SCOPED_TRACE(pass);
      std::vector<char> buffer(16 * kLines * 2);
      host.GetItemText(IDC_LOG, buffer.data(), static_cast<int>(buffer.size()));
      const std::string text = buffer.data();
      int nextW = 0, nextU = 0;
      for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        if (line == "w" + std::to_string(nextW))
          ++nextW;
        else if (line == "u" + std::to_string(nextU))
          ++nextU;
        else
          FAIL() << "unexpected line " << line;
        at = end + 2;
      }
      EXPECT_EQ(nextW, kLines);
      EXPECT_EQ(nextU, kLines);
      session.Settle();
    }
  });
}

// Once a call has returned, every later access from either thread sees it;
// of two writes the one that returned last stays.
TYPED_TEST(HostContract, AReturnedWriteIsSeenByBothThreads) {
  this->Run([&](CSession& session) {
    CDialogHost& host = this->Host();
    CContractDlg& dialog = this->m_dialog;
    std::vector<std::string> seen;
    uint32_t dwSeen = 0;
    session.OnWorker([&] {
      dialog.SetDlgItemText(IDC_LINE, "w");
      seen.push_back(Read(dialog, IDC_LINE));
      host.SetItemCurSel(IDC_LIST, 1);
      seen.push_back(Read(dialog, IDC_LIST));
      dialog.SetDlgItemText(IDC_LIST, "COM1");
      seen.push_back(Read(dialog, IDC_LIST));
      host.SetItemAddress(IDC_IP, 0x7F000001u);
      dwSeen = host.GetItemAddress(IDC_IP);
      seen.push_back(Read(dialog, IDC_IP));
      dialog.SetDlgItemText(IDC_IP, "127.1.2.3");
      seen.push_back(Read(dialog, IDC_IP));
      host.AppendItemText(IDC_LOG, "a\r\n");
      seen.push_back(Read(dialog, IDC_LOG));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"w", "COM2", "COM1", "127.0.0.1", "127.1.2.3", "a\r\n"}));
    EXPECT_EQ(dwSeen, 0x7F000001u);
    for (int pass = 0; pass < 2; ++pass) {  // before and after the window caught up
      EXPECT_EQ(Read(dialog, IDC_LINE), "w");
      EXPECT_EQ(Read(dialog, IDC_LIST), "COM1");
      EXPECT_EQ(host.GetItemAddress(IDC_IP), 0x7F010203u);
      EXPECT_EQ(Read(dialog, IDC_LOG), "a\r\n");
      session.Settle();
    }

    // The user-interface thread writes after the worker: its write stays, and
    // the worker reads it.
    std::thread([&] { dialog.SetDlgItemText(IDC_LINE, "early"); }).join();
    dialog.SetDlgItemText(IDC_LINE, "late");
    host.AppendItemText(IDC_LOG, "b\r\n");
    session.Settle();
    std::string workerSees;
    std::thread([&] { workerSees = Read(dialog, IDC_LINE); }).join();
    EXPECT_EQ(workerSees, "late");
    EXPECT_EQ(Read(dialog, IDC_LOG), "a\r\nb\r\n");
  });
}

// A message box shows its text and blocks its caller, on either thread,
// until the user closes it.
TYPED_TEST(HostContract, MessageBoxBlocksUntilTheUserClosesIt) {
  this->Run([&](CSession& session) {
    std::vector<std::string> boxes;
    session.CloseBoxes([&](const std::string& text) { boxes.push_back(text); });
    this->m_dialog.MessageBox(Utf8ToCp936("请检查输入条件先!").c_str());
    EXPECT_EQ(boxes, std::vector<std::string>{"请检查输入条件先!"});
    std::vector<std::string> order;
    session.OnWorker([&] {
      this->m_dialog.MessageBox("worker");
      order.push_back("returned");
    });
    EXPECT_EQ(boxes, (std::vector<std::string>{"请检查输入条件先!", "worker"}));
    EXPECT_EQ(order, std::vector<std::string>{"returned"});
  });
}

// After the dialog has ended, writes are ignored, reads give empty (and the
// address 0), a message box returns at once without showing, from either
// thread; the first EndDialog's result is DoModal's.
TYPED_TEST(HostContract, AfterTheEndWritesAreIgnoredAndReadsEmpty) {
  std::vector<std::string> boxes;
  const int result = this->Run([&](CSession& session) {
    CDialogHost& host = this->Host();
    CContractDlg& dialog = this->m_dialog;
    dialog.SetDlgItemText(IDC_LINE, "before");
    host.SetItemAddress(IDC_IP, 0x01020304u);
    host.SetItemCurSel(IDC_LIST, 1);
    session.CloseBoxes([&](const std::string& text) { boxes.push_back(text); });
    dialog.EndDialog(IDOK);
    dialog.EndDialog(IDCANCEL);

    auto probe = [&] {
      dialog.SetDlgItemText(IDC_LINE, "after");
      host.AppendItemText(IDC_LOG, "after");
      for (int nID : {IDC_LINE, IDC_LOG, IDC_LABEL, IDC_LIST, IDC_IP}) {
        char buffer[16] = "#";
        EXPECT_EQ(dialog.GetDlgItemText(nID, buffer, sizeof buffer), 0) << nID;
        EXPECT_STREQ(buffer, "") << nID;
      }
      EXPECT_EQ(host.GetItemAddress(IDC_IP), 0u);
      dialog.MessageBox("never shown");
    };
    probe();
    session.OnWorker(probe);
    EXPECT_EQ(dialog.Changes(IDC_LINE), 1);
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_TRUE(boxes.empty());
}

// EndDialog from the worker ends the dialog too, with its result.
TYPED_TEST(HostContract, EndDialogFromTheWorker) {
  const int result = this->Run([&](CSession& session) { session.OnWorker([&] { this->m_dialog.EndDialog(7); }); });
  EXPECT_EQ(result, 7);
}

// The window menu gets a separator and the program's entry, which reaches
// OnSysCommand; Close on that menu is the close box, OnCancel.
TYPED_TEST(HostContract, SystemMenuEntryReachesOnSysCommand) {
  const int result = this->Run([&](CSession& session) {
    this->Host().AppendSystemMenu(IDM_ENTRY, Utf8ToCp936("关于 测试(&A)...").c_str(), false);
    EXPECT_EQ(session.ProgramMenu(), (std::vector<std::string>{"", "关于 测试(&A)..."}));
    session.ChooseSystemMenu(IDM_ENTRY);
    EXPECT_EQ(this->m_dialog.m_sysCommands, std::vector<unsigned>{IDM_ENTRY});
    session.ChooseSystemMenu(SC_CLOSE);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(this->m_dialog.m_sysCommands, std::vector<unsigned>{IDM_ENTRY});
}

// A checkable entry starts without its mark; choosing it only sends the
// command, and the mark follows CheckSystemMenuItem, from either thread. Other
// entries take no mark.
TYPED_TEST(HostContract, CheckableSystemMenuEntryShowsTheMarkTheDialogSets) {
  constexpr unsigned IDM_CHECKED = 0x0030;
  this->Run([&](CSession& session) {
    CDialogHost& host = this->Host();
    host.AppendSystemMenu(IDM_ENTRY, "About", false);
    host.AppendSystemMenu(IDM_CHECKED, Utf8ToCp936("按帧长结束读取").c_str(), true);
    EXPECT_EQ(session.ProgramMenu(), (std::vector<std::string>{"", "About", "", "按帧长结束读取"}));
    EXPECT_EQ(session.MenuCheck(IDM_CHECKED), 0);
    EXPECT_EQ(session.MenuCheck(IDM_ENTRY), -1);
    session.ChooseSystemMenu(IDM_CHECKED);
    EXPECT_EQ(this->m_dialog.m_sysCommands, std::vector<unsigned>{IDM_CHECKED});
    EXPECT_EQ(session.MenuCheck(IDM_CHECKED), 0) << "the host changed the mark by itself";
    host.CheckSystemMenuItem(IDM_CHECKED, true);
    EXPECT_EQ(session.MenuCheck(IDM_CHECKED), 1);
    host.CheckSystemMenuItem(IDM_ENTRY, true);
    EXPECT_EQ(session.MenuCheck(IDM_ENTRY), -1);
    session.OnWorker([&] { host.CheckSystemMenuItem(IDM_CHECKED, false); });
    session.Settle();
    EXPECT_EQ(session.MenuCheck(IDM_CHECKED), 0);
  });
}

// Enable, show and tool tips act on the control; InvalidateItem makes it
// consult the dialog's colour rule when it paints.
TYPED_TEST(HostContract, EnableShowToolTipAndRepaint) {
  this->Run([&](CSession& session) {
    CDialogHost& host = this->Host();
    host.EnableItem(IDC_LINE, false);
    host.ShowItem(IDC_LABEL, false);
    host.SetItemToolTip(IDC_LIST, "/dev/ttyS2");
    EXPECT_FALSE(session.IsEnabled(IDC_LINE));
    EXPECT_FALSE(session.IsVisible(IDC_LABEL));
    EXPECT_EQ(session.ToolTip(IDC_LIST), "/dev/ttyS2");
    session.Type(IDC_LINE, "x");  // a disabled edit takes nothing
    EXPECT_EQ(Read(this->m_dialog, IDC_LINE), "");
    host.EnableItem(IDC_LINE, true);
    host.ShowItem(IDC_LABEL, true);
    EXPECT_TRUE(session.IsEnabled(IDC_LINE));
    EXPECT_TRUE(session.IsVisible(IDC_LABEL));

    const int nBefore = this->m_dialog.ColourAsks(IDC_LABEL);
    host.InvalidateItem(IDC_LABEL);
    session.Paint(IDC_LABEL);
    EXPECT_GT(this->m_dialog.ColourAsks(IDC_LABEL), nBefore);
  });
}

}  // namespace
