// What a worker thread sees of a dialog's controls, and the road its writes
// take to the window, for every host that has a window (Qt, Win32). No
// toolkit and no system call here: the host's side applies the queue and
// reports back, and is woken through a callback it gives, so this class alone
// carries every access shared between the threads (one mutex, one condition
// variable), and its test runs under ThreadSanitizer with nothing left out.
//
// A worker's read answers from a copy of every control's text and IP address,
// so it never waits for the user-interface thread and sees its own writes at
// once. A worker's write updates the copy and is queued for the window; the
// user-interface thread is woken once for a whole burst of writes. The copy
// follows the window whenever the window changes and no write of the worker to
// that control is still queued. A message box asked for by the worker is
// queued like a write and the worker waits until it has been closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DialogTemplate.h"

// One write on its way to the window. Texts are code page 936, except the
// tool tip and window-menu texts, which the host spells as its window wants
// them (the store does not read them).
struct SFieldOp {
  enum class Kind {
    SetText,
    Append,
    CurSel,
    Address,
    Enable,
    Show,
    Limit,
    Invalidate,
    ToolTip,
    SysMenu,  // dwValue 1: checkable
    SysMenuCheck,
    End,
    Box
  };
  SFieldOp() = default;
  SFieldOp(Kind k, int id, std::string text = {}, int value = 0, uint32_t dw = 0)
      : kind(k), nID(id), strText(std::move(text)), nValue(value), dwValue(dw) {}
  Kind kind = Kind::Invalidate;
  int nID = 0;
  std::string strText;
  int nValue = 0;
  uint32_t dwValue = 0;
  std::shared_ptr<bool> pbDone;  // a message box: set once it has closed
  // Set by Take on a text write when a later SetText of the worker to the
  // same control is still queued: that one replaces this text, so the window
  // need not lay it out and paint it (the write still counts, e.g. for
  // EN_CHANGE).
  bool bReplaced = false;

  // Writes that change what a read gives.
  static bool IsTextWrite(Kind k) {
    return k == Kind::SetText || k == Kind::Append || k == Kind::CurSel || k == Kind::Address;
  }
};

class CFieldStore {
 public:
  CFieldStore();
  ~CFieldStore();
  CFieldStore(const CFieldStore&) = delete;
  CFieldStore& operator=(const CFieldStore&) = delete;

  // Building, before any worker runs: a control the program may address.
  void AddField(int nID, ControlKind kind, std::string strText, std::vector<std::string> items = {});
  // Building, before any worker runs: how the user-interface thread is woken
  // when writes wait for it, once per burst (until Awake). Called on the
  // worker's thread with the store's lock held, so it may only post (a
  // message, an event); false when it could not, and the next write tries
  // again.
  using FnWake = std::function<bool()>;
  void SetWake(FnWake fnWake);

  // Worker side. A text write updates the copy first; a drop-down list
  // refuses a text that is not one of its items, as the window would. Every
  // call is ignored once the store is closed.
  void Post(SFieldOp op);
  // Queues `op` (a message box) and waits until the window reports it done
  // or the store closes.
  void PostAndWait(SFieldOp op);
  std::string Text(int nID) const;  // empty once closed
  uint32_t Address(int nID) const;  // 0 once closed

  // User-interface side.
  // The copy of nID when a queued worker write makes it newer than the window.
  std::optional<std::string> AheadText(int nID) const;
  std::optional<uint32_t> AheadAddress(int nID) const;
  // A write of the user-interface thread to nID is about to land: the queued
  // worker writes it replaces are dropped (any text write for a text write,
  // the same kind otherwise). False once closed.
  bool Supersede(int nID, SFieldOp::Kind kind);
  // An append of the user-interface thread: the copy takes `part` at once.
  // When worker writes to nID are still queued, they are dropped and the whole
  // new text (the copy plus `part`) is returned for the window to take;
  // nullopt when the window's own text can take the part. Ignored (nullopt, *pbClosed set) once closed.
  std::optional<std::string> SupersedeByAppend(int nID, const std::string& part, bool* pbClosed);
  // The wake-up has been seen: the next write wakes the thread again.
  void Awake();
  // The next queued write, in order, with bReplaced set; false when none is
  // left or closed.
  bool Take(SFieldOp& op);
  // The window has carried `op` out: a waiting worker is released, and a text
  // write no longer keeps the copy ahead of the window.
  void Landed(const SFieldOp& op);
  // The window's value of nID now; ignored while a worker's write to nID is
  // still queued (the copy is ahead).
  void Follow(int nID, std::string strText, uint32_t dwAddress = 0);
  // Drops the queue and releases every waiter; every later call is ignored.
  // Returns false when it was closed already.
  bool Close();
  bool IsClosed() const;
  // Whether writes of the worker wait for the window to take them.
  bool HasQueued() const;

 private:
  struct SField {
    ControlKind kind = ControlKind::Edit;
    std::string strText;
    uint32_t dwAddress = 0;
    std::vector<std::string> items;  // drop-down lists
    int nQueued = 0;                 // text writes of the worker not yet landed
    int nQueuedSets = 0;             // of those, SetText still in the queue
  };
  SField* Field(int nID);  // null when the dialog has no such control
  const SField* Field(int nID) const;
  bool ApplyToCopy(const SFieldOp& op);  // false: the write is refused
  void Enqueue(SFieldOp op);
  void DropQueued(int nID, SFieldOp::Kind kind);
  void Unqueued(const SFieldOp& op);  // op has left the queue

  mutable std::mutex m_mutex;
  std::condition_variable m_cvDone;
  bool m_bClosed = false;
  bool m_bWakePosted = false;
  FnWake m_fnWake;
  std::deque<SFieldOp> m_queue;
  // By control ID: the IDs sorted on their own, so that finding one touches
  // a few cache lines rather than a chain of tree nodes.
  std::vector<int> m_ids;
  std::vector<SField> m_fields;
};
