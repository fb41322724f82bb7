// How line settings become a termios line state; pure, so that the flags can
// be checked without a port.
#pragma once

#include <termios.h>

#include <cstdint>

#include "LineSettings.h"

// The termios speed constant for a baud rate; true on failure (a rate the
// line discipline has no constant for, 0 included).
bool SerialSpeedForBaud(uint32_t nBaudRate, speed_t& speed);

// The line state to write: oldState in raw mode with the settings applied and
// parity checking on input; flow control, modem-line handling and special
// characters stay as oldState had them. Pure. True on failure (a baud rate the
// line cannot run at); newState is then oldState.
bool BuildLineState(const termios& oldState, const SSerialLineSettings& settings, termios& newState);
