// Ticks, sleeps and the request to end on POSIX: time is CLOCK_MONOTONIC, and
// the request is an eventfd that every poll of ours includes.
#include "Clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ClockSystem.h"
#include "PosixApi.h"

namespace {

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

void SystemSleepMicroseconds(uint32_t nMicroseconds) {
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

void WakeShutdownWaiters() {
  const uint64_t one = 1;
  // A write makes the eventfd readable for every poll that includes it. A
  // full counter (never reached) would only mean it is readable already.
  [[maybe_unused]] ssize_t n = write(EventFd(), &one, sizeof one);
}

void QuietShutdownWaiters() {
  uint64_t value;
  // Reading the counter back to zero makes the eventfd unreadable again.
  while (read(EventFd(), &value, sizeof value) > 0) {
  }
}

int ShutdownFd() { return EventFd(); }

bool WaitShutdown(uint32_t nMilliseconds) {
  // No descriptor of its own to wait for: poll skips a negative one.
  PollUntil(-1, 0, MonotonicMs() + nMilliseconds);
  return IsShutdownRequested();
}

int64_t MonotonicUs() {
  timespec ts{};
  // CLOCK_MONOTONIC: the wall clock may be set back or forward under a scan.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool WaitUntil(bool (*pfnDone)(), uint32_t nMilliseconds) {
  const int64_t deadline = MonotonicMs() + nMilliseconds;
  constexpr timespec kNap{0, 2000000};
  while (!pfnDone()) {
    if (MonotonicMs() >= deadline) return false;
    // A nap that the request to end does not cut short, as this wait asks.
    nanosleep(&kNap, nullptr);
  }
  return true;
}

short PollUntil(int fd, short events, int64_t deadlineMs) {
  for (;;) {
    const int64_t remaining = deadlineMs - MonotonicMs();
    if (remaining <= 0 || IsShutdownRequested()) return 0;
    // The request to end is a second descriptor in the same poll, so the wait
    // ends at once when it comes.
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
