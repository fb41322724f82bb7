// Ticks, sleeps and the request to end, on Windows: time is the performance
// counter, and the request is an event that every wait includes.
#include "Clock.h"

#include <cstdlib>

#include "ClockSystem.h"
#include "WinApi.h"

HANDLE ShutdownEvent() {
  static const HANDLE hEvent = [] {
    const HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!made) std::abort();  // without it no wait could be woken
    return made;
  }();
  return hEvent;
}

// A wait on an event ends on whole milliseconds: rounded up, the wait never
// ends before its time.
void SystemSleepMicroseconds(uint32_t nMicroseconds) { WaitShutdown((nMicroseconds + 999) / 1000); }

void WakeShutdownWaiters() {
  // A manual-reset event stays set, so every wait that includes it ends.
  SetEvent(ShutdownEvent());
  // Waits wake on the event; a synchronous read or write of a port does not.
  CancelBlockingCalls();
}

void QuietShutdownWaiters() { ResetEvent(ShutdownEvent()); }

bool WaitShutdown(uint32_t nMilliseconds) {
  // The event is the request to end: it ends the wait at once when set.
  if (!IsShutdownRequested()) WaitForSingleObject(ShutdownEvent(), nMilliseconds);
  return IsShutdownRequested();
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

bool WaitUntil(bool (*pfnDone)(), uint32_t nMilliseconds) {
  const int64_t deadline = MonotonicMs() + nMilliseconds;
  while (!pfnDone()) {
    if (MonotonicMs() >= deadline) return false;
    SleepEx(2, FALSE);
  }
  return true;
}
