// The termios the simulated module's line settings make, for the POSIX front
// end. Kept apart from the device so that tests can check what is asked of a
// real port: a pseudo-terminal accepts and forgets parity and character size.
#pragma once

#include <termios.h>

#include "LineSettings.h"

// Fills `attributes` with a raw line (no echo, no line editing, no character
// translation, no flow control, receiver on, modem lines ignored) in the given
// settings; reads return whatever has arrived. True on failure: a baud rate
// the system has no constant for, or a character size or stop bit count
// outside 7/8 and 1/2.
bool BuildTermios(const SSerialLineSettings& settings, termios& attributes);
