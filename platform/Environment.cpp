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
  PutClockInPlace(env.pClock);
  Current() = std::move(env);
  WithdrawShutdown();
}

void ResetEnvironment() { SetEnvironment(SEnvironment{}); }
