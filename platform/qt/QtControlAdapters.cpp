#include "QtControlAdapters.h"

#include <QComboBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include "FieldStore.h"
#include "Ipv4.h"
#include "QtControls.h"

namespace {

// Program text of a multi-line edit has "\r\n"; the widget has "\n".
QString ToWidgetLines(QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}
QString FromWidgetLines(QString text) {
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return text;
}

}  // namespace

void CQtControl::Invalidate() { m_pWidget->update(); }

// ---------------------------------------------------------------------------

CQtLineEditControl::CQtLineEditControl(CQtLineEdit* pEdit) : CQtControl(pEdit), m_pEdit(pEdit) {}

QString CQtLineEditControl::Text() const { return m_pEdit->text(); }

void CQtLineEditControl::SetText(const QString& text) {
  if (m_pEdit->text() != text) m_pEdit->setText(text);
}

void CQtLineEditControl::Append(const QString& text) {
  m_pEdit->setText(m_pEdit->text() + text);
  m_pEdit->end(false);
}

void CQtLineEditControl::Limit(int nMaxBytes) { m_pEdit->Rules().nLimit = nMaxBytes; }

// ---------------------------------------------------------------------------

CQtTextEditControl::CQtTextEditControl(CQtTextEdit* pEdit) : CQtControl(pEdit), m_pEdit(pEdit) {
  m_changed = QObject::connect(pEdit, &QPlainTextEdit::textChanged, pEdit, [this] { m_bShownKnown = false; });
}

CQtTextEditControl::~CQtTextEditControl() { QObject::disconnect(m_changed); }

QString CQtTextEditControl::Text() const { return FromWidgetLines(m_pEdit->toPlainText()); }

void CQtTextEditControl::SetText(const QString& text) {
  m_bGivenKnown = false;  // until the host says which bytes this text came from
  const QString lines = ToWidgetLines(text);
  if (m_bShownKnown && m_shown == lines) return;
  const QString old = m_pEdit->toPlainText();
  if (old == lines) {
    m_shown = lines;
    m_bShownKnown = true;
    return;
  }
  // Replacing the document's text in place costs a third less than
  // setPlainText, which rebuilds the document (measured with
  // bench_control_access). One edit block: the block is laid out once, when
  // it ends, not again for the writing cursor's position.
  QTextDocument* document = m_pEdit->document();
  const bool undo = document->isUndoRedoEnabled();
  document->setUndoRedoEnabled(false);
  const QTextCursor shown = m_pEdit->textCursor();
  const bool bAtStart = shown.position() == 0 && !shown.hasSelection();
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  // The new text goes after the old one, which then goes: a caret at the
  // start stays there, so it need not be moved (and its line laid out and
  // scrolled to) again.
  cursor.setPosition(static_cast<int>(old.size()));
  cursor.insertText(lines);
  cursor.setPosition(0);
  cursor.setPosition(static_cast<int>(old.size()), QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  cursor.endEditBlock();
  document->setUndoRedoEnabled(undo);
  // Where a new text shows, as setPlainText leaves it: the caret at the
  // start, the start in view.
  if (!bAtStart || old.isEmpty()) {
    m_pEdit->moveCursor(QTextCursor::Start);
  } else {
    m_pEdit->horizontalScrollBar()->setValue(0);
    m_pEdit->verticalScrollBar()->setValue(0);
  }
  m_shown = lines;
  m_bShownKnown = true;
}

void CQtTextEditControl::NoteGiven(const std::string& cp936) {
  m_given = cp936;
  m_bGivenKnown = m_bShownKnown;
}

// Any change of the widget's text since (typing, an append) clears
// m_bShownKnown.
bool CQtTextEditControl::ShowsGiven(const std::string& cp936) const {
  return m_bShownKnown && m_bGivenKnown && m_given == cp936;
}

void CQtTextEditControl::Append(const QString& text) {
  // One step: the whole text (with whatever the user typed) plus the new
  // part, then the end in view.
  QTextCursor cursor(m_pEdit->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(ToWidgetLines(text));
  m_pEdit->verticalScrollBar()->setValue(m_pEdit->verticalScrollBar()->maximum());
  m_pEdit->moveCursor(QTextCursor::End);
  m_pEdit->ensureCursorVisible();
}

void CQtTextEditControl::Limit(int nMaxBytes) { m_pEdit->Rules().nLimit = nMaxBytes; }

void CQtTextEditControl::Invalidate() {
  m_pEdit->viewport()->update();
  m_pEdit->update();
}

// ---------------------------------------------------------------------------

CQtDropListControl::CQtDropListControl(QComboBox* pBox) : CQtControl(pBox), m_pBox(pBox) {}

QString CQtDropListControl::Text() const { return m_pBox->currentIndex() >= 0 ? m_pBox->currentText() : QString(); }

void CQtDropListControl::SetText(const QString& text) {
  const int index = m_pBox->findText(text, Qt::MatchExactly);
  if (index >= 0) m_pBox->setCurrentIndex(index);
}

void CQtDropListControl::SetCurSel(int nIndex) {
  m_pBox->setCurrentIndex(nIndex >= 0 && nIndex < m_pBox->count() ? nIndex : -1);
}

// ---------------------------------------------------------------------------

CQtIpAddressControl::CQtIpAddressControl(CQtIpAddress* pAddress) : CQtControl(pAddress), m_pAddress(pAddress) {}

QString CQtIpAddressControl::Text() const { return QString::fromStdString(FormatIPv4(m_pAddress->Address())); }

void CQtIpAddressControl::SetText(const QString& text) {
  uint32_t a = 0;
  if (!ParseIPv4Control(text.toStdString().c_str(), a)) m_pAddress->SetAddress(a);
}

void CQtIpAddressControl::SetAddress(uint32_t dwAddress) { m_pAddress->SetAddress(dwAddress); }

uint32_t CQtIpAddressControl::Address() const { return m_pAddress->Address(); }

// ---------------------------------------------------------------------------

CQtButtonControl::CQtButtonControl(QPushButton* pButton) : CQtControl(pButton), m_pButton(pButton) {}

QString CQtButtonControl::Text() const { return m_pButton->text(); }

void CQtButtonControl::SetText(const QString& text) { m_pButton->setText(text); }

// ---------------------------------------------------------------------------

CQtStaticControl::CQtStaticControl(CQtStaticText* pStatic) : CQtControl(pStatic), m_pStatic(pStatic) {}

QString CQtStaticControl::Text() const { return m_pStatic->Text(); }

void CQtStaticControl::SetText(const QString& text) { m_pStatic->SetText(text); }

// ---------------------------------------------------------------------------

CQtGroupBoxControl::CQtGroupBoxControl(QWidget* pWidget, CQtGroupFrame* pFrame, const QString& text)
    : CQtControl(pWidget), m_pFrame(pFrame), m_text(text) {}

QString CQtGroupBoxControl::Text() const { return m_text; }

void CQtGroupBoxControl::SetText(const QString& text) {
  m_text = text;
  if (m_pFrame) m_pFrame->SetTitle(text);
}
