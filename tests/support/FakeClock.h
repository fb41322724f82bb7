// A clock that only moves when the scan sleeps or a test moves it, so timing
// rules are checked exactly and without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "Clock.h"

class CFakeClock : public CClock {
 public:
  explicit CFakeClock(uint32_t nStart = 1000) : m_nStart(nStart) {}
  // The tick is the whole milliseconds of the microseconds, from nStart on.
  uint32_t GetTickCount() override { return m_nStart + static_cast<uint32_t>(m_nUs.load() / 1000); }
  // Never wraps.
  int64_t GetMicroseconds() override { return m_nUs.load(); }
  void Sleep(uint32_t nMilliseconds) override { SleepFor(int64_t{nMilliseconds} * 1000); }
  void SleepMicroseconds(uint32_t nMicroseconds) override { SleepFor(nMicroseconds); }
  void Advance(uint32_t nMilliseconds) { AdvanceUs(int64_t{nMilliseconds} * 1000); }
  void AdvanceUs(int64_t nMicroseconds) { m_nUs.fetch_add(nMicroseconds); }
  uint32_t Sleeps() const { return m_nSleeps.load(); }

 private:
  void SleepFor(int64_t nMicroseconds) {
    m_nSleeps.fetch_add(1);
    AdvanceUs(nMicroseconds);
    std::this_thread::yield();
  }

  const uint32_t m_nStart;
  std::atomic<int64_t> m_nUs{0};
  std::atomic<uint32_t> m_nSleeps{0};
};
