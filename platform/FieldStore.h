// What a worker thread sees of a dialog's controls, and the road its writes
// take to the window, for every host that has a window (Qt, Win32). No
// toolkit and no system call here: the host's side takes the writes and
// reports back, and is woken through a callback it gives, so this class alone
// carries every access shared between the threads, and its test runs under
// ThreadSanitizer with nothing left out.
//
// A worker's read answers from a copy of every control's text and IP address,
// so it never waits for the user-interface thread and sees its own writes at
// once. The worker writes a text several times per scan cycle, so the common
// write (a short text into an edit, a static or a button) takes neither a lock
// nor memory: it goes into that control's own slot, sized when the dialog is
// built, under a sequence number that lets a reader retry instead of waiting
// (a torn text is never read), and only the last text of a slot reaches the
// window, once per frame. Every other write (appends, selections, addresses,
// longer texts, a text while slower writes to that control still wait) is
// queued in order under the store's lock, as are message boxes, for which the
// worker waits until they have been closed. Slots and queue reach the window
// in the order the worker wrote them. The copy follows the window whenever
// the window changes and no write of the worker to that control is still on
// its way. The user-interface thread is woken once for a whole burst.
#pragma once

#include <array>
#include <atomic>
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

// A frame: how often, at most, the worker's writes reach a window, in
// milliseconds. Twenty times a second follows counters and values by eye; a
// scanning window's own CPU goes mostly to frames (waking, taking the writes,
// laying out and painting what changed), so this is its largest lever: at 30
// a second its user-interface thread used about 40 % more than at 20.
constexpr unsigned kFieldFrameMs = 50;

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
  // A slot's text stands for every write of the worker to that control since
  // the window last took it: an edit still sends one change notice per write,
  // the earlier ones before the text lands, though only the last is laid out.
  uint64_t nWrites = 1;
  // The store's own: where the write stands among the worker's writes, and
  // whether it came from a control's slot.
  uint64_t nOrder = 0;
  bool bSlot = false;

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
  // worker's thread, sometimes with the store's lock held, so it may only
  // post (a message, an event); false when it could not, and the next write
  // tries again. Never called once Close has returned.
  using FnWake = std::function<bool()>;
  void SetWake(FnWake fnWake);

  // The longest text a write keeps in a control's slot; a longer one is
  // queued like any other write.
  static constexpr size_t kSlotBytes = 48;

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
  // The wake-up has been seen: the next write wakes the thread again. Until
  // then no write wakes it, so a host that takes the writes once per frame
  // calls it only when a frame found nothing new.
  void Awake();
  // The next write for the window, in the worker's order, with bReplaced set;
  // false when none is left or closed. A slot's text comes once however often
  // it was written since the last Take, with nWrites telling how often.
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
  static constexpr size_t kSlotWords = kSlotBytes / sizeof(uint64_t);
  // The last short text the worker wrote to a control. Only the worker
  // writes it; a reader copies it and retries while nSeq is odd or has moved
  // (every access atomic, so the retry is the only cost of a collision).
  struct SSlot {
    std::atomic<uint32_t> nSeq{0};
    std::atomic<uint32_t> nLength{0};
    std::array<std::atomic<uint64_t>, kSlotWords> words{};
    std::atomic<uint64_t> nOrder{0};  // of the write it holds, 0 for none
    // Writes since the window last took the slot (0: nothing to take).
    std::atomic<uint64_t> nPending{0};
  };
  struct SField {
    int nID = 0;
    ControlKind kind = ControlKind::Edit;
    std::string strText;
    uint32_t dwAddress = 0;
    std::vector<std::string> items;  // drop-down lists
    // Text writes of the worker queued and not yet landed. Changed under the
    // lock; the worker looks at it without, to keep a control's writes in
    // order (a slot only while none is queued).
    std::atomic<int> nQueued{0};
    int nQueuedSets = 0;  // of those, SetText still in the queue
    // The order of the last slot write that the copy holds or that the
    // user-interface thread replaced: a later one makes the slot the value.
    uint64_t nSeen = 0;
    bool bSlot = false;  // plain text: may take the slot
    SSlot slot;
  };
  struct SSlotText {
    char text[kSlotBytes];
    size_t nLength = 0;
    uint64_t nOrder = 0;
    std::string String() const { return std::string(text, nLength); }
  };
  static void WriteSlot(SSlot& slot, const std::string& strText, uint64_t nOrder);
  static SSlotText ReadSlot(const SSlot& slot);
  static bool SlotAhead(const SField& f) { return f.slot.nOrder.load(std::memory_order_acquire) > f.nSeen; }
  bool PostToSlot(SFieldOp& op);
  void FindWrittenSlots();  // fills m_batch (the lock held)
  void Fold(SField& f);     // the slot's writes join the queue, ahead of what follows
  void RequestWake();
  SField* Field(int nID);  // null when the dialog has no such control
  const SField* Field(int nID) const;
  bool ApplyToCopy(const SFieldOp& op);  // false: the write is refused
  void Enqueue(SFieldOp op);
  void DropQueued(int nID, SFieldOp::Kind kind);
  void Unqueued(const SFieldOp& op);  // op has left the queue

  mutable std::mutex m_mutex;
  std::condition_variable m_cvDone;
  std::atomic<bool> m_bClosed{false};
  std::atomic<bool> m_bWakePosted{false};
  std::atomic<int> m_nWaking{0};  // wake calls under way
  std::atomic<uint64_t> m_nOrder{0};
  FnWake m_fnWake;
  std::deque<SFieldOp> m_queue;
  // The slots with writes as the user-interface thread last found them, by
  // order (the order then, the field's index), and how many it has taken.
  std::vector<std::pair<uint64_t, size_t>> m_batch;
  size_t m_nBatchAt = 0;
  // By control ID: the IDs sorted on their own, so that finding one touches
  // a few cache lines rather than a chain of tree nodes.
  std::vector<int> m_ids;
  std::vector<std::unique_ptr<SField>> m_fields;
};
