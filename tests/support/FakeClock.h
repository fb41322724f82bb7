// A clock that only moves when the scan sleeps or a test moves it, so timing
// rules are checked exactly and without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "Clock.h"

class CFakeClock : public CClock {
 public:
  explicit CFakeClock(uint32_t nStart = 1000) : m_nNow(nStart) {}
  uint32_t GetTickCount() override { return m_nNow.load(); }
  // Moves with the ticks (a millisecond is 1000) and never wraps.
  int64_t GetMicroseconds() override { return m_nUs.load(); }
  void Sleep(uint32_t nMilliseconds) override {
    m_nSleeps.fetch_add(1);
    Advance(nMilliseconds);
    std::this_thread::yield();
  }
  void Advance(uint32_t nMilliseconds) {
    m_nUs.fetch_add(int64_t{nMilliseconds} * 1000);
    m_nNow.fetch_add(nMilliseconds);
  }
  uint32_t Sleeps() const { return m_nSleeps.load(); }

 private:
  std::atomic<uint32_t> m_nNow;
  std::atomic<int64_t> m_nUs{0};
  std::atomic<uint32_t> m_nSleeps{0};
};
