// How the serial line settings of the main dialog become a line state.
#pragma once

#include "SerialLine.h"

// The settings the four combos' texts stand for: the baud rate as a decimal
// number; "ODD" odd parity, "EVEN" even, any other text none; "7" seven data
// bits, any other text eight; "2" two stop bits, any other text one.
SSerialLineSettings SerialSettingsFromTexts(const char* pszBaud, const char* pszParity, const char* pszDataBits,
                                            const char* pszStopBits);

// The line state that opening the port writes, from the combos' texts and the
// port's current state. True when the texts name a baud rate the line cannot
// run at; newState is then oldState.
bool BuildSerialLineState(const termios& oldState, const char* pszBaud, const char* pszParity, const char* pszDataBits,
                          const char* pszStopBits, termios& newState);
