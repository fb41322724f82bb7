// Ticks, sleeps and the request to end, on Windows: time is the performance
// counter, and the request is an event that every wait includes.
#include "Clock.h"

#include <atomic>
#include <cstdlib>

#include "ClockControl.h"
#include "WinApi.h"

namespace {

class CSystemClock : public CClock {
 public:
  uint32_t GetTickCount() override { return static_cast<uint32_t>(MonotonicMs()); }
  void Sleep(uint32_t nMilliseconds) override { WaitShutdown(nMilliseconds); }
};

std::atomic<CClock*> g_pClock{nullptr};
std::atomic<bool> g_bShutdown{false};

}  // namespace

HANDLE ShutdownEvent() {
  static const HANDLE hEvent = [] {
    const HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!made) std::abort();  // without it no wait could be woken
    return made;
  }();
  return hEvent;
}

CClock& SystemClock() {
  static CSystemClock clock;
  return clock;
}

void PutClockInPlace(CClock* pClock) { g_pClock.store(pClock); }

static CClock& CurrentClock() {
  CClock* p = g_pClock.load();
  return p ? *p : SystemClock();
}

uint32_t GetTickCount() { return CurrentClock().GetTickCount(); }
void Sleep(uint32_t nMilliseconds) { CurrentClock().Sleep(nMilliseconds); }

int64_t CClock::GetMicroseconds() { return MonotonicUs(); }
int64_t GetMicroseconds() { return CurrentClock().GetMicroseconds(); }
// A wait on an event ends on whole milliseconds: rounded up, the wait never
// ends before its time.
void CClock::SleepMicroseconds(uint32_t nMicroseconds) { Sleep((nMicroseconds + 999) / 1000); }
void SleepMicroseconds(uint32_t nMicroseconds) { CurrentClock().SleepMicroseconds(nMicroseconds); }

void RequestShutdown() {
  g_bShutdown.store(true);
  SetEvent(ShutdownEvent());
  // Waits wake on the event; a synchronous read or write of a port does not.
  CancelBlockingCalls();
}

bool IsShutdownRequested() { return g_bShutdown.load(); }

bool WaitShutdown(uint32_t nMilliseconds) {
  if (!IsShutdownRequested()) WaitForSingleObject(ShutdownEvent(), nMilliseconds);
  return IsShutdownRequested();
}

void WithdrawShutdown() {
  ResetEvent(ShutdownEvent());
  g_bShutdown.store(false);
}

bool WaitShutdownUntil(int64_t deadlineMs) {
  const int64_t remaining = deadlineMs - MonotonicMs();
  if (remaining > 0) WaitShutdown(static_cast<uint32_t>(remaining));
  return IsShutdownRequested();
}

int64_t MonotonicUs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? f.QuadPart : 1;
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  // In two parts, so that the product cannot overflow however long the
  // system has been up.
  return now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency;
}

int64_t MonotonicMs() { return MonotonicUs() / 1000; }

bool WaitUntil(bool (*pfnDone)(), uint32_t nMilliseconds) {
  const int64_t deadline = MonotonicMs() + nMilliseconds;
  while (!pfnDone()) {
    if (MonotonicMs() >= deadline) return false;
    SleepEx(2, FALSE);
  }
  return true;
}
