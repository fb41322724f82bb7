// What the program takes from its surroundings: the clock, the way a thread
// is started, the folder the program lives in, and where a channel's link
// comes from. Every field starts as production has it; a test puts a whole
// environment in place at once (a fake clock, a thread start that fails, a
// folder of its own, a scripted link) instead of one setter per hook.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Clock.h"
#include "Thread.h"

class CLink;

using PFN_BEGINTHREAD = bool (*)(void (*)(void*), void*);

struct SEnvironment {
  // GetTickCount and Sleep.
  CClock* pClock = &SystemClock();
  // Starts a worker thread, true on failure.
  PFN_BEGINTHREAD pfnBeginThread = AfxBeginThread;
  // The answer of GetProgramFolder; empty: the folder of the program file.
  std::string strProgramFolder;
  // When set, every channel opening takes its link from here instead of a
  // port or a socket (nullptr: the opening fails, without a message); the
  // interface and the module address are still read and checked as usual.
  std::function<std::unique_ptr<CLink>()> fnOpenLink;
};

// The environment in place. Replace it only while no worker thread runs.
const SEnvironment& Environment();
// Puts env in place for the process and begins a new life of the program: a
// request to end made in the last one is withdrawn. A clock or a thread start
// left null takes the default, so the program never asks whether one is set.
void SetEnvironment(SEnvironment env);
// The production defaults, and a new life as above.
void ResetEnvironment();
