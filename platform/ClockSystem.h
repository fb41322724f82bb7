// The half of the clock that each system gives (posix/Clock.cpp,
// win32/Clock.cpp); Clock.cpp builds the rest on it the same way everywhere.
#pragma once

#include <cstdint>

// Sleeps nMicroseconds on the system's clock, or less once the process is
// asked to end.
void SystemSleepMicroseconds(uint32_t nMicroseconds);
// Wakes every wait on the request to end; called after the request is made.
void WakeShutdownWaiters();
// Takes back what WakeShutdownWaiters did, so that waits wait again; called
// before the request is withdrawn.
void QuietShutdownWaiters();
