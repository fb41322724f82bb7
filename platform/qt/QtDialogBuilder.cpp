/*
 * Builds a live dialog window from a template. BuildDialogWindow sets up the window and its font,
 * then walks the template's controls: a maker creates each widget with its adapter and connects
 * its signals to the host, and the loop places it. The starting text of each control with an ID of
 * its own then goes to the field store in code page 936, and its adapter into the returned parts.
 * Widgets belong to the window through Qt's parent link, while adapters belong to the parts. The
 * signal handlers keep a plain host pointer, so the host must stay valid as long as the widgets
 * can signal.
 */
#include "QtDialogBuilder.h"

#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "App.h"
#include "Cp936.h"
#include "FieldStore.h"
#include "QtControlAdapters.h"
#include "QtControls.h"
#include "QtDialogHost.h"
#include "QtMetrics.h"

namespace {

QIcon MainFrameIcon() {
  const char* const* xpm = AfxFindIcon(kMainFrameIcon);
  // Without a picture under that ID the result is an empty icon.
  return xpm ? QIcon(QPixmap(xpm)) : QIcon();
}

// A control without the tab-stop style is left out of the Tab order but still takes the focus on a
// click.
Qt::FocusPolicy FocusPolicy(unsigned nStyle) { return (nStyle & ctl::kTabStop) ? Qt::StrongFocus : Qt::ClickFocus; }

// Each maker creates the widget at `rect` and its adapter, and wires the
// widget's signals to the host.
struct SMade {
  QWidget* pWidget = nullptr;
  std::unique_ptr<CQtControl> control;
};

SMade MakeButton(const SControlTemplate& c, const QString& text, CQtDialogHost* pHost, QWidget* pWindow) {
  auto* b = new CQtPushButton(text, pWindow);
  // As on Windows, the focused push button is the one Enter presses and shows
  // the default frame; when the focus leaves the buttons, the dialog's
  // default button takes the frame back (Qt's auto-default does just this).
  b->setAutoDefault(true);
  b->setDefault(c.kind == ControlKind::DefPushButton);
  b->setFocusPolicy(FocusPolicy(c.nStyle));
  // The handlers capture a copy of the ID, not the template reference, which is a parameter of
  // this call.
  const int id = c.nID;
  QObject::connect(b, &QPushButton::clicked, b, [pHost, id] { pHost->OnButton(id); });
  return {b, std::make_unique<CQtButtonControl>(b)};
}

SMade MakeGroupBox(const SControlTemplate& c, const QString& text, QWidget* pWindow) {
  QWidget* w = nullptr;
  // Stays null for a raised panel, which tells the adapter that there is no title to draw.
  CQtGroupFrame* frame = nullptr;
  if (c.nStyle & ctl::kRaised) {
    auto* f = new QFrame(pWindow);
    f->setFrameStyle(QFrame::Panel | QFrame::Raised);
    f->setLineWidth(2);
    w = f;
  } else {
    w = frame = new CQtGroupFrame(pWindow, text);
  }
  // A group box covers the controls inside it, so clicks must pass through the raised panel too;
  // CQtGroupFrame sets this for itself.
  w->setAttribute(Qt::WA_TransparentForMouseEvents);
  w->setFocusPolicy(Qt::NoFocus);
  return {w, std::make_unique<CQtGroupBoxControl>(w, frame, text)};
}

SMade MakeStatic(const SControlTemplate& c, const QString& text, CQtDialogHost* pHost, QWidget* pWindow) {
  auto* l = new CQtStaticText(pWindow, pHost, c.nID, c.nStyle);
  if (c.nStyle & ctl::kSunken) {
    l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    l->setLineWidth(1);
  } else if (c.nStyle & ctl::kRaised) {
    l->setFrameStyle(QFrame::Panel | QFrame::Raised);
    l->setLineWidth(2);
  }
  l->SetText(text);
  return {l, std::make_unique<CQtStaticControl>(l)};
}

SMade MakeIcon(QWidget* pWindow) {
  auto* l = new QLabel(pWindow);
  l->setPixmap(MainFrameIcon().pixmap(32, 32));
  // The plain base adapter is enough here: it reports an empty text and ignores writes.
  return {l, std::make_unique<CQtControl>(l)};
}

SMade MakeEdit(const SControlTemplate& c, const QString& text, CQtDialogHost* pHost, QWidget* pWindow) {
  const unsigned s = c.nStyle;
  // nLimit stays 0, so the user may enter text of any length until a limit is set.
  SEditRules rules;
  rules.pHost = pHost;
  rules.nID = c.nID;
  rules.nStyle = s;
  const int id = c.nID;
  SMade made;
  if (s & ctl::kMultiLine) {
    auto* e = new CQtTextEdit(pWindow, rules);
    e->document()->setDocumentMargin(1);
    // Lines wrap at the widget's width unless the template asks for horizontal scrolling.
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
    // A read-only edit takes the window's background colour in place of the white of an input
    // field.
    if (s & ctl::kReadOnly) e->viewport()->setBackgroundRole(QPalette::Window);
    if (s & ctl::kCentre) e->document()->setDefaultTextOption(QTextOption(Qt::AlignHCenter));
    made.control = std::make_unique<CQtTextEditControl>(e);
    // Set before the signal is connected, so the starting text is not reported to the host as a
    // change.
    made.control->SetText(text);
    // Any change the host did not make itself is the user's.
    QObject::connect(e, &QPlainTextEdit::textChanged, e, [pHost, id] {
      // QPlainTextEdit has one signal for both the user's changes and the program's, so the host's
      // write flag tells them apart. OnWidgetChanged follows in either case.
      if (!pHost->InProgramWrite()) pHost->OnUserEdit(id);
      pHost->OnWidgetChanged(id);
    });
    made.pWidget = e;
  } else {
    auto* e = new CQtLineEdit(pWindow, rules);
    e->setFrame(s & (ctl::kBorder | ctl::kSunken | ctl::kRaised));
    e->setAlignment((s & ctl::kCentre) ? Qt::AlignHCenter | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter);
    e->setReadOnly(s & ctl::kReadOnly);
    if (s & ctl::kReadOnly) e->SetDefaultBase(e->palette().color(QPalette::Active, QPalette::Window));
    e->setText(text);
    // QLineEdit separates the two itself: textEdited is not sent for setText(), while textChanged
    // is sent for every change.
    QObject::connect(e, &QLineEdit::textEdited, e, [pHost, id] { pHost->OnUserEdit(id); });
    QObject::connect(e, &QLineEdit::textChanged, e, [pHost, id] { pHost->OnWidgetChanged(id); });
    made.control = std::make_unique<CQtLineEditControl>(e);
    made.pWidget = e;
  }
  made.pWidget->setFocusPolicy(FocusPolicy(s));
  return made;
}

SMade MakeDropList(const SControlTemplate& c, CQtDialogHost* pHost, QWidget* pWindow) {
  auto* cb = new QComboBox(pWindow);
  cb->setEditable(false);
  // The item list ends with a null pointer; a missing list gives an empty box.
  for (const char* const* p = c.ppszItems; p && *p; ++p) cb->addItem(QString::fromUtf8(*p));
  // Adding the first item selects it, so the selection is cleared afterwards, before the signal is
  // connected.
  cb->setCurrentIndex(-1);
  cb->setFocusPolicy(FocusPolicy(c.nStyle));
  const int id = c.nID;
  QObject::connect(cb, &QComboBox::currentIndexChanged, cb, [pHost, id] { pHost->OnWidgetChanged(id); });
  return {cb, std::make_unique<CQtDropListControl>(cb)};
}

SMade MakeIpAddress(const SControlTemplate& c, CQtDialogHost* pHost, QWidget* pWindow) {
  auto* ip = new CQtIpAddress(pWindow);
  const int id = c.nID;
  // Each field reports under the control's one ID, so writing a whole address can notify the host
  // up to four times.
  for (int k = 0; k < 4; ++k)
    QObject::connect(ip->Field(k), &QLineEdit::textChanged, ip, [pHost, id] { pHost->OnWidgetChanged(id); });
  return {ip, std::make_unique<CQtIpAddressControl>(ip)};
}

}  // namespace

SQtDialogParts BuildDialogWindow(const SDialogTemplate& t, CQtDialogHost* pHost, QWidget* pParent, CFieldStore& store) {
  SQtDialogParts parts;
  Qt::WindowFlags flags = (t.nStyle & dlg::kAppWindow) ? Qt::Window : Qt::Dialog;
  // CustomizeWindowHint switches off Qt's default title bar buttons, leaving those named here and
  // those that the template's style adds.
  flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
  if (t.nStyle & dlg::kSysMenu) flags |= Qt::WindowSystemMenuHint;
  if (t.nStyle & dlg::kMinimizeBox) flags |= Qt::WindowMinimizeButtonHint;
  auto* window = new CQtHostWindow(pHost, pParent, flags);
  parts.pWindow = window;
  window->setWindowTitle(QString::fromUtf8(t.pszCaption ? t.pszCaption : ""));
  window->setWindowIcon(MainFrameIcon());

  const QFont font = DialogFont(t);
  window->setFont(font);
  // Template positions and sizes are in dialog units, which depend on the font, so the font must
  // be settled before anything is mapped to pixels.
  const SDialogBaseUnits units = DialogBaseUnits(font);
  window->setFixedSize(MapDialogRect(units, 0, 0, t.cx, t.cy).size());

  std::vector<QWidget*> groups;
  for (int i = 0; i < t.nControls; ++i) {
    const SControlTemplate& c = t.pControls[i];
    const QString text = QString::fromUtf8(c.pszText ? c.pszText : "");
    QRect rect = MapDialogRect(units, c.x, c.y, c.cx, c.cy);
    SMade made;
    std::vector<std::string> items;
    switch (c.kind) {
      case ControlKind::PushButton:
      case ControlKind::DefPushButton:
        made = MakeButton(c, text, pHost, window);
        break;
      case ControlKind::GroupBox:
        made = MakeGroupBox(c, text, window);
        groups.push_back(made.pWidget);
        break;
      case ControlKind::Static:
        made = MakeStatic(c, text, pHost, window);
        break;
      case ControlKind::Icon:
        made = MakeIcon(window);
        // An icon is drawn at 32 by 32 whatever size the template gives.
        rect.setSize(QSize(32, 32));
        break;
      case ControlKind::Edit:
        made = MakeEdit(c, text, pHost, window);
        break;
      case ControlKind::DropList: {
        made = MakeDropList(c, pHost, window);
        for (const char* const* p = c.ppszItems; p && *p; ++p) items.push_back(Utf8ToCp936(*p));
        // The template's height includes the dropped-down list; the closed
        // box is as high as the font needs, as on Windows.
        const int closed = units.cy + 8;
        const int itemHeight = units.cy + 2;
        // The height left under the closed box decides how many rows show. With units.cy of 16 the
        // closed box is 24 and a row 18, so a template height of 114 shows (114 - 24) / 18 = 5
        // rows. A short template still gets one.
        static_cast<QComboBox*>(made.pWidget)->setMaxVisibleItems(std::max(1, (rect.height() - closed) / itemHeight));
        rect.setHeight(closed);
        break;
      }
      case ControlKind::IpAddress:
        made = MakeIpAddress(c, pHost, window);
        break;
    }
    // A kind that no case handles leaves the widget null and is passed over.
    if (!made.pWidget) continue;
    made.pWidget->setGeometry(rect);
    if (c.nStyle & ctl::kDisabled) made.pWidget->setEnabled(false);
    if (c.nStyle & ctl::kHidden) made.pWidget->setVisible(false);
    // IDC_STATIC is shared by controls that the program never addresses. The adapter goes away
    // with this pass of the loop, while the widget lives on in the window.
    if (c.nID == IDC_STATIC) continue;
    // The text is read back through the adapter, so the store starts from what the control reports
    // and not from the template's wording.
    const QByteArray utf8 = made.control->Text().toUtf8();
    store.AddField(c.nID, c.kind, Utf8ToCp936(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))),
                   std::move(items));
    parts.controls[c.nID] = std::move(made.control);
  }
  // Group boxes are frames behind the controls they hold.
  for (QWidget* g : groups) g->lower();
  return parts;
}
