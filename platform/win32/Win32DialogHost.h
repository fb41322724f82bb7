// The Win32 dialog host: shows a CDialog's template as a real Windows dialog
// (an in-memory DLGTEMPLATEEX run by DialogBoxIndirectParamW) and serves
// every CDialogHost operation on it.
//
// Threads. Handlers run on the user-interface thread, the thread that called
// DoModal. Another thread (Lindrel's scan worker) may call every operation
// and never waits for the user-interface thread, except in MessageBox:
// the host keeps a copy of what a worker may read (each control's text and
// the IP addresses) under one mutex. A worker's write updates the copy at
// once and is queued for the window; one posted message wakes the dialog,
// which applies the whole queue in order. A worker's read answers from the
// copy, so it sees its own writes at once; the copy follows the window
// whenever the window changes and no write of the worker to that control is
// still queued. A write of the user-interface thread drops the worker's
// queued writes of the same kind to that control (they were made before it).
// A message box asked for by the worker is queued like a write and the
// worker waits until it is closed, or the dialog is.
//
// Lifetime. RunModal creates one host per DoModal. When the dialog closes the
// window goes but the host stays (it is never freed), closed: a worker that
// still holds the dialog keeps calling a live object, its writes are
// ignored, its reads give empty, and nothing it waits for blocks any longer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Dialog.h"

struct HWND__;

class CWin32DialogHost : public CDialogHost {
 public:
  CWin32DialogHost(CDialog& dialog, HWND__* hwndParent);
  ~CWin32DialogHost() override = default;

  // Runs the dialog until EndDialog; returns the result. User-interface thread.
  int Run();

  HWND__* Window() const { return m_hWnd; }
  bool IsClosed() const;
  // The host whose window is the topmost open dialog, or null.
  static CWin32DialogHost* Topmost();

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
  enum class OpKind {
    SetText,
    Append,
    CurSel,
    Address,
    Enable,
    Show,
    Limit,
    Invalidate,
    ToolTip,
    SysMenu,
    SysMenuCheck,
    End,
    Box
  };
  struct Op {
    explicit Op(OpKind k, int id = 0, std::string text = {}, int value = 0, uint32_t dw = 0)
        : kind(k), nID(id), strText(std::move(text)), nValue(value), dwValue(dw) {}
    OpKind kind;
    int nID = 0;
    std::string strText;
    int nValue = 0;
    uint32_t dwValue = 0;
    std::shared_ptr<bool> pbDone;  // Box: set when the box has closed
  };
  struct StoreField {
    ControlKind kind = ControlKind::Edit;
    std::string strText;  // code page 936, as GetItemText gives it
    uint32_t dwAddress = 0;
    std::vector<std::string> items;  // drop-down lists, code page 936
    int nPending = 0;                // queued worker writes of text or address
  };
  static bool IsTextOp(OpKind kind) {
    return kind == OpKind::SetText || kind == OpKind::Append || kind == OpKind::CurSel || kind == OpKind::Address;
  }

  bool OnUiThread() const { return std::this_thread::get_id() == m_uiThread; }
  std::vector<uint16_t> BuildTemplate() const;
  void OnInitDialog();
  void OnCommand(int nID, int nCode);

  // The worker's road.
  void Post(Op op);         // queue and wake
  void QueueStored(Op op);  // with m_mutex held: a text write already in the copy
  void Wake();              // with m_mutex held
  bool Supersede(int nID, OpKind kind);
  void Flush();
  void Apply(Op& op);
  void SyncStore(int nID);
  void CloseNow(int nResult);
  static int CopyOut(const std::string& text, char* pszBuffer, int nMaxCount);

  // The window operations (user-interface thread, window open).
  HWND__* Control(int nID) const;
  ControlKind KindOf(int nID) const;
  void UiSetText(int nID, const std::string& cp936);
  std::string UiGetText(int nID) const;
  void UiCurSel(int nID, int nIndex);
  void UiSetAddress(int nID, uint32_t dwAddress);
  uint32_t UiGetAddress(int nID) const;
  void UiAppend(int nID, const std::string& cp936);
  void UiMessageBox(const std::string& cp936);
  void UiToolTip(int nID, const std::string& utf8);
  void UiSystemMenu(int nCommand, const std::string& cp936, bool bCheckable);
  void UiCheckSystemMenu(int nCommand, bool bChecked);
  std::vector<int> m_checkableCommands;  // user-interface thread only
  void NotifyChange(int nID);

  CDialog* m_pDialog;  // null once closed
  const SDialogTemplate& m_template;
  HWND__* m_hWndParent;
  HWND__* m_hWnd = nullptr;  // null until open and once closed
  HWND__* m_hToolTip = nullptr;
  const std::thread::id m_uiThread;
  std::map<int, ControlKind> m_kinds;
  int m_nResult = IDCANCEL;
  int m_nProgramWrite = 0;  // > 0 while the host changes an edit without telling the dialog

  // Shared with the worker, under m_mutex.
  mutable std::mutex m_mutex;
  std::condition_variable m_cvDone;
  bool m_bClosed = false;
  bool m_bWakePosted = false;
  std::deque<Op> m_queue;
  std::map<int, StoreField> m_store;
};

// Runs each dialog in a CWin32DialogHost.
class CWin32DialogRunner : public CDialogRunner {
 public:
  int RunModal(CDialog& dialog) override;
};
