/*
 * Sends the program's time and sleep calls to the clock in place, or to the system clock when none
 * is set. The shutdown flag is kept here too, while the waiting itself is left to the system's
 * half.
 */
#include "Clock.h"

#include <atomic>

#include "ClockControl.h"
#include "ClockSystem.h"

namespace {

class CSystemClock : public CClock {
 public:
  // The cast keeps the low 32 bits, so ticks return to 0 after about 49.7 days.
  uint32_t GetTickCount() override { return static_cast<uint32_t>(MonotonicMs()); }
  void Sleep(uint32_t nMilliseconds) override { WaitShutdown(nMilliseconds); }
  void SleepMicroseconds(uint32_t nMicroseconds) override { SystemSleepMicroseconds(nMicroseconds); }
};

std::atomic<CClock*> g_pClock{nullptr};
std::atomic<bool> g_bShutdown{false};

CClock& CurrentClock() {
  CClock* p = g_pClock.load();
  return p ? *p : SystemClock();
}

}  // namespace

CClock& SystemClock() {
  static CSystemClock clock;
  return clock;
}

void PutClockInPlace(CClock* pClock) { g_pClock.store(pClock); }

int64_t CClock::GetMicroseconds() { return MonotonicUs(); }

// Rounds up so that a short sleep never becomes none: 1 gives 1 ms, 1001 gives 2 ms.
void CClock::SleepMicroseconds(uint32_t nMicroseconds) { Sleep((nMicroseconds + 999) / 1000); }

uint32_t GetTickCount() { return CurrentClock().GetTickCount(); }
int64_t GetMicroseconds() { return CurrentClock().GetMicroseconds(); }
void Sleep(uint32_t nMilliseconds) { CurrentClock().Sleep(nMilliseconds); }
void SleepMicroseconds(uint32_t nMicroseconds) { CurrentClock().SleepMicroseconds(nMicroseconds); }

void RequestShutdown() {
  // Set before the wake, so that a woken thread already finds the request made.
  g_bShutdown.store(true);
  WakeShutdownWaiters();
}

bool IsShutdownRequested() { return g_bShutdown.load(); }

void WithdrawShutdown() {
  QuietShutdownWaiters();
  g_bShutdown.store(false);
}

int64_t MonotonicMs() { return MonotonicUs() / 1000; }
