// The Win32 dialog host: shows a CDialog's template as a real Windows dialog
// (an in-memory DLGTEMPLATEEX run by DialogBoxIndirectParamW) and serves
// every CDialogHost operation on it.
//
// Threads. Handlers run on the user-interface thread, the thread that called
// DoModal. Another thread (Lindrel's scan worker) may call every operation
// and never waits for the user-interface thread, except in MessageBox: its
// reads and writes go through the store that every host with a window shares
// (FieldStore.h), and one posted message wakes the dialog to apply a burst of
// its writes in order. A write of the user-interface thread drops the
// worker's queued writes of the same kind to that control (they were made
// before it).
//
// Lifetime. RunModal creates one host per DoModal. When the dialog closes the
// window goes but the host stays (it is never freed), closed: a worker that
// still holds the dialog keeps calling a live object, its writes are
// ignored, its reads give empty, and nothing it waits for blocks any longer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Dialog.h"
#include "FieldStore.h"

struct HWND__;

class CWin32DialogHost : public CDialogHost {
 public:
  CWin32DialogHost(CDialog& dialog, HWND__* hwndParent);
  ~CWin32DialogHost() override = default;

  // Runs the dialog until EndDialog; returns the result. User-interface thread.
  int Run();

  HWND__* Window() const { return m_hWnd; }
  bool IsClosed() const;
  // For tests: whether writes of the worker still wait for the window, and
  // the tool tip window (null until the first tip).
  bool HasQueuedWrites() const { return m_store.HasQueued(); }
  HWND__* ToolTipWindow() const { return m_hToolTip; }
  // The mark of a checkable window-menu entry: 1 shown, 0 not, -1 when no
  // checkable entry sends nCommand. User-interface thread.
  int SystemMenuCheck(int nCommand) const;
  // The host whose window is the topmost open dialog, or null.
  static CWin32DialogHost* Topmost();

  // Whether a limit refuses the character c typed into edit nID: limits
  // count code page 936 bytes, as the programs' texts are; the edit itself
  // counts characters. User-interface thread.
  bool RefusesTyping(int nID, HWND__* hEdit, wchar_t c) const;

  // The dialog procedure's work (user-interface thread).
  intptr_t HandleMessage(HWND__* hWnd, unsigned nMessage, uintptr_t wParam, intptr_t lParam);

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

 private:
  bool OnUiThread() const { return std::this_thread::get_id() == m_uiThread; }
  std::vector<uint16_t> BuildTemplate() const;
  void OnInitDialog();
  void OnCommand(int nID, int nCode);

  // The worker's road.
  bool Flush();  // whether it took anything
  void Apply(const SFieldOp& op);
  void SyncStore(int nID);
  void CloseNow(int nResult);
  static int CopyOut(const std::string& text, char* pszBuffer, int nMaxCount);

  // The window operations (user-interface thread, window open).
  HWND__* Control(int nID) const;
  ControlKind KindOf(int nID) const;
  void UiSetText(int nID, const std::string& cp936);
  std::string UiGetText(int nID) const;
  void UiCurSel(int nID, int nIndex);
  void UiLimit(int nID, int nMaxBytes);
  void UiSetAddress(int nID, uint32_t dwAddress);
  uint32_t UiGetAddress(int nID) const;
  void UiAppend(int nID, const std::string& cp936);
  void UiMessageBox(const std::string& cp936);
  void UiToolTip(int nID, const std::string& cp936);
  void UiSystemMenu(int nCommand, const std::string& cp936, bool bCheckable);
  void UiCheckSystemMenu(int nCommand, bool bChecked);
  std::vector<int> m_checkableCommands;  // user-interface thread only
  std::map<int, int> m_byteLimits;       // user-interface thread only
  void NotifyChange(int nID, uint64_t nTimes = 1);

  CDialog* m_pDialog;  // null once closed
  const SDialogTemplate& m_template;
  HWND__* m_hWndParent;
  HWND__* m_hWnd = nullptr;  // null until open and once closed
  HWND__* m_hToolTip = nullptr;
  const std::thread::id m_uiThread;
  std::map<int, ControlKind> m_kinds;
  int m_nResult = IDCANCEL;
  int m_nProgramWrite = 0;     // > 0 while the host changes an edit without telling the dialog
  bool m_bFrameTimer = false;  // the frame timer runs: the worker's writes are taken by frame

  // Shared with the worker.
  CFieldStore m_store;
  // The window that the store's wake-up is posted to; null until the dialog
  // is up and once it has closed.
  std::atomic<HWND__*> m_hWakeWindow{nullptr};
};

// Runs each dialog in a CWin32DialogHost.
class CWin32DialogRunner : public CDialogRunner {
 public:
  int RunModal(CDialog& dialog) override;
};
