#include "Clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

class CSystemClock : public CClock {
 public:
  uint32_t GetTickCount() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
  }
  void Sleep(uint32_t nMilliseconds) override { WaitShutdown(nMilliseconds); }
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

void SetClock(CClock* pClock) { g_pClock.store(pClock); }

static CClock& CurrentClock() {
  CClock* p = g_pClock.load();
  return p ? *p : SystemClock();
}

uint32_t GetTickCount() { return CurrentClock().GetTickCount(); }
void Sleep(uint32_t nMilliseconds) { CurrentClock().Sleep(nMilliseconds); }

void RequestShutdown() {
  g_bShutdown.store(true);
  const uint64_t one = 1;
  // A full counter (never reached) would only mean it is readable already.
  [[maybe_unused]] ssize_t n = write(EventFd(), &one, sizeof one);
}

bool IsShutdownRequested() { return g_bShutdown.load(); }

int ShutdownFd() { return EventFd(); }

bool WaitShutdown(uint32_t nMilliseconds) {
  if (g_bShutdown.load()) return true;
  pollfd pfd{EventFd(), POLLIN, 0};
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int64_t remaining = nMilliseconds;
  while (remaining > 0) {
    const int rc = poll(&pfd, 1, static_cast<int>(remaining > 0x7FFFFFFF ? 0x7FFFFFFF : remaining));
    if (rc > 0 || g_bShutdown.load()) return true;
    if (rc == 0) break;
    if (errno != EINTR) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    remaining = static_cast<int64_t>(nMilliseconds) - elapsed;
  }
  return g_bShutdown.load();
}

void ResetShutdown() {
  uint64_t value;
  while (read(EventFd(), &value, sizeof value) > 0) {
  }
  g_bShutdown.store(false);
}
