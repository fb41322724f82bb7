// Ctrl-C on Windows: the C run time calls the handler on a thread of its own
// and then forgets it, so the handler counts, puts itself back, and the
// waiting thread looks at the count.
#include "Console.h"

#include <atomic>
#include <csignal>

#include "Clock.h"
#include "ProgramFolder.h"

namespace {

std::atomic<int> g_nInterrupts{0};
int g_nSecondStatus = 0;
int g_nInterruptsSeen = 0;

void OnInterrupt(int nSignal) {
  // A second Ctrl-C: do not wait (and give the console its code page back).
  if (g_nInterrupts.fetch_add(1) >= 1) EndProcessNow(g_nSecondStatus);
  std::signal(nSignal, OnInterrupt);
}

}  // namespace

bool CatchInterrupts(int nSecondStatus) {
  g_nSecondStatus = nSecondStatus;
  // The C run time's signal: it turns the console's Ctrl-C and Ctrl-Break
  // events into SIGINT. No SIGPIPE there: a closed pipe fails the write.
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  return false;
}

bool WaitInterrupt(uint32_t nMilliseconds) {
  WaitUntil([] { return g_nInterrupts.load() > g_nInterruptsSeen; }, nMilliseconds);
  if (g_nInterrupts.load() <= g_nInterruptsSeen) return false;
  g_nInterruptsSeen = g_nInterrupts.load();
  return true;
}

// No redrawn status lines on a Windows console: one line per cycle.
bool IsOutputRedrawable() { return false; }
