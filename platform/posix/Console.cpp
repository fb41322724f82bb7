// Ctrl-C on POSIX: the handler only counts and writes a byte into a pipe, the
// one thing a signal handler may safely do to wake a poll.
#include "Console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> g_nInterrupts{0};
int g_nSecondStatus = 0;
int g_wakePipe[2] = {-1, -1};

void OnInterrupt(int) {
  // A second Ctrl-C: do not wait. _exit is safe in a handler; exit is not.
  if (g_nInterrupts.fetch_add(1) >= 1) _exit(g_nSecondStatus);
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_wakePipe[1], &byte, 1);
}

}  // namespace

bool CatchInterrupts(int nSecondStatus) {
  g_nSecondStatus = nSecondStatus;
  // O_CLOEXEC: a program started later must not hold our wake-up pipe.
  if (pipe2(g_wakePipe, O_CLOEXEC) != 0) return true;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // sigaction rather than signal: the handler stays in place after a signal.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed pipe on stdout must fail the write, not end the program.
  signal(SIGPIPE, SIG_IGN);
  return false;
}

bool WaitInterrupt(uint32_t nMilliseconds) {
  pollfd pfd{g_wakePipe[0], POLLIN, 0};
  // The handler's byte makes the pipe readable and ends the poll.
  if (poll(&pfd, 1, static_cast<int>(nMilliseconds)) <= 0) return false;
  char byte;
  [[maybe_unused]] ssize_t n = read(g_wakePipe[0], &byte, 1);
  return true;
}

// isatty: a terminal takes the escape sequences that move the cursor back.
bool IsOutputRedrawable() { return isatty(STDOUT_FILENO) != 0; }
