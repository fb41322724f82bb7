#include "QtDialogHost.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "App.h"
#include "Clock.h"
#include "Cp936.h"
#include "QtControls.h"
#include "QtListWindow.h"
#include "QtMetrics.h"

namespace {

std::atomic<CQtDialogHost::WorkerAccess> g_workerAccess{CQtDialogHost::WorkerAccess::FieldStore};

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

QString ToQ(const std::string& cp936) { return QString::fromUtf8(Cp936ToUtf8(cp936)); }

std::string FromQ(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return Utf8ToCp936(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

// Program text of a multi-line edit has "\r\n"; the widget has "\n".
QString ToWidgetLines(QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}
QString FromWidgetLines(QString text) {
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return text;
}

std::string DottedAddress(uint32_t a) {
  char text[20];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return text;
}

bool ParseDotted(const std::string& text, uint32_t& a) {
  unsigned b[4];
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &tail) != 4) return false;
  a = 0;
  for (unsigned v : b) a = (a << 8) | (v > 255 ? 255u : v);
  return true;
}

QIcon MainFrameIcon() {
  const char* const* xpm = AfxFindIcon(kMainFrameIcon);
  return xpm ? QIcon(QPixmap(xpm)) : QIcon();
}

QString ToolTipText(const char* psz) {
  const std::string text = psz ? psz : "";
  // UTF-8 when it round-trips, code page 936 otherwise.
  const QString utf8 = QString::fromUtf8(text.c_str());
  if (utf8.toUtf8().toStdString() == text) return utf8;
  return ToQ(text);
}

}  // namespace

void CQtDialogHost::SetWorkerAccess(WorkerAccess mode) { g_workerAccess.store(mode); }
CQtDialogHost::WorkerAccess CQtDialogHost::GetWorkerAccess() { return g_workerAccess.load(); }

// ---------------------------------------------------------------------------
// Building the window from the template.

CQtDialogHost::CQtDialogHost(CDialog& dialog, QWidget* parent)
    : m_pDialog(&dialog),
      m_template(dialog.GetTemplate()),
      m_uiThread(std::this_thread::get_id()),
      m_access(g_workerAccess.load()) {
  const SDialogTemplate& t = m_template;
  Qt::WindowFlags flags = (t.nStyle & dlg::kAppWindow) ? Qt::Window : Qt::Dialog;
  flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
  if (t.nStyle & dlg::kSysMenu) flags |= Qt::WindowSystemMenuHint;
  if (t.nStyle & dlg::kMinimizeBox) flags |= Qt::WindowMinimizeButtonHint;
  m_pWindow = new CQtHostWindow(this, parent, flags);
  m_pWindow->setWindowTitle(QString::fromUtf8(t.pszCaption ? t.pszCaption : ""));
  m_pWindow->setWindowIcon(MainFrameIcon());

  const QFont font = DialogFont(t);
  m_pWindow->setFont(font);
  const SDialogBaseUnits units = DialogBaseUnits(font);
  const QRect client = MapDialogRect(units, 0, 0, t.cx, t.cy);
  m_pWindow->setFixedSize(client.size());

  std::vector<QWidget*> groups;
  for (int i = 0; i < t.nControls; ++i) {
    const SControlTemplate& c = t.pControls[i];
    const unsigned s = c.nStyle;
    const QString text = QString::fromUtf8(c.pszText ? c.pszText : "");
    const QRect rect = MapDialogRect(units, c.x, c.y, c.cx, c.cy);
    QWidget* w = nullptr;
    StoreField field;
    field.kind = c.kind;
    switch (c.kind) {
      case ControlKind::PushButton:
      case ControlKind::DefPushButton: {
        auto* b = new QPushButton(text, m_pWindow);
        b->setAutoDefault(false);
        b->setDefault(c.kind == ControlKind::DefPushButton);
        b->setFocusPolicy((s & ctl::kTabStop) ? Qt::StrongFocus : Qt::ClickFocus);
        const int id = c.nID;
        QObject::connect(b, &QPushButton::clicked, b, [this, id] { OnButton(id); });
        field.strText = FromQ(text);
        w = b;
        break;
      }
      case ControlKind::GroupBox: {
        if (s & ctl::kRaised) {
          auto* f = new QFrame(m_pWindow);
          f->setFrameStyle(QFrame::Panel | QFrame::Raised);
          f->setLineWidth(2);
          w = f;
        } else {
          w = new CQtGroupFrame(m_pWindow, text);
        }
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
        w->setFocusPolicy(Qt::NoFocus);
        groups.push_back(w);
        field.strText = FromQ(text);
        break;
      }
      case ControlKind::Static: {
        auto* l = new CQtStaticText(m_pWindow, this, c.nID, s);
        if (s & ctl::kSunken) {
          l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
          l->setLineWidth(1);
        } else if (s & ctl::kRaised) {
          l->setFrameStyle(QFrame::Panel | QFrame::Raised);
          l->setLineWidth(2);
        }
        l->SetText(text);
        field.strText = FromQ(text);
        w = l;
        break;
      }
      case ControlKind::Icon: {
        auto* l = new QLabel(m_pWindow);
        l->setPixmap(MainFrameIcon().pixmap(32, 32));
        w = l;
        break;
      }
      case ControlKind::Edit: {
        SEditRules rules;
        rules.pHost = this;
        rules.nID = c.nID;
        rules.nStyle = s;
        const int id = c.nID;
        if (s & ctl::kMultiLine) {
          auto* e = new CQtTextEdit(m_pWindow, rules);
          e->document()->setDocumentMargin(1);
          e->setLineWrapMode((s & (ctl::kAutoHScroll | ctl::kHScroll)) ? QPlainTextEdit::NoWrap
                                                                       : QPlainTextEdit::WidgetWidth);
          e->setVerticalScrollBarPolicy((s & ctl::kVScroll) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
          e->setHorizontalScrollBarPolicy((s & ctl::kHScroll) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
          if (s & ctl::kRaised) {
            e->setFrameStyle(QFrame::Panel | QFrame::Raised);
            e->setLineWidth(2);
          } else if (s & (ctl::kBorder | ctl::kSunken)) {
            e->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
          } else {
            e->setFrameStyle(QFrame::NoFrame);
          }
          e->setReadOnly(s & ctl::kReadOnly);
          if (s & ctl::kReadOnly) e->viewport()->setBackgroundRole(QPalette::Window);
          if (s & ctl::kCentre) e->document()->setDefaultTextOption(QTextOption(Qt::AlignHCenter));
          e->setPlainText(ToWidgetLines(text));
          QObject::connect(e, &QPlainTextEdit::textChanged, e, [this, id] {
            if (m_nProgramWrite == 0) OnUserEdit(id);
            OnWidgetChanged(id);
          });
          w = e;
        } else {
          auto* e = new CQtLineEdit(m_pWindow, rules);
          e->setFrame(s & (ctl::kBorder | ctl::kSunken | ctl::kRaised));
          e->setAlignment((s & ctl::kCentre) ? Qt::AlignHCenter | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter);
          e->setReadOnly(s & ctl::kReadOnly);
          if (s & ctl::kReadOnly) e->SetDefaultBase(e->palette().color(QPalette::Active, QPalette::Window));
          e->setText(text);
          QObject::connect(e, &QLineEdit::textEdited, e, [this, id] { OnUserEdit(id); });
          QObject::connect(e, &QLineEdit::textChanged, e, [this, id] { OnWidgetChanged(id); });
          w = e;
        }
        w->setFocusPolicy((s & ctl::kTabStop) ? Qt::StrongFocus : Qt::ClickFocus);
        field.strText = FromQ(FromWidgetLines(text));
        break;
      }
      case ControlKind::DropList: {
        auto* cb = new QComboBox(m_pWindow);
        cb->setEditable(false);
        int n = 0;
        for (const char* const* p = c.ppszItems; p && *p; ++p, ++n) {
          cb->addItem(QString::fromUtf8(*p));
          field.items.push_back(Utf8ToCp936(*p));
        }
        cb->setCurrentIndex(-1);
        cb->setFocusPolicy((s & ctl::kTabStop) ? Qt::StrongFocus : Qt::ClickFocus);
        // The template's height includes the dropped-down list; the closed box
        // is as high as the font needs, as on the original.
        const int closed = units.cy + 8;
        const int itemHeight = units.cy + 2;
        cb->setMaxVisibleItems(std::max(1, (rect.height() - closed) / itemHeight));
        const int id = c.nID;
        QObject::connect(cb, &QComboBox::currentIndexChanged, cb, [this, id] { OnWidgetChanged(id); });
        w = cb;
        w->setGeometry(rect.x(), rect.y(), rect.width(), closed);
        break;
      }
      case ControlKind::IpAddress: {
        auto* ip = new CQtIpAddress(m_pWindow);
        const int id = c.nID;
        for (int k = 0; k < 4; ++k)
          QObject::connect(ip->Field(k), &QLineEdit::textChanged, ip, [this, id] { OnWidgetChanged(id); });
        field.strText = "0.0.0.0";
        w = ip;
        break;
      }
    }
    if (!w) continue;
    if (c.kind == ControlKind::Icon)
      w->setGeometry(rect.x(), rect.y(), 32, 32);
    else if (c.kind != ControlKind::DropList)
      w->setGeometry(rect);
    if (s & ctl::kDisabled) w->setEnabled(false);
    if (s & ctl::kHidden) w->setVisible(false);
    if (c.nID != IDC_STATIC) {
      m_controls[c.nID] = w;
      m_kinds[c.nID] = c.kind;
      m_store[c.nID] = std::move(field);
    }
  }
  // Group boxes are frames behind the controls they hold.
  for (QWidget* g : groups) g->lower();

  auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), m_pWindow);
  QObject::connect(shortcut, &QShortcut::activated, m_pWindow, [this] { ShowSystemMenu(); });

  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_pNotifier = new QSocketNotifier(m_wakeFd, QSocketNotifier::Read);
  QObject::connect(m_pNotifier, &QSocketNotifier::activated, m_pNotifier, [this] { OnWakeUp(); });

  dialog.AttachHost(this);
}

CQtDialogHost::~CQtDialogHost() {
  delete m_pNotifier;
  if (m_wakeFd >= 0) ::close(m_wakeFd);
  delete m_pWindow;
}

// ---------------------------------------------------------------------------
// Running.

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
  static bool s_bGrabbed = false;
  const char* grab = std::getenv("MB_GRAB");
  if (!IsClosed() && grab && *grab && !s_bGrabbed && OpenHosts().size() == 1) {
    // Screenshot mode: grab the window once it has painted, save it, print
    // its title, then press Escape as the user would.
    s_bGrabbed = true;
    const QString path = QString::fromLocal8Bit(grab);
    const char* delay = std::getenv("MB_GRAB_DELAY");
    const int nDelay = delay && *delay ? std::atoi(delay) : 400;
    QTimer::singleShot(nDelay, m_pWindow, [this, path] {
      if (!m_pWindow) return;
      const QPixmap picture = m_pWindow->grab();
      const bool saved = picture.save(path, "PNG");
      std::printf("MB_GRAB: %s %s %dx%d title: %s\n", saved ? "saved" : "could not save",
                  path.toLocal8Bit().constData(), picture.width(), picture.height(),
                  m_pWindow->windowTitle().toUtf8().constData());
      std::fflush(stdout);
      QWidget* target = m_pWindow->focusWidget() ? m_pWindow->focusWidget() : m_pWindow;
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(target, &press);
      if (m_pWindow) QApplication::sendEvent(target, &release);
    });
    QTimer::singleShot(nDelay + 10000, m_pWindow, [this] {
      std::fprintf(stderr, "MB_GRAB: the dialog did not close on Escape\n");
      EndDialog(IDCANCEL);
    });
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
  {
    std::lock_guard lock(m_mutex);
    ::close(m_wakeFd);
    m_wakeFd = -1;
  }
  delete window;
  return m_nResult;
}

QDialog* CQtDialogHost::Window() const { return m_pWindow; }

QWidget* CQtDialogHost::Control(int nID) const {
  auto it = m_controls.find(nID);
  return it == m_controls.end() ? nullptr : it->second;
}

bool CQtDialogHost::IsClosed() const {
  std::lock_guard lock(m_mutex);
  return m_bClosed;
}

CQtDialogHost* CQtDialogHost::Of(const CDialog& dialog) {
  for (CQtDialogHost* host : OpenHosts())
    if (host->m_pDialog == &dialog) return host;
  return nullptr;
}

CQtDialogHost* CQtDialogHost::Topmost() { return OpenHosts().empty() ? nullptr : OpenHosts().back(); }

void CQtDialogHost::CloseNow(int nResult) {
  {
    std::lock_guard lock(m_mutex);
    if (m_bClosed) return;
    m_bClosed = true;
    m_queue.clear();
    m_cvDone.notify_all();
  }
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
  if (m_access == WorkerAccess::FieldStore && m_pWindow) SyncStore(nID);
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

void CQtDialogHost::NotifyChange(int nID) {
  auto it = m_kinds.find(nID);
  if (it == m_kinds.end() || it->second != ControlKind::Edit) return;
  if (m_pDialog && !IsClosed()) m_pDialog->OnCommand(nID, EN_CHANGE);
}

// ---------------------------------------------------------------------------
// The system menu stand-in.

std::vector<std::string> CQtDialogHost::SystemMenuEntries() const {
  std::vector<std::string> out;
  if (m_template.nStyle & dlg::kMinimizeBox) out.push_back("最小化(&N)");
  out.push_back("关闭(&C)");
  for (const auto& entry : m_systemMenu) out.push_back(entry.second);
  return out;
}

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
  if (!m_pWindow || IsClosed()) return;
  QMenu menu(m_pWindow);
  std::vector<std::pair<QAction*, unsigned>> actions;
  if (m_template.nStyle & dlg::kMinimizeBox)
    actions.emplace_back(menu.addAction(QString::fromUtf8("最小化(&N)")), SC_MINIMIZE);
  QAction* close = menu.addAction(QString::fromUtf8("关闭(&C)"));
  close->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
  actions.emplace_back(close, SC_CLOSE);
  for (const auto& entry : m_systemMenu) {
    if (entry.first == 0) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(QString::fromUtf8(entry.second.c_str()));
    if (const auto check = m_menuChecks.find(entry.first); check != m_menuChecks.end()) {
      action->setCheckable(true);
      action->setChecked(check->second);
    }
    actions.emplace_back(action, entry.first);
  }
  const QPoint where = m_pWindow->underMouse() ? QCursor::pos() : m_pWindow->mapToGlobal(QPoint(0, 0));
  QAction* chosen = menu.exec(where);
  for (const auto& a : actions)
    if (a.first == chosen) {
      ChooseSystemMenu(a.second);
      break;
    }
}

// ---------------------------------------------------------------------------
// The worker's road to the window.

void CQtDialogHost::Wake() {
  if (m_bWakePosted || m_wakeFd < 0) return;
  m_bWakePosted = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void CQtDialogHost::Post(Op op) {
  std::lock_guard lock(m_mutex);
  if (m_bClosed) return;
  m_queue.push_back(std::move(op));
  Wake();
}

void CQtDialogHost::PostAndWait(Op op, const std::shared_ptr<Completion>& done) {
  std::unique_lock lock(m_mutex);
  if (m_bClosed) return;
  op.done = done;
  m_queue.push_back(std::move(op));
  Wake();
  m_cvDone.wait(lock, [&] { return done->bDone || m_bClosed; });
}

void CQtDialogHost::MarshalCall(std::function<void(Completion&)> fn, Completion* pResult) {
  auto done = std::make_shared<Completion>();
  Op op{OpKind::Call};
  op.fnCall = std::move(fn);
  std::unique_lock lock(m_mutex);
  if (m_bClosed) return;
  op.done = done;
  m_queue.push_back(std::move(op));
  Wake();
  m_cvDone.wait(lock, [&] { return done->bDone || m_bClosed; });
  if (done->bDone && pResult) *pResult = *done;
}

void CQtDialogHost::OnWakeUp() {
  {
    std::lock_guard lock(m_mutex);
    if (m_wakeFd >= 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
    }
    m_bWakePosted = false;
  }
  Flush();
}

void CQtDialogHost::Flush() {
  for (;;) {
    Op op{OpKind::Invalidate};
    {
      std::lock_guard lock(m_mutex);
      if (m_bClosed || m_queue.empty()) return;
      op = std::move(m_queue.front());
      m_queue.pop_front();
    }
    Apply(op);
  }
}

void CQtDialogHost::Apply(Op& op) {
  switch (op.kind) {
    case OpKind::SetText:
      UiSetText(op.nID, op.strText);
      break;
    case OpKind::Append:
      UiAppend(op.nID, op.strText);
      break;
    case OpKind::CurSel:
      UiCurSel(op.nID, op.nValue);
      break;
    case OpKind::Address:
      UiSetAddress(op.nID, op.dwValue);
      break;
    case OpKind::Enable:
      UiEnable(op.nID, op.nValue != 0);
      break;
    case OpKind::Show:
      UiShow(op.nID, op.nValue != 0);
      break;
    case OpKind::Limit:
      UiLimit(op.nID, op.nValue);
      break;
    case OpKind::Invalidate:
      UiInvalidate(op.nID);
      break;
    case OpKind::ToolTip:
      UiToolTip(op.nID, op.strText);
      break;
    case OpKind::SysMenu:
      m_systemMenu.emplace_back(0, "");
      m_systemMenu.emplace_back(static_cast<unsigned>(op.nValue), op.strText);
      if (op.dwValue) m_menuChecks[static_cast<unsigned>(op.nValue)] = false;
      break;
    case OpKind::End:
      CloseNow(op.nValue);
      break;
    case OpKind::Box:
      UiMessageBox(op.strText);
      break;
    case OpKind::Call: {
      Completion result;
      if (m_pWindow) op.fnCall(result);
      std::lock_guard lock(m_mutex);
      result.bDone = true;
      *op.done = result;
      m_cvDone.notify_all();
      return;
    }
  }
  if (op.done) {
    std::lock_guard lock(m_mutex);
    op.done->bDone = true;
    m_cvDone.notify_all();
  }
  // A text write has landed: the store no longer runs ahead of the window.
  if (IsTextOp(op.kind)) {
    {
      std::lock_guard lock(m_mutex);
      auto it = m_store.find(op.nID);
      if (it != m_store.end() && it->second.nPending > 0) --it->second.nPending;
    }
    SyncStore(op.nID);
  }
}

void CQtDialogHost::SyncStore(int nID) {
  if (!m_pWindow || m_access != WorkerAccess::FieldStore) return;
  auto kind = m_kinds.find(nID);
  if (kind == m_kinds.end()) return;
  {
    // While a worker's write to it is queued, the copy is ahead of the window.
    std::lock_guard lock(m_mutex);
    auto it = m_store.find(nID);
    if (it != m_store.end() && it->second.nPending != 0) return;
  }
  std::string text = UiGetText(nID);
  const uint32_t address = kind->second == ControlKind::IpAddress ? UiGetAddress(nID) : 0;
  std::lock_guard lock(m_mutex);
  StoreField& f = m_store[nID];
  if (f.nPending != 0) return;
  f.strText = std::move(text);
  f.dwAddress = address;
}

bool CQtDialogHost::Supersede(int nID, OpKind kind) {
  std::lock_guard lock(m_mutex);
  if (m_bClosed) return false;
  auto it = m_store.find(nID);
  for (auto op = m_queue.begin(); op != m_queue.end();) {
    const bool bKind = IsTextOp(kind) ? IsTextOp(op->kind) : op->kind == kind;
    if (op->nID == nID && bKind) {
      if (it != m_store.end() && IsTextOp(op->kind) && it->second.nPending > 0) --it->second.nPending;
      op = m_queue.erase(op);
    } else {
      ++op;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The CDialogHost operations. On the user-interface thread they act on the
// window at once; a worker's queued write of the same kind to the same control
// was made before, so it is dropped rather than applied later over this one.
// Nothing of the worker's lands in the middle of a handler: the queue is
// served only from the event loop. On another thread see WorkerAccess.

// The road of a write whose result the worker must read back at once: on the
// user-interface thread it supersedes queued text writes of the control; from
// the worker it updates the copy in the store (fnStore, which may refuse the
// write) and is queued for the window.
template <typename FnUi, typename FnStore>
void CQtDialogHost::RouteStored(Op op, FnUi fnUi, FnStore fnStore) {
  if (OnUiThread()) {
    if (Supersede(op.nID, OpKind::SetText)) fnUi();
    return;
  }
  if (m_access == WorkerAccess::Marshalled) {
    MarshalCall([fnUi](Completion&) { fnUi(); }, nullptr);
    return;
  }
  std::lock_guard lock(m_mutex);
  if (m_bClosed) return;
  StoreField& f = m_store[op.nID];
  if (!fnStore(f)) return;
  ++f.nPending;
  m_queue.push_back(std::move(op));
  Wake();
}

void CQtDialogHost::SetItemText(int nID, const char* pszText) {
  const std::string text = pszText ? pszText : "";
  RouteStored(
      Op{OpKind::SetText, nID, text}, [this, nID, text] { UiSetText(nID, text); },
      [&text](StoreField& f) {
        // A drop-down list takes only one of its own items, as the window would.
        if (f.kind == ControlKind::DropList) {
          bool found = false;
          for (const auto& item : f.items) found = found || item == text;
          if (!found) return false;
        }
        if (f.kind == ControlKind::IpAddress) ParseDotted(text, f.dwAddress);
        f.strText = text;
        return true;
      });
}

int CQtDialogHost::GetItemText(int nID, char* pszBuffer, int nMaxCount) {
  if (nMaxCount < 1 || !pszBuffer) return 0;
  std::string text;
  if (OnUiThread()) {
    // The window, unless a worker's write to this control is still on its
    // way: then the copy, which already holds it.
    bool bFromStore = false;
    {
      std::lock_guard lock(m_mutex);
      if (m_bClosed) return CopyOut(std::string(), pszBuffer, nMaxCount);
      auto it = m_store.find(nID);
      if (it != m_store.end() && it->second.nPending > 0) {
        text = it->second.strText;
        bFromStore = true;
      }
    }
    if (!bFromStore) text = UiGetText(nID);
  } else if (m_access == WorkerAccess::Marshalled) {
    Completion result;
    MarshalCall([this, nID](Completion& c) { c.strText = UiGetText(nID); }, &result);
    text = std::move(result.strText);
  } else {
    std::lock_guard lock(m_mutex);
    if (!m_bClosed) {
      auto it = m_store.find(nID);
      if (it != m_store.end()) text = it->second.strText;
    }
  }
  return CopyOut(text, pszBuffer, nMaxCount);
}

int CQtDialogHost::CopyOut(const std::string& text, char* pszBuffer, int nMaxCount) {
  const size_t n = Cp936FitPrefix(text, static_cast<size_t>(nMaxCount - 1));
  std::memcpy(pszBuffer, text.data(), n);
  pszBuffer[n] = '\0';
  return static_cast<int>(n);
}

// The road of a write that needs no copy in the store: done at once on the
// user-interface thread (unless a later write of the same kind is queued),
// marshalled, or queued behind the worker's earlier writes.
template <typename FnUi>
void CQtDialogHost::Route(Op op, FnUi fnUi) {
  if (OnUiThread()) {
    if (Supersede(op.nID, op.kind)) fnUi();
  } else if (m_access == WorkerAccess::Marshalled) {
    MarshalCall([fnUi](Completion&) { fnUi(); }, nullptr);
  } else {
    Post(std::move(op));
  }
}

void CQtDialogHost::EnableItem(int nID, bool bEnable) {
  Route(Op{OpKind::Enable, nID, {}, bEnable ? 1 : 0}, [this, nID, bEnable] { UiEnable(nID, bEnable); });
}

void CQtDialogHost::ShowItem(int nID, bool bShow) {
  Route(Op{OpKind::Show, nID, {}, bShow ? 1 : 0}, [this, nID, bShow] { UiShow(nID, bShow); });
}

void CQtDialogHost::LimitItemText(int nID, int nMaxBytes) {
  Route(Op{OpKind::Limit, nID, {}, nMaxBytes}, [this, nID, nMaxBytes] { UiLimit(nID, nMaxBytes); });
}

void CQtDialogHost::SetItemCurSel(int nID, int nIndex) {
  RouteStored(
      Op{OpKind::CurSel, nID, {}, nIndex}, [this, nID, nIndex] { UiCurSel(nID, nIndex); },
      [nIndex](StoreField& f) {
        f.strText =
            nIndex >= 0 && nIndex < static_cast<int>(f.items.size()) ? f.items[static_cast<size_t>(nIndex)] : "";
        return true;
      });
}

void CQtDialogHost::SetItemAddress(int nID, uint32_t dwAddress) {
  RouteStored(
      Op{OpKind::Address, nID, {}, 0, dwAddress}, [this, nID, dwAddress] { UiSetAddress(nID, dwAddress); },
      [dwAddress](StoreField& f) {
        f.dwAddress = dwAddress;
        f.strText = DottedAddress(dwAddress);
        return true;
      });
}

uint32_t CQtDialogHost::GetItemAddress(int nID) {
  if (OnUiThread()) {
    {
      std::lock_guard lock(m_mutex);
      if (m_bClosed) return 0;
      auto it = m_store.find(nID);
      if (it != m_store.end() && it->second.nPending > 0) return it->second.dwAddress;
    }
    return UiGetAddress(nID);
  }
  if (m_access == WorkerAccess::Marshalled) {
    Completion result;
    MarshalCall([this, nID](Completion& c) { c.dwValue = UiGetAddress(nID); }, &result);
    return result.dwValue;
  }
  std::lock_guard lock(m_mutex);
  if (m_bClosed) return 0;
  auto it = m_store.find(nID);
  return it == m_store.end() ? 0 : it->second.dwAddress;
}

void CQtDialogHost::AppendItemText(int nID, const char* pszText) {
  std::string text = pszText ? pszText : "";
  if (OnUiThread()) {
    // The copy takes the part in the same step as the worker's appends, so
    // that neither thread's part is lost and both read it back at once. When
    // a worker's writes are still on their way, the copy holds their result:
    // the window gets the whole new text instead of them.
    std::string whole;
    bool bWhole = false;
    {
      std::lock_guard lock(m_mutex);
      if (m_bClosed) return;
      StoreField& f = m_store[nID];
      f.strText += text;
      if (f.nPending > 0) {
        whole = f.strText;
        bWhole = true;
        for (auto op = m_queue.begin(); op != m_queue.end();)
          op = op->nID == nID && IsTextOp(op->kind) ? m_queue.erase(op) : op + 1;
        f.nPending = 0;
      }
    }
    if (!bWhole) {
      UiAppend(nID, text);
    } else {
      UiSetText(nID, whole, false);  // an append notifies nothing
      UiAppend(nID, std::string());
    }
    return;
  }
  if (m_access == WorkerAccess::Marshalled) {
    MarshalCall([this, nID, text](Completion&) { UiAppend(nID, text); }, nullptr);
    return;
  }
  std::lock_guard lock(m_mutex);
  if (m_bClosed) return;
  StoreField& f = m_store[nID];
  f.strText += text;
  ++f.nPending;
  m_queue.push_back(Op{OpKind::Append, nID, std::move(text)});
  Wake();
}

void CQtDialogHost::InvalidateItem(int nID) {
  if (OnUiThread()) {
    if (!IsClosed()) UiInvalidate(nID);
  } else if (m_access == WorkerAccess::Marshalled) {
    MarshalCall([this, nID](Completion&) { UiInvalidate(nID); }, nullptr);
  } else {
    Post(Op{OpKind::Invalidate, nID});
  }
}

void CQtDialogHost::MessageBox(const char* pszText) {
  std::string text = pszText ? pszText : "";
  if (OnUiThread()) {
    if (!IsClosed()) UiMessageBox(text);
    return;
  }
  // Either way the worker waits until the box is closed (or the dialog is).
  auto done = std::make_shared<Completion>();
  PostAndWait(Op{OpKind::Box, 0, std::move(text)}, done);
}

void CQtDialogHost::AppendSystemMenu(int nCommand, const char* pszText, bool bCheckable) {
  const std::string utf8 = Cp936ToUtf8(pszText ? pszText : "");
  auto fnAppend = [this, nCommand, utf8, bCheckable] {
    m_systemMenu.emplace_back(0, "");
    m_systemMenu.emplace_back(static_cast<unsigned>(nCommand), utf8);
    if (bCheckable) m_menuChecks[static_cast<unsigned>(nCommand)] = false;
  };
  if (OnUiThread()) {
    if (IsClosed()) return;
    fnAppend();
  } else if (m_access == WorkerAccess::Marshalled) {
    MarshalCall([fnAppend](Completion&) { fnAppend(); }, nullptr);
  } else {
    Post(Op{OpKind::SysMenu, 0, utf8, nCommand, bCheckable ? 1u : 0u});
  }
}

void CQtDialogHost::CheckSystemMenuItem(int nCommand, bool bChecked) {
  auto fnCheck = [this, nCommand, bChecked] {
    const auto it = m_menuChecks.find(static_cast<unsigned>(nCommand));
    if (it != m_menuChecks.end()) it->second = bChecked;
  };
  if (OnUiThread()) {
    fnCheck();
  } else {
    MarshalCall([fnCheck](Completion&) { fnCheck(); }, nullptr);
  }
}

int CQtDialogHost::SystemMenuCheck(unsigned nCommand) const {
  const auto it = m_menuChecks.find(nCommand);
  return it == m_menuChecks.end() ? -1 : (it->second ? 1 : 0);
}

std::unique_ptr<CListWindow> CQtDialogHost::OpenListWindow(const SListWindowSpec& spec, SListWindowEvents events) {
  if (!OnUiThread() || !m_pWindow) return nullptr;
  return OpenQtListWindow(m_pWindow, spec, std::move(events));
}

void CQtDialogHost::SetItemToolTip(int nID, const char* pszText) {
  const std::string utf8 = ToolTipText(pszText).toUtf8().toStdString();
  if (OnUiThread()) {
    if (Supersede(nID, OpKind::ToolTip)) UiToolTip(nID, utf8);
  } else if (m_access == WorkerAccess::Marshalled) {
    MarshalCall([this, nID, utf8](Completion&) { UiToolTip(nID, utf8); }, nullptr);
  } else {
    Post(Op{OpKind::ToolTip, nID, utf8});
  }
}

void CQtDialogHost::EndDialog(int nResult) {
  if (OnUiThread()) {
    CloseNow(nResult);
  } else {
    Post(Op{OpKind::End, 0, {}, nResult});
  }
}

// ---------------------------------------------------------------------------
// The window operations.

void CQtDialogHost::UiSetText(int nID, const std::string& cp936, bool bNotify) {
  QWidget* w = Control(nID);
  if (!w) return;
  const QString text = ToQ(cp936);
  bool bEdit = false;
  ++m_nProgramWrite;
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    if (e->text() != text) e->setText(text);
    bEdit = true;
  } else if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
    const QString lines = ToWidgetLines(text);
    if (e->toPlainText() != lines) {
      // Replacing the document's text in place costs a third less than
      // setPlainText, which rebuilds the document (measured with
      // bench_control_access).
      const bool undo = e->document()->isUndoRedoEnabled();
      e->document()->setUndoRedoEnabled(false);
      QTextCursor cursor(e->document());
      cursor.select(QTextCursor::Document);
      cursor.insertText(lines);
      e->document()->setUndoRedoEnabled(undo);
      e->moveCursor(QTextCursor::Start);  // where a new text shows, as setPlainText leaves it
    }
    bEdit = true;
  } else if (auto* l = dynamic_cast<CQtStaticText*>(w)) {
    l->SetText(text);
  } else if (auto* b = qobject_cast<QPushButton*>(w)) {
    b->setText(text);
  } else if (auto* g = dynamic_cast<CQtGroupFrame*>(w)) {
    g->SetTitle(text);
  } else if (auto* cb = qobject_cast<QComboBox*>(w)) {
    const int index = cb->findText(text, Qt::MatchExactly);
    if (index >= 0) cb->setCurrentIndex(index);
  } else if (auto* ip = dynamic_cast<CQtIpAddress*>(w)) {
    uint32_t a = 0;
    if (ParseDotted(cp936, a)) ip->SetAddress(a);
  }
  --m_nProgramWrite;
  SyncStore(nID);
  // Writing an edit's text notifies the dialog as typing would.
  if (bEdit && bNotify) NotifyChange(nID);
}

std::string CQtDialogHost::UiGetText(int nID) const {
  QWidget* w = Control(nID);
  if (!w) return {};
  if (auto* e = qobject_cast<QLineEdit*>(w)) return FromQ(e->text());
  if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return FromQ(FromWidgetLines(e->toPlainText()));
  if (auto* l = dynamic_cast<CQtStaticText*>(w)) return FromQ(l->Text());
  if (auto* b = qobject_cast<QPushButton*>(w)) return FromQ(b->text());
  if (auto* g = dynamic_cast<CQtGroupFrame*>(w)) return FromQ(g->Title());
  if (auto* cb = qobject_cast<QComboBox*>(w)) return cb->currentIndex() >= 0 ? FromQ(cb->currentText()) : std::string();
  if (auto* ip = dynamic_cast<CQtIpAddress*>(w)) return DottedAddress(ip->Address());
  return {};
}

void CQtDialogHost::UiEnable(int nID, bool bEnable) {
  QWidget* w = Control(nID);
  if (!w) return;
  // Qt moves the focus away from a control that is disabled; the original
  // leaves it there, so typing goes on in the edit once it is enabled again
  // (the compute command disables both edits for its duration).
  const bool bHadFocus = !bEnable && m_pWindow && m_pWindow->focusWidget() == w;
  w->setEnabled(bEnable);
  if (bHadFocus) m_nFocusLost = nID;
  if (bEnable && m_nFocusLost == nID) {
    m_nFocusLost = 0;
    w->setFocus(Qt::OtherFocusReason);
  }
}

void CQtDialogHost::UiShow(int nID, bool bShow) {
  if (QWidget* w = Control(nID)) w->setVisible(bShow);
}

void CQtDialogHost::UiLimit(int nID, int nMaxBytes) {
  QWidget* w = Control(nID);
  if (auto* e = dynamic_cast<CQtLineEdit*>(w)) e->Rules().nLimit = nMaxBytes;
  if (auto* e = dynamic_cast<CQtTextEdit*>(w)) e->Rules().nLimit = nMaxBytes;
}

void CQtDialogHost::UiCurSel(int nID, int nIndex) {
  auto* cb = qobject_cast<QComboBox*>(Control(nID));
  if (!cb) return;
  cb->setCurrentIndex(nIndex >= 0 && nIndex < cb->count() ? nIndex : -1);
  SyncStore(nID);
}

void CQtDialogHost::UiSetAddress(int nID, uint32_t dwAddress) {
  auto* ip = dynamic_cast<CQtIpAddress*>(Control(nID));
  if (!ip) return;
  ip->SetAddress(dwAddress);
  SyncStore(nID);
}

uint32_t CQtDialogHost::UiGetAddress(int nID) const {
  auto* ip = dynamic_cast<CQtIpAddress*>(Control(nID));
  return ip ? ip->Address() : 0;
}

void CQtDialogHost::UiAppend(int nID, const std::string& cp936) {
  QWidget* w = Control(nID);
  if (!w) return;
  const QString text = ToQ(cp936);
  ++m_nProgramWrite;
  if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
    // One step: the whole text (with whatever the user typed) plus the new
    // part, then the end in view.
    QTextCursor cursor(e->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(ToWidgetLines(text));
    e->verticalScrollBar()->setValue(e->verticalScrollBar()->maximum());
    e->moveCursor(QTextCursor::End);
    e->ensureCursorVisible();
  } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    e->setText(e->text() + text);
    e->end(false);
  } else if (auto* l = dynamic_cast<CQtStaticText*>(w)) {
    l->SetText(l->Text() + text);
  }
  --m_nProgramWrite;
  SyncStore(nID);
}

void CQtDialogHost::UiInvalidate(int nID) {
  QWidget* w = Control(nID);
  if (!w) return;
  if (auto* e = qobject_cast<QPlainTextEdit*>(w)) e->viewport()->update();
  w->update();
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

void CQtDialogHost::UiToolTip(int nID, const std::string& text) {
  if (QWidget* w = Control(nID)) w->setToolTip(QString::fromUtf8(text.c_str()));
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
