/*
 * Holds the process's one environment in a function-local static, built on first use and replaced
 * whole.
 */
#include "Environment.h"

#include <utility>

#include "ClockControl.h"

namespace {
SEnvironment& Current() {
  static SEnvironment env;
  return env;
}
}  // namespace

const SEnvironment& Environment() { return Current(); }

void SetEnvironment(SEnvironment env) {
  // Only an explicit null gets here; SEnvironment's initialisers name the same defaults.
  if (!env.pClock) env.pClock = &SystemClock();
  if (!env.pfnBeginThread) env.pfnBeginThread = AfxBeginThread;
  PutClockInPlace(env.pClock);
  Current() = std::move(env);
  WithdrawShutdown();
}

void ResetEnvironment() { SetEnvironment(SEnvironment{}); }
