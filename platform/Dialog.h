// Dialogs, controls and message boxes for program logic, in the shape the
// programs were written against: a dialog class with handlers, control objects
// bound to numbers, and field access by number. Everything goes through the
// dialog's CDialogHost, so the same logic runs in a window or in memory.
#pragma once

#include <cstdint>

#include "DialogHost.h"
#include "DialogTemplate.h"

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Notification codes passed to CDialog::OnCommand.
constexpr int BN_CLICKED = 0;
constexpr int EN_CHANGE = 0x0300;

// System-menu commands below 0xF000 belong to the program.
constexpr unsigned SC_CLOSE = 0xF060;
constexpr unsigned SC_MINIMIZE = 0xF020;

using COLORREF = uint32_t;
constexpr COLORREF RGB(unsigned r, unsigned g, unsigned b) {
  return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16);
}

class CDialog {
 public:
  explicit CDialog(const SDialogTemplate& dialogTemplate) : m_template(dialogTemplate) {}
  virtual ~CDialog() = default;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  const SDialogTemplate& GetTemplate() const { return m_template; }

  // Runs the dialog modally with the process's dialog runner (a window, or
  // memory in the command-line programs) and returns what EndDialog passed.
  int DoModal();

  // Called by a host when it opens and closes the dialog.
  void AttachHost(CDialogHost* pHost) { m_pHost = pHost; }
  CDialogHost* GetHost() const { return m_pHost; }

  // Handlers, called on the user-interface thread by the host.
  virtual bool OnInitDialog() { return true; }
  virtual void OnCommand(int /*nID*/, int /*nCode*/) {}
  virtual void OnSysCommand(unsigned /*nID*/) {}
  // Return true and set rgbTextBackground to colour the background behind a
  // control's text; called every time the control paints.
  virtual bool OnCtlColor(int /*nID*/, COLORREF& /*rgbTextBackground*/) { return false; }
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // A click on a push button, routed as the framework routes it: the OK and
  // Cancel buttons to their own handlers, every other one to OnCommand.
  void OnButtonClicked(int nID) {
    if (nID == IDOK)
      OnOK();
    else if (nID == IDCANCEL)
      OnCancel();
    else
      OnCommand(nID, BN_CLICKED);
  }

  // Field access by number, from either thread (see DialogHost.h).
  void SetDlgItemText(int nID, const char* pszText) { m_pHost->SetItemText(nID, pszText); }
  int GetDlgItemText(int nID, char* pszBuffer, int nMaxCount) {
    return m_pHost->GetItemText(nID, pszBuffer, nMaxCount);
  }
  void EnableDlgItem(int nID, bool bEnable) { m_pHost->EnableItem(nID, bEnable); }
  void ShowDlgItem(int nID, bool bShow) { m_pHost->ShowItem(nID, bShow); }
  void MessageBox(const char* pszText) { m_pHost->MessageBox(pszText); }
  void EndDialog(int nResult) { m_pHost->EndDialog(nResult); }

 private:
  const SDialogTemplate& m_template;
  CDialogHost* m_pHost = nullptr;
};

// A control of a dialog, reached through its number.
class CWnd {
 public:
  void Attach(CDialog* pDialog, int nID) {
    m_pDialog = pDialog;
    m_nID = nID;
  }
  int GetDlgCtrlID() const { return m_nID; }
  void SetWindowText(const char* pszText) { Host()->SetItemText(m_nID, pszText); }
  int GetWindowText(char* pszBuffer, int nMaxCount) { return Host()->GetItemText(m_nID, pszBuffer, nMaxCount); }
  void EnableWindow(bool bEnable) { Host()->EnableItem(m_nID, bEnable); }

 protected:
  CDialogHost* Host() const { return m_pDialog->GetHost(); }
  CDialog* m_pDialog = nullptr;
  int m_nID = 0;
};

class CEdit : public CWnd {
 public:
  void LimitText(int nMaxBytes) { Host()->LimitItemText(m_nID, nMaxBytes); }
};
class CStatic : public CWnd {};
class CButton : public CWnd {};
class CComboBox : public CWnd {
 public:
  void SetCurSel(int nIndex) { Host()->SetItemCurSel(m_nID, nIndex); }
};
class CIPAddressCtrl : public CWnd {
 public:
  void SetAddress(uint32_t dwAddress) { Host()->SetItemAddress(m_nID, dwAddress); }
  // Returns the number of fields (always 4).
  int GetAddress(uint8_t& b0, uint8_t& b1, uint8_t& b2, uint8_t& b3) {
    const uint32_t a = Host()->GetItemAddress(m_nID);
    b0 = static_cast<uint8_t>(a >> 24);
    b1 = static_cast<uint8_t>(a >> 16);
    b2 = static_cast<uint8_t>(a >> 8);
    b3 = static_cast<uint8_t>(a);
    return 4;
  }
};

// Adds a program's entry (code page 936) to the dialog's window menu after a
// separator, as a dialog does when it opens; an empty text (a string the
// resources lack) adds nothing.
void AppendSystemMenuEntry(CDialog& dialog, int nCommand, const char* pszText, bool bCheckable = false);
// Sets or clears the check mark of a checkable window-menu entry.
void CheckSystemMenuEntry(CDialog& dialog, int nCommand, bool bChecked);

// Binds a control object to a control of the dialog.
inline void DDX_Control(CDialog* pDialog, int nID, CWnd& control) { control.Attach(pDialog, nID); }

// Runs dialogs modally: the Qt runner shows windows, a memory runner keeps
// them in memory. The process has one.
class CDialogRunner {
 public:
  virtual ~CDialogRunner() = default;
  virtual int RunModal(CDialog& dialog) = 0;
};
void AfxSetDialogRunner(CDialogRunner* pRunner);

// The application's main dialog; message boxes of the application (rather
// than of one dialog) are shown over it.
void AfxSetMainWnd(CDialog* pDialog);
CDialog* AfxGetMainWnd();
// A message box of the application: one OK button, no icon, the application's
// name as caption, over the main dialog. Blocks until closed.
void AfxMessageBox(const char* pszText);

// The application's name: the program file's name without its extension.
const char* AfxGetAppName();
