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
};

// The monotonic system clock; the default.
CClock& SystemClock();
// Puts a clock in place for the whole process (nullptr: the system clock).
void SetClock(CClock* pClock);

uint32_t GetTickCount();
void Sleep(uint32_t nMilliseconds);

// The request to end the program: once made, IsShutdownRequested is true, the
// descriptor ShutdownFd becomes readable (for poll), and every Sleep and
// WaitShutdown returns at once.
void RequestShutdown();
bool IsShutdownRequested();
#ifndef _WIN32
int ShutdownFd();
#endif
// Waits up to nMilliseconds; returns true when the end was requested.
bool WaitShutdown(uint32_t nMilliseconds);
// Withdraws the request; for tests that run several programs' lives in one process.
void ResetShutdown();

// Milliseconds on the monotonic clock. Channels time their I/O with it, never
// with the clock above: a fake clock in a test must not shorten a real wait.
int64_t MonotonicMs();
#ifndef _WIN32
// Waits until fd reports one of `events`, the deadline (on MonotonicMs) passes
// or the process is asked to end. Returns fd's revents; 0 when the time ran
// out, the request came or poll failed.
short PollUntil(int fd, short events, int64_t deadlineMs);
#endif
