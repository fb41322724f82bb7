// One small adapter per kind of control: what the dialog host asks of a
// control (its text, an append, a limit, a selection, an address, a repaint),
// answered by the widget that stands in for it. The host never casts widgets.
// Texts here are Qt strings with "\r\n" line breaks, as the program sees them.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <string>

class QWidget;
class QComboBox;
class QPushButton;
class CQtLineEdit;
class CQtTextEdit;
class CQtStaticText;
class CQtGroupFrame;
class CQtIpAddress;

class CQtControl {
 public:
  explicit CQtControl(QWidget* pWidget) : m_pWidget(pWidget) {}
  virtual ~CQtControl() = default;
  CQtControl(const CQtControl&) = delete;
  CQtControl& operator=(const CQtControl&) = delete;

  QWidget* Widget() const { return m_pWidget; }
  // Edits notify their dialog when their text changes.
  virtual bool IsEdit() const { return false; }
  // Whether Text() gives back what SetText was given (a drop-down list and
  // the IP control keep only what they can show).
  virtual bool KeepsText() const { return true; }
  virtual QString Text() const { return {}; }
  virtual void SetText(const QString& /*text*/) {}
  // The program's bytes (code page 936) behind the text SetText was just
  // given, and whether the widget still shows exactly that text, nothing
  // having changed it since: the same bytes again need not reach it.
  virtual void NoteGiven(const std::string& /*cp936*/) {}
  virtual bool ShowsGiven(const std::string& /*cp936*/) const { return false; }
  // The whole text plus `text`, with the end in view.
  virtual void Append(const QString& text) { SetText(Text() + text); }
  virtual void Limit(int /*nMaxBytes*/) {}
  virtual void SetCurSel(int /*nIndex*/) {}
  virtual void SetAddress(uint32_t /*dwAddress*/) {}
  virtual uint32_t Address() const { return 0; }
  virtual void Invalidate();

 protected:
  QWidget* m_pWidget;
};

class CQtLineEditControl : public CQtControl {
 public:
  explicit CQtLineEditControl(CQtLineEdit* pEdit);
  bool IsEdit() const override { return true; }
  QString Text() const override;
  void SetText(const QString& text) override;
  void Append(const QString& text) override;
  void Limit(int nMaxBytes) override;

 private:
  CQtLineEdit* m_pEdit;
};

class CQtTextEditControl : public CQtControl {
 public:
  explicit CQtTextEditControl(CQtTextEdit* pEdit);
  ~CQtTextEditControl() override;
  bool IsEdit() const override { return true; }
  QString Text() const override;
  void SetText(const QString& text) override;
  void NoteGiven(const std::string& cp936) override;
  bool ShowsGiven(const std::string& cp936) const override;
  void Append(const QString& text) override;
  void Limit(int nMaxBytes) override;
  void Invalidate() override;

 private:
  CQtTextEdit* m_pEdit;
  // The widget's text as the last SetText left it, while nothing else has
  // changed it since: a write of the same text then touches no part of the
  // widget (a worker writes every field every scan cycle, mostly unchanged).
  QString m_shown;
  bool m_bShownKnown = false;
  std::string m_given;  // the bytes m_shown came from, while m_bGivenKnown
  bool m_bGivenKnown = false;
  QMetaObject::Connection m_changed;
};

class CQtDropListControl : public CQtControl {
 public:
  explicit CQtDropListControl(QComboBox* pBox);
  bool KeepsText() const override { return false; }
  QString Text() const override;
  // One of its own items, or nothing.
  void SetText(const QString& text) override;
  void Append(const QString&) override {}
  void SetCurSel(int nIndex) override;

 private:
  QComboBox* m_pBox;
};

class CQtIpAddressControl : public CQtControl {
 public:
  explicit CQtIpAddressControl(CQtIpAddress* pAddress);
  bool KeepsText() const override { return false; }
  QString Text() const override;  // dotted
  // Four dotted numbers; any other text is ignored.
  void SetText(const QString& text) override;
  void Append(const QString&) override {}
  void SetAddress(uint32_t dwAddress) override;
  uint32_t Address() const override;

 private:
  CQtIpAddress* m_pAddress;
};

class CQtButtonControl : public CQtControl {
 public:
  explicit CQtButtonControl(QPushButton* pButton);
  QString Text() const override;
  void SetText(const QString& text) override;

 private:
  QPushButton* m_pButton;
};

class CQtStaticControl : public CQtControl {
 public:
  explicit CQtStaticControl(CQtStaticText* pStatic);
  QString Text() const override;
  void SetText(const QString& text) override;

 private:
  CQtStaticText* m_pStatic;
};

// A group box: an etched frame with its title, or a raised panel (which keeps
// its text without showing it, as on Windows).
class CQtGroupBoxControl : public CQtControl {
 public:
  CQtGroupBoxControl(QWidget* pWidget, CQtGroupFrame* pFrame, const QString& text);
  QString Text() const override;
  void SetText(const QString& text) override;

 private:
  CQtGroupFrame* m_pFrame;  // null for a raised panel
  QString m_text;
};
