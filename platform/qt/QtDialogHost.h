// The Qt dialog host: shows a CDialog's template as a fixed-size Qt window
// and serves every CDialogHost operation on it.
//
// Threads. Handlers run on the user-interface thread (the thread of the
// QApplication). Another thread (Lindrel's scan worker) may call every host
// operation; see the comment at CQtDialogHost::WorkerAccess for how its calls
// reach the window.
//
// Lifetime. RunModal creates one host per DoModal. When the dialog closes the
// window is destroyed but the host object stays (it is never freed), in its
// closed state: a worker that still holds the dialog keeps calling a live
// object, its writes are ignored, its reads give empty, and nothing it waits
// for blocks any longer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Dialog.h"

class QDialog;
class QWidget;
class QSocketNotifier;
class QMessageBox;
class CQtHostWindow;

class CQtDialogHost : public CDialogHost {
 public:
  // How calls from a thread other than the user-interface thread reach the
  // window.
  //
  // FieldStore (the default): the host keeps a copy of what a worker may read
  // (every control's text and the IP addresses), guarded by one mutex. A
  // worker's write updates the copy at once and is queued for the window; the
  // user-interface thread applies the queue in order when it is woken (one
  // wake-up for a whole burst of writes). A worker's read answers from the
  // copy, so it never waits for the user-interface thread and sees its own
  // writes at once; the copy follows the window whenever the window changes
  // and no write of the worker to that control is still queued. Calls of the
  // user-interface thread first apply whatever is queued, so every write of
  // both threads takes effect in one order. A message box asked for by the
  // worker is queued like a write and the worker waits for it to be closed.
  //
  // Marshalled: every call of the worker is queued and the worker waits until
  // the user-interface thread has carried it out (the original platform's
  // SendMessage).
  //
  // Why FieldStore: tests/bench/bench_control_access drives the access the way
  // the scan worker does, 100 cycles a second of 60 field writes (changing
  // values) and 16 reads, and takes the user-interface thread's CPU time. On
  // the 2-core development machine (offscreen platform, under load):
  //   FieldStore  about 2.0 ms of user-interface CPU per cycle, the worker
  //               0.04 to 0.08 ms per cycle inside the host calls;
  //   Marshalled  about 3.0 to 3.6 ms of user-interface CPU per cycle, the
  //               worker 3.6 to 9.4 ms per cycle waiting inside the host
  //               calls, so it barely keeps its 10 ms cycle.
  // Most of the common part is Qt laying out and painting 60 changed edits;
  // Marshalled adds a wake-up and an event per call on top, and makes the
  // worker wait two thread switches per call.
  // Both wake the user-interface thread through an eventfd watched by a
  // QSocketNotifier rather than by posting Qt events: the queue and its
  // waits are plain std::mutex / std::condition_variable, which
  // ThreadSanitizer follows (Qt's own locks it cannot see).
  enum class WorkerAccess { FieldStore, Marshalled };
  static void SetWorkerAccess(WorkerAccess mode);  // for hosts opened later
  static WorkerAccess GetWorkerAccess();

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
  // The system-menu stand-in: the entries as shown ("" for a separator) and
  // choosing one by its command (SC_MINIMIZE, SC_CLOSE or a program's own).
  std::vector<std::string> SystemMenuEntries() const;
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
  void AppendSystemMenu(int nCommand, const char* pszText, bool bCheckable = false) override;
  void CheckSystemMenuItem(int nCommand, bool bChecked) override;
  std::unique_ptr<CListWindow> OpenListWindow(const SListWindowSpec& spec, SListWindowEvents events) override;
  // -1: not a checkable entry; else 0 or 1 (user-interface thread).
  int SystemMenuCheck(unsigned nCommand) const;
  void SetItemToolTip(int nID, const char* pszText) override;
  void EndDialog(int nResult) override;

  // Called by the window's widgets (user-interface thread).
  void OnUserEdit(int nID);       // the user changed an edit: EN_CHANGE
  void OnWidgetChanged(int nID);  // any change of a control's value
  void OnButton(int nID);         // a click
  void OnEnterKey();              // Enter that no control took
  void OnEscapeKey();             // Escape, the close box
  bool AskColour(int nID, uint32_t& rgb);

 private:
  struct Completion {
    bool bDone = false;
    std::string strText;
    uint32_t dwValue = 0;
  };
  enum class OpKind {
    SetText,
    Append,
    Enable,
    Show,
    Limit,
    CurSel,
    Address,
    Invalidate,
    ToolTip,
    SysMenu,
    End,
    Box,
    Call
  };
  struct Op {
    explicit Op(OpKind k, int id = 0, std::string text = {}, int value = 0, uint32_t dw = 0)
        : kind(k), nID(id), strText(std::move(text)), nValue(value), dwValue(dw) {}
    OpKind kind;
    int nID = 0;
    std::string strText;
    int nValue = 0;
    uint32_t dwValue = 0;
    std::shared_ptr<Completion> done;
    std::function<void(Completion&)> fnCall;  // Marshalled
  };
  struct StoreField {
    ControlKind kind = ControlKind::Edit;
    std::string strText;  // code page 936, as GetItemText gives it
    uint32_t dwAddress = 0;
    std::vector<std::string> items;  // drop-down lists, code page 936
    int nPending = 0;                // queued worker writes of text or address
  };

  bool OnUiThread() const { return std::this_thread::get_id() == m_uiThread; }
  // Worker side: queue an op (no wait), or queue and wait for it.
  void Post(Op op);
  template <typename FnUi>
  void Route(Op op, FnUi fnUi);
  template <typename FnUi, typename FnStore>
  void RouteStored(Op op, FnUi fnUi, FnStore fnStore);
  void PostAndWait(Op op, const std::shared_ptr<Completion>& done);
  void Wake();  // with m_mutex held
  void MarshalCall(std::function<void(Completion&)> fn, Completion* pResult);
  // User-interface side.
  void OnWakeUp();
  void Flush();
  void Apply(Op& op);
  void SyncStore(int nID);
  static bool IsTextOp(OpKind kind) {
    return kind == OpKind::SetText || kind == OpKind::Append || kind == OpKind::CurSel || kind == OpKind::Address;
  }
  // A write of the user-interface thread to nID: drops the queued worker
  // writes of this kind to nID (any text or value write for a text kind).
  // False when the dialog is closed.
  bool Supersede(int nID, OpKind kind);
  static int CopyOut(const std::string& text, char* pszBuffer, int nMaxCount);
  void CloseNow(int nResult);

  // The window operations (user-interface thread, window open).
  void UiSetText(int nID, const std::string& cp936, bool bNotify = true);
  std::string UiGetText(int nID) const;
  void UiEnable(int nID, bool bEnable);
  void UiShow(int nID, bool bShow);
  void UiLimit(int nID, int nMaxBytes);
  void UiCurSel(int nID, int nIndex);
  void UiSetAddress(int nID, uint32_t dwAddress);
  uint32_t UiGetAddress(int nID) const;
  void UiAppend(int nID, const std::string& cp936);
  void UiInvalidate(int nID);
  void UiMessageBox(const std::string& cp936);
  void UiToolTip(int nID, const std::string& text);
  void NotifyChange(int nID);

  CDialog* m_pDialog;  // null once closed
  const SDialogTemplate& m_template;
  const std::thread::id m_uiThread;
  const WorkerAccess m_access;
  CQtHostWindow* m_pWindow = nullptr;  // null once closed
  std::map<int, QWidget*> m_controls;
  std::map<int, ControlKind> m_kinds;
  std::vector<std::pair<unsigned, std::string>> m_systemMenu;  // UTF-8; 0 = separator
  std::map<unsigned, bool> m_menuChecks;                       // the checkable entries
  std::vector<QMessageBox*> m_openBoxes;
  QSocketNotifier* m_pNotifier = nullptr;
  int m_wakeFd = -1;
  int m_nResult = IDCANCEL;
  int m_nProgramWrite = 0;
  int m_nFocusLost =
      0;  // the control that lost the focus by being disabled  // > 0 while the host itself changes a control

  // Shared with the worker, under m_mutex.
  mutable std::mutex m_mutex;
  std::condition_variable m_cvDone;
  bool m_bClosed = false;
  bool m_bWakePosted = false;
  std::deque<Op> m_queue;
  std::map<int, StoreField> m_store;
};

// Runs each dialog in a CQtDialogHost.
class CQtDialogRunner : public CDialogRunner {
 public:
  int RunModal(CDialog& dialog) override;
};
