// The one interface through which program logic reaches the window system.
//
// A host owns the controls of one open dialog. The Qt host shows them in a
// window; the in-memory host keeps them in memory, so that dialog logic, the
// tests and the command-line programs run the same code without a display.
//
// Contract, for every implementation (tests/platform/test_host_contract.cpp
// checks each clause on both hosts):
// - Texts crossing this interface are code page 936 bytes, zero-terminated,
//   as the ANSI calls on Windows pass them. Lengths and limits count those
//   bytes, so a Chinese character counts as two. A multi-line edit gives back
//   the CR LF line breaks it was given.
// - Every operation may be called from the user-interface thread or from one
//   worker thread. The calls of one thread take effect in the order they were
//   made, and a thread reads back what it wrote itself. Across threads a
//   write takes effect as one step: once a call has returned, every later
//   access from either thread sees it, so two writes to one control end with
//   the one whose call returned last. A worker's write never lands in the
//   middle of a handler running on the user-interface thread. Appends from
//   both threads at once lose no part and split none.
// - Handlers caused by a write (EN_CHANGE) run after the write has taken
//   effect. In a window they run on the user-interface thread; the in-memory
//   host has no event loop and runs them on the writing thread.
// - MessageBox blocks its caller until the user closes the box (the box is
//   modal to the dialog, shown on the user-interface thread). When the dialog
//   is closed meanwhile, it returns at once.
// - Once EndDialog has been called, from either thread: writes are ignored,
//   reads copy an empty text (returning 0), GetItemAddress gives 0, and
//   MessageBox returns at once without showing anything.
#pragma once

#include <cstdint>
#include <memory>

#include "ListWindow.h"

class CDialog;

class CDialogHost {
 public:
  virtual ~CDialogHost() = default;

  // A null text empties the control. Writing an edit's text notifies its
  // dialog of the change (EN_CHANGE), as typing would, every time, also when
  // the text stays the same; no other kind of control notifies. A drop-down
  // list selects the item that equals the text and ignores any other text.
  // The IP address control takes four numbers between dots ("10.0.0.1"; a
  // number above 255 counts as 255) and ignores any other text.
  virtual void SetItemText(int nID, const char* pszText) = 0;
  // Copies at most nMaxCount - 1 bytes, never half of a double-byte character
  // (a character that does not fit whole is left out), and a terminating
  // zero. Returns the bytes copied (0 for an empty control). With
  // nMaxCount < 1 it writes nothing to the buffer and returns 0. A drop-down
  // list gives its selected item's text (empty with no selection); the IP
  // address control its address, dotted ("0.0.0.0" when never set).
  virtual int GetItemText(int nID, char* pszBuffer, int nMaxCount) = 0;
  virtual void EnableItem(int nID, bool bEnable) = 0;
  virtual void ShowItem(int nID, bool bShow) = 0;
  // Limits what the user may type into an edit, in code page 936 bytes, key
  // by key: a character that would pass the limit is refused whole, a later
  // smaller one may still go in. The program's own writes pass unchecked.
  virtual void LimitItemText(int nID, int nMaxBytes) = 0;
  // Selects item nIndex of a drop-down list; -1 or an index past the end
  // clears the selection.
  virtual void SetItemCurSel(int nID, int nIndex) = 0;
  // The IP address control: four bytes, the first one highest in dwAddress.
  virtual void SetItemAddress(int nID, uint32_t dwAddress) = 0;
  virtual uint32_t GetItemAddress(int nID) = 0;
  // Appends to an edit's whole text (including whatever the user typed) and
  // scrolls it to its end, as one indivisible step with respect to every other
  // access to that control from either thread. Notifies nothing; a null text
  // appends nothing.
  virtual void AppendItemText(int nID, const char* pszText) = 0;
  // Asks the control to paint again, which consults the dialog's colour rule.
  virtual void InvalidateItem(int nID) = 0;
  // Shows a message box: the text, one OK button, no icon, the application's
  // name as caption, modal to the dialog. Returns when it is closed.
  virtual void MessageBox(const char* pszText) = 0;
  // Appends a separator and then an entry that sends nCommand to
  // CDialog::OnSysCommand, to the dialog's window menu. The menu's own Close
  // entry (SC_CLOSE) runs CDialog::OnCancel, as the close box does. A
  // checkable entry shows a check mark, cleared at first; choosing it only
  // sends nCommand, and the dialog sets the mark (CheckSystemMenuItem), as a
  // program checks its own menu items on Windows.
  virtual void AppendSystemMenu(int nCommand, const char* pszText, bool bCheckable) = 0;
  // Sets or clears the check mark of the checkable entry nCommand; ignored
  // for any other command.
  virtual void CheckSystemMenuItem(int nCommand, bool bChecked) = 0;
  // Opens a modeless list window beside the dialog (ListWindow.h), on the
  // user-interface thread; nullptr where the host has none.
  virtual std::unique_ptr<CListWindow> OpenListWindow(const SListWindowSpec& /*spec*/, SListWindowEvents /*events*/) {
    return nullptr;
  }
  // A hint shown when the pointer rests on the control (UTF-8 or code page
  // 936 alike: only ASCII is expected, such as a device path).
  virtual void SetItemToolTip(int nID, const char* pszText) = 0;
  // Ends the dialog, from either thread; DoModal returns nResult. Only the
  // first call counts.
  virtual void EndDialog(int nResult) = 0;
};
