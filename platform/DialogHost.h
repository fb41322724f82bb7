// The one interface through which program logic reaches the window system.
//
// A host owns the controls of one open dialog. The Qt host shows them in a
// window; the in-memory host keeps them in memory, so that dialog logic, the
// tests and the command-line programs run the same code without a display.
//
// Contract, for every implementation:
// - Texts crossing this interface are code page 936 bytes, zero-terminated,
//   as the ANSI calls of the original platform pass them. Lengths and limits
//   count those bytes, so a Chinese character counts as two.
// - Every operation may be called from the user-interface thread or from one
//   worker thread. The calls of one thread take effect in the order they were
//   made, and a thread reads back what it wrote itself. Across threads a
//   write takes effect as one step: once a call has returned, every later
//   access from either thread sees it, so two writes to one control end with
//   the one whose call returned last. A worker's write never lands in the
//   middle of a handler running on the user-interface thread.
// - MessageBox blocks its caller until the user closes the box (the box is
//   modal to the dialog, shown on the user-interface thread). When the dialog
//   is closed meanwhile, it returns at once.
// - After the dialog has closed, writes are ignored and reads return empty.
#pragma once

#include <cstdint>

class CDialog;

class CDialogHost {
 public:
  virtual ~CDialogHost() = default;

  // A null text empties the control. Writing an edit's text notifies its
  // dialog of the change, as typing would.
  virtual void SetItemText(int nID, const char* pszText) = 0;
  // Copies at most nMaxCount - 1 bytes, never half of a double-byte character,
  // and a terminating zero. Returns the bytes copied (0 for an empty control
  // or nMaxCount < 1). A drop-down list gives its selected item's text.
  virtual int GetItemText(int nID, char* pszBuffer, int nMaxCount) = 0;
  virtual void EnableItem(int nID, bool bEnable) = 0;
  virtual void ShowItem(int nID, bool bShow) = 0;
  // Limits what the user may type into an edit, in code page 936 bytes.
  virtual void LimitItemText(int nID, int nMaxBytes) = 0;
  // Selects item nIndex of a drop-down list; -1 or an index past the end
  // clears the selection.
  virtual void SetItemCurSel(int nID, int nIndex) = 0;
  // The IP address control: four bytes, the first one highest in dwAddress.
  virtual void SetItemAddress(int nID, uint32_t dwAddress) = 0;
  virtual uint32_t GetItemAddress(int nID) = 0;
  // Appends to an edit's whole text (including whatever the user typed) and
  // scrolls it to its end, as one indivisible step with respect to every other
  // access to that control from either thread.
  virtual void AppendItemText(int nID, const char* pszText) = 0;
  // Asks the control to paint again, which consults the dialog's colour rule.
  virtual void InvalidateItem(int nID) = 0;
  // Shows a message box: the text, one OK button, no icon, the application's
  // name as caption, modal to the dialog. Returns when it is closed.
  virtual void MessageBox(const char* pszText) = 0;
  // Appends a separator and then an entry that sends nCommand to
  // CDialog::OnSysCommand, to the dialog's window menu.
  virtual void AppendSystemMenu(int nCommand, const char* pszText) = 0;
  // A hint shown when the pointer rests on the control (UTF-8 or code page
  // 936 alike: only ASCII is expected, such as a device path).
  virtual void SetItemToolTip(int nID, const char* pszText) = 0;
  // Ends the dialog; DoModal returns nResult.
  virtual void EndDialog(int nResult) = 0;
};
