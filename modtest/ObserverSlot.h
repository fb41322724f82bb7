// One observer that one thread registers and another calls through: the
// function and its context are published, taken and withdrawn as one pair,
// and withdrawing (or replacing) waits until no call through the old pair is
// under way, so that whoever withdraws may free the context at once.
//
// An observer must not wait for the thread that withdraws it (the two would
// wait for each other). Withdrawing from inside the observer's own call is
// allowed and does not wait for itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

template <class PFN>
class CObserverSlot {
 public:
  // Publishes the pair (pfn nullptr: none) and returns once no call through
  // the pair it replaced is still running.
  void Set(PFN pfnObserver, void* pContext) {
    std::unique_lock lock(m_mutex);
    m_entry = {pfnObserver, pfnObserver ? pContext : nullptr};
    m_bSet.store(pfnObserver != nullptr, std::memory_order_release);
    ++m_nGeneration;
    const uint64_t nReplaced = m_nGeneration - 1;
    // A call under way on this very thread is the caller itself.
    if (m_nCalls > 0 && m_callingThread == std::this_thread::get_id()) return;
    m_idle.wait(lock, [&] { return m_nCalls == 0 || m_nCallGeneration > nReplaced; });
  }

  // Whether an observer is set; a hint for skipping work that only it needs.
  bool IsSet() const { return m_bSet.load(std::memory_order_acquire); }

  // Calls the observer, if one is set, with args and its context; true when
  // one was called. One calling thread at a time.
  template <class... Args>
  bool Call(Args&&... args) {
    SEntry entry;
    {
      std::lock_guard lock(m_mutex);
      if (!m_entry.pfn) return false;
      entry = m_entry;
      ++m_nCalls;
      m_nCallGeneration = m_nGeneration;
      m_callingThread = std::this_thread::get_id();
    }
    entry.pfn(std::forward<Args>(args)..., entry.pContext);
    {
      std::lock_guard lock(m_mutex);
      if (--m_nCalls == 0) m_callingThread = std::thread::id();
    }
    m_idle.notify_all();
    return true;
  }

 private:
  struct SEntry {
    PFN pfn = nullptr;
    void* pContext = nullptr;
  };
  std::mutex m_mutex;
  std::condition_variable m_idle;
  SEntry m_entry;              // guarded by m_mutex
  uint64_t m_nGeneration = 0;  // one more at each Set
  int m_nCalls = 0;
  uint64_t m_nCallGeneration = 0;  // the generation of the call under way
  std::thread::id m_callingThread;
  std::atomic<bool> m_bSet{false};
};
