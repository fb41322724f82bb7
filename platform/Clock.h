// Ticks, sleeps and the process's request to end.
//
// Program logic reads time and sleeps only through GetTickCount and Sleep, so
// that tests can put a fake clock in place and run timing rules without
// sleeping. The request to end (set when the main dialog closes) wakes every
// sleep and every wait of the channels at once.
#pragma once

#include <cstdint>

class CClock {
 public:
  virtual ~CClock() = default;
  // Milliseconds since an arbitrary start, wrapping at 32 bits.
  virtual uint32_t GetTickCount() = 0;
  // Sleeps nMilliseconds, or less when the process is asked to end.
  virtual void Sleep(uint32_t nMilliseconds) = 0;
  // Microseconds on the same time line as the ticks, for timing exchanges
  // finer than a tick; never wraps. The default is the monotonic clock; a
  // clock of its own (a test's) says where its time stands.
  virtual int64_t GetMicroseconds();
  // Sleeps nMicroseconds, or less when the process is asked to end. The
  // default rounds up to whole milliseconds of this clock's Sleep, for a
  // clock that knows no finer step.
  virtual void SleepMicroseconds(uint32_t nMicroseconds);
};

// The monotonic system clock; the default. Another is put in place with the
// environment (Environment.h).
CClock& SystemClock();

uint32_t GetTickCount();
void Sleep(uint32_t nMilliseconds);
// The clock in place, in microseconds (see CClock::GetMicroseconds).
int64_t GetMicroseconds();
// Sleeps on the clock in place (see CClock::SleepMicroseconds).
void SleepMicroseconds(uint32_t nMicroseconds);

// The request to end the program: once made, IsShutdownRequested is true,
// every Sleep and WaitShutdown returns at once, and so does every wait of a
// link (each system wakes its own waits: posix/PosixApi.h, win32/WinApi.h).
void RequestShutdown();
bool IsShutdownRequested();
// Waits up to nMilliseconds; returns true when the end was requested.
bool WaitShutdown(uint32_t nMilliseconds);

// Milliseconds on the monotonic clock. Channels time their I/O with it, never
// with the clock above: a fake clock in a test must not shorten a real wait.
int64_t MonotonicMs();
// The same clock in microseconds, for measuring.
int64_t MonotonicUs();
// Looks at pfnDone every couple of milliseconds until it is true (returns
// true) or nMilliseconds have passed (false). The request to end does not cut
// it short: it is how a closing program waits for a thread that is ending.
bool WaitUntil(bool (*pfnDone)(), uint32_t nMilliseconds);
