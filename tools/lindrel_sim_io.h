// lindrel-sim's channels: the one front end per system that opens the serial
// line, the pseudo-terminal or the TCP sockets and runs the session
// (SimSession.h) over them in one thread.
#pragma once

#include "SimSession.h"

// True when this system cannot set a line up in these settings; asked before
// anything is opened, so that a bad rate is a usage error.
bool RefusesLineSettings(const SSerialLineSettings& settings);

// Runs until SIGINT or SIGTERM (returns 0) or until the channel fails for
// good (prints why and returns 1). The ready line goes to stdout once the
// channel is up.
int RunSimulator(const CSimOptions& options);
