// What a command-line program asks of the console it runs in: Ctrl-C as a
// request it can wait on, and whether its output is a terminal that can be
// redrawn in place.
#pragma once

#include <cstdint>

// From now on Ctrl-C (or a request to terminate) is counted instead of ending
// the program, and a second one ends it at once with nSecondStatus (through
// EndProcessNow: the first is being handled, and nothing may be waited for).
// A reader of the output that goes away costs failed writes, not the program.
// True on failure (nothing is caught).
bool CatchInterrupts(int nSecondStatus);
// Waits at most nMilliseconds for an interrupt not yet seen; true when one
// came. One thread waits.
bool WaitInterrupt(uint32_t nMilliseconds);
// Whether standard output is a terminal on which lines can be redrawn.
bool IsOutputRedrawable();
