#include "Clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "ClockControl.h"

namespace {

class CSystemClock : public CClock {
 public:
  uint32_t GetTickCount() override { return static_cast<uint32_t>(MonotonicMs()); }
  void Sleep(uint32_t nMilliseconds) override { WaitShutdown(nMilliseconds); }
  void SleepMicroseconds(uint32_t nMicroseconds) override;
};

std::atomic<CClock*> g_pClock{nullptr};
std::atomic<bool> g_bShutdown{false};

// One eventfd for the process, made on first use. It stays readable once
// written, so any number of waiters see the request.
int EventFd() {
  static const int fd = [] {
    const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0) std::abort();  // without it no wait could be woken
    return made;
  }();
  return fd;
}

}  // namespace

CClock& SystemClock() {
  static CSystemClock clock;
  return clock;
}

void PutClockInPlace(CClock* pClock) { g_pClock.store(pClock); }

static CClock& CurrentClock() {
  CClock* p = g_pClock.load();
  return p ? *p : SystemClock();
}

int64_t CClock::GetMicroseconds() { return MonotonicUs(); }

void CClock::SleepMicroseconds(uint32_t nMicroseconds) { Sleep((nMicroseconds + 999) / 1000); }

void CSystemClock::SleepMicroseconds(uint32_t nMicroseconds) {
  const int64_t deadlineUs = MonotonicUs() + nMicroseconds;
  for (;;) {
    const int64_t remainingUs = deadlineUs - MonotonicUs();
    if (remainingUs <= 0 || IsShutdownRequested()) return;
    // ppoll rather than poll: its time-out is not rounded up to a whole
    // millisecond, so a wait for the end of a scan interval ends on time.
    // The request to end makes the descriptor readable and wakes it.
    pollfd fd{ShutdownFd(), POLLIN, 0};
    const timespec timeout{static_cast<time_t>(remainingUs / 1000000), static_cast<long>(remainingUs % 1000000) * 1000};
    const int rc = ppoll(&fd, 1, &timeout, nullptr);
    if (rc < 0 && errno != EINTR) return;
    if (rc > 0) return;
  }
}

uint32_t GetTickCount() { return CurrentClock().GetTickCount(); }
int64_t GetMicroseconds() { return CurrentClock().GetMicroseconds(); }
void Sleep(uint32_t nMilliseconds) { CurrentClock().Sleep(nMilliseconds); }
void SleepMicroseconds(uint32_t nMicroseconds) { CurrentClock().SleepMicroseconds(nMicroseconds); }

void RequestShutdown() {
  g_bShutdown.store(true);
  const uint64_t one = 1;
  // A full counter (never reached) would only mean it is readable already.
  [[maybe_unused]] ssize_t n = write(EventFd(), &one, sizeof one);
}

bool IsShutdownRequested() { return g_bShutdown.load(); }

int ShutdownFd() { return EventFd(); }

bool WaitShutdown(uint32_t nMilliseconds) {
  // No descriptor of its own to wait for: poll skips a negative one.
  PollUntil(-1, 0, MonotonicMs() + nMilliseconds);
  return IsShutdownRequested();
}

void WithdrawShutdown() {
  uint64_t value;
  while (read(EventFd(), &value, sizeof value) > 0) {
  }
  g_bShutdown.store(false);
}

int64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t MonotonicMs() { return MonotonicUs() / 1000; }

bool WaitUntil(bool (*pfnDone)(), uint32_t nMilliseconds) {
  const int64_t deadline = MonotonicMs() + nMilliseconds;
  constexpr timespec kNap{0, 2000000};
  while (!pfnDone()) {
    if (MonotonicMs() >= deadline) return false;
    nanosleep(&kNap, nullptr);
  }
  return true;
}

short PollUntil(int fd, short events, int64_t deadlineMs) {
  for (;;) {
    const int64_t remaining = deadlineMs - MonotonicMs();
    if (remaining <= 0 || IsShutdownRequested()) return 0;
    pollfd fds[2] = {{fd, events, 0}, {ShutdownFd(), POLLIN, 0}};
    const int rc = poll(fds, 2, static_cast<int>(remaining));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (rc == 0 || (fds[1].revents & POLLIN)) return 0;
    if (fds[0].revents) return fds[0].revents;
  }
}
