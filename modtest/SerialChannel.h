// How the serial line settings of the main dialog become line settings.
#pragma once

#include "LineSettings.h"

// The settings the four combos' texts stand for: the baud rate as a decimal
// number; "ODD" odd parity, "EVEN" even, any other text none; "7" seven data
// bits, any other text eight; "2" two stop bits, any other text one.
SSerialLineSettings SerialSettingsFromTexts(const char* pszBaud, const char* pszParity, const char* pszDataBits,
                                            const char* pszStopBits);
