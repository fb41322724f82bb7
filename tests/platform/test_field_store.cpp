// The worker's store and queue on their own, with no window: what a worker
// reads back, what reaches the window and in which order, what the
// user-interface thread's writes replace, and closing. The last case runs a
// worker against a user-interface stand-in; under ThreadSanitizer it runs
// with nothing left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FieldStore.h"

// Allocations counted on the thread that asks for it; sanitizers bring their
// own allocator, so there the count is not taken.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MB_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define MB_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef MB_COUNT_ALLOCATIONS
#define MB_COUNT_ALLOCATIONS 1
#endif

#if MB_COUNT_ALLOCATIONS
#if defined(__GNUC__) && !defined(__clang__)
// The replacement below pairs malloc with free; g++ sees only the free where
// it inlines the delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <cstdlib>
#include <new>
namespace {
thread_local bool t_bCounting = false;
thread_local int t_nAllocations = 0;
}  // namespace
void* operator new(std::size_t nBytes) {
  if (t_bCounting) ++t_nAllocations;
  if (void* p = std::malloc(nBytes ? nBytes : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

constexpr int kEdit = 1;
constexpr int kList = 2;
constexpr int kIp = 3;
constexpr int kLog = 4;

class FieldStore : public ::testing::Test {
 protected:
  void SetUp() override {
    m_store.AddField(kEdit, ControlKind::Edit, "start");
    m_store.AddField(kList, ControlKind::DropList, "", {"COM1", "COM2"});
    m_store.AddField(kIp, ControlKind::IpAddress, "0.0.0.0");
    m_store.AddField(kLog, ControlKind::Edit, "");
    // The user-interface thread's wake-up, as a host posts it: a flag that
    // stays up until the thread has seen it.
    m_store.SetWake([this] {
      {
        std::lock_guard lock(m_wakeMutex);
        m_bWoken = true;
        ++m_nWakes;
      }
      m_wakeChanged.notify_all();
      return true;
    });
  }
  // What the window would receive now, in order.
  std::vector<SFieldOp> TakeAll() {
    std::vector<SFieldOp> ops;
    SFieldOp op;
    while (m_store.Take(op)) ops.push_back(op);
    return ops;
  }
  bool WakePending() {
    std::lock_guard lock(m_wakeMutex);
    return m_bWoken;
  }
  // As a window's thread takes a wake-up: waits for it (at most nMs), then
  // tells the store it has been seen.
  void TakeWakeUp(int nMs) {
    {
      std::unique_lock lock(m_wakeMutex);
      m_wakeChanged.wait_for(lock, std::chrono::milliseconds(nMs), [this] { return m_bWoken; });
      m_bWoken = false;
    }
    m_store.Awake();
  }
  CFieldStore m_store;
  std::mutex m_wakeMutex;
  std::condition_variable m_wakeChanged;
  bool m_bWoken = false;
  int m_nWakes = 0;
};

}  // namespace

TEST_F(FieldStore, AWorkerReadsWhatTheControlWouldHold) {
  struct SCase {
    int nID;
    SFieldOp op;
    std::string strText;
    uint32_t dwAddress;
  };
  const SCase cases[] = {
      {kEdit, {SFieldOp::Kind::SetText, kEdit, "12"}, "12", 0},
      {kLog, {SFieldOp::Kind::Append, kLog, "a\r\n"}, "a\r\n", 0},
      {kList, {SFieldOp::Kind::SetText, kList, "COM2"}, "COM2", 0},
      {kList, {SFieldOp::Kind::SetText, kList, "COM9"}, "COM2", 0},  // not an item: refused
      {kList, {SFieldOp::Kind::CurSel, kList, {}, 0}, "COM1", 0},
      {kList, {SFieldOp::Kind::CurSel, kList, {}, 5}, "", 0},  // past the end: no selection
      {kIp, {SFieldOp::Kind::Address, kIp, {}, 0, 0x7F000001u}, "127.0.0.1", 0x7F000001u},
      {kIp, {SFieldOp::Kind::SetText, kIp, "127.0.0.300"}, "127.0.0.255", 0x7F0000FFu},
      {kIp, {SFieldOp::Kind::SetText, kIp, "junk"}, "127.0.0.255", 0x7F0000FFu},  // refused
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.op.strText);
    m_store.Post(c.op);
    EXPECT_EQ(m_store.Text(c.nID), c.strText);
    EXPECT_EQ(m_store.Address(c.nID), c.dwAddress);
  }
  // Refused writes never reach the window.
  EXPECT_EQ(TakeAll().size(), std::size(cases) - 2);
}

TEST_F(FieldStore, WritesReachTheWindowInOrderWithOneWakeUpPerBurst) {
  EXPECT_FALSE(WakePending());
  for (int i = 0; i < 5; ++i) m_store.Post({SFieldOp::Kind::SetText, kEdit, std::to_string(i)});
  m_store.Post({SFieldOp::Kind::Enable, kEdit, {}, 0});
  ASSERT_TRUE(WakePending());
  EXPECT_EQ(m_nWakes, 1);
  TakeWakeUp(0);
  EXPECT_FALSE(WakePending());
  // The copy is ahead of the window until the last text write has landed,
  // and meanwhile does not follow the window.
  EXPECT_EQ(m_store.AheadText(kEdit), "4");
  // Only the last text reaches the window, once, standing for all five
  // writes (an edit notifies each).
  const std::vector<SFieldOp> ops = TakeAll();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, SFieldOp::Kind::SetText);
  EXPECT_FALSE(ops[0].bReplaced);
  EXPECT_EQ(ops[0].strText, "4");
  EXPECT_EQ(ops[0].nWrites, 5u);
  EXPECT_EQ(ops[1].kind, SFieldOp::Kind::Enable);
  EXPECT_EQ(ops[1].nWrites, 1u);
  // Until it has landed the copy stays ahead and does not follow the window.
  m_store.Follow(kEdit, "0");
  EXPECT_EQ(m_store.Text(kEdit), "4");
  m_store.Landed(ops[0]);
  EXPECT_FALSE(m_store.AheadText(kEdit));
  // Now the copy follows the window (the user typed).
  m_store.Follow(kEdit, "typed");
  EXPECT_EQ(m_store.Text(kEdit), "typed");
  // A later write wakes again.
  m_store.Post({SFieldOp::Kind::Invalidate, kEdit});
  EXPECT_TRUE(WakePending());
  EXPECT_EQ(m_nWakes, 2);
}

// A wake-up that could not be posted (no window yet) is tried again by the
// next write, so no burst is left waiting unseen.
TEST_F(FieldStore, AWakeUpThatFailedIsTriedAgain) {
  int nTries = 0;
  m_store.SetWake([&] { return ++nTries > 1; });
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "1"});
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "2"});
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "3"});
  EXPECT_EQ(nTries, 2);
}

// A slot written again while the window takes a frame goes behind what was
// written before that second write; the others keep their places.
TEST_F(FieldStore, ASlotWrittenAgainDuringAFrameMovesBehindLaterWrites) {
  constexpr int kThird = 5;
  m_store.AddField(kThird, ControlKind::Edit, "");
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "a1"});
  m_store.Post({SFieldOp::Kind::SetText, kLog, "b1"});
  m_store.Post({SFieldOp::Kind::SetText, kThird, "c1"});
  m_store.Post({SFieldOp::Kind::Enable, kEdit, {}, 0});
  SFieldOp op;
  ASSERT_TRUE(m_store.Take(op));
  EXPECT_EQ(op.strText, "a1");
  m_store.Post({SFieldOp::Kind::SetText, kLog, "b2"});
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "a2"});
  std::vector<std::pair<std::string, uint64_t>> rest;  // (text, writes)
  for (const SFieldOp& taken : TakeAll())
    rest.emplace_back(taken.kind == SFieldOp::Kind::Enable ? "enable" : taken.strText, taken.nWrites);
  EXPECT_EQ(rest, (std::vector<std::pair<std::string, uint64_t>>{{"c1", 1}, {"enable", 1}, {"b2", 2}, {"a2", 1}}));
}

// The window may skip showing a text that a later queued SetText to the same
// control replaces; an append before it too, but nothing after the last one,
// and nothing a user-interface write has dropped from the queue.
TEST_F(FieldStore, ATextReplacedByALaterQueuedSetTextIsMarked) {
  struct SCase {
    SFieldOp op;
    bool bReplaced;
  };
  const SCase cases[] = {
      {{SFieldOp::Kind::SetText, kEdit, "1"}, true},
      {{SFieldOp::Kind::SetText, kLog, "a"}, false},
      {{SFieldOp::Kind::Append, kEdit, "+"}, true},
      {{SFieldOp::Kind::Enable, kEdit, {}, 1}, false},
      {{SFieldOp::Kind::SetText, kEdit, "2"}, false},
      {{SFieldOp::Kind::Append, kEdit, "+"}, false},
      {{SFieldOp::Kind::SetText, kList, "COM1"}, true},
      {{SFieldOp::Kind::SetText, kList, "COM9"}, false},  // refused: replaces nothing
      {{SFieldOp::Kind::SetText, kList, "COM2"}, false},
  };
  for (const SCase& c : cases) m_store.Post(c.op);
  std::vector<SFieldOp> ops = TakeAll();
  ASSERT_EQ(ops.size(), std::size(cases) - 1);
  size_t i = 0;
  for (const SCase& c : cases) {
    if (c.op.strText == "COM9") continue;
    EXPECT_EQ(ops[i].bReplaced, c.bReplaced) << i;
    ++i;
  }

  // Writes a user-interface write dropped replace nothing any more.
  m_store.Post({SFieldOp::Kind::SetText, kLog, "x"});
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "3"});
  EXPECT_TRUE(m_store.Supersede(kEdit, SFieldOp::Kind::SetText));
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "4"});
  m_store.Post({SFieldOp::Kind::SetText, kLog, "y"});
  ops = TakeAll();
  ASSERT_EQ(ops.size(), 2u);
  std::vector<std::tuple<std::string, bool, uint64_t>> seen;  // (text, replaced, writes), by control
  for (const SFieldOp& op : ops) seen.emplace_back(op.strText, op.bReplaced, op.nWrites);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, bool, uint64_t>>{{"4", false, 1}, {"y", false, 2}}));
}

TEST_F(FieldStore, AUserInterfaceWriteDropsTheWorkerWritesItReplaces) {
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "w"});
  m_store.Post({SFieldOp::Kind::Append, kEdit, "+"});
  m_store.Post({SFieldOp::Kind::SetText, kLog, "other control"});
  m_store.Post({SFieldOp::Kind::Enable, kEdit, {}, 1});
  m_store.Post({SFieldOp::Kind::Show, kEdit, {}, 1});
  EXPECT_TRUE(m_store.Supersede(kEdit, SFieldOp::Kind::SetText));  // both text writes to kEdit
  EXPECT_TRUE(m_store.Supersede(kEdit, SFieldOp::Kind::Show));
  EXPECT_FALSE(m_store.AheadText(kEdit));
  std::vector<SFieldOp> ops = TakeAll();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].nID, kLog);
  EXPECT_EQ(ops[1].kind, SFieldOp::Kind::Enable);

  // An append of the user-interface thread over queued worker writes gives
  // the whole text the window must take.
  bool bClosed = true;
  m_store.Landed(ops[0]);
  // The window can take the part itself; the copy has it at once, so a
  // worker's append that comes meanwhile lands after it.
  EXPECT_FALSE(m_store.SupersedeByAppend(kLog, "x", &bClosed));
  EXPECT_EQ(m_store.Text(kLog), "other controlx");
  m_store.Post({SFieldOp::Kind::Append, kLog, "a\r\n"});
  EXPECT_EQ(m_store.SupersedeByAppend(kLog, "b\r\n", &bClosed), "other controlxa\r\nb\r\n");
  EXPECT_FALSE(bClosed);
  EXPECT_TRUE(TakeAll().empty());
  EXPECT_EQ(m_store.Text(kLog), "other controlxa\r\nb\r\n");
}

TEST_F(FieldStore, ClosingReleasesTheWaiterAndIgnoresEverythingAfter) {
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    m_store.PostAndWait({SFieldOp::Kind::Box, 0, "box"});
    returned = true;
  });
  // The box is queued; the window shows it, then the dialog closes under it.
  SFieldOp op;
  while (!m_store.Take(op)) std::this_thread::yield();
  EXPECT_EQ(op.kind, SFieldOp::Kind::Box);
  EXPECT_TRUE(m_store.Close());
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(m_store.Close());
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "late"});
  m_store.PostAndWait({SFieldOp::Kind::Box, 0, "ignored"});  // returns at once
  EXPECT_EQ(m_store.Text(kEdit), "");
  EXPECT_EQ(m_store.Address(kIp), 0u);
  EXPECT_FALSE(m_store.Take(op));
  EXPECT_FALSE(m_store.Supersede(kEdit, SFieldOp::Kind::SetText));
  bool bClosed = false;
  EXPECT_FALSE(m_store.SupersedeByAppend(kLog, "x", &bClosed));
  EXPECT_TRUE(bClosed);
}

TEST_F(FieldStore, AWorkerAgainstAUserInterfaceThread) {
  // The worker writes, reads back and waits for boxes; the user-interface
  // stand-in sleeps on the wake-up, applies what comes and reports it
  // done, and writes to the same control itself now and then.
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  int mismatches = 0;
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string v = std::to_string(i);
      m_store.Post({SFieldOp::Kind::SetText, kEdit, v});
      m_store.Post({SFieldOp::Kind::Append, kLog, "."});
      if (m_store.Text(kEdit) != v) ++mismatches;
      if (i % 100 == 0) m_store.PostAndWait({SFieldOp::Kind::Box, 0, v});
    }
    done = true;
  });
  std::string window;  // what the window shows of kEdit
  int applied = 0, boxes = 0;
  while (!done.load() || m_store.AheadText(kEdit)) {
    TakeWakeUp(5);
    SFieldOp op;
    while (m_store.Take(op)) {
      if (op.kind == SFieldOp::Kind::SetText && op.nID == kEdit) window = op.strText;
      boxes += op.kind == SFieldOp::Kind::Box;
      ++applied;
      m_store.Landed(op);
      m_store.Follow(op.nID, window);
    }
    if (applied % 7 == 3 && m_store.Supersede(kLog, SFieldOp::Kind::SetText)) m_store.Follow(kLog, "");
  }
  worker.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(boxes, kRounds / 100);
  EXPECT_EQ(window, std::to_string(kRounds - 1));
  EXPECT_EQ(m_store.Text(kEdit), window);
}

namespace {

// A text that shows whether it was torn: its length and every byte follow
// from its first byte.
std::string Whole(int i, size_t nMax) {
  const size_t n = 1 + static_cast<size_t>(i) % nMax;
  return std::string(n, static_cast<char>('A' + i % 26)) + std::to_string(n);
}
bool IsWhole(const std::string& text) {
  if (text.empty()) return true;
  size_t n = 0;
  while (n < text.size() && text[n] == text[0]) ++n;
  return text.substr(n) == std::to_string(n);
}

}  // namespace

// Texts that fit the slot and texts that do not, on one control and on
// several, from a worker while the user-interface thread reads and takes:
// nobody ever sees a torn text, the worker reads back what it wrote, every
// write counts once at the window, and the last one is what stays.
TEST_F(FieldStore, AWorkerWritesWholeTextsAndTheLastOneStays) {
  constexpr int kWrites = 50000;
  constexpr size_t kLongest = CFieldStore::kSlotBytes + 8;  // some take the queue
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  int mismatches = 0;
  std::thread worker([&] {
    for (int i = 0; i < kWrites; ++i) {
      const int nID = i % 3 == 0 ? kLog : kEdit;
      const std::string text = Whole(i, i % 50 == 0 ? kLongest : 40);
      m_store.Post({SFieldOp::Kind::SetText, nID, text});
      // Now and then, so that the writes come close enough together for a
      // reader to meet one halfway.
      if (i % 64 == 0 && m_store.Text(nID) != text) ++mismatches;
    }
    done = true;
  });
  std::map<int, std::string> window;
  std::map<int, int> writes;
  auto takeAll = [&] {
    SFieldOp op;
    while (m_store.Take(op)) {
      if (!IsWhole(op.strText)) ++torn;
      writes[op.nID] += static_cast<int>(op.nWrites);
      if (!op.bReplaced) window[op.nID] = op.strText;
      m_store.Landed(op);
    }
  };
  // Reads as fast as it can, to meet the worker halfway through writes.
  for (int nPass = 0; !done.load(); ++nPass) {
    for (int nID : {kEdit, kLog})
      if (auto ahead = m_store.AheadText(nID); ahead && !IsWhole(*ahead)) ++torn;
    if (nPass % 16 == 0) {
      m_store.Awake();
      takeAll();
    }
  }
  worker.join();
  takeAll();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(writes[kLog], (kWrites + 2) / 3);
  EXPECT_EQ(writes[kEdit], kWrites - (kWrites + 2) / 3);
  for (int nID : {kEdit, kLog}) {
    const int nLast = nID == kEdit ? kWrites - 1 : (kWrites - 1) / 3 * 3;
    const std::string last = Whole(nLast, nLast % 50 == 0 ? kLongest : 40);
    EXPECT_EQ(window[nID], last) << nID;
    EXPECT_EQ(m_store.Text(nID), last) << nID;
    EXPECT_FALSE(m_store.AheadText(nID)) << nID;
  }
  EXPECT_FALSE(m_store.HasQueued());
}

// A text longer than the slot goes by the queue and keeps its place among
// the writes around it, to the same control and to others.
TEST_F(FieldStore, ALongTextKeepsItsPlace) {
  const std::string fits(CFieldStore::kSlotBytes, 'f');
  const std::string longer(CFieldStore::kSlotBytes + 1, 'L');
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "short"});
  m_store.Post({SFieldOp::Kind::SetText, kLog, fits});
  m_store.Post({SFieldOp::Kind::SetText, kEdit, longer});
  EXPECT_EQ(m_store.Text(kEdit), longer);
  // Queued writes to the control are ahead: this one waits behind them.
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "after"});
  EXPECT_EQ(m_store.Text(kEdit), "after");
  EXPECT_EQ(m_store.Text(kLog), fits);
  std::vector<std::pair<int, std::string>> seen;
  SFieldOp op;
  while (m_store.Take(op)) {
    seen.emplace_back(op.nID, op.strText);
    m_store.Landed(op);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{
                      {kEdit, "short"}, {kLog, fits}, {kEdit, longer}, {kEdit, "after"}}));
  // The queue is empty again: the next short text takes the slot once more.
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "again"});
  ASSERT_TRUE(m_store.Take(op));
  EXPECT_TRUE(op.bSlot);
  EXPECT_EQ(op.strText, "again");
}

// The worker's common write, a short text into an edit, takes no memory:
// neither while earlier writes wait for the window nor once it has taken
// them.
TEST_F(FieldStore, AShortTextWriteAllocatesNothing) {
#if !MB_COUNT_ALLOCATIONS
  GTEST_SKIP() << "the sanitizer's allocator is not counted";
#else
  std::vector<SFieldOp> ops;
  for (int i = 0; i < 2000; ++i) ops.emplace_back(SFieldOp::Kind::SetText, i % 2 ? kEdit : kLog, std::to_string(i));
  m_store.Post({SFieldOp::Kind::SetText, kEdit, "warm"});  // the first wake-up
  t_nAllocations = 0;
  t_bCounting = true;
  for (size_t i = 0; i < 1000; ++i) m_store.Post(std::move(ops[i]));
  t_bCounting = false;
  EXPECT_EQ(t_nAllocations, 0);
  TakeWakeUp(0);
  SFieldOp op;
  while (m_store.Take(op)) m_store.Landed(op);
  t_bCounting = true;
  for (size_t i = 1000; i < ops.size(); ++i) m_store.Post(std::move(ops[i]));
  t_bCounting = false;
  EXPECT_EQ(t_nAllocations, 0);
  EXPECT_EQ(m_store.Text(kEdit), "1999");
#endif
}
