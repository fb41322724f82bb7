#include "QtDialogHost.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "App.h"
#include "Clock.h"
#include "Cp936.h"
#include "QtControlAdapters.h"
#include "QtControls.h"
#include "QtDialogBuilder.h"
#include "QtListWindow.h"

namespace {

// Hosts whose window is open, innermost last (user-interface thread only).
std::vector<CQtDialogHost*>& OpenHosts() {
  static auto* hosts = new std::vector<CQtDialogHost*>;
  return *hosts;
}

// Closed hosts are kept, never freed: a worker may still call them.
void Retire(CQtDialogHost* pHost) {
  static std::mutex mutex;
  static auto* retired = new std::vector<CQtDialogHost*>;
  std::lock_guard lock(mutex);
  retired->push_back(pHost);
}

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

QString ToQ(const std::string& cp936) {
  // Most texts are numbers: ASCII is the same in code page 936.
  if (IsAscii(cp936)) return QString::fromLatin1(cp936.data(), static_cast<qsizetype>(cp936.size()));
  return QString::fromUtf8(Cp936ToUtf8(cp936));
}

std::string FromQ(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return Utf8ToCp936(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

// Whether a control given `cp936` gives back exactly these bytes: every line
// break is "\r\n" (a multi-line edit keeps line breaks, not their spelling)
// and every character exists in code page 936.
bool ReadsBackAsWritten(const std::string& cp936, const QString& shown) {
  for (size_t i = 0; i < cp936.size(); ++i) {
    if (cp936[i] == '\r' && (i + 1 == cp936.size() || cp936[i + 1] != '\n')) return false;
    if (cp936[i] == '\n' && (i == 0 || cp936[i - 1] != '\r')) return false;
  }
  return !shown.contains(QChar::ReplacementCharacter);
}
bool ReadsBackAsWritten(const std::string& cp936) {
  return ReadsBackAsWritten(cp936, IsAscii(cp936) ? QString() : ToQ(cp936));
}

QString ToolTipText(const char* psz) {
  const std::string text = psz ? psz : "";
  // UTF-8 when it round-trips, code page 936 otherwise.
  const QString utf8 = QString::fromUtf8(text.c_str());
  if (utf8.toUtf8().toStdString() == text) return utf8;
  return ToQ(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// The window.

CQtDialogHost::CQtDialogHost(CDialog& dialog, QWidget* parent)
    : m_pDialog(&dialog),
      m_template(dialog.GetTemplate()),
      m_uiThread(std::this_thread::get_id()),
      m_menu((m_template.nStyle & dlg::kMinimizeBox) != 0, [this](unsigned nCommand) { ChooseSystemMenu(nCommand); }) {
  SQtDialogParts parts = BuildDialogWindow(m_template, this, parent, m_store);
  m_pWindow = parts.pWindow;
  // A frame of a fast scan looks controls up a few hundred times; the map's
  // nodes lie all over the heap, the vector in one piece (sorted by id, as
  // the map iterates).
  m_controls.reserve(parts.controls.size());
  for (auto& [nID, control] : parts.controls) m_controls.emplace_back(nID, std::move(control));
  m_menu.InstallKeys(m_pWindow);
  // The store wakes the window through an eventfd that a socket notifier
  // watches: one write() on the worker's side, nothing of Qt's shared
  // between the threads.
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd >= 0) {
    m_pNotifier = new QSocketNotifier(m_wakeFd, QSocketNotifier::Read);
    QObject::connect(m_pNotifier, &QSocketNotifier::activated, m_pNotifier, [this] { OnWakeUp(); });
    // One timer for every frame, owned by the notifier and gone with it.
    m_pFlushTimer = new QTimer(m_pNotifier);
    m_pFlushTimer->setSingleShot(true);
    m_pFlushTimer->setInterval(static_cast<int>(kFieldFrameMs));
    QObject::connect(m_pFlushTimer, &QTimer::timeout, m_pNotifier, [this] { OnFrame(); });
    // Called on the worker's thread; the descriptor is closed only after
    // the store is (Close waits for a call under way).
    m_store.SetWake([fd = m_wakeFd] {
      const uint64_t nOne = 1;
      return ::write(fd, &nOne, sizeof nOne) == static_cast<ssize_t>(sizeof nOne);
    });
  }
  dialog.AttachHost(this);
}

CQtDialogHost::~CQtDialogHost() {
  m_store.Close();
  delete m_pNotifier;
  if (m_wakeFd >= 0) ::close(m_wakeFd);
  m_controls.clear();
  delete m_pWindow;
}

int CQtDialogHost::Run() {
  OpenHosts().push_back(this);
  const bool bDefaultFocus = m_pDialog->OnInitDialog();
  if (!IsClosed() && bDefaultFocus) {
    for (int i = 0; i < m_template.nControls; ++i) {
      const SControlTemplate& c = m_template.pControls[i];
      if (!(c.nStyle & ctl::kTabStop) || c.nID == IDC_STATIC) continue;
      QWidget* w = Control(c.nID);
      if (w && !w->isHidden() && w->isEnabled()) {
        w->setFocus(Qt::TabFocusReason);
        break;
      }
    }
  }
  if (!IsClosed()) m_pWindow->exec();
  OpenHosts().erase(std::remove(OpenHosts().begin(), OpenHosts().end(), this), OpenHosts().end());

  // The window goes; the host stays, closed, for a worker that still calls it.
  CloseNow(m_nResult);
  m_pDialog = nullptr;
  CQtHostWindow* window = m_pWindow;
  m_pWindow = nullptr;
  m_controls.clear();
  window->Detach();
  delete m_pNotifier;
  m_pNotifier = nullptr;
  m_pFlushTimer = nullptr;
  delete window;
  return m_nResult;
}

QDialog* CQtDialogHost::Window() const { return m_pWindow; }

CQtControl* CQtDialogHost::Find(int nID) const {
  const auto it = std::lower_bound(m_controls.begin(), m_controls.end(), nID,
                                   [](const auto& entry, int n) { return entry.first < n; });
  return it == m_controls.end() || it->first != nID ? nullptr : it->second.get();
}

QWidget* CQtDialogHost::Control(int nID) const {
  CQtControl* control = Find(nID);
  return control ? control->Widget() : nullptr;
}

bool CQtDialogHost::IsClosed() const { return m_store.IsClosed(); }

CQtDialogHost* CQtDialogHost::Of(const CDialog& dialog) {
  for (CQtDialogHost* host : OpenHosts())
    if (host->m_pDialog == &dialog) return host;
  return nullptr;
}

CQtDialogHost* CQtDialogHost::Topmost() { return OpenHosts().empty() ? nullptr : OpenHosts().back(); }

void CQtDialogHost::CloseNow(int nResult) {
  if (!m_store.Close()) return;
  m_nResult = nResult;
  if (m_pDialog && m_pDialog == AfxGetMainWnd()) RequestShutdown();
  // Message boxes of this dialog go with it; their loops unwind first.
  for (QMessageBox* box : m_openBoxes) box->done(0);
  if (m_pWindow) m_pWindow->done(nResult);
}

// ---------------------------------------------------------------------------
// Events from the window.

void CQtDialogHost::OnUserEdit(int nID) {
  if (IsClosed()) return;
  NotifyChange(nID);
}

void CQtDialogHost::OnWidgetChanged(int nID) {
  // The host's own writes bring the copy up to date themselves.
  if (m_nProgramWrite == 0) Follow(nID);
}

void CQtDialogHost::OnButton(int nID) {
  if (IsClosed() || !m_pDialog) return;
  m_pDialog->OnButtonClicked(nID);
}

void CQtDialogHost::OnEnterKey() {
  if (IsClosed() || !m_pDialog) return;
  // The default push button's command, IDOK when the template has none.
  int nID = IDOK;
  for (int i = 0; i < m_template.nControls; ++i)
    if (m_template.pControls[i].kind == ControlKind::DefPushButton) {
      nID = m_template.pControls[i].nID;
      QWidget* w = Control(nID);
      if (w && !w->isEnabled()) return;
      break;
    }
  OnButton(nID);
}

void CQtDialogHost::OnEscapeKey() {
  if (IsClosed() || !m_pDialog) return;
  m_pDialog->OnCancel();
}

bool CQtDialogHost::AskColour(int nID, uint32_t& rgb) {
  if (!m_pDialog || IsClosed()) return false;
  COLORREF colour = 0;
  if (!m_pDialog->OnCtlColor(nID, colour)) return false;
  rgb = colour;
  return true;
}

void CQtDialogHost::NotifyChange(int nID, uint64_t nTimes) {
  CQtControl* control = Find(nID);
  if (!control || !control->IsEdit()) return;
  // Asked again before each notice: a handler may close the dialog.
  for (uint64_t i = 0; i < nTimes && m_pDialog && !IsClosed(); ++i) m_pDialog->OnCommand(nID, EN_CHANGE);
}

// ---------------------------------------------------------------------------
// The window menu.

std::vector<std::string> CQtDialogHost::SystemMenuEntries() const { return m_menu.Entries(); }

void CQtDialogHost::ChooseSystemMenu(unsigned nCommand) {
  if (IsClosed() || !m_pDialog) return;
  if (nCommand == SC_MINIMIZE) {
    if (m_pWindow) m_pWindow->showMinimized();
  } else if (nCommand == SC_CLOSE) {
    m_pDialog->OnCancel();
  } else {
    m_pDialog->OnSysCommand(nCommand);
  }
}

void CQtDialogHost::ShowSystemMenu() {
  if (m_pWindow && !IsClosed()) m_menu.Show(m_pWindow);
}

// ---------------------------------------------------------------------------
// The worker's writes reach the window. Nothing of the worker's lands in the
// middle of a handler: the queue is served only from the event loop.

void CQtDialogHost::OnWakeUp() {
  // The worker's writes come in bursts a few times per scan cycle; the window
  // takes them at most once per frame (every kFieldFrameMs), so each change is
  // laid out and painted once per frame rather than once per burst. The
  // worker reads its writes back from the copy meanwhile, and the
  // user-interface thread's reads look there first too.
  uint64_t nCount = 0;
  // Empties the eventfd, which otherwise stays readable and wakes again.
  [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &nCount, sizeof nCount);
  m_pNotifier->setEnabled(false);
  m_pFlushTimer->start();
}

void CQtDialogHost::OnFrame() {
  // While the worker keeps writing, the frame timer alone wakes this thread:
  // the store is told the wake-up was seen only once a frame finds nothing,
  // so a scan costs one wake-up per frame and the worker no system call.
  // Armed before taking, so that frames go on while a message box of the
  // worker's runs its own loop inside Flush.
  m_pFlushTimer->start();
  if (Flush()) return;
  m_pFlushTimer->stop();
  m_store.Awake();
  m_pNotifier->setEnabled(true);
  // A write between the last take and Awake found the wake-up still marked
  // as posted and posted none.
  if (m_store.HasQueued()) m_pFlushTimer->start();
}

bool CQtDialogHost::Flush() {
  bool bAny = false;
  SFieldOp op;
  while (m_store.Take(op)) {
    bAny = true;
    if (op.bReplaced) {
      // A later text of the worker for this control is queued: this one
      // would be laid out and painted over within the same frame. It still
      // counts as a write; a handler reading the control meanwhile gets the
      // store's copy, as it would have.
      CQtControl* control = Find(op.nID);
      if (op.kind == SFieldOp::Kind::SetText && control && control->IsEdit()) NotifyChange(op.nID);
      m_store.Landed(op);
      continue;
    }
    // The writes a slot's text stands for before it: each an edit's change
    // notice, none laid out.
    if (op.kind == SFieldOp::Kind::SetText && op.nWrites > 1) NotifyChange(op.nID, op.nWrites - 1);
    Apply(op);
    m_store.Landed(op);
    // A text the window does not give back byte for byte: the copy takes the
    // window's version once no later write of the worker is queued.
    if (op.kind == SFieldOp::Kind::SetText || op.kind == SFieldOp::Kind::Append)
      if (!ReadsBackAsWritten(op.strText)) Follow(op.nID);
  }
  return bAny;
}

void CQtDialogHost::Apply(const SFieldOp& op) {
  CQtControl* control = Find(op.nID);
  switch (op.kind) {
    case SFieldOp::Kind::SetText:
      // The copy already holds it; Flush has it follow the window once landed.
      UiSetText(op.nID, op.strText, true, false);
      break;
    case SFieldOp::Kind::Append:
      UiAppend(op.nID, op.strText);
      break;
    case SFieldOp::Kind::CurSel:
      if (control) control->SetCurSel(op.nValue);
      break;
    case SFieldOp::Kind::Address:
      if (control) control->SetAddress(op.dwValue);
      break;
    case SFieldOp::Kind::Enable:
      UiEnable(op.nID, op.nValue != 0);
      break;
    case SFieldOp::Kind::Show:
      if (control) control->Widget()->setVisible(op.nValue != 0);
      break;
    case SFieldOp::Kind::Limit:
      if (control) control->Limit(op.nValue);
      break;
    case SFieldOp::Kind::Invalidate:
      if (control) control->Invalidate();
      break;
    case SFieldOp::Kind::ToolTip:
      if (control) control->Widget()->setToolTip(QString::fromUtf8(op.strText.c_str()));
      break;
    case SFieldOp::Kind::SysMenu:
      m_menu.Append(static_cast<unsigned>(op.nValue), op.strText, op.dwValue != 0);
      break;
    case SFieldOp::Kind::SysMenuCheck:
      m_menu.SetChecked(static_cast<unsigned>(op.nValue), op.dwValue != 0);
      break;
    case SFieldOp::Kind::End:
      CloseNow(op.nValue);
      break;
    case SFieldOp::Kind::Box:
      UiMessageBox(op.strText);
      break;
  }
}

void CQtDialogHost::Follow(int nID) {
  CQtControl* control = m_pWindow ? Find(nID) : nullptr;
  if (control) m_store.Follow(nID, FromQ(control->Text()), control->Address());
}

// ---------------------------------------------------------------------------
// The CDialogHost operations.

template <typename FnUi>
void CQtDialogHost::Route(SFieldOp op, FnUi fnUi) {
  if (!OnUiThread()) {
    m_store.Post(std::move(op));
  } else if (m_store.Supersede(op.nID, op.kind)) {
    fnUi();
  }
}

void CQtDialogHost::SetItemText(int nID, const char* pszText) {
  std::string text = pszText ? pszText : "";
  if (OnUiThread()) {
    if (m_store.Supersede(nID, SFieldOp::Kind::SetText)) UiSetText(nID, text);
    return;
  }
  SFieldOp op;
  op.kind = SFieldOp::Kind::SetText;
  op.nID = nID;
  op.strText = std::move(text);
  m_store.Post(std::move(op));
}

int CQtDialogHost::GetItemText(int nID, char* pszBuffer, int nMaxCount) {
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
  const size_t n = Cp936FitPrefix(text, static_cast<size_t>(nMaxCount - 1));
  std::memcpy(pszBuffer, text.data(), n);
  pszBuffer[n] = '\0';
  return static_cast<int>(n);
}

void CQtDialogHost::EnableItem(int nID, bool bEnable) {
  SFieldOp op{SFieldOp::Kind::Enable, nID, {}, bEnable ? 1 : 0};
  Route(std::move(op), [this, nID, bEnable] { UiEnable(nID, bEnable); });
}

void CQtDialogHost::ShowItem(int nID, bool bShow) {
  SFieldOp op{SFieldOp::Kind::Show, nID, {}, bShow ? 1 : 0};
  Route(std::move(op), [this, nID, bShow] {
    if (QWidget* w = Control(nID)) w->setVisible(bShow);
  });
}

void CQtDialogHost::LimitItemText(int nID, int nMaxBytes) {
  SFieldOp op{SFieldOp::Kind::Limit, nID, {}, nMaxBytes};
  Route(std::move(op), [this, nID, nMaxBytes] {
    if (CQtControl* control = Find(nID)) control->Limit(nMaxBytes);
  });
}

void CQtDialogHost::SetItemCurSel(int nID, int nIndex) {
  SFieldOp op{SFieldOp::Kind::CurSel, nID, {}, nIndex};
  Route(std::move(op), [this, nID, nIndex] {
    if (CQtControl* control = Find(nID)) {
      control->SetCurSel(nIndex);
      Follow(nID);
    }
  });
}

void CQtDialogHost::SetItemAddress(int nID, uint32_t dwAddress) {
  SFieldOp op{SFieldOp::Kind::Address, nID, {}, 0, dwAddress};
  Route(std::move(op), [this, nID, dwAddress] {
    if (CQtControl* control = Find(nID)) {
      control->SetAddress(dwAddress);
      Follow(nID);
    }
  });
}

uint32_t CQtDialogHost::GetItemAddress(int nID) {
  if (!OnUiThread()) return m_store.Address(nID);
  if (IsClosed()) return 0;
  if (std::optional<uint32_t> ahead = m_store.AheadAddress(nID)) return *ahead;
  CQtControl* control = Find(nID);
  return control ? control->Address() : 0;
}

void CQtDialogHost::AppendItemText(int nID, const char* pszText) {
  std::string text = pszText ? pszText : "";
  if (!OnUiThread()) {
    SFieldOp op{SFieldOp::Kind::Append, nID, std::move(text)};
    m_store.Post(std::move(op));
    return;
  }
  // When a worker's writes to this control are still on their way, the copy
  // holds their result: the whole new text is that plus this part.
  bool bClosed = false;
  std::optional<std::string> whole = m_store.SupersedeByAppend(nID, text, &bClosed);
  if (bClosed) return;
  if (!whole) {
    UiAppend(nID, text);
  } else {
    UiSetText(nID, *whole, false);  // an append notifies nothing
    UiAppend(nID, std::string());
  }
}

void CQtDialogHost::InvalidateItem(int nID) {
  SFieldOp op{SFieldOp::Kind::Invalidate, nID};
  Route(std::move(op), [this, nID] {
    if (CQtControl* control = Find(nID)) control->Invalidate();
  });
}

void CQtDialogHost::MessageBox(const char* pszText) {
  std::string text = pszText ? pszText : "";
  if (OnUiThread()) {
    if (!IsClosed()) UiMessageBox(text);
    return;
  }
  // The worker waits until the box is closed (or the dialog is).
  m_store.PostAndWait(SFieldOp{SFieldOp::Kind::Box, 0, std::move(text)});
}

void CQtDialogHost::AppendSystemMenu(int nCommand, const char* pszText, bool bCheckable) {
  std::string utf8 = Cp936ToUtf8(pszText ? pszText : "");
  if (!OnUiThread()) {
    m_store.Post(SFieldOp{SFieldOp::Kind::SysMenu, 0, std::move(utf8), nCommand, bCheckable ? 1u : 0u});
  } else if (!IsClosed()) {
    m_menu.Append(static_cast<unsigned>(nCommand), utf8, bCheckable);
  }
}

void CQtDialogHost::CheckSystemMenuItem(int nCommand, bool bChecked) {
  if (!OnUiThread()) {
    m_store.Post(SFieldOp{SFieldOp::Kind::SysMenuCheck, 0, {}, nCommand, bChecked ? 1u : 0u});
  } else if (!IsClosed()) {
    m_menu.SetChecked(static_cast<unsigned>(nCommand), bChecked);
  }
}

std::unique_ptr<CListWindow> CQtDialogHost::OpenListWindow(const SListWindowSpec& spec, SListWindowEvents events) {
  if (!OnUiThread() || !m_pWindow) return nullptr;
  return OpenQtListWindow(m_pWindow, spec, std::move(events));
}

void CQtDialogHost::SetItemToolTip(int nID, const char* pszText) {
  const QString tip = ToolTipText(pszText);
  SFieldOp op{SFieldOp::Kind::ToolTip, nID, tip.toUtf8().toStdString()};
  Route(std::move(op), [this, nID, tip] {
    if (QWidget* w = Control(nID)) w->setToolTip(tip);
  });
}

void CQtDialogHost::EndDialog(int nResult) {
  if (OnUiThread()) {
    CloseNow(nResult);
  } else {
    m_store.Post(SFieldOp{SFieldOp::Kind::End, 0, {}, nResult});
  }
}

// ---------------------------------------------------------------------------
// The window operations.

void CQtDialogHost::UiSetText(int nID, const std::string& cp936, bool bNotify, bool bFollow) {
  CQtControl* control = Find(nID);
  if (!control) return;
  // A worker writes every field at every scan cycle, mostly the same text:
  // when the widget still shows these very bytes, only the notice is due.
  if (bFollow || !control->ShowsGiven(cp936)) {
    const QString text = ToQ(cp936);
    ++m_nProgramWrite;
    control->SetText(text);
    --m_nProgramWrite;
    control->NoteGiven(cp936);
    // The copy follows (ignored while a worker's write is still queued); the
    // window's own reading is needed only when it differs from what was given.
    if (bFollow) {
      if (control->KeepsText() && ReadsBackAsWritten(cp936, text))
        m_store.Follow(nID, cp936);
      else
        Follow(nID);
    }
  }
  // Writing an edit's text notifies the dialog as typing would (edits only,
  // as NotifyChange checks).
  if (bNotify) NotifyChange(nID);
}

std::string CQtDialogHost::UiGetText(int nID) const {
  CQtControl* control = Find(nID);
  return control ? FromQ(control->Text()) : std::string();
}

void CQtDialogHost::UiAppend(int nID, const std::string& cp936) {
  CQtControl* control = Find(nID);
  if (!control) return;
  ++m_nProgramWrite;
  control->Append(ToQ(cp936));
  --m_nProgramWrite;
  Follow(nID);
}

void CQtDialogHost::UiEnable(int nID, bool bEnable) {
  QWidget* w = Control(nID);
  if (!w) return;
  // Qt moves the focus away from a control that is disabled; Windows leaves
  // it there, so typing goes on in the edit once it is enabled again (the
  // compute command disables both edits for its duration).
  const bool bHadFocus = !bEnable && m_pWindow && m_pWindow->focusWidget() == w;
  w->setEnabled(bEnable);
  if (bHadFocus) m_nFocusLost = nID;
  if (bEnable && m_nFocusLost == nID) {
    m_nFocusLost = 0;
    w->setFocus(Qt::OtherFocusReason);
  }
}

void CQtDialogHost::UiMessageBox(const std::string& cp936) {
  if (!m_pWindow || IsClosed()) return;
  auto* box = new QMessageBox(m_pWindow);
  box->setWindowTitle(QString::fromUtf8(AfxGetAppName()));
  box->setTextFormat(Qt::PlainText);
  box->setText(ToQ(cp936));
  box->setIcon(QMessageBox::NoIcon);
  QPushButton* ok = box->addButton(QString::fromUtf8("确定"), QMessageBox::AcceptRole);
  box->setDefaultButton(ok);
  box->setEscapeButton(ok);
  m_openBoxes.push_back(box);
  box->exec();
  m_openBoxes.erase(std::remove(m_openBoxes.begin(), m_openBoxes.end(), box), m_openBoxes.end());
  delete box;
}

// ---------------------------------------------------------------------------

int CQtDialogRunner::RunModal(CDialog& dialog) {
  // Windows live on the user-interface thread only.
  if (!QApplication::instance() || QThread::currentThread() != QApplication::instance()->thread()) return -1;
  CQtDialogHost* parent = CQtDialogHost::Topmost();
  auto* host = new CQtDialogHost(dialog, parent ? parent->Window() : nullptr);
  const int result = host->Run();
  Retire(host);
  return result;
}
