// Ticks, sleeps and the request to end, on Windows: the tick is the system's
// millisecond tick, and the request is an event that every wait includes.
#include "Clock.h"

#include <atomic>
#include <cstdlib>

#include "WinApi.h"

namespace {

class CSystemClock : public CClock {
 public:
  // The low 32 bits of the 64-bit tick are GetTickCount's value.
  uint32_t GetTickCount() override { return static_cast<uint32_t>(GetTickCount64()); }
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

void SetClock(CClock* pClock) { g_pClock.store(pClock); }

static CClock& CurrentClock() {
  CClock* p = g_pClock.load();
  return p ? *p : SystemClock();
}

uint32_t GetTickCount() { return CurrentClock().GetTickCount(); }
void Sleep(uint32_t nMilliseconds) { CurrentClock().Sleep(nMilliseconds); }

void RequestShutdown() {
  g_bShutdown.store(true);
  SetEvent(ShutdownEvent());
}

bool IsShutdownRequested() { return g_bShutdown.load(); }

bool WaitShutdown(uint32_t nMilliseconds) {
  if (!IsShutdownRequested()) WaitForSingleObject(ShutdownEvent(), nMilliseconds);
  return IsShutdownRequested();
}

void ResetShutdown() {
  ResetEvent(ShutdownEvent());
  g_bShutdown.store(false);
}

int64_t MonotonicMs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? f.QuadPart : 1;
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart / frequency * 1000 + now.QuadPart % frequency * 1000 / frequency;
}
