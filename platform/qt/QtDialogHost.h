// The Qt dialog host: shows a CDialog's template as a fixed-size Qt window
// and serves every CDialogHost operation on it.
//
// Threads. Handlers run on the user-interface thread (the thread of the
// QApplication). Another thread (Lindrel's scan worker) may call every host
// operation: its reads answer from the copy in a CFieldStore and its writes
// reach the window through that store's queue (see FieldStore.h). Calls of
// the user-interface thread act on the window at once; the worker's queued
// writes they replace are dropped, so every write of both threads takes
// effect in one order.
//
// Lifetime. RunModal creates one host per DoModal. When the dialog closes the
// window is destroyed but the host object stays (it is never freed), in its
// closed state: a worker that still holds the dialog keeps calling a live
// object, its writes are ignored, its reads give empty, and nothing it waits
// for blocks any longer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Dialog.h"
#include "FieldStore.h"
#include "QtWindowMenu.h"

class QDialog;
class QWidget;
class QSocketNotifier;
class QTimer;
class QMessageBox;
class QString;
class CQtControl;
class CQtHostWindow;

class CQtDialogHost : public CDialogHost {
 public:
  // Creates the window for `dialog` (user-interface thread), parented to
  // `parent` (may be null).
  CQtDialogHost(CDialog& dialog, QWidget* parent);
  ~CQtDialogHost() override;

  // Runs OnInitDialog, shows the window and runs it until EndDialog; returns
  // the result. User-interface thread.
  int Run();

  // Inspecting, for tests (user-interface thread; null once closed).
  QDialog* Window() const;
  QWidget* Control(int nID) const;
  bool IsClosed() const;
  // The host of a dialog that runs now, or null.
  static CQtDialogHost* Of(const CDialog& dialog);
  // The host whose window is the topmost open dialog, or null.
  static CQtDialogHost* Topmost();
  // The window menu: the entries as shown ("" for a separator) and choosing
  // one by its command (SC_MINIMIZE, SC_CLOSE or a program's own).
  std::vector<std::string> SystemMenuEntries() const;
  int SystemMenuCheck(unsigned nCommand) const { return m_menu.Checked(nCommand); }  // as CQtWindowMenu::Checked
  void ChooseSystemMenu(unsigned nCommand);
  void ShowSystemMenu();  // opens the menu at the window's top-left corner

  // CDialogHost
  void SetItemText(int nID, const char* pszText) override;
  int GetItemText(int nID, char* pszBuffer, int nMaxCount) override;
  void EnableItem(int nID, bool bEnable) override;
  void ShowItem(int nID, bool bShow) override;
  void LimitItemText(int nID, int nMaxBytes) override;
  void SetItemCurSel(int nID, int nIndex) override;
  void SetItemAddress(int nID, uint32_t dwAddress) override;
  uint32_t GetItemAddress(int nID) override;
  void AppendItemText(int nID, const char* pszText) override;
  void InvalidateItem(int nID) override;
  void MessageBox(const char* pszText) override;
  void AppendSystemMenu(int nCommand, const char* pszText, bool bCheckable) override;
  void CheckSystemMenuItem(int nCommand, bool bChecked) override;
  std::unique_ptr<CListWindow> OpenListWindow(const SListWindowSpec& spec, SListWindowEvents events) override;
  void SetItemToolTip(int nID, const char* pszText) override;
  void EndDialog(int nResult) override;

  // Called by the window's widgets (user-interface thread).
  void OnUserEdit(int nID);       // the user changed an edit: EN_CHANGE
  void OnWidgetChanged(int nID);  // any change of a control's value
  void OnButton(int nID);         // a click
  void OnEnterKey();              // Enter that no control took
  void OnEscapeKey();             // Escape, the close box
  bool AskColour(int nID, uint32_t& rgb);
  bool InProgramWrite() const { return m_nProgramWrite > 0; }
  // Whether writes of the worker have yet to reach the window (for tests that
  // look at the window after them).
  bool HasQueuedWrites() const { return m_store.HasQueued(); }

 private:
  bool OnUiThread() const { return std::this_thread::get_id() == m_uiThread; }
  // A write: carried out now on the user-interface thread (dropping the
  // worker's queued writes it replaces), queued from the worker.
  template <typename FnUi>
  void Route(SFieldOp op, FnUi fnUi);
  // User-interface side.
  void OnWakeUp();
  void OnFrame();
  bool Flush();  // whether it took anything
  void Apply(const SFieldOp& op);
  void CloseNow(int nResult);
  CQtControl* Find(int nID) const;

  // The window operations (user-interface thread, window open). Texts are
  // code page 936.
  // bFollow false: the store's copy is known to hold the text already.
  void UiSetText(int nID, const std::string& cp936, bool bNotify = true, bool bFollow = true);
  std::string UiGetText(int nID) const;
  void UiAppend(int nID, const std::string& cp936);
  void UiEnable(int nID, bool bEnable);
  void UiMessageBox(const std::string& cp936);
  // The store's copy of nID follows the window.
  void Follow(int nID);
  // nTimes change notices (EN_CHANGE) to the dialog, when nID is an edit.
  void NotifyChange(int nID, uint64_t nTimes = 1);

  CDialog* m_pDialog;  // null once closed
  const SDialogTemplate& m_template;
  const std::thread::id m_uiThread;
  CFieldStore m_store;
  CQtWindowMenu m_menu;
  CQtHostWindow* m_pWindow = nullptr;  // null once closed
  // Sorted by id, for Find.
  std::vector<std::pair<int, std::unique_ptr<CQtControl>>> m_controls;
  std::vector<QMessageBox*> m_openBoxes;
  // The store's wake-up: written by the worker, watched by the notifier.
  int m_wakeFd = -1;
  QSocketNotifier* m_pNotifier = nullptr;
  QTimer* m_pFlushTimer = nullptr;  // a child of m_pNotifier
  int m_nResult = IDCANCEL;
  int m_nProgramWrite = 0;  // > 0 while the host itself changes a control
  int m_nFocusLost = 0;     // the control that lost the focus by being disabled
};

// Runs each dialog in a CQtDialogHost.
class CQtDialogRunner : public CDialogRunner {
 public:
  int RunModal(CDialog& dialog) override;
};
