/*
 * Gives Qt widgets the look and input rules of Windows dialog controls. What the user types,
 * pastes or composes in an edit goes through SEditRules::Admit, which measures text in code page
 * 936 bytes with the helpers at the top and returns the part that may go in. Edits and statics ask
 * the host for a colour while painting and lay it behind their text. Return that an edit does not
 * keep travels up to the dialog window, which clicks the focused button or hands the key to the
 * host. The address control joins four small fields that pass the focus among themselves as
 * digits, dots and arrow keys arrive.
 */
#include "QtControls.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextBlock>
#include <QTextLayout>

#include "Cp936.h"
#include "QtDialogHost.h"

namespace {

// Bytes of one character in code page 936; a line break of a multi-line edit
// stands for "\r\n".
int CharBytes(char32_t ch, bool bLineBreakIsTwo) {
  // QTextCursor::selectedText() gives paragraph breaks as U+2029, so that counts as a line break
  // just as "\n" does.
  if (ch == U'\n' || ch == 0x2029 || ch == 0x2028) return bLineBreakIsTwo ? 2 : 1;
  if (ch < 0x80) return 1;
  if (ch > 0xFFFF) return 1;  // no such character in code page 936: '?'
  const QString one(QChar(static_cast<char16_t>(ch)));
  const QByteArray utf8 = one.toUtf8();
  return static_cast<int>(Utf8ToCp936(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))).size());
}

// Converts the whole text at once and then adds one byte per break for the "\r" that the widget
// does not hold. With bLineBreakIsTwo, "a\nb" is 3 converted bytes plus 1, so 4.
int TextBytes(const QString& text, bool bLineBreakIsTwo) {
  const QByteArray utf8 = text.toUtf8();
  int n = static_cast<int>(Utf8ToCp936(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))).size());
  if (bLineBreakIsTwo) n += static_cast<int>(text.count(QLatin1Char('\n')) + text.count(QChar(0x2029)));
  return n;
}

// Returns the longest beginning of the text that fits in nMaxBytes, without splitting a character.
// With 5 bytes to fill, three Chinese characters of 2 bytes each give the first two: the third
// would make 6.
QString FitText(const QString& text, int nMaxBytes, bool bLineBreakIsTwo) {
  int used = 0;
  qsizetype i = 0;
  while (i < text.size()) {
    char32_t ch = text.at(i).unicode();
    qsizetype len = 1;
    // A surrogate pair is stepped over as one character, so the cut at i cannot fall between its
    // halves.
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      ch = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
      len = 2;
    }
    const int b = CharBytes(ch, bLineBreakIsTwo);
    if (used + b > nMaxBytes) break;
    used += b;
    i += len;
  }
  return text.left(i);
}

// An empty text passes as well, since there is no character to object to.
bool AllDigits(const QString& text) {
  for (QChar ch : text)
    if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) return false;
  return true;
}

// True for a key that would insert a visible character. Backspace and other control characters are
// not printable and shortcuts carry a modifier, so those go on to the base class without a limit
// check.
bool IsTypedText(const QKeyEvent* pEvent) {
  const QString t = pEvent->text();
  if (t.isEmpty() || !t.at(0).isPrint()) return false;
  return !(pEvent->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

// Drops each '&' that marks a mnemonic and keeps the character after it, so "A&&B" becomes "A&B".
// A '&' at the very end has nothing to mark and stays.
QString StripMnemonic(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i) == QLatin1Char('&') && i + 1 < text.size()) ++i;
    out += text.at(i);
  }
  return out;
}

// The red value sits in the lowest byte, as in a Windows COLORREF: 0x0000FF is pure red and
// 0xFF0000 pure blue.
QColor FromColorRef(uint32_t rgb) { return QColor(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF); }

}  // namespace

int Cp936Length(const QString& text) { return TextBytes(text, false); }

// ---------------------------------------------------------------------------
// The window.

CQtHostWindow::CQtHostWindow(CQtDialogHost* pHost, QWidget* pParent, Qt::WindowFlags flags)
    : QDialog(pParent, flags), m_pHost(pHost) {}

// Handles Enter and Escape before QDialog sees them, because QDialog would click its default
// button by itself and the host would not be asked.
void CQtHostWindow::keyPressEvent(QKeyEvent* pEvent) {
  const int key = pEvent->key();
  // Enter on the number pad arrives with KeypadModifier, so that must still count as plain; Shift
  // is let through too.
  const bool plain = !(pEvent->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier));
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && plain) {
    // A focused push button takes Enter as a click; otherwise the dialog's
    // default command runs (edits that want Enter never let it through).
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
      // A disabled button with the focus uses up the key without a click; the default command does
      // not run in its place.
      if (button->isEnabled()) button->click();
    } else if (m_pHost) {
      m_pHost->OnEnterKey();
    }
    pEvent->accept();
    return;
  }
  if (key == Qt::Key_Escape && pEvent->modifiers() == Qt::NoModifier) {
    reject();
    pEvent->accept();
    return;
  }
  QDialog::keyPressEvent(pEvent);
}

void CQtHostWindow::contextMenuEvent(QContextMenuEvent* pEvent) {
  // A right-click on the dialog's background (or on a label, which passes the
  // event on) opens the stand-in for the window menu.
  if (m_pHost) m_pHost->ShowSystemMenu();
  pEvent->accept();
}

// QDialog also routes the close box here. With a host attached the window does not hide itself:
// what happens is left to OnEscapeKey. After Detach() the pointer is null and QDialog's own
// closing applies.
void CQtHostWindow::reject() {
  if (m_pHost)
    m_pHost->OnEscapeKey();
  else
    QDialog::reject();
}

// ---------------------------------------------------------------------------
// Edits.

QString SEditRules::Admit(const QString& insert, int nCurrentBytes, int nSelectedBytes, bool bTyped) const {
  // The digit rule looks at input flagged as typed, which covers key presses and composed text.
  if (bTyped && (nStyle & ctl::kNumber) && !AllDigits(insert)) return {};
  if (nLimit <= 0) return insert;
  // The selection is about to be replaced, so its bytes count as free. With a limit of 10, 8 bytes
  // present and 3 of them selected, 10 - (8 - 3) leaves 5 for the new text.
  const int available = nLimit - (nCurrentBytes - nSelectedBytes);
  if (available <= 0) return {};
  return FitText(insert, available, (nStyle & ctl::kMultiLine) != 0);
}

CQtLineEdit::CQtLineEdit(QWidget* pParent, const SEditRules& rules) : QLineEdit(pParent), m_rules(rules) {
  // QLineEdit would insert dropped text by itself, past Admit.
  setAcceptDrops(false);
}

// Paste is taken over so that the limit applies to it, and a typed character is tried against the
// rules before the base class inserts it. Navigation, deletion and other shortcuts go on
// unchanged.
void CQtLineEdit::keyPressEvent(QKeyEvent* pEvent) {
  if (pEvent->matches(QKeySequence::Paste)) {
    PasteAdmitted();
    pEvent->accept();
    return;
  }
  if (IsTypedText(pEvent) && !isReadOnly()) {
    const QString t = pEvent->text();
    // A key goes in whole or not at all: anything short of the full text back from Admit means a
    // beep and no change.
    if (m_rules.Admit(t, Cp936Length(text()), Cp936Length(selectedText()), true) != t) {
      QApplication::beep();
      pEvent->accept();
      return;
    }
  }
  QLineEdit::keyPressEvent(pEvent);
}

void CQtLineEdit::inputMethodEvent(QInputMethodEvent* pEvent) {
  const QString commit = pEvent->commitString();
  if (!commit.isEmpty() && !isReadOnly()) {
    const QString admitted = m_rules.Admit(commit, Cp936Length(text()), Cp936Length(selectedText()), true);
    if (admitted != commit) {
      // The event cannot be altered in place, so a copy carries the admitted part of the commit.
      // It is sent even when that part is empty, because the preedit text and the replacement
      // range must still reach the edit to end or continue the composition.
      QInputMethodEvent copy(pEvent->preeditString(), pEvent->attributes());
      copy.setCommitString(admitted, pEvent->replacementStart(), pEvent->replacementLength());
      QLineEdit::inputMethodEvent(&copy);
      return;
    }
  }
  QLineEdit::inputMethodEvent(pEvent);
}

void CQtLineEdit::contextMenuEvent(QContextMenuEvent* pEvent) {
  QMenu* menu = createStandardContextMenu();
  for (QAction* action : menu->actions()) {
    if (action->objectName() == QLatin1String("edit-paste")) {
      // The menu's own Paste would go straight into the edit. Its connections are cut and the
      // action leads to PasteAdmitted, the same path as the keyboard shortcut.
      disconnect(action, &QAction::triggered, nullptr, nullptr);
      connect(action, &QAction::triggered, this, [this] { PasteAdmitted(); });
    }
  }
  // popup() returns at once, so the menu must outlive this call and deletes itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(pEvent->globalPos());
}

void CQtLineEdit::PasteAdmitted() {
  if (isReadOnly()) return;
  // A one-line edit takes what comes before the first line break, as on
  // Windows: a line copied from a terminal ends in one.
  QString clip = QGuiApplication::clipboard()->text();
  const qsizetype lineBreak = clip.indexOf(QRegularExpression(QStringLiteral("[\\r\\n\\x{2028}\\x{2029}]")));
  if (lineBreak >= 0) clip.truncate(lineBreak);
  // Unlike a typed key, a paste that is too long goes in as far as it fits.
  const QString admitted = m_rules.Admit(clip, Cp936Length(text()), Cp936Length(selectedText()), false);
  if (admitted.isEmpty() && !hasSelectedText()) {
    // An empty clipboard, or one that begins with a line break, returns without a beep.
    if (!clip.isEmpty()) QApplication::beep();
    return;
  }
  // insert() replaces the selection, which is why Admit was given the selected bytes as free.
  insert(admitted);
}

void CQtLineEdit::paintEvent(QPaintEvent* pEvent) {
  // The colour rule is asked at every paint. A line edit draws its panel from
  // the palette, so the colour goes there (only when it changes; a disabled
  // edit keeps its grey).
  uint32_t rgb = 0;
  const bool coloured = m_rules.pHost && m_rules.pHost->AskColour(m_rules.nID, rgb);
  QColor wanted = coloured ? FromColorRef(rgb) : m_defaultBase;
  // This asks the application's palette, not the widget's own, which may still hold the colour of
  // an earlier answer.
  if (!wanted.isValid()) wanted = QApplication::palette(this).color(QPalette::Active, QPalette::Base);
  // setPalette() schedules another paint, so setting it without this test would repaint forever.
  if (palette().color(QPalette::Active, QPalette::Base) != wanted) {
    QPalette p = palette();
    p.setColor(QPalette::Active, QPalette::Base, wanted);
    p.setColor(QPalette::Inactive, QPalette::Base, wanted);
    setPalette(p);
  }
  QLineEdit::paintEvent(pEvent);
}

CQtTextEdit::CQtTextEdit(QWidget* pParent, const SEditRules& rules) : QPlainTextEdit(pParent), m_rules(rules) {
  setAcceptDrops(false);
  // Tab moves to the next control, as a dialog expects, and is not inserted as a character.
  setTabChangesFocus(true);
}

int CQtTextEdit::SelectedBytes() const { return TextBytes(textCursor().selectedText(), true); }

// Return needs its own path because the style decides who gets it; other typed keys are checked as
// in the single-line edit, with each line break counted as two bytes.
void CQtTextEdit::keyPressEvent(QKeyEvent* pEvent) {
  const int key = pEvent->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    if (!(m_rules.nStyle & ctl::kWantReturn) && !(pEvent->modifiers() & Qt::ControlModifier)) {
      // An ignored key event goes on to the parent, and so reaches CQtHostWindow::keyPressEvent.
      // Ctrl+Return skips this and inserts a break even without the want-return style.
      pEvent->ignore();  // the dialog's default command
      return;
    }
    if (isReadOnly()) {
      pEvent->accept();
      return;
    }
    // A break needs two bytes; with one left Admit returns nothing and the key is refused.
    if (m_rules.Admit(QStringLiteral("\n"), TextBytes(toPlainText(), true), SelectedBytes(), false).isEmpty()) {
      QApplication::beep();
      pEvent->accept();
      return;
    }
    // Inserted here and not by the base class, which turns Shift+Return into a U+2028 line
    // separator instead of a new paragraph.
    textCursor().insertText(QStringLiteral("\n"));
    ensureCursorVisible();
    pEvent->accept();
    return;
  }
  if (IsTypedText(pEvent) && !isReadOnly()) {
    const QString t = pEvent->text();
    if (m_rules.Admit(t, TextBytes(toPlainText(), true), SelectedBytes(), true) != t) {
      QApplication::beep();
      pEvent->accept();
      return;
    }
  }
  QPlainTextEdit::keyPressEvent(pEvent);
}

void CQtTextEdit::inputMethodEvent(QInputMethodEvent* pEvent) {
  const QString commit = pEvent->commitString();
  if (!commit.isEmpty() && !isReadOnly()) {
    const QString admitted = m_rules.Admit(commit, TextBytes(toPlainText(), true), SelectedBytes(), true);
    if (admitted != commit) {
      QInputMethodEvent copy(pEvent->preeditString(), pEvent->attributes());
      copy.setCommitString(admitted, pEvent->replacementStart(), pEvent->replacementLength());
      QPlainTextEdit::inputMethodEvent(&copy);
      return;
    }
  }
  QPlainTextEdit::inputMethodEvent(pEvent);
}

// QPlainTextEdit sends its keyboard and menu pastes through here, so this one override applies the
// limit to both.
void CQtTextEdit::insertFromMimeData(const QMimeData* pSource) {
  if (!pSource || !pSource->hasText() || isReadOnly()) return;
  QString text = pSource->text();
  // Admit counts "\n" as two bytes, so a remaining "\r" would be counted on top. "a\r\nb" becomes
  // "a\nb" and counts as 4.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  const QString admitted = m_rules.Admit(text, TextBytes(toPlainText(), true), SelectedBytes(), false);
  if (admitted.isEmpty() && !textCursor().hasSelection()) {
    if (!text.isEmpty()) QApplication::beep();
    return;
  }
  textCursor().insertText(admitted);
  ensureCursorVisible();
}

void CQtTextEdit::paintEvent(QPaintEvent* pEvent) {
  // The colour rule is asked at every paint; its colour goes behind the
  // characters of each line, as a text background colour does on Windows.
  uint32_t rgb = 0;
  if (m_rules.pHost && m_rules.pHost->AskColour(m_rules.nID, rgb)) {
    // This painter must be gone before the base class opens its own on the same viewport; the end
    // of the if block sees to that. The fills come first so that the characters are drawn over
    // them.
    QPainter painter(viewport());
    const QColor colour = FromColorRef(rgb);
    QPointF offset = contentOffset();
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
      const QRectF r = blockBoundingRect(block).translated(offset);
      // Blocks run downwards, so the first one that starts below the viewport ends the walk.
      if (r.top() > viewport()->height()) break;
      if (QTextLayout* layout = block.layout()) {
        for (int i = 0; i < layout->lineCount(); ++i) {
          // naturalTextRect() is as wide as the text itself, so the colour stops at the last
          // character and an empty line gets none.
          const QRectF line = layout->lineAt(i).naturalTextRect().translated(offset + layout->position());
          if (line.width() > 0) painter.fillRect(line, colour);
        }
      }
      offset.ry() += r.height();
    }
  }
  QPlainTextEdit::paintEvent(pEvent);
}

// ---------------------------------------------------------------------------
// Push buttons.

void CQtPushButton::paintEvent(QPaintEvent* pEvent) {
  QStyleOptionButton option;
  initStyleOption(&option);
  const QRect inside = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
  const int needed = option.fontMetrics.horizontalAdvance(option.text);
  // A text that fits, or a button with an icon, is painted by Qt unchanged; the rest of the method
  // is for text that is too wide.
  if (needed <= inside.width() || !option.icon.isNull()) {
    QPushButton::paintEvent(pEvent);
    return;
  }
  // The frame and focus as the style draws them, the text centred over the
  // whole width inside the frame; what still does not fit is drawn a little
  // closer together rather than cut at both ends.
  QStylePainter painter(this);
  const QString text = option.text;
  // With the text cleared the style draws just the frame and focus, and the text is added below.
  option.text.clear();
  painter.drawControl(QStyle::CE_PushButton, option);
  const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
  QRect textRect = rect().adjusted(frame, frame, -frame, -frame);
  if (isDown())
    textRect.translate(style()->pixelMetric(QStyle::PM_ButtonShiftHorizontal, &option, this),
                       style()->pixelMetric(QStyle::PM_ButtonShiftVertical, &option, this));
  if (needed > textRect.width() && text.size() > 1) {
    QFont tight = font();
    // Spreads the excess, plus one pixel, over the gaps between characters. A text of 5 characters
    // needing 83 pixels in 80 gets -(83 - 80 + 1) / 4, so -1 pixel each. A single character has no
    // gap, hence the size test above.
    tight.setLetterSpacing(QFont::AbsoluteSpacing,
                           -static_cast<qreal>(needed - textRect.width() + 1) / static_cast<qreal>(text.size() - 1));
    painter.setFont(tight);
  }
  painter.drawItemText(textRect, Qt::AlignCenter | Qt::TextShowMnemonic, palette(), isEnabled(), text,
                       QPalette::ButtonText);
}

// ---------------------------------------------------------------------------
// Statics.

CQtStaticText::CQtStaticText(QWidget* pParent, CQtDialogHost* pHost, int nID, unsigned nStyle)
    : QFrame(pParent), m_pHost(pHost), m_nID(nID), m_nStyle(nStyle) {}

void CQtStaticText::SetText(const QString& text) {
  if (text == m_text) return;
  m_text = text;
  update();
}

void CQtStaticText::paintEvent(QPaintEvent* pEvent) {
  QFrame::paintEvent(pEvent);
  QPainter painter(this);
  const QRect r = contentsRect();
  painter.setClipRect(r);

  QString shown = (m_nStyle & ctl::kNoPrefix) ? m_text : StripMnemonic(m_text);
  // QTextLayout breaks at U+2028 and not at "\n". The pairs are replaced first, since otherwise
  // their "\r" would stay behind in the text.
  shown.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextOption option;
  option.setAlignment((m_nStyle & ctl::kCentre) ? Qt::AlignHCenter : Qt::AlignLeft);
  option.setWrapMode((m_nStyle & ctl::kNoWrap) ? QTextOption::NoWrap : QTextOption::WordWrap);
  QTextLayout layout(shown, font());
  layout.setTextOption(option);
  layout.beginLayout();
  qreal height = 0;
  // Each line is given the full width and placed under the one before; an invalid line means that
  // the text is used up, and height is then the total.
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(r.width());
    line.setPosition(QPointF(0, height));
    height += line.height();
  }
  layout.endLayout();

  QPointF origin(r.left(), r.top());
  // A text 14 high in a space of 20 starts 3 lower. One that is taller than the space gets a
  // negative offset and is clipped at both top and bottom.
  if (m_nStyle & ctl::kVCentre) origin.ry() += qRound((r.height() - height) / 2);
  uint32_t rgb = 0;
  if (m_pHost && m_pHost->AskColour(m_nID, rgb)) {
    const QColor colour = FromColorRef(rgb);
    for (int i = 0; i < layout.lineCount(); ++i) {
      const QRectF rect = layout.lineAt(i).naturalTextRect().translated(origin);
      if (rect.width() > 0) painter.fillRect(rect, colour);
    }
  }
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  layout.draw(&painter, origin);
}

// ---------------------------------------------------------------------------
// Group boxes.

CQtGroupFrame::CQtGroupFrame(QWidget* pParent, const QString& title) : QWidget(pParent), m_title(title) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void CQtGroupFrame::SetTitle(const QString& title) {
  m_title = title;
  update();
}

void CQtGroupFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QFontMetrics fm(font());
  // The two pixels left at the right and bottom hold the line that drawRect adds beyond the
  // rectangle and the light copy shifted by one. In a width of 100 the dark frame covers 0 to 98
  // and the light one 1 to 99.
  const QRect frame = rect().adjusted(0, m_title.isEmpty() ? 0 : fm.height() / 2, -2, -2);
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawRect(frame);
  painter.setPen(palette().color(QPalette::Light));
  painter.drawRect(frame.translated(1, 1));
  if (m_title.isEmpty()) return;
  const QString shown = StripMnemonic(m_title);
  const QRect text(9, 0, fm.horizontalAdvance(shown) + 2, fm.height());
  // Wipes the frame's top line where the title will stand, so it must come after both rectangles.
  painter.fillRect(text, palette().color(QPalette::Window));
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  painter.drawText(text, Qt::AlignCenter | Qt::TextSingleLine, shown);
}

// ---------------------------------------------------------------------------
// The IP address control.

class CQtIpField : public QLineEdit {
 public:
  CQtIpField(CQtIpAddress* pOwner, int nIndex) : QLineEdit(pOwner), m_pOwner(pOwner), m_nIndex(nIndex) {
    setFrame(false);
    setAlignment(Qt::AlignCenter);
    setMaxLength(3);
    setAcceptDrops(false);
    // textEdited comes from user edits and not from setText(), so the correction to 255 does not
    // call this again, and SetAddress moves no focus.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
      // A field holds 0 to 255; a larger number becomes 255, as the control
      // corrects it on Windows.
      if (text.toInt() > 255) setText(QStringLiteral("255"));
      // The third digit at the end of a field moves on to the next; the last field keeps the
      // focus.
      if (text.size() == 3 && cursorPosition() == 3 && m_nIndex < 3) m_pOwner->FocusField(m_nIndex + 1, false);
    });
  }

 protected:
  void keyPressEvent(QKeyEvent* pEvent) override {
    const int key = pEvent->key();
    if (IsTypedText(pEvent)) {
      const QString t = pEvent->text();
      if (t == QLatin1String(".") || t == QLatin1String(" ")) {
        // FocusField selects the field it enters, so a dot typed right after an automatic move
        // does not skip a field. In "192.168" the focus moves on after the 2, and the dot is then
        // swallowed because the new field is empty or selected.
        if (!text().isEmpty() && !hasSelectedText() && m_nIndex < 3) m_pOwner->FocusField(m_nIndex + 1, false);
        pEvent->accept();
        return;
      }
      if (!AllDigits(t)) {
        QApplication::beep();
        pEvent->accept();
        return;
      }
    } else if ((key == Qt::Key_Backspace || key == Qt::Key_Left) && cursorPosition() == 0 && !hasSelectedText() &&
               m_nIndex > 0) {
      // Backspace or Left at the start of a field continues at the end of the previous one, as if
      // the four were one text.
      m_pOwner->FocusField(m_nIndex - 1, true);
      pEvent->accept();
      return;
    } else if (key == Qt::Key_Right && cursorPosition() == text().size() && m_nIndex < 3) {
      m_pOwner->FocusField(m_nIndex + 1, false);
      pEvent->accept();
      return;
    }
    QLineEdit::keyPressEvent(pEvent);
  }

 private:
  CQtIpAddress* m_pOwner;
  int m_nIndex;
};

CQtIpAddress::CQtIpAddress(QWidget* pParent) : QFrame(pParent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 1, 2, 1);
  layout->setSpacing(0);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      auto* dot = new QLabel(QStringLiteral("."), this);
      dot->setBackgroundRole(QPalette::Base);
      layout->addWidget(dot);
    }
    m_fields[i] = new CQtIpField(this, i);
    layout->addWidget(m_fields[i], 1);
  }
  // Giving the focus to the control as a whole puts it in the first field.
  setFocusProxy(m_fields[0]);
}

uint32_t CQtIpAddress::Address() const {
  uint32_t a = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = std::min(255, std::max(0, m_fields[i]->text().toInt()));
    a = (a << 8) | static_cast<uint32_t>(v);
  }
  return a;
}

// The reverse of Address(): field 0 takes bits 24 to 31 and field 3 the lowest eight. Address 0
// shows as four zeros, not as empty fields.
void CQtIpAddress::SetAddress(uint32_t dwAddress) {
  for (int i = 0; i < 4; ++i) m_fields[i]->setText(QString::number((dwAddress >> (24 - 8 * i)) & 0xFF));
}

void CQtIpAddress::FocusField(int n, bool bAtEnd) {
  QLineEdit* field = m_fields[n];
  field->setFocus(Qt::TabFocusReason);
  // Moving backwards puts the cursor behind the last digit, ready to go on deleting; moving
  // forwards selects the field so that typing replaces it.
  if (bAtEnd) {
    field->deselect();
    field->setCursorPosition(static_cast<int>(field->text().size()));
  } else {
    field->selectAll();
  }
}

void CQtIpAddress::changeEvent(QEvent* pEvent) {
  // The frame paints its own background, so the grey of a disabled control has to be chosen here.
  if (pEvent->type() == QEvent::EnabledChange) setBackgroundRole(isEnabled() ? QPalette::Base : QPalette::Window);
  QFrame::changeEvent(pEvent);
}
