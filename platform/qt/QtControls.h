// The widgets that stand in for the Windows controls of a dialog template.
// Internal to the Qt host; tests reach them through CQtDialogHost::Control and
// the Qt classes they derive from.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>

#include "DialogTemplate.h"

class CQtDialogHost;

// Code page 936 bytes of a text, as an ANSI edit counts them.
int Cp936Length(const QString& text);

// The dialog window.
class CQtHostWindow : public QDialog {
 public:
  CQtHostWindow(CQtDialogHost* pHost, QWidget* pParent, Qt::WindowFlags flags);
  void Detach() { m_pHost = nullptr; }

 protected:
  void keyPressEvent(QKeyEvent* pEvent) override;
  void contextMenuEvent(QContextMenuEvent* pEvent) override;

 public:
  void reject() override;  // Escape, the close box

 private:
  CQtDialogHost* m_pHost;
};

// What the edits have in common: the digits-only style and the byte limit
// apply to what the user types, pastes or composes; the program's own writes
// pass unchecked, as on Windows.
struct SEditRules {
  CQtDialogHost* pHost = nullptr;
  int nID = 0;
  unsigned nStyle = 0;
  int nLimit = 0;  // code page 936 bytes; 0: none
  // The part of `insert` that may go in when `current` (with `selected` of it
  // about to be replaced) is the text now; empty when nothing may.
  QString Admit(const QString& insert, int nCurrentBytes, int nSelectedBytes, bool bTyped) const;
};

// A single-line edit.
class CQtLineEdit : public QLineEdit {
 public:
  CQtLineEdit(QWidget* pParent, const SEditRules& rules);
  SEditRules& Rules() { return m_rules; }
  // The background when the colour rule gives none (invalid: the style's).
  void SetDefaultBase(const QColor& colour) { m_defaultBase = colour; }

 protected:
  void keyPressEvent(QKeyEvent* pEvent) override;
  void inputMethodEvent(QInputMethodEvent* pEvent) override;
  void contextMenuEvent(QContextMenuEvent* pEvent) override;
  void paintEvent(QPaintEvent* pEvent) override;

 private:
  void PasteAdmitted();
  SEditRules m_rules;
  QColor m_defaultBase;
};

// A multi-line edit (Lindrel's edits are one line high, with want-return).
// Its text holds "\n"; the host gives the program "\r\n".
class CQtTextEdit : public QPlainTextEdit {
 public:
  CQtTextEdit(QWidget* pParent, const SEditRules& rules);
  SEditRules& Rules() { return m_rules; }

 protected:
  void keyPressEvent(QKeyEvent* pEvent) override;
  void inputMethodEvent(QInputMethodEvent* pEvent) override;
  void insertFromMimeData(const QMimeData* pSource) override;
  void paintEvent(QPaintEvent* pEvent) override;

 private:
  int SelectedBytes() const;
  SEditRules m_rules;
};

// A push button whose text may be a little wider than the space the style
// leaves inside its frame: Windows draws such a text over the button's inner
// margin rather than cutting its first and last characters, and so does this.
class CQtPushButton : public QPushButton {
 public:
  CQtPushButton(const QString& text, QWidget* pParent) : QPushButton(text, pParent) {}

 protected:
  void paintEvent(QPaintEvent* pEvent) override;
};

// A static text, painted the way a Windows static draws: left or centred,
// word-wrapped unless kNoWrap, '&' as a mnemonic unless kNoPrefix, and the
// dialog's colour rule behind the characters.
class CQtStaticText : public QFrame {
 public:
  CQtStaticText(QWidget* pParent, CQtDialogHost* pHost, int nID, unsigned nStyle);
  void SetText(const QString& text);
  QString Text() const { return m_text; }

 protected:
  void paintEvent(QPaintEvent* pEvent) override;

 private:
  CQtDialogHost* m_pHost;
  int m_nID;
  unsigned m_nStyle;
  QString m_text;
};

// A group box as Windows draws it: an etched frame whose top line runs
// through the middle of the title. Transparent for the mouse.
class CQtGroupFrame : public QWidget {
 public:
  CQtGroupFrame(QWidget* pParent, const QString& title);
  void SetTitle(const QString& title);
  QString Title() const { return m_title; }

 protected:
  void paintEvent(QPaintEvent* pEvent) override;

 private:
  QString m_title;
};

// The IP address control: four fields of 0 to 255 between dots.
class CQtIpAddress : public QFrame {
 public:
  explicit CQtIpAddress(QWidget* pParent);
  uint32_t Address() const;
  void SetAddress(uint32_t dwAddress);
  QLineEdit* Field(int n) const { return m_fields[n]; }

 protected:
  void changeEvent(QEvent* pEvent) override;

 private:
  friend class CQtIpField;
  void FocusField(int n, bool bAtEnd);
  QLineEdit* m_fields[4];
};
